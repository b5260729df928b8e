// Server-sent events: the line framing of an event stream that arrives in
// pieces, and the writers of events.
//
// The decoder looks at every received byte once: a piece is scanned for
// line feeds when it is fed, so a long line that arrives in many pieces
// costs time in proportion to its length, and the bytes of consumed lines
// are dropped in bulk. A line longer than the decoder's cap is an error
// instead of unbounded memory.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace fennowl::http::sse {

// Longest line the decoder accepts by default.
inline constexpr std::size_t kMaxLineBytes = std::size_t{64} * 1024 * 1024;

class Decoder {
 public:
  explicit Decoder(std::size_t max_line = kMaxLineBytes) : max_line_(max_line) {}

  // Appends a received piece. An error (invalid input) when a line grows
  // beyond the cap; the decoder is then empty and stays unusable.
  Status feed(std::string_view piece);

  // The next complete line, without its line feed (a carriage return before
  // the line feed stays: readers trim). Valid until the next call of any
  // non-const member. Nothing when no complete line is left.
  std::optional<std::string_view> next_line();

  // The payload of the next data line (see `data_payload`), skipping every
  // other complete line; nothing when no complete line is left.
  std::optional<std::string_view> next_data();

  // Every complete line not yet taken, as one text ending with the last
  // line feed, for a reader that goes through the lines itself (and so
  // needs only the cap); nothing when no complete line is left. Valid until
  // the next call of any non-const member.
  std::optional<std::string_view> take_lines();

  // The bytes fed and not yet returned as lines: the unfinished last line,
  // or more when lines were left untaken.
  std::string_view pending() const { return std::string_view(buf_).substr(start_); }

  // At the end of the stream: the text after the last line feed, if any;
  // the decoder is empty afterwards.
  std::optional<std::string> finish();

 private:
  std::string buf_;
  std::size_t start_ = 0;        // first byte not yet returned
  std::vector<std::size_t> nl_;  // positions of the line feeds after start_, in order
  std::size_t next_nl_ = 0;      // first unused entry of nl_
  std::size_t line_begin_ = 0;   // where the line after the last line feed begins
  std::size_t max_line_;
  bool failed_ = false;
};

// The payload of an event-stream line that carries data: the line trimmed
// of white space at both ends must begin with "data: " (the word, a colon
// and one space); the payload is the rest of the trimmed line. Nothing for
// empty lines, comments (":..."), other fields and "data:" without the
// space.
std::optional<std::string_view> data_payload(std::string_view line);

// "data: X\n\n". A line feed inside X continues the data on a "data: " line
// of its own, as the format requires.
std::string format_data(std::string_view data);

// "event: E\ndata: X\n\n" (X split at line feeds as in `format_data`).
std::string format_event(std::string_view event, std::string_view data);

}  // namespace fennowl::http::sse
