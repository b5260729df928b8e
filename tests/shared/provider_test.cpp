#include "provider.h"

#include <map>

#include <gtest/gtest.h>

namespace fennowl::provider {
namespace {

// An environment made of the given variables only.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ProviderTest, DisplayForms) {
  EXPECT_EQ(fmt::format("{}", Provider::Local), "local");
  EXPECT_EQ(fmt::format("{}", Provider::OpenAI), "openai");
  EXPECT_EQ(fmt::format("{}", Provider::Anthropic), "anthropic");
  EXPECT_EQ(static_cast<int>(Provider::Anthropic), 2);
}

TEST(ProviderTest, ParseProvider) {
  struct Case {
    std::string text;
    std::optional<Provider> want;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"local", Provider::Local, ""},
      {"OpenAI", Provider::OpenAI, ""},
      {"ANTHROPIC", Provider::Anthropic, ""},
      {" openai", std::nullopt, "Unknown provider ' openai'. Available: local, openai, anthropic"},
      {"openai ", std::nullopt, "Unknown provider 'openai '. Available: local, openai, anthropic"},
      {"", std::nullopt, "Unknown provider ''. Available: local, openai, anthropic"},
      {"Ollama", std::nullopt, "Unknown provider 'ollama'. Available: local, openai, anthropic"},
      // Full Unicode lower-casing shows in the message.
      {"ÄNTHROPIC", std::nullopt, "Unknown provider 'änthropic'. Available: local, openai, anthropic"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_provider(c.text);
    if (c.want) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(fmt::format("{:#}", r.error()), c.error);
    }
  }
}

TEST(ProviderTest, DetectProvider) {
  const std::vector<std::pair<std::string, Provider>> cases = {
      {"https://api.openai.com/v1", Provider::OpenAI},
      {"https://api.anthropic.com", Provider::Anthropic},
      {"HTTPS://API.ANTHROPIC.COM:443/v1", Provider::Anthropic},
      {"http://eu.api.openai.com/v1", Provider::OpenAI},
      {"api.openai.com/v1", Provider::OpenAI},        // no scheme
      {"foo.api.anthropic.com", Provider::Anthropic},  // no scheme, sub-domain
      {"https://myapi.openai.com/v1", Provider::Local},          // glued, no dot
      {"https://notapi.anthropic.com/v1", Provider::Local},
      {"https://api.openai.com.evil.example/v1", Provider::Local},  // domain as a sub-domain of another host
      {"http://127.0.0.1:8787", Provider::Local},
      {"http://localhost:8080/v1", Provider::Local},
      {"https://", Provider::Local},
      {"", Provider::Local},
      {"ftp://api.openai.com", Provider::Local},  // other schemes are not stripped
      // No further parsing: user information stays part of the host.
      {"https://user@api.openai.com/v1", Provider::Local},
      {"https://api.openai.com?x=1", Provider::Local},
  };
  for (const auto& [url, want] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(detect_provider(url), want);
  }
}

TEST(ProviderTest, ResolveProviderPrefersExplicit) {
  EXPECT_EQ(resolve_provider("https://api.openai.com/v1", Provider::Local), Provider::Local);
  EXPECT_EQ(resolve_provider("http://127.0.0.1:8787", Provider::Anthropic), Provider::Anthropic);
  EXPECT_EQ(resolve_provider("https://api.openai.com/v1", std::nullopt), Provider::OpenAI);
  // An explicit Local gives no headers even with an OpenAI URL.
  auto h = auth_headers(resolve_provider("https://api.openai.com/v1", Provider::Local), env_of({}));
  ASSERT_TRUE(h.ok());
  EXPECT_TRUE(h->empty());
}

