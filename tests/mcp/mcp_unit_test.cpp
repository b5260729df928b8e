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

// Builds the exact text expected between the head and the tail, with `n` as the number of
// characters left out. The tests compare it whole, so a change of its wording, dashes or line
// breaks in compact_output has to be made here too.
std::string marker(std::uint64_t n) {
  return "\n\n[... ~" + std::to_string(n) + " characters omitted -- showing head + tail ...]\n\n";
}

// The sizes expected in these tests fit one rule: the tail is four fifths of the limit, and the
// head is what remains less 80. For 90000 that is 72000 and 90000 - 72000 - 80 = 17920, so a text
// of 90001 characters loses 90001 - 17920 - 72000 = 81, not just the one above the limit.
TEST(McpCompaction, AtTheLimitUnchangedOnePastCutsHeadAndTail) {
  std::string text(90000, 'a');
  EXPECT_EQ(handlers::compact_output(text, 90000), text);

  text.clear();
  // The letters change from place to place, so a cut shifted by one shows in the comparison. A
  // text of one repeated letter would hide it.
  for (int i = 0; i < 90001; ++i) text += static_cast<char>('a' + i % 26);
  const std::string out = handlers::compact_output(text, 90000);
  EXPECT_EQ(out, text.substr(0, 17920) + marker(81) + text.substr(90001 - 72000));
}

TEST(McpCompaction, HeadAndTailTrimmedAtTheMarker) {
  // The space is character 17920, the last of the head, and the line break is the first of the
  // 72000 in the tail. Both are trimmed away beside the marker, yet the number stays 81: it counts
  // the `m` stretch between the cuts and not the trimmed blanks.
  std::string text = std::string(17919, 'h') + " " + std::string(81, 'm') + "\n" + std::string(71999, 't');
  ASSERT_EQ(text.size(), 90001u);
  const std::string out = handlers::compact_output(text, 90000);
  EXPECT_EQ(out, std::string(17919, 'h') + marker(81) + std::string(71999, 't'));
}

TEST(McpCompaction, NothingIsRepeatedAndTheNumberCountsCharacters) {
  // 50000 characters of 2 bytes: over the byte limit, but nothing would be
  // left out, so the text stays as it is instead of repeating its start.
  std::string text;
  // This makes 100000 bytes, but head and tail together would take 89920 characters, more than the
  // 50000 there are, so the two would overlap.
  for (int i = 0; i < 50000; ++i) text += "\xC3\xA9";
  EXPECT_TRUE(handlers::compact_output(text, 90000) == text);

  // 90001 characters of 2 bytes: 81 characters are left out (162 bytes).
  text.clear();
  // Indexes 17920 to 18000, which are 81 characters, get a different letter than the rest. One of
  // them slipping into the head or the tail, or a cut counted in bytes, makes the result differ
  // from the expected text.
  for (int i = 0; i < 90001; ++i) text += (i < 17920 || i >= 90001 - 72000) ? "\xC3\xA9" : "\xC3\xB6";
  std::string head, tail;
  for (int i = 0; i < 17920; ++i) head += "\xC3\xA9";
  for (int i = 0; i < 72000; ++i) tail += "\xC3\xA9";
  EXPECT_TRUE(handlers::compact_output(text, 90000) == head + marker(81) + tail);
}

// The text has 36 + 1000 + 10 = 1046 characters, so with a tail of 320 the marker says 726. The
// head is empty here: the output begins with the marker, and the digits and letters of the start
// must not appear.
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
  // The counts fall on different sides of the limit: 300 entries make 388 bytes and stay whole,
  // while 950 make 1230 bytes, over the limit in bytes though fewer than 1000 characters. The
  // larger two lose their middle.
  for (const int chars : {300, 950, 2000, 200000}) {
    // Pieces of one byte split each multi-byte character, pieces of 7 split them at changing
    // places, and one piece of 4096 is larger than the limit itself.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
      std::string text;
      for (int i = 0; i < chars; ++i) {
        // Each seventh entry is a whole 3-byte character. The entries at other multiples of 101
        // are its first two bytes alone, which is invalid UTF-8 that the capture must turn into
        // the same replacement text as to_lossy does on the whole.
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
      // The bound depends on the limit and the piece size but not on the length of the text: for
      // pieces of one byte it is 16000 + 4096 + 1 = 20097 bytes, while the longest text has more
      // than 257000.
      EXPECT_LE(most, 4 * 4 * limit + 4 * 1024 + piece) << chars << " " << piece;
      handlers::CommandOutput out;
      // The peak has to be measured before this, since finish takes the moved capture and hands
      // over its content.
      out.pieces.push_back(std::move(capture).finish());
      const std::string whole = utf8_text::to_lossy(text) + "\n[exit code: 1]";
      // The exit code line goes in as a piece of its own. Compaction must treat the pieces as one
      // joined text: the 800 characters of the tail are then this line's 15 and the last 785 of
      // the stream.
      handlers::StreamCapture code(limit);
      code.feed("\n[exit code: 1]");
      out.pieces.push_back(std::move(code).finish());
      EXPECT_TRUE(handlers::compact_output(out, limit) == handlers::compact_output(whole, limit))
          << chars << " " << piece;
    }
  }
}

