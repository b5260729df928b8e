// fennowl-agent against the real llama-server: attached to one the test
// started, and in local mode starting one itself with the arguments it
// builds. Skipped where the real server is absent (see real_llama.h).
#include <dirent.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "real_llama.h"
#include "test_support.h"

namespace fennowl {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The manifest's context: what a desktop model asks for, against the 4,096
// tokens the test model was trained with (the server runs each slot with
// the smaller).
constexpr unsigned kManifestContext = 65536;

// The agent placed in an app bundle whose manifest names the two test models
// (linked into the scratch HOME where the agent looks for model files).
class RealLlamaAgent : public test::RealLlamaTest {
 protected:
  void SetUp() override {
    test::RealLlamaTest::SetUp();
    if (IsSkipped()) return;
    const fs::path macos = tmp_ / "Fennowl.app/Contents/MacOS";
    fs::create_directories(macos);
    fs::create_directories(project_);
    program_ = macos / "fennowl-agent";
    std::error_code ec;
    fs::create_hard_link(FENNOWL_AGENT_PATH, program_, ec);
    if (ec) fs::copy_file(FENNOWL_AGENT_PATH, program_);

    const fs::path models = home_ / "Library/Application Support/Fennowl/models";
    fs::create_directories(models);
    fs::create_symlink(llama().model, models / llama().model.filename());
    nlohmann::json manifest = {{"version", 1}, {"default_model", "tiny-stop"}};
    manifest["models"].push_back(model_entry("tiny-stop", "Tiny Stop", "small", llama().model));
    if (test::real_llama_missing(true).empty()) {
      fs::create_symlink(llama().model_nostop, models / llama().model_nostop.filename());
      manifest["models"].push_back(model_entry("tiny-nostop", "Tiny Nostop", "tiny", llama().model_nostop));
    }
    test::write_file(tmp_ / "Fennowl.app/Contents/Resources/model-manifest.json", manifest.dump());

    env_ = {{"HOME", home_.string()},
            {"PATH", "/usr/bin:/bin"},
            {"NO_COLOR", "1"},
            // The server the agent starts runs with few threads: tests run
            // in parallel.
            {"LLAMA_ARG_THREADS", std::to_string(test::kRealLlamaThreads)}};
  }

  void TearDown() override {
    // A server left behind by an agent that was killed at its time limit
    // (its log file, under this test's HOME, names it).
    kill_servers_logging_under(home_);
  }

  static nlohmann::json model_entry(const std::string& id, const std::string& name, const std::string& tier,
                                    const fs::path& file) {
    return {{"id", id},
            {"name", name},
            {"tier", tier},
            {"filename", file.filename().string()},
            {"quant", "F32"},
            {"size_bytes", 17440416},
            {"sha256", "x"},
            {"url", "https://example.invalid/m"},
            {"min_ram_gb", 0},
            {"ctx_size", kManifestContext},
            {"n_gpu_layers", 99},
            {"cache_type_k", "q8_0"},
            {"cache_type_v", "q8_0"},
            {"n_slots", 1},
            {"cache_ram_mib", 64},
            {"app_support_subdir", "Fennowl/models"}};
  }

  test::ProgramResult run(const std::vector<std::string>& args) {
    std::vector<std::string> full = {"proj"};
    full.insert(full.end(), args.begin(), args.end());
    const int n = runs_++;
    // A busy machine can be a hundred times slower than an idle one.
    auto r = test::run_program(test::ExecArgs(program_.string(), full, env_), tmp_.path().string(),
                               tmp_ / fmt::format("stdout.{}", n), tmp_ / fmt::format("stderr.{}", n), 240s);
    if (r.timed_out) ADD_FAILURE() << "fennowl-agent did not finish in time";
    return r;
  }

