// The proxy's request translation (messages -> chat completions) of any
// client body: the body it sends upstream is one valid JSON object, its
// members sorted, that reads back as itself; a body that is not JSON, or
// nests too deeply, is refused before translation. And the chat-completions
// request read from the same body: when it is accepted, the body sent
// upstream is one JSON object holding exactly the settings read.
#include <nlohmann/json.hpp>

#include "base/json_reader.h"
#include "base/json_text.h"
#include "fuzz_check.h"
#include "proxy/egress/openai.h"
#include "proxy/ingress/openai.h"
#include "proxy/translate.h"

namespace proxy = fennowl::proxy;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fennowl::fuzz::Input in(data, size);
  const unsigned model_choice = in.byte();
  const std::string_view text = in.rest();

  if (auto chat = proxy::ingress::parse_chat_request(text)) {
    const auto passed = chat->passed;
    auto canonical = proxy::ingress::into_canonical(std::move(*chat), "rid", std::nullopt);
    if (canonical) {
      const std::string sent = proxy::egress::UpstreamChatRequest::from_canonical(std::move(*canonical), "m").body();
      nlohmann::json up;
      try {
        up = nlohmann::json::parse(sent);
      } catch (const nlohmann::json::exception&) {
        FUZZ_CHECK(!"the upstream chat request is not JSON");
      }
      FUZZ_CHECK(up.is_object());
      for (const auto& [key, value] : passed) FUZZ_CHECK(up.at(key) == value);
      if (up.contains("stop")) FUZZ_CHECK(up["stop"].is_string() || up["stop"].is_array());
      if (up.contains("response_format")) FUZZ_CHECK(up["response_format"].is_object());
    }
  }

  auto body = proxy::parse_json(text);
  if (!body) return 0;
  const std::string model = model_choice % 2 ? "local-model" : "";

  const bool takes_top_k = model_choice & 2;
  const nlohmann::json out = proxy::anthropic_request_to_openai(*body, model, takes_top_k);
  FUZZ_CHECK(out.is_object());
  const std::string written = fennowl::json_text::dump(out);
  nlohmann::json back;
  try {
    back = nlohmann::json::parse(written);
  } catch (const nlohmann::json::exception&) {
    FUZZ_CHECK(!"the translated request is not JSON");
  }
  FUZZ_CHECK(back.dump() == out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  // The same body translates the same way again.
  FUZZ_CHECK(proxy::anthropic_request_to_openai(*body, model, takes_top_k) == out);
  if (out.contains("top_k")) FUZZ_CHECK(takes_top_k && out["top_k"].is_number_unsigned());

  // The pieces the translation is made of never throw on any value.
  if (body->is_object()) {
    if (auto m = body->find("messages"); m != body->end() && m->is_array())
      for (const auto& message : *m) (void)proxy::expand_tool_results(message);
    if (auto t = body->find("tools"); t != body->end() && t->is_array())
      for (const auto& tool : *t)
        if (auto f = proxy::tool_to_function(tool)) FUZZ_CHECK(f->is_object());
  }
  return 0;
}
