// The proxy's streamed translation (chat-completions chunks -> messages
// events): the events made from upstream bytes fed in pieces are those made
// from the bytes fed whole; every event is "event: NAME\ndata: JSON\n\n"
// with valid JSON; and the translator's quick reading of plain text deltas
// makes the events the regular reading (each chunk parsed, then translated)
// makes.
#include <nlohmann/json.hpp>

#include "base/json_reader.h"
#include "base/utf8_text.h"
#include "fuzz_check.h"
#include "proxy/translate.h"

namespace proxy = fennowl::proxy;
namespace utf8_text = fennowl::utf8_text;

namespace {

// The regular reading of the upstream lines: every data line parsed and
// translated as a chunk.
std::string regular(std::string_view text) {
  proxy::AnthropicStreamBuilder builder("m");
  std::string out;
  auto line_events = [&](std::string_view raw) {
    if (builder.finished() || builder.refused()) return;
    const std::string valid = utf8_text::to_lossy(raw);
    std::string_view line = utf8_text::trim(valid);
    if (!line.starts_with("data: ")) return;
    const std::string_view payload = utf8_text::trim(line.substr(6));
    std::vector<std::string> events;
    if (payload == "[DONE]") {
      events = builder.finish();
    } else if (auto chunk = proxy::parse_upstream_json(payload)) {
      events = builder.process_chunk(*chunk);
    } else if (fennowl::json_reader::is_too_deep(chunk.error())) {
      // The answer is cut off; the builder is told through a line.
      (void)builder.process_line(line);
    }
    for (const auto& e : events) out += e;
  };
  std::size_t start = 0;
  for (std::size_t nl = text.find('\n'); nl != std::string_view::npos; nl = text.find('\n', start)) {
    line_events(text.substr(start, nl - start));
    start = nl + 1;
  }
  const std::string_view rest = text.substr(start);
  if (!utf8_text::trim(utf8_text::to_lossy(rest)).empty()) line_events(rest);
  if (!builder.refused())
    for (const auto& e : builder.finish()) out += e;
  return out;
}

void check_events(std::string_view out) {
  while (!out.empty()) {
    FUZZ_CHECK(out.starts_with("event: "));
    const auto data = out.find("\ndata: ");
    FUZZ_CHECK(data != std::string_view::npos);
    const auto end = out.find("\n\n", data);
    FUZZ_CHECK(end != std::string_view::npos);
    const std::string_view json_text = out.substr(data + 7, end - data - 7);
    FUZZ_CHECK(json_text.find('\n') == std::string_view::npos);
    try {
      FUZZ_CHECK(nlohmann::json::parse(json_text).is_object());
    } catch (const nlohmann::json::exception&) {
      FUZZ_CHECK(!"an event's data is not JSON");
    }
    out.remove_prefix(end + 2);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fennowl::fuzz::Input in(data, size);
  const unsigned seed = in.byte();
  const std::string_view text = in.rest();

  proxy::AnthropicStreamTranslator whole("m");
  std::string all = whole.feed(text);
  all += whole.end();

  proxy::AnthropicStreamTranslator pieces("m");
  std::string split;
  fennowl::fuzz::in_pieces(text, seed, [&](std::string_view piece) { split += pieces.feed(piece); });
  split += pieces.end();
  FUZZ_CHECK(split == all);
  FUZZ_CHECK(pieces.refused() == whole.refused());

  check_events(all);
  FUZZ_CHECK(regular(text) == all);
  return 0;
}
