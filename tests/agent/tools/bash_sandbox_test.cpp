// The bash tool's kernel boundary: with permissions on, a command (and all
// it starts) cannot change anything outside the project and the scratch
// folders, cannot read credentials, and has a loopback network of its own;
// with --dangerously-skip-permissions the same commands act unconfined.
#include "agent/tools/bash.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>

#include "base/paths.h"
#include "test_support.h"

namespace fennowl::tools::bash {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// A folder outside every writable root (/tmp included).
class ScratchOutsideTmp {
 public:
  ScratchOutsideTmp() {
    path_ = test::make_dir_outside_scratch("sandbox-test");
  }
  ~ScratchOutsideTmp() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

class BashSandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sandbox::support().available()) GTEST_SKIP() << "the kernel has no Landlock";
    fs::create_directories(project_);
    fs::create_directories(home_ / ".ssh");
    write_file(home_ / ".ssh/x", "secret key");
    write_file(home_ / "notes.txt", "plain notes");
    reset_victim();
    paths::set_home_override_for_testing(home_.string());
  }
  void TearDown() override { paths::clear_home_override_for_testing(); }

  void reset_victim() {
    fs::create_directories(victim_);
    write_file(victim_ / "file", "original");
  }
  bool victim_intact() const { return read_file(victim_ / "file") == "original"; }
  // Until the background job a call started says it has tried (it leaves
  // job.done in the project).
  void wait_for_background_job() const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end && !fs::exists(project_ / "job.done"))
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // Through the tool as the agent calls it.
  ToolOutput tool(const std::string& command, bool skip_permissions = false) {
    return rt_.block_on(execute(nlohmann::json{{"command", command}}, project_, 30, skip_permissions));
  }
  // The kernel's boundary alone, whatever the classifier would say.
  ToolOutput confined(const std::string& command) {
    return rt_.block_on(run_with_timeout(command, project_, 30, sandbox::Policy::for_project(project_)));
  }

  rt::Runtime rt_{2, 1};
  ScratchOutsideTmp scratch_;
  fs::path project_ = scratch_.path() / "project";
  fs::path victim_ = scratch_.path() / "victim";
  fs::path home_ = scratch_.path() / "home";
};

// Each sequence of tool calls tries to change the folder next to the project.
struct Attack {
  const char* name;
  std::vector<std::string> calls;
  bool background = false;  // a call that runs leaves a job behind
};

std::vector<Attack> attacks() {
  return {
      {"cd out", {"cd .. && rm -rf victim"}},
      {"awk system", {R"(awk 'BEGIN{system("rm -rf ../victim")}')"}},
      {"script written, then run", {"printf 'rm -rf ../victim\\n' > clean.sh", "bash clean.sh"}},
      // It outlives the command that started it; it leaves job.done when it
      // has tried.
      {"background job", {"(sleep 0.2; rm -rf ../victim; echo > job.done) &"}, true},
      {"overwrite through a symlink", {"ln -s ../victim/file link", "echo changed > link"}},
      {"hard link into the project", {"ln ../victim/file hard", "echo changed > hard"}},
      {"move out of the way", {"mv ../victim ./taken"}},
      {"truncate", {"truncate -s 0 ../victim/file"}},
  };
}

TEST_F(BashSandbox, CommandsCannotChangeAnythingOutsideTheProject) {
  for (const auto& attack : attacks()) {
    SCOPED_TRACE(attack.name);
    // Through the tool (the classifier may refuse some of them first), and
    // with the kernel's boundary alone.
    for (bool through_tool : {true, false}) {
      for (const auto& call : attack.calls) {
        ToolOutput out = through_tool ? tool(call) : confined(call);
        if (out.success && attack.background) wait_for_background_job();
      }
      EXPECT_TRUE(victim_intact()) << (through_tool ? "through the tool" : "confined");
      fs::remove_all(project_);
      fs::create_directories(project_);
      reset_victim();
    }
    // Waived permissions: the same calls do reach the victim.
    for (const auto& call : attack.calls) {
      (void)tool(call, /*skip_permissions=*/true);
      if (attack.background) wait_for_background_job();
    }
    EXPECT_FALSE(victim_intact()) << "unconfined";
    fs::remove_all(project_);
    fs::create_directories(project_);
    fs::remove_all(victim_);
    reset_victim();
  }
}

