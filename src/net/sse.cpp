/*
 * Turns an event stream arriving in arbitrary pieces into lines or data payloads, and builds
 * outgoing events. feed() appends bytes and records where the line feeds are; the reading calls
 * then walk those positions and return views into the same buffer without copying. Reading only
 * advances offsets, and the consumed bytes are dropped by a later feed(). So take the complete
 * lines between feeds, and call finish() last for an unterminated tail.
 */
#include "net/sse.h"

#include <cstring>

#include <fmt/format.h>

#include "base/utf8_text.h"

namespace fennowl::http::sse {

Status Decoder::feed(std::string_view piece) {
  if (failed_) return Error(ErrorKind::invalid_input, "event-stream decoder used after an error");
  // Drop the consumed bytes: all of them when every line was taken (the
  // usual case), else once they are at least half of the buffer, so that
  // every byte is moved a bounded number of times.
  if (start_ == buf_.size()) {
    buf_.clear();
    nl_.clear();
    start_ = next_nl_ = line_begin_ = 0;
  } else if (start_ > 0 && start_ * 2 >= buf_.size()) {
    buf_.erase(0, start_);
    // Used entries must go before the rebase: they lie below start_ and would wrap around when it
    // is subtracted. With start_ 6, a line feed at 8 moves to 2.
    nl_.erase(nl_.begin(), nl_.begin() + static_cast<std::ptrdiff_t>(next_nl_));
    next_nl_ = 0;
    for (auto& p : nl_) p -= start_;
    line_begin_ -= start_;
    start_ = 0;
  }
  const std::size_t base = buf_.size();
  buf_.append(piece);
  // Only the new bytes are scanned.
  const char* data = buf_.data();
  std::size_t at = base;
  bool too_long = false;
  while (at < buf_.size()) {
    const void* hit = std::memchr(data + at, '\n', buf_.size() - at);
    if (!hit) break;
    std::size_t p = static_cast<std::size_t>(static_cast<const char*>(hit) - data);
    // The line feed itself is not counted, so a line of exactly max_line_ bytes passes.
    if (p - line_begin_ > max_line_) {
      too_long = true;
      break;
    }
    nl_.push_back(p);
    line_begin_ = p + 1;
    at = p + 1;
  }
  // The unfinished tail is measured too, so a line that never ends cannot grow the buffer without
  // limit.
  if (too_long || buf_.size() - line_begin_ > max_line_) {
    failed_ = true;
    buf_.clear();
    buf_.shrink_to_fit();
    nl_.clear();
    start_ = next_nl_ = line_begin_ = 0;
    return Error(ErrorKind::invalid_input, fmt::format("event-stream line longer than {} bytes", max_line_));
  }
  return {};
}

std::optional<std::string_view> Decoder::next_line() {
  if (next_nl_ >= nl_.size()) return std::nullopt;
  std::size_t p = nl_[next_nl_++];
  std::string_view line(buf_.data() + start_, p - start_);
  start_ = p + 1;
  return line;
}

std::optional<std::string_view> Decoder::next_data() {
  while (auto line = next_line())
    if (auto payload = data_payload(*line)) return payload;
  return std::nullopt;
}

std::optional<std::string_view> Decoder::take_lines() {
  if (next_nl_ >= nl_.size()) return std::nullopt;
  const std::size_t end = nl_.back() + 1;
  std::string_view lines(buf_.data() + start_, end - start_);
  start_ = end;
  next_nl_ = nl_.size();
  return lines;
}

std::optional<std::string> Decoder::finish() {
  std::optional<std::string> rest;
  // Copied from line_begin_, not start_: complete lines left untaken are discarded here.
  if (line_begin_ < buf_.size() && !failed_) rest.emplace(buf_.substr(line_begin_));
  buf_.clear();
  nl_.clear();
  start_ = next_nl_ = line_begin_ = 0;
  return rest;
}

std::optional<std::string_view> data_payload(std::string_view line) {
  // Trimming comes first, so a line "data: " with nothing after it loses its space and yields no
  // payload.
  std::string_view t = utf8_text::trim(line);
  constexpr std::string_view kPrefix = "data: ";
  if (!t.starts_with(kPrefix)) return std::nullopt;
  return t.substr(kPrefix.size());
}

namespace {

void append_data_lines(std::string& out, std::string_view data) {
  for (;;) {
    auto nl = data.find('\n');
    out += "data: ";
    // Without a line feed nl is npos and substr takes the whole rest; "a\n" gives "data: a", then
    // an empty data line.
    out.append(data.substr(0, nl));
    out += '\n';
    if (nl == std::string_view::npos) break;
    data.remove_prefix(nl + 1);
  }
  out += '\n';
}

}  // namespace

std::string format_data(std::string_view data) {
  std::string out;
  // Six bytes of prefix and two line feeds; each line feed in the data adds another prefix.
  out.reserve(data.size() + 8);
  append_data_lines(out, data);
  return out;
}

std::string format_event(std::string_view event, std::string_view data) {
  std::string out;
  out.reserve(event.size() + data.size() + 16);
  out += "event: ";
  out.append(event);
  out += '\n';
  append_data_lines(out, data);
  return out;
}

}  // namespace fennowl::http::sse