  // A local-mode run on a free port: the agent probes it itself, and one
  // taken meanwhile by another test is tried again with another.
  test::ProgramResult run_local(std::vector<std::string> args, std::uint16_t& port) {
    test::ProgramResult r;
    for (int attempt = 0; attempt < 4; ++attempt) {
      port = test::free_port();
      std::vector<std::string> full = {"--llama-server", llama().server.string(), "--port", std::to_string(port)};
      full.insert(full.end(), args.begin(), args.end());
      r = run(full);
      if (r.err.find("is already in use") == std::string::npos) break;
    }
    return r;
  }

  // The JSON lines of a run's standard output (the plain lines before them
  // left out).
  static std::vector<nlohmann::json> events(const std::string& out) {
    std::vector<nlohmann::json> found;
    for (const auto& line : test::lines_of(out))
      if (line.starts_with("{")) found.push_back(nlohmann::json::parse(line));
    return found;
  }
  static std::string answer_text(const std::vector<nlohmann::json>& found) {
    std::string text;
    for (const auto& e : found)
      if (e.value("event", "") == "text") text += e.value("content", "");
    return text;
  }

  std::string server_log() const {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(home_ / "Library/Logs/Fennowl", ec))
      if (e.path().filename().string().starts_with("llama-server")) return test::read_file(e.path());
    return "";
  }

  // Ends (SIGKILL) every process whose command line names a path under
  // `root`: only servers this test's agent started write there.
  static void kill_servers_logging_under(const fs::path& root) {
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return;
    while (const dirent* e = ::readdir(proc)) {
      const int pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      std::string cmdline = test::read_file(fmt::format("/proc/{}/cmdline", pid));
      for (auto& c : cmdline)
        if (c == '\0') c = ' ';
      if (cmdline.find("--log-file " + root.string() + "/") != std::string::npos) ::kill(pid, SIGKILL);
    }
    ::closedir(proc);
  }

  test::TempDir tmp_;
  fs::path home_ = tmp_ / "home";
  fs::path project_ = tmp_ / "proj";
  fs::path program_;
  std::map<std::string, std::string> env_;
  int runs_ = 0;
};

TEST_F(RealLlamaAgent, AttachedOneShotStreamsTextAndCompletes) {
  test::LlamaServer server(test::LlamaServer::Options().ctx(4096));
  ASSERT_TRUE(server.ok()) << server.failure();
  // A final slash of the URL is not doubled: the server knows no "//health".
  const auto r = run({"-p", "Say hello.", "--format", "json", "--api-url", server.base_url() + "/"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const auto found = events(r.out);
  ASSERT_FALSE(found.empty()) << r.out;
  EXPECT_FALSE(answer_text(found).empty()) << r.out;
  for (const auto& e : found) EXPECT_NE(e.value("event", ""), "warning") << e.dump();
  EXPECT_EQ(found.back(), (nlohmann::json{{"event", "done"}, {"status", "complete"}}));
}

TEST_F(RealLlamaAgent, LocalModeStartsTheServerWithItsArgumentsAndStopsIt) {
  std::uint16_t port = 0;
  const auto r = run_local({"-p", "Say hello.", "--format", "json"}, port);
  ASSERT_EQ(r.status, 0) << r.out << r.err << server_log();
  const auto lines = test::lines_of(r.out);
  ASSERT_GE(lines.size(), 4u) << r.out;
  EXPECT_EQ(lines[1], "Model: Tiny Stop F32 (0.0 GiB) \u2713");
  EXPECT_EQ(lines[2], "Starting llama-server...");
  EXPECT_EQ(lines[3], "\u2713 Health check: ok");
  const auto found = events(r.out);
  EXPECT_FALSE(answer_text(found).empty()) << r.out;
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found.back(), (nlohmann::json{{"event", "done"}, {"status", "complete"}}));

  // Every argument was taken (a refused one ends the server before it
  // listens), with effect: one slot sharing its cache, the context cut to
  // what the model was trained with. SIGTERM ended it.
  const std::string log = server_log();
  EXPECT_THAT(log, HasSubstr(fmt::format("listening on http://127.0.0.1:{}", port)));
  EXPECT_THAT(log, HasSubstr("n_slots = 1, n_ctx_slot = 4096, kv_unified = 'true'"));
  EXPECT_THAT(log, HasSubstr("cleaning up before exit"));
  EXPECT_THAT(log, Not(HasSubstr("error while handling argument")));
  EXPECT_FALSE(test::port_accepts(port));
}

TEST_F(RealLlamaAgent, LocalModeShowsWhyTheServerCouldNotStart) {
  // The server ends while loading, and the last lines of its log say why:
  // multi-token prediction asks for layers the test model does not have; a
  // model file cut short.
  std::string cut = test::read_file(llama().model);
  cut.resize(std::min<std::size_t>(cut.size(), 8u << 20));
  test::write_file(tmp_ / "cut.gguf", cut);
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--enable-mtp"}, "model doesn't contain MTP layers"},
      {{"--model", (tmp_ / "cut.gguf").string()},
       "data is not within the file bounds, model is corrupted or incomplete"},
  };
  for (const auto& [args, reason] : cases) {
    SCOPED_TRACE(args.front());
    std::vector<std::string> full = {"-p", "Say hello."};
    full.insert(full.end(), args.begin(), args.end());
    std::uint16_t port = 0;
    const auto r = run_local(full, port);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, StartsWith("Error: Failed to start llama-server\n\nCaused by:\n    llama-server exited "
                                  "during startup (exit status: 1)\n\nllama-server log (last 20 lines):\n"));
    EXPECT_THAT(r.err, HasSubstr(reason));
  }
}

