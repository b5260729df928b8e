/*
 * Checks the steps by which a long chat is shortened: deciding that it is due, asking the model
 * for a summary, cleaning the answer and joining it to the latest messages. The pure steps are
 * tested on small conversations whose texts are their positions. The request itself runs against a
 * fake server with queued replies, where the result arrives through a callback on the Qt loop and
 * failures are told apart by their console lines.
 */
#include "chat/compaction.h"

#include <gtest/gtest.h>

#include "chat_test_support.h"
#include "fakes/fake_chat_server.h"

namespace fennowl::app {
namespace {

namespace sse = ::fennowl::fakes::sse;

// Compaction is due from 90 % of the context size: 0.9 * 32768 is 29491.2, so 29491 tokens are
// still below and 29492 are over. A context size of 0 turns it off, whatever the count.
TEST(ChatCompaction, Threshold) {
  EXPECT_FALSE(ChatCompaction::shouldCompact(1'000'000, 0));
  EXPECT_FALSE(ChatCompaction::shouldCompact(29491, 32768));
  EXPECT_TRUE(ChatCompaction::shouldCompact(29492, 32768));
  EXPECT_FALSE(ChatCompaction::shouldCompact(-1, 32768));
}

// Odd numbers are user messages and even ones assistant messages, numbered from 1, so a text tells
// which message was kept.
std::vector<ChatMessage> numbered(int n) {
  std::vector<ChatMessage> out;
  for (int i = 1; i <= n; ++i) out.push_back(i % 2 ? ChatMessage::user(std::to_string(i)) : ChatMessage::assistant(std::to_string(i)));
  return out;
}

TEST(ChatCompaction, KeepsTheTailAfterTheSummary) {
  const auto five = numbered(5);
  // Five messages are fewer than the tail of 8, so all stay behind the summary, which makes six.
  auto out = ChatCompaction::buildCompactedConversation("S", five, 8);
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(out[0], ChatMessage::system("[Conversation summary \u2014 earlier context was compacted]\n\nS"));
  EXPECT_EQ(std::vector<ChatMessage>(out.begin() + 1, out.end()), five);

  const auto twenty = numbered(20);
  out = ChatCompaction::buildCompactedConversation("S", twenty, 8);
  ASSERT_EQ(out.size(), 9u);
  // With 20 messages and a tail of 8, the first 12 are dropped and the tail begins at "13".
  EXPECT_EQ(out[1].text, "13");
  EXPECT_EQ(out[8].text, "20");

  // A tail of 0, like an empty conversation, leaves the summary alone.
  out = ChatCompaction::buildCompactedConversation("S", twenty, 0);
  EXPECT_EQ(out.size(), 1u);
  EXPECT_EQ(ChatCompaction::buildCompactedConversation("S", {}, 8).size(), 1u);
}

TEST(ChatCompaction, TheTailNeverStartsWithAnOrphanToolResult) {
  // ... user, assistant(2 calls), tool, tool, assistant, user: a tail of 3
  // would start at the second tool result.
  std::vector<ChatMessage> conv = numbered(4);
  conv.push_back(ChatMessage::assistant("", std::vector<ToolCall>{{"a", "bash", "{}"}, {"b", "grep", "{}"}}));
  conv.push_back(ChatMessage::tool("out a", "a"));
  conv.push_back(ChatMessage::tool("out b", "b"));
  conv.push_back(ChatMessage::assistant("done"));
  conv.push_back(ChatMessage::user("next"));
  // The nine messages have the calls at index 4 and their results at 5 and 6. Tails of 3, 4 and 5
  // would start at 6, 5 and 4; the first two move back to 4, so that no result loses its request.
  // Each time five messages and the summary remain.
  for (std::size_t tail : {3u, 4u, 5u}) {
    auto out = ChatCompaction::buildCompactedConversation("S", conv, tail);
    ASSERT_EQ(out.size(), 6u) << tail;
    EXPECT_EQ(out[1], conv[4]) << tail;  // the requesting assistant message
  }
  // A cut that already starts at a non-tool message stays where it is.
  auto out = ChatCompaction::buildCompactedConversation("S", conv, 2);
  EXPECT_EQ(out.size(), 3u);
  EXPECT_EQ(out[1].text, "done");
}

TEST(ChatCompaction, SummaryRequestAndAnswerShaping) {
  const auto conv = numbered(2);
  const auto msgs = ChatCompaction::summaryMessages(conv);
  // The two messages stand between the system instruction and a closing user request.
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[0].role, ChatMessage::Role::system);
  EXPECT_EQ(msgs[0].text.substr(0, 36), "You are a conversation summarizer. Y");
  EXPECT_TRUE(msgs[0].text.ends_with("concise \u2014 aim for 200-500 words."));
  EXPECT_EQ(msgs[3], ChatMessage::user("Please provide the conversation summary now."));
  EXPECT_EQ(ChatCompaction::summaryFromAnswer("\n\n  the summary\n\n"), "the summary");
  // An answer of blanks alone counts as no summary.
  EXPECT_EQ(ChatCompaction::summaryFromAnswer(" \n\t"), std::nullopt);
}

TEST(ChatCompaction, SummarizeAgainstTheServer) {
  ::fennowl::fakes::FakeChatServer server;
  // Replies are served in the order they are queued, one for each run below: a good summary,
  // reasoning without content, and a server error.
  server.push_sse({sse::reasoning("thinking"), sse::content("\n\n Goal: "), sse::content("ship it\n"), sse::done()});
  server.push_sse({sse::reasoning("only thoughts"), sse::done()});
  server.push_status(500, "{}");
  testing::ConsoleLines console;
  std::vector<std::optional<std::string>> results;
  auto run = [&] {
    auto client = ChatCompaction::summarize(numbered(3), server.port(), "Qwen",
                                            [&](std::optional<std::string> s) { results.push_back(std::move(s)); });
    // Reading the count after the call works only because the callback comes from the loop, not
    // from inside summarize(); otherwise the wait would run into its limit.
    const std::size_t before = results.size();
    return testing::waitUntil([&] { return results.size() > before; });
  };
  ASSERT_TRUE(run());
  ASSERT_TRUE(run());
  ASSERT_TRUE(run());
  EXPECT_EQ(results, (std::vector<std::optional<std::string>>{"Goal: ship it", std::nullopt, std::nullopt}));
  // The empty answer logs one line and the server error two; the successful run logs nothing.
  EXPECT_EQ(console.lines, (std::vector<std::string>{
                               "[CV] compaction produced empty summary", "[CV] server error 500: HTTP 500",
                               "[CV] compaction summary failed: The model server returned an error (HTTP 500)."}));
  const auto first = server.chat_requests().at(0).body_json();
  EXPECT_FALSE(first.contains("tools"));
  EXPECT_EQ(first["model"], "fake-model");
  // Three messages plus the instruction and the closing request.
  EXPECT_EQ(first["messages"].size(), 5u);
}

}  // namespace
}  // namespace fennowl::app