// A stream of which the reader kept only the start and the end compacts as
// the whole stream does (for one-byte characters; wider ones in the gap are
// counted as bytes), with a character cut at the gap left out.
TEST(McpCompaction, GapBetweenStartAndEnd) {
  const std::size_t limit = 1000;
  std::string text;
  for (int i = 0; i < 50000; ++i) text += static_cast<char>('a' + i % 26);
  handlers::StreamCapture gapped(limit);
  gapped.feed(text.substr(0, 900));
  // The gap is 50000 - 900 - 4000 = 45100 bytes. The parts fed around it cover the head of 120 and
  // the tail of 800, and the skipped bytes must enter the count for the marker to say 49080, as it
  // does for the whole text.
  gapped.skip(text.size() - 900 - 4000);
  gapped.feed(text.substr(text.size() - 4000));
  handlers::CommandOutput out;
  out.pieces.push_back(std::move(gapped).finish());
  EXPECT_EQ(handlers::compact_output(out, limit), handlers::compact_output(text, limit));

  // "€" cut after its first byte at the start and before its last at the end.
  handlers::StreamCapture cut(limit);
  cut.feed(std::string(300, 'x') + "\xE2");
  cut.skip(5000);
  cut.feed("\xAC" + std::string(900, 'y'));
  handlers::CommandOutput cut_out;
  cut_out.pieces.push_back(std::move(cut).finish());
  const std::string compacted = handlers::compact_output(cut_out, limit);
  // `rfind(..., 0) == 0` tests that the text starts this way. The number after the tilde is left
  // open.
  EXPECT_EQ(compacted.rfind(std::string(120, 'x') + "\n\n[... ~", 0), 0u) << compacted.substr(0, 200);
  EXPECT_EQ(compacted.substr(compacted.size() - 800), std::string(800, 'y'));
}

// A script run through `bash` or `sh` is labelled by its file name without folder and arguments,
// and other commands by their first two words with runs of blanks reduced to one. The last two
// cases mark the edges: `bash` without a script keeps its own name, and `bashful` is not taken for
// `bash`.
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

TEST(McpLoggedCommand, WholeTrimmedAndBoundedAtACharacter) {
  EXPECT_EQ(handlers::logged_command("  seq 1 200 \n"), "seq 1 200");
  const std::string fits(handlers::kLoggedCommandBytes, 'a');
  EXPECT_EQ(handlers::logged_command(fits), fits);
  // A hostile length is cut, and never inside a character: the cut falls
  // before the "é" that straddles the bound.
  const std::string long_one = std::string(handlers::kLoggedCommandBytes - 1, 'a') + "\xC3\xA9" + std::string(100000, 'b');
  const std::string cut = handlers::logged_command(long_one);
  EXPECT_EQ(cut, std::string(handlers::kLoggedCommandBytes - 1, 'a') + "\xE2\x80\xA6");
  EXPECT_TRUE(utf8_text::is_valid(cut));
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
    // Exact comparison of doubles is meant here: the rounded cost must be the very double that the
    // three-decimal literal gives, or the log would show a long tail of digits.
    EXPECT_EQ(cost, c.cost) << c.output << " " << c.context;
    ActivityEntry e;
    e.estimated_cloud_cost_usd = cost;
    // The comma ends the search text, so a longer number such as 0.7531 does not pass for 0.753. A
    // cost of zero has to be written as 0.0.
    EXPECT_NE(e.to_json().find(std::string("\"estimated_cloud_cost_usd\":") + c.written + ","), std::string::npos)
        << e.to_json();
  }
}

