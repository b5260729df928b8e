// The installed tree, black-box: `cmake --install` of this build into a
// temporary prefix, its programs run from there, its desktop entry checked,
// then cmake/uninstall.cmake, after which the prefix holds only what was
// there before.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/bundle.h"
#include "fakes/fake_chat_server.h"
#include "real_llama.h"
#include "setup/mcp_installer.h"
#include "test_support.h"

namespace fennowl {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kAppId = "dev.fennowl.Fennowl";

struct ProgramRun {
  int status = -1;  // exit status; -1 when it had to be killed
  std::string out;
  std::string err;
};

// A started program: standard input from `input`, output and error in files
// of `dir`.
class Started {
 public:
  Started(const fs::path& program, const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
          const fs::path& dir, const std::string& input = {}) {
    static int n = 0;
    const std::string tag = std::to_string(n++);
    const std::string in = (dir / ("in." + tag)).string();
    out_ = dir / ("out." + tag);
    err_ = dir / ("err." + tag);
    test::write_file(in, input);
    const test::ExecArgs exec(program.string(), args, env);
    const std::string out = out_.string();
    const std::string err = err_.string();
    const std::string cwd = dir.string();
    pid_ = test::spawn(exec, out, err, in, cwd);
  }
  ~Started() { (void)finish(0s); }
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;

  std::string out() const { return test::read_file(out_); }
  std::string err() const { return test::read_file(err_); }
  void signal(int sig) const { ::kill(pid_, sig); }

  // Waits for `text` in standard error while the program runs.
  bool wait_err(const std::string& text, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (err().find(text) != std::string::npos) return true;
      if (exited()) return err().find(text) != std::string::npos;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Waits up to `limit` for the end, then kills it.
  ProgramRun finish(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!exited() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    if (!exited()) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
      status_ = -1;
    }
    return {*status_, out(), err()};
  }

 private:
  bool exited() {
    if (status_) return true;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return true;
  }

  fs::path out_;
  fs::path err_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

ProgramRun run(const fs::path& program, const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
        const fs::path& dir, const std::string& input = {}, std::chrono::seconds limit = 120s) {
  Started p(program, args, env, dir, input);
  return p.finish(limit);
}

// Every file and link under `root` (not following links), relative.
std::set<std::string> files_under(const fs::path& root) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_symlink() || !it->is_directory()) out.insert(it->path().lexically_relative(root).string());
  }
  return out;
}

// Every folder under `root`, relative.
std::set<std::string> folders_under(const fs::path& root) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_symlink() && it->is_directory()) out.insert(it->path().lexically_relative(root).string());
  }
  return out;
}