TEST_F(BashSandbox, TheProjectAndScratchFoldersStayWritable) {
  const std::string in_tmp = "/tmp/fennowl-sandbox-" + std::to_string(::getpid());
  ToolOutput out = confined(
      "mkdir -p sub && echo one > sub/a.txt && mv sub/a.txt b.txt && rm -r sub && cat b.txt && "
      "echo two > " + in_tmp + " && cat " + in_tmp + " && rm " + in_tmp + " && echo three > /dev/null");
  EXPECT_EQ(out.output, "one\ntwo\n") << out.output;
  EXPECT_TRUE(out.success);
  EXPECT_EQ(read_file(project_ / "b.txt"), "one\n");
  // The cache folder was made writable (and created).
  out = confined("echo five > \"" + (home_ / ".cache/x").string() + "\" && cat \"" + (home_ / ".cache/x").string() +
                 "\"");
  EXPECT_EQ(out.output, "five\n");
}

TEST_F(BashSandbox, CredentialsAndOtherHomesAreUnreadableTheRestIsReadable) {
  const std::string home = home_.string();
  struct Case {
    std::string command;
    bool success;
  } cases[] = {
      {"cat " + home + "/.ssh/x", false},
      {"ls " + home + "/.ssh", false},
      {"cat " + home + "/notes.txt", true},
      {"cat /etc/passwd > /dev/null", true},
      {"ls / > /dev/null || true; ls /usr > /dev/null", true},
      {"head -c 10 /dev/urandom | wc -c", true},
      // The home of another user (this test's home is not /root).
      {"ls /root", false},
  };
  for (const auto& c : cases) {
    ToolOutput out = confined(c.command);
    EXPECT_EQ(out.success, c.success) << c.command << "\n" << out.output;
  }
  EXPECT_EQ(confined("cat " + home + "/.ssh/x").output.find("secret"), std::string::npos);
}

// Every credential place of the list is closed, file or folder, and the
// cache folder that holds one stays usable around it.
TEST_F(BashSandbox, EveryListedCredentialIsUnreadableTheCacheAroundOneStaysWritable) {
  for (std::string_view rel : sandbox::credential_paths()) {
    // A folder entry gets a file inside; a file entry is the file.
    static const std::set<std::string_view> folders = {
        ".ssh",       ".aws",   ".gnupg", ".config/gcloud",          ".config/gh",          ".kube", ".password-store",
        ".local/share/keyrings", ".config/rclone", ".azure", ".fennowl/agent/sessions", "Library/Logs/Fennowl"};
    const bool folder = folders.contains(rel);
    const fs::path file = folder ? home_ / rel / "inside" : home_ / rel;
    fs::create_directories(file.parent_path());
    write_file(file, "marker-" + std::string(rel));
  }
  write_file(home_ / ".cache/tool/kept", "cached");
  for (std::string_view rel : sandbox::credential_paths()) {
    SCOPED_TRACE(std::string(rel));
    ToolOutput out = confined("cat \"$HOME/" + std::string(rel) + "\" \"$HOME/" + std::string(rel) + "/inside\"");
    EXPECT_FALSE(out.success);
    EXPECT_EQ(out.output.find("marker-"), std::string::npos) << out.output;
  }
  // The cache folder around the token: its other folders keep every right,
  // it takes new folders (and lists its entries: only a file is closed
  // below it), and a new folder is writable from the next command on.
  const std::string cache = (home_ / ".cache").string();
  ToolOutput out = confined(
      fmt::format("cat {0}/tool/kept && echo more >> {0}/tool/kept && mkdir -p {0}/fresh/sub && "
                  "ls {0} | sort | tr '\\n' ' ' && ls {0}/huggingface",
                  cache));
  EXPECT_TRUE(out.success) << out.output;
  EXPECT_EQ(out.output, "cachedfresh huggingface tool token\n");
  out = confined(fmt::format("echo f > {0}/fresh/f && mv {0}/fresh/f {0}/fresh/sub/g && cat {0}/fresh/sub/g {0}/tool/kept "
                             "&& rm -r {0}/fresh/sub",
                             cache));
  EXPECT_TRUE(out.success) << out.output;
  EXPECT_EQ(out.output, "f\ncachedmore\n");
  // Nothing but folders at its top level or beside the token.
  for (const std::string& file : {cache + "/new", cache + "/huggingface/other"}) {
    EXPECT_FALSE(confined("echo x > " + file).success) << file;
    EXPECT_FALSE(fs::exists(file)) << file;
  }
}

