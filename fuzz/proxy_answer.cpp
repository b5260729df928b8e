// The proxy's translation of a whole chat-completions answer into a
// messages answer: any upstream bytes give one valid JSON object, or a
// refusal exactly when they are not JSON, not a chat completion (no
// "choices" list) or nested too deeply; the same for the bytes and for the
// parsed value.
#include <nlohmann/json.hpp>

#include "base/json_reader.h"
#include "base/json_text.h"
#include "fuzz_check.h"
#include "proxy/translate.h"

namespace proxy = fennowl::proxy;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fennowl::fuzz::as_text(data, size);
  auto answer = proxy::translate_whole_answer(text, "m");
  auto parsed = proxy::parse_upstream_json(text);
  const bool completion = parsed && parsed->is_object() && parsed->contains("choices") && (*parsed)["choices"].is_array();
  if (!answer) {
    // Refused for what it is: not JSON or not a chat completion; or for
    // nesting, of the answer itself or of a tool call's arguments.
    FUZZ_CHECK(!completion || answer.error().message().starts_with("nested too deeply"));
    return 0;
  }
  FUZZ_CHECK(completion);
  FUZZ_CHECK(answer->is_object());
  FUZZ_CHECK(answer->value("type", "") == "message");
  const std::string written = fennowl::json_text::dump(*answer);
  try {
    FUZZ_CHECK(nlohmann::json::parse(written).is_object());
  } catch (const nlohmann::json::exception&) {
    FUZZ_CHECK(!"the translated answer is not JSON");
  }
  // The value path agrees with the bytes path.
  const nlohmann::json from_value = proxy::openai_response_to_anthropic(*parsed, "m");
  FUZZ_CHECK(from_value == *answer);
  return 0;
}
