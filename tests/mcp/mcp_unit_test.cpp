// The pieces of fennowl-mcp that need no process: compaction, command
// labels, cost rounding, request and answer reading.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/utf8_text.h"
#include "mcp/handlers.h"
#include "mcp/llm_client.h"
#include "mcp/logger.h"
#include "mcp/protocol.h"

namespace fennowl::mcp {
namespace {

std::string marker(std::uint64_t n) {
  return "\n\n[... ~" + std::to_string(n) + " characters omitted -- showing head + tail ...]\n\n";
}

TEST(McpCompaction, AtTheLimitUnchangedOnePastCutsHeadAndTail) {
  std::string text(90000, 'a');
  EXPECT_EQ(handlers::compact_output(text, 90000), text);

  text.clear();
  for (int i = 0; i < 90001; ++i) text += static_cast<char>('a' + i % 26);
  const std::string out = handlers::compact_output(text, 90000);
  EXPECT_EQ(out, text.substr(0, 17920) + marker(81) + text.substr(90001 - 72000));
}

TEST(McpCompaction, HeadAndTailTrimmedAtTheMarker) {
  std::string text = std::string(17919, 'h') + " " + std::string(81, 'm') + "\n" + std::string(71999, 't');
  ASSERT_EQ(text.size(), 90001u);
  const std::string out = handlers::compact_output(text, 90000);
  EXPECT_EQ(out, std::string(17919, 'h') + marker(81) + std::string(71999, 't'));
}

TEST(McpCompaction, NothingIsRepeatedAndTheNumberCountsCharacters) {
  // 50000 characters of 2 bytes: over the byte limit, but nothing would be
  // left out, so the text stays as it is instead of repeating its start.
  std::string text;
  for (int i = 0; i < 50000; ++i) text += "\xC3\xA9";
  EXPECT_TRUE(handlers::compact_output(text, 90000) == text);

  // 90001 characters of 2 bytes: 81 characters are left out (162 bytes).
  text.clear();
  for (int i = 0; i < 90001; ++i) text += (i < 17920 || i >= 90001 - 72000) ? "\xC3\xA9" : "\xC3\xB6";
  std::string head, tail;
  for (int i = 0; i < 17920; ++i) head += "\xC3\xA9";
  for (int i = 0; i < 72000; ++i) tail += "\xC3\xA9";
  EXPECT_TRUE(handlers::compact_output(text, 90000) == head + marker(81) + tail);
}

TEST(McpCompaction, SmallLimitsNeverRepeatText) {
  const std::string text = "0123456789abcdefghijklmnopqrstuvwxyz" + std::string(1000, '.') + "ZYXWVUTSRQ";
  const std::string out = handlers::compact_output(text, 400);  // tail 320, head 0
  EXPECT_EQ(out, marker(text.size() - 320) + text.substr(text.size() - 320));
}

// Output read piece by piece in bounded memory gives the same text as the
// whole output compacted at once, also with characters and invalid bytes
// cut between pieces.
TEST(McpCompaction, StreamedCaptureMatchesWholeTextInBoundedMemory) {
  const std::size_t limit = 1000;
  for (const int chars : {300, 950, 2000, 200000}) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
      std::string text;
      for (int i = 0; i < chars; ++i) {
        text += (i % 7 == 0)     ? std::string("\xE2\x82\xAC")
                : (i % 101 == 0) ? std::string("\xE2\x82")
                                 : std::string(1, static_cast<char>('a' + i % 26));
      }
      handlers::StreamCapture capture(limit);
      std::size_t most = 0;
      for (std::size_t i = 0; i < text.size(); i += piece) {
        capture.feed(std::string_view(text).substr(i, piece));
        most = std::max(most, capture.held_bytes());
      }
      EXPECT_LE(most, 4 * 4 * limit + 4 * 1024 + piece) << chars << " " << piece;
      handlers::CommandOutput out;
      out.pieces.push_back(std::move(capture).finish());
      const std::string whole = utf8_text::to_lossy(text) + "\n[exit code: 1]";
      handlers::StreamCapture code(limit);
      code.feed("\n[exit code: 1]");
      out.pieces.push_back(std::move(code).finish());
      EXPECT_TRUE(handlers::compact_output(out, limit) == handlers::compact_output(whole, limit))
          << chars << " " << piece;
    }
  }
}