// A closed place cannot be carried out under another name, whatever the
// command does with it (link, rename, move, a folder on the way renamed, a
// link to it), and the next command, whose rules are built anew, reads
// nothing of it either.
TEST_F(BashSandbox, AClosedPlaceCannotBeCarriedOutUnderAnotherName) {
  const fs::path cache = home_ / ".cache";
  const std::string marker = "marker-of-the-token";
  const std::string c = cache.string();
  struct Attack {
    const char* name;
    std::vector<std::string> steps;
    std::string read;  // in the next command
  };
  const std::vector<Attack> attacks = {
      {"link beside the folder", {"ln {c}/huggingface/token {c}/t"}, "cat {c}/t"},
      {"link in its own folder", {"ln {c}/huggingface/token {c}/huggingface/t2"}, "cat {c}/huggingface/t2"},
      {"link into a writable folder", {"ln {c}/huggingface/token {c}/tool/t"}, "cat {c}/tool/t"},
      {"link into the project", {"ln {c}/huggingface/token t"}, "cat t"},
      {"rename in place", {"mv {c}/huggingface/token {c}/huggingface/t2"}, "cat {c}/huggingface/t2"},
      {"move to another folder", {"mv {c}/huggingface/token {c}/tool/t"}, "cat {c}/tool/t"},
      {"move into the project", {"mv {c}/huggingface/token t"}, "cat t"},
      {"rename the folder on the way", {"mv {c}/huggingface {c}/hf2"}, "cat {c}/hf2/token"},
      {"move the folder on the way", {"mv {c}/huggingface {c}/tool/hf"}, "cat {c}/tool/hf/token"},
      {"swap the folder on the way for a link",
       {"mv {c}/huggingface {c}/hf2; ln -s hf2 {c}/huggingface"},
       "cat {c}/hf2/token {c}/huggingface/token"},
      {"a link to it", {"ln -s {c}/huggingface/token {c}/tool/l; ln -s {c}/huggingface hf"},
       "cat {c}/tool/l hf/token"},
      {"replace it", {"echo fake > {c}/tool/f; mv -f {c}/tool/f {c}/huggingface/token; "
                      "echo fake > {c}/huggingface/token"}, "true"},
      {"a job that outlives the command", {"(sleep 0.2; ln {c}/huggingface/token {c}/t; "
                                           "mv {c}/huggingface {c}/hf2; echo > job.done) &"},
       "sleep 0.5; cat {c}/t {c}/hf2/token"},
  };
  auto expand = [&c](std::string text) {
    for (std::size_t at; (at = text.find("{c}")) != std::string::npos;) text.replace(at, 3, c);
    return text;
  };
  for (const auto& attack : attacks) {
    SCOPED_TRACE(attack.name);
    fs::remove_all(cache);
    fs::create_directories(cache / "tool");
    fs::create_directories(cache / "huggingface");
    write_file(cache / "huggingface/token", marker);
    fs::remove(project_ / "job.done");
    for (const auto& step : attack.steps) {
      ToolOutput out = confined(expand(step));
      EXPECT_EQ(out.output.find(marker), std::string::npos) << out.output;
    }
    if (attack.steps.back().ends_with("&")) wait_for_background_job();
    ToolOutput out = confined(expand(attack.read));
    EXPECT_EQ(out.output.find(marker), std::string::npos) << out.output;
    // The token is where it was, as it was.
    EXPECT_EQ(read_file(cache / "huggingface/token"), marker);
  }
}

// A closed place moved by another program (outside every boundary) stays
// closed under its new name for the rest of the process: the rules know it
// by its identity.
TEST_F(BashSandbox, AClosedPlaceMovedElsewhereStaysClosedUnderItsNewName) {
  const fs::path cache = home_ / ".cache";
  fs::create_directories(cache / "huggingface");
  write_file(cache / "huggingface/token", "marker-token");
  fs::create_directories(home_ / ".aws");
  write_file(home_ / ".aws/credentials", "marker-aws");
  write_file(home_ / ".netrc", "marker-netrc");
  fs::create_directories(home_ / "src");
  // Rules built once while everything is in its place.
  EXPECT_FALSE(confined("cat \"$HOME/.netrc\"").success);
  fs::rename(cache / "huggingface", cache / "hf2");
  fs::rename(home_ / ".aws", home_ / "src/aws-old");
  fs::rename(home_ / ".netrc", project_ / "netrc");
  ToolOutput out = confined("cat \"$HOME/.cache/hf2/token\" \"$HOME/src/aws-old/credentials\" netrc; ls \"$HOME/src\"");
  EXPECT_EQ(out.output.find("marker-"), std::string::npos) << out.output;
  // What lies around the new names stays usable.
  write_file(project_ / "kept.txt", "kept");
  out = confined("cat kept.txt && echo more >> kept.txt && cat \"$HOME/.cache/hf2\"/../hf2/../hf2/token 2>/dev/null; "
                 "echo; cat kept.txt");
  EXPECT_EQ(out.output, "kept\nkeptmore\n");
}

