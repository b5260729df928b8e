// fennowl-mcp finding the real llama-server through the app's port file and
// having it summarise a command's output. Skipped where the real server is
// absent (see real_llama.h).
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "real_llama.h"
#include "test_support.h"

namespace fennowl::mcp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using json = nlohmann::json;

using RealLlamaMcp = test::RealLlamaTest;

json call(int id, const std::string& command) {
  return {{"jsonrpc", "2.0"},
          {"id", id},
          {"method", "tools/call"},
          {"params", {{"name", "local_summarize"}, {"arguments", {{"command", command}, {"context_tokens", 1500}}}}}};
}

TEST_F(RealLlamaMcp, LocalSummarizeIsAnsweredByTheServerItFinds) {
  test::LlamaServer server;
  ASSERT_TRUE(server.ok()) << server.failure();
  test::TempDir tmp;
  const fs::path support = tmp / "home/Library/Application Support/Fennowl";
  // The app's announcement of its model server; no FENNOWL_URL.
  test::write_file(support / fmt::format("server-{}.json", server.port()), "{}");
  // A short output summarised, then one longer than the server's context.
  test::write_file(tmp / "in.jsonl",
                   call(1, "printf 'alpha\\nbeta\\ngamma\\n'").dump() + "\n" + call(2, "seq 1 2000").dump() + "\n");
  const auto r = test::run_program(
      test::ExecArgs(FENNOWL_MCP_PATH, {}, {{"HOME", (tmp / "home").string()}, {"PATH", "/usr/bin:/bin"}}),
      tmp.path().string(), tmp / "out", tmp / "err", 240s, (tmp / "in.jsonl").string());
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.err;
  const auto lines = test::lines_of(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out << r.err;

  const json summary = json::parse(lines[0]);
  EXPECT_EQ(summary["id"], 1);
  EXPECT_FALSE(summary["result"].value("isError", false)) << lines[0];
  EXPECT_FALSE(summary["result"]["content"][0]["text"].get<std::string>().empty());

  const json refused = json::parse(lines[1]);
  EXPECT_TRUE(refused["result"].value("isError", false)) << lines[1];
  const std::string text = refused["result"]["content"][0]["text"];
  EXPECT_THAT(text, StartsWith("LLM call failed: llama-server returned 400 Bad Request: "));
  EXPECT_THAT(text, HasSubstr("exceeds the available context size (512 tokens)"));

  // Only the answered call is logged, with the server's own token counts.
  const auto log = test::lines_of(test::read_file(support / "mcp-activity.jsonl"));
  ASSERT_EQ(log.size(), 1u);
  const json entry = json::parse(log[0]);
  EXPECT_EQ(entry["tool"], "local_summarize");
  EXPECT_EQ(entry["model"], "local");
  EXPECT_GT(entry["input_tokens"].get<int>(), 0);
  EXPECT_GT(entry["output_tokens"].get<int>(), 0);
  EXPECT_LE(entry["output_tokens"].get<int>(), 512);
}

}  // namespace
}  // namespace fennowl::mcp
