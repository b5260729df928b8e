// The programs that run the embedding model write nothing outside their own
// files and reach nothing beyond loopback: fennowl-classify and fennowl-proxy
// with its classifier loaded, each run with a scratch HOME and TMPDIR inside
// a network namespace of its own (only loopback), under a preloaded library
// that logs every connection, datagram and name lookup the process tries.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/runtime.h"
#include "fakes/fake_chat_server.h"
#include "fakes/offline_run.h"
#include "net/http_client.h"
#include "proxy_process.h"
#include "test_support.h"

namespace fennowl::proxy {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using namespace test::offline;

TEST(OfflineProgramTest, ClassifyWritesNothingAndReachesNothing) {
  Scratch s;
  const auto result = run_offline(
      [&]() -> std::string {
        const std::string in = (s.work / "in").string();
        const std::string out = (s.work / "out").string();
        const std::string err = (s.work / "err").string();
        test::write_file(in, "Refactor the parser module and add tests for every error path");
        const test::ExecArgs exec(FENNOWL_CLASSIFY_PATH, {}, offline_env(s.home, s.tmp, s.net_log));
        const pid_t pid = test::spawn(exec, out, err, in);
        int st = 0;
        ::waitpid(pid, &st, 0);
        std::string problems;
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) problems += "classify failed: " + test::read_file(err) + "\n";
        const std::string verdict = test::read_file(out);
        if (!nlohmann::json::accept(verdict) || !nlohmann::json::parse(verdict).contains("label")) {
          problems += "no verdict: " + verdict + "\n";
        }
        return problems + leftovers(s.home, s.tmp, s.net_log, pid);
      },
      60s);
  if (result.skipped) GTEST_SKIP() << "no network namespace here: " << result.report;
  EXPECT_TRUE(result.ok) << result.report;
}

// The runtime's own uploads would start seconds after it is loaded: the
// proxy is kept running for a while after the classified request (25 s,
// cut short by the first attempt beyond loopback).
TEST(OfflineProgramTest, ProxyWithClassifierWritesNothingAndReachesNothing) {
  Scratch s;
  const auto result = run_offline(
      [&]() -> std::string {
        fakes::FakeChatServer local;
        local.push_sse({"data: {}", "data: [DONE]"});
        std::uint16_t port = 0;
        auto proc = testing::start_listening(FENNOWL_PROXY_PATH,
                                             {"--local-url", local.base_url(), "--local-model", "local-model",
                                              "--classifier-mode", "v2"},
                                             offline_env(s.home, s.tmp, s.net_log), s.work, port);
        if (!proc->wait_listening()) return "the proxy did not start: " + proc->err();
        rt::Runtime rt(1, 1);
        http::Request req;
        req.method = "POST";
        req.url = fmt::format("http://127.0.0.1:{}/v1/chat/completions", port);
        req.headers = {{"content-type", "application/json"}};
        req.body = R"({"model":"any","stream":true,"messages":[{"role":"user","content":"Refactor the parser module"}]})";
        req.timeout = 60s;
        auto answer = rt.block_on(http::fetch(std::move(req)));
        std::string problems;
        if (!answer || answer->status != 200) {
          problems += "request failed: " + (answer ? answer->body : answer.error().chain()) + "\n";
        }
        if (proc->err().find("loading AllMiniLM-L6-V2") == std::string::npos) {
          problems += "the classifier was not loaded: " + proc->err() + "\n";
        }
        const auto deadline = std::chrono::steady_clock::now() + 25s;
        while (std::chrono::steady_clock::now() < deadline && !proc->exited()) {
          bool beyond = false;
          for (const auto& line : test::lines_of(test::read_file(s.net_log))) {
            beyond = beyond || (!line.empty() && !loopback_destination(line));
          }
          if (beyond) break;
          std::this_thread::sleep_for(200ms);
        }
        if (proc->exited()) problems += "the proxy ended: " + proc->err() + "\n";
        const pid_t pid = proc->pid();
        proc.reset();  // stopped
        return problems + leftovers(s.home, s.tmp, s.net_log, pid);
      },
      120s);
  if (result.skipped) GTEST_SKIP() << "no network namespace here: " << result.report;
  EXPECT_TRUE(result.ok) << result.report;
}

}  // namespace
}  // namespace fennowl::proxy
