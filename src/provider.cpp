#include "provider.h"

#include "base/utf8_text.h"

namespace fennowl::provider {

namespace {

// The HTTP header rule for values: control bytes other than tab are refused.
bool valid_header_value(std::string_view v) {
  for (const char ch : v) {
    const auto b = static_cast<unsigned char>(ch);
    if ((b < 32 && b != '\t') || b == 127) return false;
  }
  return true;
}

bool host_matches(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

Error invalid_key() { return Error("Invalid API key format: failed to parse header value"); }

}  // namespace

std::string_view to_string(Provider p) {
  switch (p) {
    case Provider::Local: return "local";
    case Provider::OpenAI: return "openai";
    case Provider::Anthropic: return "anthropic";
  }
  return "local";
}

const EnvLookup& process_env() { return env::process(); }

Result<Provider> parse_provider(std::string_view text) {
  const std::string lower = utf8_text::to_lower(text);
  if (lower == "local") return Provider::Local;
  if (lower == "openai") return Provider::OpenAI;
  if (lower == "anthropic") return Provider::Anthropic;
  return Error(fmt::format("Unknown provider '{}'. Available: local, openai, anthropic", lower));
}

Provider detect_provider(std::string_view url) {
  const std::string lower = utf8_text::to_lower(url);
  std::string_view rest = lower;
  if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
  } else if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  }
  const std::string_view host = rest.substr(0, rest.find_first_of(":/"));
  if (host_matches(host, kAnthropicDomain)) return Provider::Anthropic;
  if (host_matches(host, kOpenAiDomain)) return Provider::OpenAI;
  return Provider::Local;
}

Provider resolve_provider(std::string_view url, std::optional<Provider> explicit_provider) {
  return explicit_provider ? *explicit_provider : detect_provider(url);
}

std::optional<std::string> non_empty_env(std::string_view name, const EnvLookup& env) {
  auto v = env(name);
  if (!v || !utf8_text::is_valid(*v) || utf8_text::is_blank(*v)) return std::nullopt;
  return v;
}

Result<http::Headers> auth_headers(Provider p, const EnvLookup& env) {
  http::Headers headers;
  switch (p) {
    case Provider::Local:
      break;
    case Provider::OpenAI: {
      auto key = non_empty_env("OPENAI_API_KEY", env);
      if (!key) {
        return Error(
            "OPENAI_API_KEY environment variable is required for OpenAI provider.\n"
            "Set it with: export OPENAI_API_KEY=sk-...");
      }
      std::string value = "Bearer " + *key;
      if (!valid_header_value(value)) return invalid_key();
      headers.emplace_back("authorization", std::move(value));
      break;
    }
    case Provider::Anthropic: {
      auto key = non_empty_env("ANTHROPIC_API_KEY", env);
      if (!key) {
        return Error(
            "ANTHROPIC_API_KEY environment variable is required for Anthropic provider.\n"
            "Set it with: export ANTHROPIC_API_KEY=sk-ant-...");
      }
      if (!valid_header_value(*key)) return invalid_key();
      headers.emplace_back("x-api-key", std::move(*key));
      headers.emplace_back("anthropic-version", std::string(kAnthropicVersion));
      break;
    }
  }
  return headers;
}

}  // namespace fennowl::provider