TEST(ProviderTest, NonEmptyEnv) {
  auto env = env_of({{"SPACES", "  \t "},
                     {"NBSP", "\xC2\xA0\xE2\x80\x83"},  // Unicode white space only
                     {"EMPTY", ""},
                     {"BAD", "ab\xFF"},
                     {"PADDED", "  key \n"}});
  EXPECT_EQ(non_empty_env("UNSET", env), std::nullopt);
  EXPECT_EQ(non_empty_env("SPACES", env), std::nullopt);
  EXPECT_EQ(non_empty_env("NBSP", env), std::nullopt);
  EXPECT_EQ(non_empty_env("EMPTY", env), std::nullopt);
  EXPECT_EQ(non_empty_env("BAD", env), std::nullopt);
  EXPECT_EQ(non_empty_env("PADDED", env), std::optional<std::string>("  key \n"));  // not trimmed
}

TEST(ProviderTest, AuthHeaders) {
  const http::Headers none;
  auto local = auth_headers(Provider::Local, env_of({{"OPENAI_API_KEY", "sk-x"}}));
  ASSERT_TRUE(local.ok());
  EXPECT_EQ(*local, none);

  auto openai = auth_headers(Provider::OpenAI, env_of({{"OPENAI_API_KEY", " sk-abc\t"}}));
  ASSERT_TRUE(openai.ok());
  EXPECT_EQ(*openai, (http::Headers{{"authorization", "Bearer  sk-abc\t"}}));

  auto anthropic = auth_headers(Provider::Anthropic, env_of({{"ANTHROPIC_API_KEY", "sk-ant-k\xC3\xA9y"}}));
  ASSERT_TRUE(anthropic.ok());
  EXPECT_EQ(*anthropic,
            (http::Headers{{"x-api-key", "sk-ant-k\xC3\xA9y"}, {"anthropic-version", "2023-06-01"}}));
}

TEST(ProviderTest, AuthHeaderErrors) {
  const std::string openai_missing =
      "OPENAI_API_KEY environment variable is required for OpenAI provider.\n"
      "Set it with: export OPENAI_API_KEY=sk-...";
  const std::string anthropic_missing =
      "ANTHROPIC_API_KEY environment variable is required for Anthropic provider.\n"
      "Set it with: export ANTHROPIC_API_KEY=sk-ant-...";
  const std::string invalid = "Invalid API key format: failed to parse header value";
  struct Case {
    Provider provider;
    std::map<std::string, std::string> env;
    std::string error;
  };
  const std::vector<Case> cases = {
      {Provider::OpenAI, {}, openai_missing},
      {Provider::OpenAI, {{"OPENAI_API_KEY", "   "}}, openai_missing},
      // The other provider's key does not count.
      {Provider::OpenAI, {{"ANTHROPIC_API_KEY", "sk-ant-x"}}, openai_missing},
      {Provider::Anthropic, {}, anthropic_missing},
      {Provider::Anthropic, {{"ANTHROPIC_API_KEY", "\n"}}, anthropic_missing},
      {Provider::OpenAI, {{"OPENAI_API_KEY", "sk-abc\n"}}, invalid},  // not trimmed
      {Provider::OpenAI, {{"OPENAI_API_KEY", "sk-\x01" "abc"}}, invalid},
      {Provider::OpenAI, {{"OPENAI_API_KEY", "sk-abc\x7f"}}, invalid},
      {Provider::Anthropic, {{"ANTHROPIC_API_KEY", "sk-ant\r\nX-Evil: 1"}}, invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto r = auth_headers(c.provider, env_of(c.env));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(fmt::format("{:#}", r.error()), c.error);
  }
}

TEST(ProviderTest, KeysAreReadAtEveryCall) {
  std::string key = "sk-first";
  EnvLookup env = [&key](std::string_view name) -> std::optional<std::string> {
    if (name == "OPENAI_API_KEY") return key;
    return std::nullopt;
  };
  EXPECT_EQ(auth_headers(Provider::OpenAI, env)->at(0).second, "Bearer sk-first");
  key = "sk-second";
  EXPECT_EQ(auth_headers(Provider::OpenAI, env)->at(0).second, "Bearer sk-second");
}

}  // namespace
}  // namespace fennowl::provider