TEST_F(RealLlamaAgent, ModelListsIdentifyTheServerAndItsSibling) {
  if (const std::string why = test::real_llama_missing(true); !why.empty()) GTEST_SKIP() << why;
  // The attached server on some port (with room for the agent's prompt), a
  // sibling on the next one.
  std::optional<test::LlamaServer> attached, sibling;
  for (int attempt = 0; attempt < 4; ++attempt) {
    sibling.emplace(test::LlamaServer::Options().model(llama().model_nostop));
    ASSERT_TRUE(sibling->ok()) << sibling->failure();
    attached.emplace(test::LlamaServer::Options().ctx(4096).port(static_cast<std::uint16_t>(sibling->port() - 1)));
    if (attached->ok()) break;
  }
  ASSERT_TRUE(attached->ok()) << attached->failure();
  const auto r = run({"-p", "Say hello.", "--api-url", attached->base_url()});
  EXPECT_EQ(r.status, 0) << r.err;
  const auto lines = test::lines_of(r.out);
  ASSERT_GE(lines.size(), 2u) << r.out;
  EXPECT_EQ(lines[1], "Available models: Tiny Stop (S), Tiny Nostop (XS)");
}

TEST_F(RealLlamaAgent, AnOverLongPromptGetsTheServersContextError) {
  // The manifest promises far more context than the server runs with: the
  // agent goes by what the server reports, and refuses a prompt its estimate
  // shows too long before sending it, with the numbers.
  test::LlamaServer server(test::LlamaServer::Options().ctx(kManifestContext));
  ASSERT_TRUE(server.ok()) << server.failure();
  std::string words;
  for (int i = 0; i < 2500; ++i) words += "hello world ";
  const auto refused = run({"-p", words, "--api-url", server.base_url()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.out, HasSubstr("tokens) meets or exceeds the context window (4096 tokens)"));
  EXPECT_EQ(server.log().find("exceeds the available context size"), std::string::npos);

  // One the estimate underrates (a token a digit) is sent, and the server's
  // refusal is what the user reads.
  std::string prompt;
  for (int i = 0; i < 9000; ++i) prompt += static_cast<char>('0' + (i * 7 + i / 13) % 10);
  const auto r = run({"-p", prompt, "--api-url", server.base_url()});
  EXPECT_EQ(r.status, 1);
  // In words: the status, the server's own message, what to do; no JSON.
  EXPECT_THAT(r.err, StartsWith("Error: The model server refused the request (HTTP 400 Bad Request): request ("));
  EXPECT_THAT(r.err, HasSubstr("exceeds the available context size (4096 tokens)"));
  EXPECT_THAT(r.err, HasSubstr("The conversation does not fit the server's context"));
  EXPECT_THAT(r.out, HasSubstr("\n\u26a0 LLM error: The model server refused the request (HTTP 400 Bad Request): "));
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("{\"")));

  // JSON lines stay JSON lines, the same sentence in the warning's message.
  const auto j = run({"-p", prompt, "--format", "json", "--api-url", server.base_url()});
  EXPECT_EQ(j.status, 1);
  const auto found = events(j.out);
  ASSERT_GE(found.size(), 2u) << j.out;
  EXPECT_EQ(found[found.size() - 2]["event"], "warning");
  EXPECT_THAT(found[found.size() - 2].value("message", ""),
              StartsWith("LLM error: The model server refused the request (HTTP 400 Bad Request): request ("));
}