TEST(McpSlug, Labels) {
  const std::pair<const char*, const char*> cases[] = {
      {"bash ./scripts/test.sh --fast", "test.sh"},
      {"sh /usr/local/bin/run", "run"},
      {"git status --short", "git status"},
      {"ls", "ls"},
      {"", "(empty)"},
      {"  \t ", "(empty)"},
      {"  cargo   test  -q ", "cargo test"},
      {"bash", "bash"},
      {"bashful thing", "bashful thing"},
  };
  for (const auto& [command, label] : cases) EXPECT_EQ(handlers::slug_command(command), label) << command;
}

TEST(McpActivity, CostRoundsHalfAwayFromZeroToThreeDecimals) {
  struct Case {
    std::uint64_t output, context;
    bool hit;
    double cost;
    const char* written;
  };
  const Case cases[] = {
      {45, 50000, false, 0.753, "0.753"}, {45, 50000, true, 0.097, "0.097"}, {0, 100, false, 0.002, "0.002"},
      {20, 0, false, 0.001, "0.001"},     {0, 0, false, 0.0, "0.0"},
  };
  for (const auto& c : cases) {
    const double cost = estimated_cost(c.output, c.context, c.hit);
    EXPECT_EQ(cost, c.cost) << c.output << " " << c.context;
    ActivityEntry e;
    e.estimated_cloud_cost_usd = cost;
    EXPECT_NE(e.to_json().find(std::string("\"estimated_cloud_cost_usd\":") + c.written + ","), std::string::npos)
        << e.to_json();
  }
}

TEST(McpProtocol, RequestReading) {
  // id 0, "" and null are ids; only a missing member makes a notification.
  for (const char* id : {"0", "\"\"", "null", "\"abc\"", "7"}) {
    auto r = parse_request(std::string(R"({"jsonrpc":"2.0","method":"m","id":)") + id + "}");
    ASSERT_TRUE(r) << id;
    ASSERT_TRUE(r->id.has_value()) << id;
    EXPECT_EQ(*r->id, nlohmann::json::parse(id));
  }
  auto note = parse_request(R"({"method":"m","jsonrpc":"1.0"})");
  ASSERT_TRUE(note);
  EXPECT_FALSE(note->id.has_value());

  for (const char* bad : {"{}", "[]", R"([{"jsonrpc":"2.0","id":1,"method":"m"}])", R"({"jsonrpc":2,"method":"m"})",
                          R"({"jsonrpc":"2.0","method":1})", R"({"jsonrpc":"2.0","method":"a","method":"b"})",
                          R"({"jsonrpc":"2.0","method":"a"} x)", "nope", "{\"jsonrpc\":\"2.0\",\"method\":\"\xFF\"}"}) {
    EXPECT_FALSE(parse_request(bad)) << bad;
  }
}

TEST(McpLlm, RequestBodyIsExact) {
  EXPECT_EQ(chat_request_body("local", "sys", "usr", 512),
            R"({"model":"local","messages":[{"role":"system","content":"sys"},{"role":"user","content":"usr"}],)"
            R"("temperature":0.1,"max_tokens":512,"chat_template_kwargs":{"enable_thinking":false}})");
}

TEST(McpLlm, AnswerReading) {
  auto empty = parse_chat_response(R"({"choices":[]})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->text, "");
  EXPECT_FALSE(empty->usage);

  auto null_content = parse_chat_response(R"({"choices":[{"message":{"content":null}}],"usage":null})");
  ASSERT_TRUE(null_content);
  EXPECT_EQ(null_content->text, "");

  auto full = parse_chat_response(
      R"({"x":1,"choices":[{"message":{"content":"one"}},{"message":{"content":"two"}}],)"
      R"("usage":{"prompt_tokens":10,"completion_tokens":3}})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->text, "one");
  ASSERT_TRUE(full->usage);
  EXPECT_EQ(full->usage->prompt_tokens, 10u);
  EXPECT_EQ(full->usage->completion_tokens, 3u);

  for (const char* bad : {R"({})", R"({"choices":[{}]})", R"({"choices":[],"usage":{"prompt_tokens":10}})",
                          R"({"choices":[],"usage":{"prompt_tokens":-1,"completion_tokens":1}})", "not json"}) {
    EXPECT_FALSE(parse_chat_response(bad)) << bad;
  }
}

}  // namespace
}  // namespace fennowl::mcp