TEST(McpProtocol, RequestReading) {
  // id 0, "" and null are ids; only a missing member makes a notification.
  // A number comes back as it was written, a string as the same string.
  const std::pair<std::string, std::string> ids[] = {
      {"0", "0"},
      {R"("")", R"("")"},
      {"null", "null"},
      {R"("abc")", R"("abc")"},
      {"7", "7"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"18446744073709551616", "18446744073709551616"},
      {"-0", "-0"},
      {"1e3", "1e3"},
      {R"("\u0041")", R"("A")"},
  };
  // The expected ids are JSON text, quotes included. 18446744073709551616 is 2^64, one more than a
  // 64-bit unsigned integer holds, and `-0` and `1e3` could change their spelling if they went
  // through a number type.
  for (const auto& [written, echoed] : ids) {
    auto r = read_request(R"({"jsonrpc":"2.0","method":"m","id":)" + written + "}");
    // The message is evaluated only when the assertion fails, and then the variant does hold a
    // BadRequest. Evaluated otherwise, std::get would throw.
    ASSERT_TRUE(std::holds_alternative<JsonRpcRequest>(r)) << written << std::get<BadRequest>(r).message;
    const auto& req = std::get<JsonRpcRequest>(r);
    ASSERT_TRUE(req.id.has_value()) << written;
    EXPECT_EQ(*req.id, echoed);
    EXPECT_EQ(req.method, "m");
  }
  auto note = read_request(R"({"method":"m","jsonrpc":"2.0","params":{"a":[1]}})");
  ASSERT_TRUE(std::holds_alternative<JsonRpcRequest>(note));
  EXPECT_FALSE(std::get<JsonRpcRequest>(note).id.has_value());
  EXPECT_EQ(std::get<JsonRpcRequest>(note).params, nlohmann::json::parse(R"({"a":[1]})"));

  // `id` is the id the error is answered under, as JSON text. It stays "null" where the request
  // has no usable id, and also for a parse error, even if a valid id stood before the fault.
  struct Bad {
    std::string line;
    int code;
    std::string message;
    std::string id = "null";
  };
  // In its case below, 46 characters come before the first bracket, so the expected column 174 is
  // the 128th bracket: reading stops there and does not go through the 200 levels.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const Bad bad[] = {
      {"{}", kInvalidRequest, "Invalid Request: missing field `jsonrpc` at line 1 column 2"},
      {"[]", kInvalidRequest, "Invalid Request: invalid type: sequence, expected a request object at line 1 column 2"},
      {R"([{"jsonrpc":"2.0","id":1,"method":"m"}])", kInvalidRequest,
       "Invalid Request: invalid type: sequence, expected a request object at line 1 column 39"},
      {R"({"jsonrpc":"2.0","id":4})", kInvalidRequest, "Invalid Request: missing field `method` at line 1 column 24",
       "4"},
      {R"({"jsonrpc":2,"method":"m"})", kInvalidRequest,
       "Invalid Request: invalid type: integer `2`, expected a string at line 1 column 12"},
      {R"({"jsonrpc":"2.0","id":"x","method":1})", kInvalidRequest,
       "Invalid Request: invalid type: integer `1`, expected a string at line 1 column 36", R"("x")"},
      // A version other than "2.0" is no request, answered under its id.
      {R"({"jsonrpc":"1.0","id":5,"method":"m"})", kInvalidRequest,
       R"(Invalid Request: unsupported jsonrpc version "1.0", expected "2.0")", "5"},
      {R"({"jsonrpc":"","method":"m"})", kInvalidRequest,
       R"(Invalid Request: unsupported jsonrpc version "", expected "2.0")"},
      {R"({"jsonrpc":"2.0 ","method":"m"})", kInvalidRequest,
       R"(Invalid Request: unsupported jsonrpc version "2.0 ", expected "2.0")"},
      {R"({"jsonrpc":"2.0","method":"a","method":"b"})", kInvalidRequest,
       "Invalid Request: duplicate field `method` at line 1 column 38"},
      {R"({"jsonrpc":"2.0","id":{"a":1},"method":"m"})", kInvalidRequest,
       "Invalid Request: invalid type: map, expected a string, a number or null at line 1 column 29"},
      {R"({"jsonrpc":"2.0","id":[1],"method":"m"})", kInvalidRequest,
       "Invalid Request: invalid type: sequence, expected a string, a number or null at line 1 column 25"},
      {R"({"jsonrpc":"2.0","id":true,"method":"m"})", kInvalidRequest,
       "Invalid Request: invalid type: boolean `true`, expected a string, a number or null at line 1 column 26"},
      {R"({"jsonrpc":"2.0","method":"a"} x)", kParseError, "Parse error: trailing characters at line 1 column 32"},
      {"nope", kParseError, "Parse error: expected ident at line 1 column 2"},
      {R"({"jsonrpc":"2.0","id":1,"method":"m")", kParseError,
       "Parse error: EOF while parsing a value at line 1 column 36"},
      {"{\"jsonrpc\":\"2.0\",\"method\":\"\xFF\"}", kParseError,
       "Parse error: invalid unicode code point at line 1 column 28"},
      // Half of a surrogate pair in a string: JSON, but no text. The id
      // comes back unless it is such a string.
      {R"({"jsonrpc":"2.0","id":"\ud800","method":"m"})", kInvalidRequest,
       R"(Invalid Request: unpaired surrogate \ud800 in a string: a high surrogate escape must be followed by a low one at line 1 column 29)"},
      {R"({"jsonrpc":"2.0","id":"a\udc00b","method":"m"})", kInvalidRequest,
       R"(Invalid Request: unpaired surrogate \udc00 in a string: a low surrogate escape must follow a high one at line 1 column 30)"},
      {R"({"jsonrpc":"2.0","id":7,"method":"m","params":{"k\uDBFF":"\ud800\u0041"}})", kInvalidRequest,
       R"(Invalid Request: unpaired surrogate \udbff in a string: a high surrogate escape must be followed by a low one at line 1 column 55)",
       "7"},
      {R"({"jsonrpc":"2.0","method":"m\ud83d","id":"\ud83d\ude00\\ud800"})", kInvalidRequest,
       R"(Invalid Request: unpaired surrogate \ud83d in a string: a high surrogate escape must be followed by a low one at line 1 column 34)",
       "\"\xF0\x9F\x98\x80\\\\ud800\""},
      // Other faults besides: not JSON.
      {R"({"jsonrpc":"2.0","id":1,"method":"\udc00",})", kParseError,
       R"(Parse error: unpaired surrogate \udc00 in a string: a low surrogate escape must follow a high one at line 1 column 40)"},
      {R"({"jsonrpc":"2.0","id":1,"method":"m","params":)" + deep + "}", kParseError,
       "Parse error: recursion limit exceeded at line 1 column 174"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.line.substr(0, 60));
    auto r = read_request(b.line);
    ASSERT_TRUE(std::holds_alternative<BadRequest>(r));
    const auto& e = std::get<BadRequest>(r);
    EXPECT_EQ(e.code, b.code);
    // The whole message is compared, position included. Columns count from 1: for `{}` the missing
    // field is reported at column 2, the closing brace.
    EXPECT_EQ(e.message, b.message);
    EXPECT_EQ(e.id, b.id);
  }

  // A message quotes a short excerpt of what it found, never the line.
  const std::string huge_number(1'000'000, '7');
  // The number starts after 11 characters, so its last digit is at column 1000011. The position
  // still refers to the full line although the message quotes just the start and the end of the
  // number.
  auto r = read_request(R"({"jsonrpc":)" + huge_number + R"(,"method":"m"})");
  ASSERT_TRUE(std::holds_alternative<BadRequest>(r));
  const std::string message = std::get<BadRequest>(r).message;
  EXPECT_LT(message.size(), 300u);
  EXPECT_EQ(message.rfind("Invalid Request: invalid type: integer `7777", 0), 0u) << message;
  EXPECT_NE(message.find("7...7"), std::string::npos) << message;
  EXPECT_NE(message.find("7`, expected a string at line 1 column 1000011"), std::string::npos) << message;
  // The input has 603 bytes. The excerpt keeps 200 of them, and the three dots between start and
  // end make 203, with the wide character in the middle dropped.
  EXPECT_EQ(excerpt(std::string(300, 'a') + "\xE2\x82\xAC" + std::string(300, 'b'), 200).size(), 203u);
  auto version = read_request(R"({"jsonrpc":")" + std::string(1'000'000, 'v') + R"(","method":"m"})");
  ASSERT_TRUE(std::holds_alternative<BadRequest>(version));
  EXPECT_LT(std::get<BadRequest>(version).message.size(), 120u);
}