TEST(Install, InstalledProgramsRunAndUninstallLeavesOnlyWhatWasThere) {
  test::TempDir dir;
  const fs::path prefix = dir / "prefix";
  const fs::path home = dir / "home";
  const fs::path work = dir / "work";
  fs::create_directories(home);
  fs::create_directories(work);
  // What other programs put in the prefix before: it stays.
  const std::set<std::string> foreign = {"bin/other-tool", "share/applications/other.desktop",
                                         "share/icons/hicolor/48x48/apps/other.png"};
  for (const auto& f : foreign) test::write_file(prefix / f, "theirs");
  fs::create_directories(prefix / "share/icons/hicolor/scalable");  // empty, not ours
  const std::set<std::string> folders_before = folders_under(prefix);
  const std::map<std::string, std::string> base_env = {{"PATH", "/usr/bin:/bin"}, {"HOME", home.string()}};

  // A llama-server that needs a library of its own goes into the bundle
  // with it. The build's bundle is left as it was (other tests write into
  // the build folder meanwhile, so only the bundle is compared).
  auto install_env = base_env;
  install_env["LLAMA_SERVER_BIN"] = FENNOWL_LLAMA_WITH_DEP;
  const fs::path build_bundle = fs::path(FENNOWL_BINARY_DIR) / "Fennowl.app";
  const std::set<std::string> bundle_before = files_under(build_bundle);
  // cmake writes its list of installed files into the build folder: it is
  // put back as it was (the install keeps its own list in the prefix).
  const fs::path build_manifest = fs::path(FENNOWL_BINARY_DIR) / "install_manifest.txt";
  const std::optional<std::string> manifest_before =
      fs::exists(build_manifest) ? std::optional(test::read_file(build_manifest)) : std::nullopt;
  const ProgramRun install =
      run(FENNOWL_CMAKE_COMMAND, {"--install", FENNOWL_BINARY_DIR, "--prefix", prefix.string()}, install_env, work);
  if (manifest_before)
    test::write_file(build_manifest, *manifest_before);
  else
    fs::remove(build_manifest);
  ASSERT_EQ(install.status, 0) << install.out << install.err;
  EXPECT_TRUE(fs::is_empty(home)) << "the install wrote under HOME";
  EXPECT_EQ(files_under(build_bundle), bundle_before);

  // Every installed file is under the prefix and listed in the manifest,
  // which names nothing else.
  const fs::path manifest = prefix / "lib/fennowl/install_manifest.txt";
  std::set<std::string> listed;
  for (const auto& line : test::lines_of(test::read_file(manifest))) {
    if (line.empty()) continue;
    ASSERT_EQ(line.rfind(prefix.string() + "/", 0), 0u) << line;
    listed.insert(line.substr(prefix.string().size() + 1));
  }
  std::set<std::string> ours = files_under(prefix);
  for (const auto& f : foreign) ours.erase(f);
  EXPECT_EQ(ours, listed);
  for (const char* f : {"lib/fennowl/Fennowl.app/Contents/MacOS/Fennowl", "lib/fennowl/Fennowl.app/Contents/lib/libonnxruntime.so.1",
                        "lib/fennowl/Fennowl.app/Contents/Resources/model-manifest.json",
                        "share/icons/hicolor/scalable/apps/dev.fennowl.Fennowl.svg",
                        "share/icons/hicolor/48x48/apps/dev.fennowl.Fennowl.png",
                        "share/icons/hicolor/256x256/apps/dev.fennowl.Fennowl.png"}) {
    EXPECT_EQ(listed.count(f), 1u) << f;
  }
  const fs::path bundle = fs::canonical(prefix) / "lib/fennowl/Fennowl.app";
  for (const char* name : {"fennowl", "fennowl-agent", "fennowl-proxy", "fennowl-mcp", "fennowl-classify"}) {
    SCOPED_TRACE(name);
    const fs::path link = prefix / "bin" / name;
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::read_symlink(link).is_relative());
    EXPECT_EQ(fs::canonical(link).parent_path(), bundle / "Contents/MacOS");
  }

  // The installed llama-server finds its library in the bundle.
  const fs::path llama = prefix / "lib/fennowl/Fennowl.app/Contents/MacOS/llama-server";
  EXPECT_EQ(listed.count("lib/fennowl/Fennowl.app/Contents/MacOS/llama-server"), 1u);
  EXPECT_EQ(listed.count("lib/fennowl/Fennowl.app/Contents/lib/libfennowl_test_llama_dep.so"), 1u);
  const ProgramRun ldd = run("/usr/bin/ldd", {llama.string()}, base_env, work);
  EXPECT_NE(ldd.out.find("libfennowl_test_llama_dep.so => " + fs::canonical(prefix).string() +
                         "/lib/fennowl/Fennowl.app/Contents/MacOS/../lib/libfennowl_test_llama_dep.so"),
            std::string::npos)
      << ldd.out;
  // Its library needs another one, found through the library's own run path
  // (a run path is not inherited), in the bundle too.
  EXPECT_EQ(listed.count("lib/fennowl/Fennowl.app/Contents/lib/libfennowl_test_llama_common.so"), 1u);
  EXPECT_NE(ldd.out.find("libfennowl_test_llama_common.so => " + fs::canonical(prefix).string() +
                         "/lib/fennowl/Fennowl.app/Contents/"),
            std::string::npos)
      << ldd.out;
  const ProgramRun stand_in = run(llama, {}, base_env, work);
  EXPECT_EQ(stand_in.out, "llama-server stand-in with its library\n") << stand_in.err;

  // The programs run from the prefix.
  const ProgramRun version = run(prefix / "bin/fennowl-agent", {"--version"}, base_env, work);
  EXPECT_EQ(version.status, 0) << version.err;
  EXPECT_EQ(version.out.rfind("fennowl ", 0), 0u) << version.out;

  fakes::FakeChatServer model;
  model.push_status(200, R"({"choices":[{"message":{"role":"assistant","content":"summary from the model"}}]})");
  auto mcp_env = base_env;
  mcp_env["FENNOWL_URL"] = model.base_url();
  const std::string call = nlohmann::json{{"jsonrpc", "2.0"},
                                          {"id", 1},
                                          {"method", "tools/call"},
                                          {"params",
                                           {{"name", "local_summarize"},
                                            {"arguments", {{"command", "echo hi"}, {"context_tokens", 100}}}}}}
                               .dump() +
                           "\n";
  const ProgramRun mcp = run(prefix / "bin/fennowl-mcp", {}, mcp_env, work, call);
  EXPECT_EQ(mcp.status, 0) << mcp.err;
  ASSERT_FALSE(test::lines_of(mcp.out).empty()) << mcp.err;
  EXPECT_EQ(nlohmann::json::parse(test::lines_of(mcp.out)[0])["result"]["content"][0]["text"], "summary from the model")
      << mcp.out;

  {
    auto app_env = base_env;
    app_env["QT_QPA_PLATFORM"] = "offscreen";
    Started app(prefix / "bin/fennowl", {}, app_env, work);
    EXPECT_TRUE(app.wait_err("Fennowl: window shown: setupWindow", 60s)) << app.err();
    app.signal(SIGTERM);
    const ProgramRun ended = app.finish(30s);
    EXPECT_NE(ended.status, -1) << "the app did not end on SIGTERM";
  }

  // The desktop entry: valid, naming the installed program, its icon and its
  // window class.
  const fs::path entry = prefix / "share/applications" / (std::string(kAppId) + ".desktop");
  const ProgramRun valid = run("/usr/bin/desktop-file-validate", {entry.string()}, base_env, work);
  EXPECT_EQ(valid.status, 0) << valid.out << valid.err << " (desktop-file-utils: ./dev setup)";
  EXPECT_EQ(valid.out + valid.err, "");
  const std::string text = test::read_file(entry);
  for (const std::string& line : {"Exec=" + (prefix / "bin/fennowl").string(), std::string("Icon=") + kAppId,
                                 std::string("StartupWMClass=Fennowl"), std::string("Categories=Development;")}) {
    EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line << "\n" << text;
  }

  // Registered from the installed app, fennowl-mcp is the installed one.
  const auto found = app::Bundle::containing(fs::canonical(prefix / "bin/fennowl"));
  ASSERT_TRUE(found);
  const fs::path claude_home = dir / "claude-home";
  fs::create_directories(claude_home);
  EXPECT_EQ(app::MCPInstaller::forUser(claude_home.string(), *found).install(), std::nullopt);
  const std::string command =
      nlohmann::json::parse(test::read_file(claude_home / ".claude.json"))["mcpServers"]["fennowl"]["command"];
  EXPECT_EQ(command, (bundle / "Contents/MacOS/fennowl-mcp").string());
  EXPECT_TRUE(fs::exists(command));

  const ProgramRun uninstall = run(FENNOWL_CMAKE_COMMAND, {"-DPREFIX=" + prefix.string(), "-P",
                                                    std::string(FENNOWL_SOURCE_DIR) + "/cmake/uninstall.cmake"},
                            base_env, work);
  ASSERT_EQ(uninstall.status, 0) << uninstall.out << uninstall.err;
  EXPECT_EQ(files_under(prefix), foreign);
  EXPECT_EQ(folders_under(prefix), folders_before);
  for (const auto& f : foreign) EXPECT_EQ(test::read_file(prefix / f), "theirs");
}

