// Which kind of chat-completions service an API URL belongs to, and the HTTP
// headers that authenticate requests to it. Shared by every program.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/env.h"
#include "base/error.h"
#include "net/headers.h"

namespace fennowl::provider {

enum class Provider { Local = 0, OpenAI = 1, Anthropic = 2 };

// "local", "openai" or "anthropic".
std::string_view to_string(Provider p);

// API domains (a URL whose host is one of these or a sub-domain of it).
inline constexpr std::string_view kOpenAiDomain = "api.openai.com";
inline constexpr std::string_view kAnthropicDomain = "api.anthropic.com";
inline constexpr std::string_view kAnthropicVersion = "2023-06-01";

// Reads one environment variable; empty when it is unset.
using EnvLookup = env::EnvLookup;

// The process environment as the program sees it (`env::get`: the copy taken
// at start-up with the values the program set over it); safe from any thread.
const EnvLookup& process_env();

// The text of `--provider` (or an equivalent setting), compared after full
// Unicode lower-casing and without trimming.
Result<Provider> parse_provider(std::string_view text);

// Provider of the service behind `url`; anything unknown is `Local`.
Provider detect_provider(std::string_view url);

// The explicit provider when given, else the one detected from `url`.
Provider resolve_provider(std::string_view url, std::optional<Provider> explicit_provider);

// The variable's value exactly as stored, or empty when it is unset, not
// valid UTF-8, or blank.
std::optional<std::string> non_empty_env(std::string_view name, const EnvLookup& env = process_env());

// Authentication headers for `p`, built from the API key variables at each
// call (nothing is cached).
Result<http::Headers> auth_headers(Provider p, const EnvLookup& env = process_env());

}  // namespace fennowl::provider

template <>
struct fmt::formatter<fennowl::provider::Provider> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(fennowl::provider::Provider p, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(fennowl::provider::to_string(p), ctx);
  }
};