TEST(McpLlm, RequestBodyIsExact) {
  // The body is compared as a string, so the order of its members counts as well as their values.
  // Of these, the model, the two texts and the token limit come from the arguments.
  EXPECT_EQ(chat_request_body("local", "sys", "usr", 512),
            R"({"model":"local","messages":[{"role":"system","content":"sys"},{"role":"user","content":"usr"}],)"
            R"("temperature":0.1,"max_tokens":512,"chat_template_kwargs":{"enable_thinking":false}})");
}

TEST(McpLlm, AnswerReading) {
  // An empty list of choices is a valid answer with empty text, and so is a null content below.
  // Callers thus have to tell an empty text apart from a failed parse. A null `usage` is accepted
  // as well.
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
  // The first choice gives the text. Further choices and unknown members such as `x` are passed
  // over without an error.
  EXPECT_EQ(full->text, "one");
  ASSERT_TRUE(full->usage);
  EXPECT_EQ(full->usage->prompt_tokens, 10u);
  EXPECT_EQ(full->usage->completion_tokens, 3u);

  // In contrast to an empty list, a missing `choices` or a choice without `message` fails the
  // parse. So does a `usage` that is present but lacks a count or has a negative one, even though
  // the answer could be read without it.
  for (const char* bad : {R"({})", R"({"choices":[{}]})", R"({"choices":[],"usage":{"prompt_tokens":10}})",
                          R"({"choices":[],"usage":{"prompt_tokens":-1,"completion_tokens":1}})", "not json"}) {
    EXPECT_FALSE(parse_chat_response(bad)) << bad;
  }
}

}  // namespace
}  // namespace fennowl::mcp