// The check at the end of an install, on bundles made by hand: every file
// must find each library it needs, directly or through another, in the
// bundle or the system's folders. The stand-in and its libraries carry the
// build folder's run path, as a build of llama-server does.
TEST(Install, BundleCheckRefusesALibraryFoundOutsideTheBundleOrNotAtAll) {
  const fs::path built = FENNOWL_LLAMA_WITH_DEP;
  const fs::path build_dir = built.parent_path();
  struct Case {
    const char* what;
    bool copy_libraries;     // the two libraries in Contents/lib
    const char* program_rpath;  // nullptr: as built
    const char* library_rpath;  // of the program's own library; nullptr: as built
    const char* refusal;     // empty: passes
  };
  const Case cases[] = {
      {"program as built", false, nullptr, nullptr, "libfennowl_test_llama_dep.so is outside the bundle"},
      {"library as built", true, "$ORIGIN/../lib", nullptr, "libfennowl_test_llama_common.so is outside the bundle"},
      {"library looks in an empty folder", true, "$ORIGIN/../lib", "$ORIGIN/none",
       "libfennowl_test_llama_common.so is not found"},
      {"every run path in the bundle", true, "$ORIGIN/../lib", "$ORIGIN", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const fs::path bundle = dir / "Fennowl.app";
    fs::create_directories(bundle / "Contents/MacOS");
    fs::create_directories(bundle / "Contents/lib");
    fs::copy_file(built, bundle / "Contents/MacOS/llama-server");
    std::string script;
    const auto set_rpath = [&](const fs::path& file, const char* path) {
      if (path) script += "file(RPATH_SET FILE \"" + file.string() + "\" NEW_RPATH \"" + path + "\")\n";
    };
    set_rpath(bundle / "Contents/MacOS/llama-server", c.program_rpath);
    if (c.copy_libraries) {
      for (const char* lib : {"libfennowl_test_llama_dep.so", "libfennowl_test_llama_common.so"})
        fs::copy_file(build_dir / lib, bundle / "Contents/lib" / lib);
      set_rpath(bundle / "Contents/lib/libfennowl_test_llama_dep.so", c.library_rpath);
    }
    if (!script.empty()) {
      test::write_file(dir / "rpath.cmake", script);
      const ProgramRun set = run(FENNOWL_CMAKE_COMMAND, {"-P", (dir / "rpath.cmake").string()},
                                 {{"PATH", "/usr/bin:/bin"}}, dir.path());
      ASSERT_EQ(set.status, 0) << set.out << set.err;
    }
    const ProgramRun check = run(FENNOWL_CMAKE_COMMAND,
                                 {"-DBUNDLE=" + bundle.string(), "-P",
                                  std::string(FENNOWL_SOURCE_DIR) + "/cmake/check_bundle.cmake"},
                                 {{"PATH", "/usr/bin:/bin"}}, dir.path());
    // CMake wraps its messages: read them as one line.
    std::string said;
    for (const char ch : check.err) {
      const bool blank = ch == ' ' || ch == '\n';
      if (!blank || (!said.empty() && said.back() != ' ')) said += blank ? ' ' : ch;
    }
    if (*c.refusal) {
      EXPECT_NE(check.status, 0) << check.out << check.err;
      EXPECT_NE(said.find(c.refusal), std::string::npos) << said;
      EXPECT_NE(said.find("does not find what it needs"), std::string::npos) << said;
    } else {
      EXPECT_EQ(check.status, 0) << check.out << check.err;
    }
  }
}

// A llama-server built with shared libraries, as llama.cpp builds by
// default: installed from its build folder into a prefix the install makes,
// it runs and answers once that folder is deleted; uninstalling removes the
// prefix again.
class RealLlamaInstall : public test::RealLlamaTest {};

// A copy of the shared build that looks like its build folder: version links
// as links (the shared copy keeps them as small files naming their target)
// and every program and library with the folder's absolute run path.
std::string make_build_folder(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  for (const auto& entry : fs::directory_iterator(from)) {
    const fs::path target = to / entry.path().filename();
    if (entry.is_regular_file() && entry.file_size() < 256) {
      const std::string names = test::read_file(entry.path());
      if (names.find('/') == std::string::npos && fs::is_regular_file(from / names)) {
        fs::create_symlink(names, target);
        continue;
      }
    }
    fs::copy_file(entry.path(), target);
    fs::permissions(target, fs::perms::owner_write, fs::perm_options::add);
  }
  for (const auto& entry : fs::directory_iterator(to)) {
    if (entry.is_symlink()) continue;
    const ProgramRun set = run("/usr/bin/patchelf", {"--set-rpath", to.string(), entry.path().string()},
                               {{"PATH", "/usr/bin:/bin"}}, to);
    if (set.status != 0) return "patchelf " + entry.path().string() + ": " + set.err;
  }
  return {};
}

TEST_F(RealLlamaInstall, SharedBuildRunsFromTheBundleOnceItsBuildFolderIsGone) {
  const fs::path shared_build = llama().server.parent_path() / "shared-build";
  if (!fs::is_regular_file(shared_build / "llama-server")) GTEST_SKIP() << "no shared build in " << shared_build;
  if (!fs::exists("/usr/bin/patchelf")) GTEST_SKIP() << "patchelf is not installed (apt-get install patchelf)";
  test::TempDir dir;
  const fs::path build = dir / "llama-build";
  const fs::path prefix = dir / "made/prefix";
  const fs::path work = dir / "work";
  fs::create_directories(work);
  fs::create_directories(dir / "made");
  ASSERT_EQ(make_build_folder(shared_build, build), "");
  const std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"}, {"HOME", work.string()}};

  auto install_env = env;
  install_env["LLAMA_SERVER_BIN"] = (build / "llama-server").string();
  const ProgramRun install =
      run(FENNOWL_CMAKE_COMMAND, {"--install", FENNOWL_BINARY_DIR, "--prefix", prefix.string()}, install_env, work);
  ASSERT_EQ(install.status, 0) << install.out << install.err;
  EXPECT_NE(install.out.find("Checked: every program and library"), std::string::npos) << install.out;
  fs::remove_all(build);

  const fs::path bundle = prefix / "lib/fennowl/Fennowl.app/Contents";
  for (const char* lib : {"libllama-server-impl.so", "libllama-common.so.0", "libmtmd.so.0", "libllama.so.0",
                          "libggml.so.0", "libggml-base.so.0", "libggml-cpu.so.0"}) {
    EXPECT_TRUE(fs::is_regular_file(bundle / "lib" / lib)) << lib;
  }
  const fs::path server = bundle / "MacOS/llama-server";
  const ProgramRun version = run(server, {"--version"}, env, work);
  EXPECT_EQ(version.status, 0) << version.out << version.err;
  EXPECT_NE((version.out + version.err).find("version: "), std::string::npos) << version.out << version.err;

  const std::uint16_t port = test::free_port();
  {
    Started started(server,
                    {"-m", llama().model.string(), "--host", "127.0.0.1", "--port", std::to_string(port), "-t",
                     std::to_string(test::kRealLlamaThreads), "--ctx-size", "512"},
                    env, work);
    bool healthy = false;
    const auto deadline = std::chrono::steady_clock::now() + test::kRealLlamaStartLimit;
    while (!healthy && std::chrono::steady_clock::now() < deadline) {
      healthy = test::plain_get(port, "/health", 2s).status == 200;
      if (!healthy) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(healthy) << started.err();
    const auto answer = test::plain_post_json(
        port, "/v1/chat/completions",
        R"({"messages":[{"role":"user","content":"Say hi"}],"max_tokens":8,"stream":false})");
    ASSERT_EQ(answer.status, 200) << answer.body;
    const auto body = nlohmann::json::parse(answer.body);
    EXPECT_TRUE(body["choices"][0]["message"]["content"].is_string()) << answer.body;
    EXPECT_GT(body["usage"]["completion_tokens"].get<int>(), 0) << answer.body;
    started.signal(SIGTERM);
    (void)started.finish(30s);
  }

  const ProgramRun uninstall = run(FENNOWL_CMAKE_COMMAND, {"-DPREFIX=" + prefix.string(), "-P",
                                                           std::string(FENNOWL_SOURCE_DIR) + "/cmake/uninstall.cmake"},
                                   env, work);
  ASSERT_EQ(uninstall.status, 0) << uninstall.out << uninstall.err;
  // The prefix the install made is gone; the folder above it was there before.
  EXPECT_FALSE(fs::exists(prefix));
  EXPECT_TRUE(fs::is_directory(dir / "made"));
}

// Uninstalling where nothing was installed changes nothing and says so.
TEST(Install, UninstallWithoutAnInstallFails) {
  test::TempDir dir;
  test::write_file(dir / "prefix/bin/fennowl", "someone else's");
  const ProgramRun r = run(FENNOWL_CMAKE_COMMAND,
                    {"-DPREFIX=" + (dir / "prefix").string(), "-P", std::string(FENNOWL_SOURCE_DIR) + "/cmake/uninstall.cmake"},
                    {{"PATH", "/usr/bin:/bin"}}, dir.path());
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("No Fennowl install in"), std::string::npos) << r.err;
  EXPECT_EQ(test::read_file(dir / "prefix/bin/fennowl"), "someone else's");
}

// A manifest naming files outside the prefix (edited, or another prefix's)
// removes only those inside it.
TEST(Install, UninstallRemovesNothingOutsideThePrefix) {
  test::TempDir dir;
  const fs::path prefix = dir / "prefix";
  test::write_file(dir / "outside", "keep");
  test::write_file(prefix / "bin/fennowl", "ours");
  test::write_file(prefix / "lib/fennowl/install_manifest.txt",
                   (dir / "outside").string() + "\n" + (prefix / "../outside").string() + "\n" +
                       (prefix / "bin/fennowl").string() + "\n");
  const ProgramRun r = run(FENNOWL_CMAKE_COMMAND,
                    {"-DPREFIX=" + prefix.string(), "-P", std::string(FENNOWL_SOURCE_DIR) + "/cmake/uninstall.cmake"},
                    {{"PATH", "/usr/bin:/bin"}}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(test::read_file(dir / "outside"), "keep");
  EXPECT_FALSE(fs::exists(prefix / "bin/fennowl"));
  EXPECT_NE(r.err.find("Not removed (outside"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace fennowl
