// The proxy's translation of a whole chat-completions answer into a
// messages answer: any upstream bytes give one valid JSON object (or the
// refusal of a too deep answer), the same for the bytes and for the parsed
// value.
#include <nlohmann/json.hpp>

#include "base/json_reader.h"
#include "base/json_text.h"
#include "fuzz_check.h"
#include "proxy/translate.h"

namespace proxy = fennowl::proxy;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fennowl::fuzz::as_text(data, size);
  auto answer = proxy::translate_whole_answer(text, "m");
  auto parsed = proxy::parse_json(text);
  if (!answer) {
    // Refused only for nesting: the answer itself, or a tool call's arguments.
    FUZZ_CHECK(answer.error().message().starts_with("answer nested too deeply"));
    return 0;
  }
  FUZZ_CHECK(answer->is_object());
  FUZZ_CHECK(answer->value("type", "") == "message");
  const std::string written = fennowl::json_text::dump(*answer);
  try {
    FUZZ_CHECK(nlohmann::json::parse(written).is_object());
  } catch (const nlohmann::json::exception&) {
    FUZZ_CHECK(!"the translated answer is not JSON");
  }
  // The value path agrees with the bytes path.
  const nlohmann::json from_value = proxy::openai_response_to_anthropic(parsed ? *parsed : nlohmann::json(), "m");
  FUZZ_CHECK(from_value == *answer);
  return 0;
}
