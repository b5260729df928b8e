/*
 * Checks an incremental decoder that cuts a byte stream into event-stream lines, and the
 * formatters that write such text. Bytes go in through feed in pieces of arbitrary size; lines
 * come out through next_line, next_data or take_lines, which all consume from the same buffer, so
 * the order of calls decides what each one sees. Whatever has not been taken shows up in pending,
 * and finish hands over a last line that never got its line feed. Most tests run a table of cases,
 * with a new Decoder wherever buffered state would otherwise carry over.
 */
#include "net/sse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fennowl::http::sse::decoder_test {
namespace {

// Feeds `pieces` one by one and collects every complete line after each.
std::vector<std::string> lines_of(const std::vector<std::string>& pieces, Decoder& dec) {
  std::vector<std::string> out;
  for (const auto& p : pieces) {
    // EXPECT rather than ASSERT, because gtest's fatal assertions need a function returning void.
    EXPECT_TRUE(dec.feed(p).ok());
    while (auto l = dec.next_line()) out.emplace_back(*l);
  }
  return out;
}

TEST(SseDecoder, FramesLinesAcrossPieces) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> lines;
    std::string pending;
  };
  // Lines split at the line feed alone, so a carriage return stays in the result: "a\n\nb\r\nc"
  // gives "a", "" and "b\r", with "c" left pending.
  std::vector<Case> cases = {
      {"one line per piece", {"data: a\n", "data: b\n"}, {"data: a", "data: b"}, ""},
      {"a line split in three", {"da", "ta: ", "x\nrest"}, {"data: x"}, "rest"},
      {"many lines in one piece", {"a\n\nb\r\nc"}, {"a", "", "b\r"}, "c"},
      {"line feed alone", {"\n", "\n"}, {"", ""}, ""},
      {"nothing complete", {"abc", "def"}, {}, "abcdef"},
      {"empty pieces", {"", "x", "", "\n"}, {"x"}, ""},
  };
  for (const auto& c : cases) {
    Decoder dec;
    EXPECT_EQ(lines_of(c.pieces, dec), c.lines) << c.name;
    EXPECT_EQ(dec.pending(), c.pending) << c.name;
  }
}

TEST(SseDecoder, LinesLeftUntakenStayPendingAcrossFeeds) {
  Decoder dec;
  ASSERT_TRUE(dec.feed("data: 1\ndata: [DONE]\ndata: late\n").ok());
  EXPECT_EQ(dec.next_data(), "1");
  EXPECT_EQ(dec.next_data(), "[DONE]");
  // pending holds complete lines nobody has taken as well as an unfinished tail, here with its
  // line feed.
  EXPECT_EQ(dec.pending(), "data: late\n");
  // Consumed bytes are dropped while later ones keep their lines.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(dec.feed("data: more\n").ok());
  // Each matching payload adds 1: the one "late" left from the first feed plus 100 "more" makes
  // 101.
  int n = 0;
  while (auto d = dec.next_data()) n += *d == "more" || *d == "late";
  EXPECT_EQ(n, 101);
  EXPECT_EQ(dec.pending(), "");
}

TEST(SseDecoder, DataPayloadRules) {
  struct Case {
    std::string line;
    std::optional<std::string> payload;
  };
  std::vector<Case> cases = {
      {"data: {\"a\":1}", "{\"a\":1}"},
      {"data: [DONE]  \r", "[DONE]"},
      {"  data: x", "x"},
      {"data:x", std::nullopt},  // the space is required
      {"data:", std::nullopt},
      {": comment", std::nullopt},
      {"event: message", std::nullopt},
      {"", std::nullopt},
      {"data: ", std::nullopt},  // trimmed first: "data:" is left
  };
  for (const auto& c : cases) {
    auto got = data_payload(c.line);
    // Copies the payload into an owned string so both sides compare as the same optional type, and
    // a missing payload stays distinct from an empty one.
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.payload) << c.line;
  }
  Decoder dec;
  // next_data skips the lines that data_payload rejects, so the first four vanish and a single
  // call reaches "yes".
  ASSERT_TRUE(dec.feed(": ping\nevent: x\nid: 3\ndata:nope\ndata: yes\n").ok());
  EXPECT_EQ(dec.next_data(), "yes");
  EXPECT_EQ(dec.next_data(), std::nullopt);
}

TEST(SseDecoder, ALongLineArrivingInSmallPiecesIsWhole) {
  // 20 MB in 4 KiB pieces: each piece is scanned once (the time it takes is
  // measured by bench_sse_decoder).
  const std::string body(20 * 1000 * 1000, 'x');
  std::string text = "data: " + body + "\n\n";
  Decoder dec;
  std::size_t lines = 0;
  // The text is 6 + 20,000,000 + 2 bytes, so it takes 4,883 feeds. substr shortens the last to
  // 3,336 bytes, and that piece brings the line feed that completes the payload. The blank line
  // after it yields no data, hence a count of 1.
  for (std::size_t off = 0; off < text.size(); off += 4096) {
    ASSERT_TRUE(dec.feed(std::string_view(text).substr(off, 4096)).ok());
    while (auto d = dec.next_data()) {
      ++lines;
      EXPECT_EQ(d->size(), body.size());
      EXPECT_EQ(*d, body);
    }
  }
  EXPECT_EQ(lines, 1u);
}