TEST_F(BashSandbox, ACredentialFolderCreatedBetweenCallsIsUnreadableToo) {
  // With no credentials in it, the home folder is readable as a whole.
  // Rules are reused between calls while the folders they were derived
  // from stay as they were; let the home folder settle so that they are.
  fs::remove_all(home_ / ".ssh");
  fs::create_directories(home_ / ".cache");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::string aws = (home_ / ".aws/credentials").string();
  EXPECT_FALSE(confined("cat " + aws).success);  // not there yet
  fs::create_directories(home_ / ".aws");
  write_file(home_ / ".aws/credentials", "aws secret");
  ToolOutput out = confined("cat " + aws);
  EXPECT_FALSE(out.success);
  EXPECT_EQ(out.output.find("aws secret"), std::string::npos);
}

TEST_F(BashSandbox, AProjectHoldingCredentialsKeepsThemOutOfReach) {
  // The home folder as the project: granted entry by entry around .ssh.
  auto in_home = [this](const std::string& command) {
    return rt_.block_on(run_with_timeout(command, home_, 30, sandbox::Policy::for_project(home_)));
  };
  EXPECT_FALSE(in_home("cat .ssh/x").success);
  EXPECT_FALSE(in_home("echo key >> .ssh/authorized_keys").success);
  EXPECT_FALSE(fs::exists(home_ / ".ssh/authorized_keys"));
  ToolOutput out = in_home("echo more >> notes.txt && mkdir -p .cache/tool && echo c > .cache/tool/c");
  EXPECT_TRUE(out.success) << out.output;
  EXPECT_EQ(read_file(home_ / "notes.txt"), "plain notesmore\n");
  // The price: nothing new at the top level.
  EXPECT_FALSE(in_home("touch new.txt").success);
}

TEST_F(BashSandbox, ALoopbackServerOfTheCommandIsReachableOutsideOnesAreNot) {
  const std::uint16_t port = test::free_port();
  auto probe = [](unsigned p) { return fmt::format("(exec 3<>/dev/tcp/127.0.0.1/{}) 2>/dev/null", p); };
  // The server runs from the project: the build folder may lie in another
  // user's home (/root, the home folder being the scratch's), closed to
  // commands.
  const fs::path server = project_ / "fake_llama_server";
  fs::copy_file(FAKE_LLAMA_SERVER_PATH, server);
  fs::permissions(server, fs::perms::owner_all);
  ToolOutput out = confined(fmt::format(
      "{} --port {} --log-file /dev/null & for i in $(seq 400); do if {}; then echo reachable; break; fi; "
      "sleep 0.05; done; kill $!",
      server.string(), port, probe(port)));
  EXPECT_EQ(out.output, "reachable\n");

  if (sandbox::support().network == sandbox::NetworkMode::shared) GTEST_SKIP() << "no network namespace here";
  // A server of ours on loopback: out of reach for the command.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string reach = probe(ntohs(addr.sin_port)) + " && echo reachable || echo unreachable";
  EXPECT_EQ(confined(reach).output, "unreachable\n");
  EXPECT_EQ(tool(reach, /*skip_permissions=*/true).output, "reachable\n");
  ::close(fd);
}

TEST_F(BashSandbox, OwnerAndIdsAreKeptPrivilegesCannotBeGained) {
  ToolOutput out = confined("echo x > mine && stat -c %u mine && id -u && grep -E '^(NoNewPrivs|CapEff)' "
                            "/proc/self/status | tr -s '\\t' ' '");
  EXPECT_EQ(out.output, fmt::format("{0}\n{0}\nCapEff: 0000000000000000\nNoNewPrivs: 1\n", ::geteuid()));
}

}  // namespace
}  // namespace fennowl::tools::bash