TEST_F(RealLlamaAgent, AUserModelFileStartsWithoutTheManifestAndOtherFilesAreRefused) {
  // A manifest that cannot be read is no obstacle: the file brings the model.
  test::write_file(tmp_ / "Fennowl.app/Contents/Resources/model-manifest.json", "{not json");
  std::uint16_t port = 0;
  const auto r = run_local({"-p", "Say hello.", "--format", "json", "--model", llama().model.string()}, port);
  ASSERT_EQ(r.status, 0) << r.out << r.err << server_log();
  const auto lines = test::lines_of(r.out);
  ASSERT_GE(lines.size(), 4u) << r.out;
  EXPECT_EQ(lines[1], "Model: " + llama().model.string() + " (user-provided)");
  const auto found = events(r.out);
  EXPECT_FALSE(answer_text(found).empty()) << r.out;
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found.back(), (nlohmann::json{{"event", "done"}, {"status", "complete"}}));
  // The context the model was trained with.
  EXPECT_THAT(server_log(), HasSubstr("n_ctx_slot = 4096"));

  // A file that is not a model: refused before any server starts.
  test::write_file(tmp_ / "notes.gguf", "# my notes\n");
  const auto refused = run_local({"-p", "Say hello.", "--model", (tmp_ / "notes.gguf").string()}, port);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "Error: " + (tmp_ / "notes.gguf").string() +
                             " is not a GGUF model file: it does not begin with the GGUF signature.\n");
  EXPECT_THAT(refused.out, Not(HasSubstr("Starting llama-server")));
}

TEST_F(RealLlamaAgent, AnAnswerThatFillsTheContextSaysSo) {
  if (const std::string why = test::real_llama_missing(true); !why.empty()) GTEST_SKIP() << why;
  // A model that never stops on its own, in a context with room for the
  // agent's prompt and a short answer: the context ends the answer, long
  // before the generation cap, and the agent says which limit it was.
  std::uint16_t port = 0;
  const auto r = run_local(
      {"-p", "Say hello.", "--format", "json", "--model", llama().model_nostop.string(), "--ctx-size", "1024"}, port);
  ASSERT_EQ(r.status, 0) << r.out << r.err << server_log();
  std::vector<std::string> warnings;
  for (const auto& e : events(r.out))
    if (e.value("event", "") == "warning") warnings.push_back(e.value("message", ""));
  ASSERT_EQ(warnings.size(), 1u) << r.out;
  EXPECT_THAT(warnings[0], StartsWith("Response stopped because the server's context is full (1024 tokens: "));
  EXPECT_THAT(warnings[0], HasSubstr("before the 16384-token generation cap"));
}

}  // namespace
}  // namespace fennowl