TEST(SseDecoder, ALineOverTheCapIsAnError) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    bool ok;
  };
  // The cap applies per line and leaves out the line feed: 16 characters plus "\n" pass, 17 fail
  // even when split 8 + 8 + 1, and three lines of 10 pass although they total 33 bytes.
  std::vector<Case> cases = {
      {"exactly the cap, complete", {"0123456789abcdef\n"}, true},
      {"exactly the cap, unfinished", {"0123456789", "abcdef"}, true},
      {"one over, complete in one piece", {"0123456789abcdefg\nshort\n"}, false},
      {"one over, unfinished across pieces", {"01234567", "89abcdef", "g"}, false},
      {"many short lines add up to more", {"0123456789\n0123456789\n0123456789\n"}, true},
  };
  for (const auto& c : cases) {
    Decoder dec(16);
    bool ok = true;
    // The && stops feeding after the first failure, so the check below makes the first call on a
    // failed decoder.
    for (const auto& p : c.pieces) ok = ok && dec.feed(p).ok();
    EXPECT_EQ(ok, c.ok) << c.name;
    if (!ok) {
      auto again = dec.feed("x\n");
      EXPECT_FALSE(again.ok()) << c.name << ": the decoder stays failed";
      // Nothing is delivered after a failure, not even "short", which arrived complete in the same
      // piece as the long line.
      EXPECT_EQ(dec.next_line(), std::nullopt) << c.name;
    }
  }
  Decoder dec(4);
  auto st = dec.feed("abcdef");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind(), ErrorKind::invalid_input);
  EXPECT_EQ(st.error().message(), "event-stream line longer than 4 bytes");
}

TEST(SseDecoder, FinishGivesTheUnterminatedLastLine) {
  Decoder dec;
  ASSERT_TRUE(dec.feed("data: a\ndata: tail").ok());
  EXPECT_EQ(dec.next_line(), "data: a");
  EXPECT_EQ(dec.finish(), "data: tail");
  // The first finish consumed the tail, so a second has nothing to give; the decoder still accepts
  // further feeds.
  EXPECT_EQ(dec.finish(), std::nullopt);
  ASSERT_TRUE(dec.feed("x\n").ok());
  EXPECT_EQ(dec.finish(), std::nullopt) << "nothing after the last line feed";
}

// take_lines hands out the complete lines as one text, mixed with next_line
// and across feeds, and keeps the unfinished line pending.
TEST(SseDecoder, TakeLinesGivesEveryCompleteLineAtOnce) {
  Decoder dec;
  EXPECT_EQ(dec.take_lines(), std::nullopt);
  ASSERT_TRUE(dec.feed("data: 1\ndata: 2\r\ndata: 3").ok());
  EXPECT_EQ(dec.next_line(), "data: 1");
  EXPECT_EQ(dec.take_lines(), "data: 2\r\n");
  EXPECT_EQ(dec.take_lines(), std::nullopt);
  ASSERT_TRUE(dec.feed("\n\ndata: 4\n").ok());
  // "data: 3" was held over from the first feed and is completed by the first line feed of this
  // one. Line endings are kept, unlike in next_line.
  EXPECT_EQ(dec.take_lines(), "data: 3\n\ndata: 4\n");
  ASSERT_TRUE(dec.feed("tail").ok());
  EXPECT_EQ(dec.take_lines(), std::nullopt);
  EXPECT_EQ(dec.finish(), "tail");
}

TEST(SseWriter, Formats) {
  EXPECT_EQ(format_data(R"({"a":1})"), "data: {\"a\":1}\n\n");
  EXPECT_EQ(format_data(""), "data: \n\n");
  // Each line of the payload gets its own "data: " prefix, since a bare line feed would end the
  // field. next_data works line by line, so reading this back gives two payloads, not one joined
  // text.
  EXPECT_EQ(format_data("two\nlines"), "data: two\ndata: lines\n\n");
  EXPECT_EQ(format_event("message_start", R"({"type":"message_start"})"),
            "event: message_start\ndata: {\"type\":\"message_start\"}\n\n");
  // What the writer makes, the decoder reads back.
  Decoder dec;
  ASSERT_TRUE(dec.feed(format_event("e", "x") + format_data("y")).ok());
  EXPECT_EQ(dec.next_data(), "x");
  EXPECT_EQ(dec.next_data(), "y");
}

}  // namespace
}  // namespace fennowl::http::sse::decoder_test
