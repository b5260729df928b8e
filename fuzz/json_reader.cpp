// The strict JSON reader against nlohmann's parser: what the reader accepts,
// nlohmann accepts as the same value; what nlohmann accepts, the reader
// accepts unless it nests too deeply; reading a value and skipping it agree;
// the value written compactly reads back as itself, and the fast writer
// writes what nlohmann writes.
#include <nlohmann/json.hpp>

#include "base/json_reader.h"
#include "base/json_text.h"
#include "fuzz_check.h"

namespace jr = fennowl::json_reader;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fennowl::fuzz::as_text(data, size);
  jr::Options options;
  options.max_depth = 64;

  auto value = jr::parse(text, [](jr::Reader& r) { return r.value(); }, options);
  auto skipped = jr::parse(text, [](jr::Reader& r) { r.skip(); return 0; }, options);
  // Skipping checks what reading checks, but converts no number: only a
  // number too large for a double is refused by the one and not the other.
  const bool out_of_range = !value && value.error().message().starts_with("number out of range");
  if (value) FUZZ_CHECK(skipped.ok());
  if (!value && !out_of_range) FUZZ_CHECK(!skipped && value.error().message() == skipped.error().message());
  if (!skipped) FUZZ_CHECK(!value);

  nlohmann::json theirs;
  bool theirs_ok = true;
  try {
    // nlohmann passes over a byte order mark at the start, and ends the text
    // at a NUL byte; the reader does neither.
    if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos)
      throw nlohmann::json::parse_error::create(101, 0, "BOM or NUL", nullptr);
    theirs = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception&) {
    theirs_ok = false;
  }
  if (value) {
    FUZZ_CHECK(theirs_ok);
    FUZZ_CHECK(*value == theirs);
    const std::string compact = fennowl::json_text::dump(*value);
    FUZZ_CHECK(compact == value->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    FUZZ_CHECK(fennowl::json_text::dump(*value, 2) ==
               value->dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
    auto again = jr::parse(compact, [](jr::Reader& r) { return r.value(); }, options);
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(*again == *value);
  } else if (theirs_ok) {
    FUZZ_CHECK(jr::is_too_deep(value.error()));
  }
  return 0;
}
