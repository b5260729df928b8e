// The chat window's Markdown run model on any answer text: the runs cover
// the text exactly with no two equal neighbours, the UTF-8 and UTF-16 entry
// points agree, and every inline line keeps the same invariants.
#include "chatui/markdown_runs.h"
#include "fuzz_check.h"

namespace md = fennowl::app::markdown;

namespace {

void check_runs(const md::StyledText& t) {
  std::size_t total = 0;
  const md::Attributes* previous = nullptr;
  for (const auto& run : t.runs()) {
    FUZZ_CHECK(run.length > 0);
    if (previous) FUZZ_CHECK(!(*previous == run.attributes));
    previous = &run.attributes;
    total += run.length;
  }
  FUZZ_CHECK(total == t.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view source = fennowl::fuzz::as_text(data, size);
  const md::StyledText out = md::render(source);
  check_runs(out);
  const std::u16string wide = md::toUtf16(source);
  FUZZ_CHECK(md::render(std::u16string_view(wide)).text() == out.text());
  FUZZ_CHECK(md::render(std::u16string_view(wide)).runs() == out.runs());
  // UTF-8 -> UTF-16 -> UTF-8 holds for valid text (invalid bytes become
  // U+FFFD once and stay so).
  const std::string narrow = md::toUtf8(wide);
  FUZZ_CHECK(md::toUtf16(narrow) == wide);
  std::size_t start = 0;
  for (std::size_t i = 0; i <= wide.size(); ++i) {
    if (i == wide.size() || wide[i] == u'\n') {
      check_runs(md::inlineText(std::u16string_view(wide).substr(start, i - start)));
      start = i + 1;
    }
  }
  FUZZ_CHECK(md::graphemeCount(wide) <= wide.size());
  return 0;
}
