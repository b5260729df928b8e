// The event-stream decoder: the lines of a stream fed in pieces are the
// lines of the stream fed whole, whichever way they are taken (one by one,
// all at once); a data line's payload is what follows "data: "; and an
// event written by format_event reads back as its data.
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "net/sse.h"

namespace sse = fennowl::http::sse;

namespace {

// The lines (each with "\n") and the rest, the way a reader sees them.
struct Read {
  std::string lines;
  std::string rest;
  bool failed = false;
};

Read whole(std::string_view text, std::size_t cap) {
  Read out;
  sse::Decoder d(cap);
  if (!d.feed(text)) {
    out.failed = true;
    return out;
  }
  while (auto line = d.next_line()) {
    out.lines.append(*line);
    out.lines += '\n';
  }
  if (auto rest = d.finish()) out.rest = *rest;
  return out;
}

Read pieces(std::string_view text, std::size_t cap, unsigned seed, bool take_all) {
  Read out;
  sse::Decoder d(cap);
  fennowl::fuzz::in_pieces(text, seed, [&](std::string_view piece) {
    if (out.failed) return;
    if (!d.feed(piece)) {
      out.failed = true;
      return;
    }
    if (take_all) {
      if (auto lines = d.take_lines()) out.lines.append(*lines);
    } else {
      while (auto line = d.next_line()) {
        out.lines.append(*line);
        out.lines += '\n';
      }
    }
  });
  if (out.failed) return out;
  if (auto rest = d.finish()) out.rest = *rest;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fennowl::fuzz::Input in(data, size);
  const unsigned seed = in.byte();
  // A small cap now and then, so that the refusal of a long line is tried.
  const std::size_t cap = (seed & 7) == 0 ? 1 + seed % 64 : sse::kMaxLineBytes;
  const std::string_view text = in.rest();

  const Read all = whole(text, cap);
  const Read one_by_one = pieces(text, cap, seed, false);
  const Read taken = pieces(text, cap, seed, true);
  // A line longer than the cap is refused whichever way it arrives; a whole
  // feed also refuses a long unfinished last line.
  FUZZ_CHECK(one_by_one.failed == taken.failed);
  if (!all.failed) {
    FUZZ_CHECK(!one_by_one.failed);
    FUZZ_CHECK(one_by_one.lines == all.lines && one_by_one.rest == all.rest);
    FUZZ_CHECK(taken.lines == all.lines && taken.rest == all.rest);
    FUZZ_CHECK(all.lines.size() + all.rest.size() == text.size());
  }

  // Data payloads: every "data: " line of the stream, and nothing else.
  sse::Decoder d;
  if (d.feed(text)) {
    std::vector<std::string> payloads;
    while (auto p = d.next_data()) payloads.emplace_back(*p);
    sse::Decoder again;
    FUZZ_CHECK(again.feed(text).ok());
    std::size_t i = 0;
    while (auto line = again.next_line()) {
      if (auto p = sse::data_payload(*line)) {
        FUZZ_CHECK(i < payloads.size() && payloads[i] == *p);
        ++i;
      }
    }
    FUZZ_CHECK(i == payloads.size());
  }

  // Written events read back: the data's lines, one "data: " line each.
  const std::string event = sse::format_event("e", text);
  sse::Decoder back;
  FUZZ_CHECK(back.feed(event).ok());
  std::string read;
  bool first = true;
  while (auto p = back.next_data()) {
    if (!first) read += '\n';
    read.append(*p);
    first = false;
  }
  // Payloads are trimmed of white space (and an empty line reads as no
  // data), so data of visible ASCII in non-empty lines comes back byte for
  // byte.
  bool plain = !text.empty() && text.front() != '\n' && text.back() != '\n' &&
               text.find("\n\n") == std::string_view::npos;
  for (char c : text) plain = plain && (c == '\n' || (c > ' ' && c < 0x7f));
  if (plain) FUZZ_CHECK(read == text);
  return 0;
}
