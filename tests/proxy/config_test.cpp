/*
 * Checks the way from command-line text to a usable proxy configuration. Arguments first go
 * through the option parser, which takes absent options from the environment and gives either the
 * parsed options or an exit status with its output. Parsed options then go through the
 * configuration checks, which give a configuration or an error message. The two stages are tested
 * apart because a half-configured backend or an unknown provider passes the first and is refused
 * by the second. The start-up log lines are checked on finished configurations. Since the parser
 * reads the real process environment, a test that sets variables must put them back.
 */
#include "proxy/config.h"

#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "proxy/mod.h"

namespace fennowl::proxy {
namespace config_tests {

// Sets environment variables for one test and restores them afterwards.
// The option parser reads the real environment, before any thread runs.
class ScopedEnv {
 public:
  // Takes name and value pairs and sets them at once, so the object must be created before the
  // parser is called. Name each variable once: a repeat would save the first test value as the old
  // one and leave it behind.
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (const auto& [k, v] : vars) {
      const char* old = std::getenv(k);
      // The old value is copied before setenv runs, since the pointer from getenv may not survive
      // the change. nullopt records that the variable was not set, which differs from set but
      // empty.
      saved_.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(k, v, 1);
    }
  }
  // Variables that were not set before are removed, not emptied, so that later tests again see
  // them as absent.
  ~ScopedEnv() {
    for (const auto& [k, v] : saved_) {
      if (v) {
        ::setenv(k.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(k.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The result of one parser call with the text it wrote to each stream, so tests can check that
// help goes to standard output and errors to the other.
struct Parsed {
  CliOutcome outcome;
  std::string out;
  std::string err;
};

// The arguments come without the program name: an empty list stands for a bare start.
Parsed parse(std::vector<std::string> args) {
  std::ostringstream out, err;
  auto r = parse_cli(args, out, err);
  return {std::move(r), out.str(), err.str()};
}

// An accepted address is compared through its printed form, which need not equal the input.
TEST(ProxyConfigTest, SocketAddresses) {
  struct Case {
    std::string text;
    std::optional<std::string> shown;  // nullopt: refused
  };
  // The accepted cases show the normal form: a long IPv6 address is shortened, and port 08800
  // prints as 8800. Leading zeros are refused in an IPv4 part, though, as in 127.0.0.01. Host
  // names are not resolved, IPv6 needs its brackets and takes no zone, and a port must be plain
  // digits up to 65535.
  const std::vector<Case> cases = {
      {"127.0.0.1:8800", "127.0.0.1:8800"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"[::1]:9000", "[::1]:9000"},
      {"[0:0:0:0:0:0:0:1]:9000", "[::1]:9000"},
      {"127.0.0.1:08800", "127.0.0.1:8800"},
      {"localhost:8800", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"127.0.0.01:80", std::nullopt},
      {"256.0.0.1:80", std::nullopt},
      {"1.2.3:80", std::nullopt},
      {"[::1]", std::nullopt},
      {"::1:9000", std::nullopt},
      {"[::1]9000", std::nullopt},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:+80", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {" 127.0.0.1:80", std::nullopt},
      {"[fe80::1%eth0]:80", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = SocketAddress::parse(c.text);
    // Fatal, so that the expected text is read below only when both sides have a value.
    ASSERT_EQ(a.has_value(), c.shown.has_value());
    if (a) {
      EXPECT_EQ(a->to_string(), *c.shown);
    }
  }
  // The whole 127.x.x.x range counts as loopback, not just 127.0.0.1. The wildcard addresses do
  // not, because they listen on the outer interfaces too.
  EXPECT_TRUE(SocketAddress::parse("127.0.0.1:1")->is_loopback());
  EXPECT_TRUE(SocketAddress::parse("127.9.9.9:1")->is_loopback());
  EXPECT_TRUE(SocketAddress::parse("[::1]:1")->is_loopback());
  EXPECT_FALSE(SocketAddress::parse("0.0.0.0:1")->is_loopback());
  EXPECT_FALSE(SocketAddress::parse("[::]:1")->is_loopback());
  EXPECT_FALSE(SocketAddress::parse("192.168.1.2:1")->is_loopback());
}

// Holds only while none of the parser's variables are set in the environment the tests run in.
TEST(ProxyConfigTest, DefaultsWithoutOptions) {
  auto p = parse({});
  ASSERT_TRUE(std::holds_alternative<Cli>(p.outcome)) << p.err;
  const Cli& cli = std::get<Cli>(p.outcome);
  EXPECT_EQ(cli.bind.to_string(), "127.0.0.1:8800");
  // Backend options have no default and stay absent, which lets the later checks tell a missing
  // setting from a given one.
  EXPECT_FALSE(cli.local_url || cli.local_model || cli.remote_url || cli.remote_model || cli.remote_provider);
  EXPECT_EQ(cli.health_timeout_ms, 1500u);
  EXPECT_EQ(cli.connect_timeout_ms, 10000u);
  EXPECT_EQ(cli.stream_idle_timeout_ms, 30000u);
  EXPECT_EQ(cli.health_cache_ttl_ms, 2000u);
  EXPECT_EQ(cli.classifier_mode, "v2");
}

TEST(ProxyConfigTest, OptionsAreRead) {
  // Covers both spellings, a separate value and one joined with "=". The number
  // 18446744073709551615 is the largest that fits in 64 unsigned bits, and a leading plus sign is
  // allowed here, unlike in a port.
  auto p = parse({"--bind", "[::1]:9000", "--local-url", "http://127.0.0.1:8787", "--local-model=qwen",
                  "--remote-url", "https://api.openai.com/v1", "--remote-model", "gpt", "--remote-provider",
                  "OpenAI", "--health-timeout-ms", "0", "--connect-timeout-ms", "+7",
                  "--stream-idle-timeout-ms", "18446744073709551615", "--health-cache-ttl-ms", "5",
                  "--classifier-mode", "Disabled"});
  ASSERT_TRUE(std::holds_alternative<Cli>(p.outcome)) << p.err;
  const Cli& cli = std::get<Cli>(p.outcome);
  EXPECT_EQ(cli.bind.to_string(), "[::1]:9000");
  EXPECT_EQ(cli.local_url, "http://127.0.0.1:8787");
  EXPECT_EQ(cli.local_model, "qwen");
  // Provider and classifier mode stay as typed at this stage; their names are looked up only when
  // the configuration is built.
  EXPECT_EQ(cli.remote_provider, "OpenAI");
  EXPECT_EQ(cli.health_timeout_ms, 0u);
  EXPECT_EQ(cli.connect_timeout_ms, 7u);
  EXPECT_EQ(cli.stream_idle_timeout_ms, 18446744073709551615u);
  EXPECT_EQ(cli.classifier_mode, "Disabled");
}

TEST(ProxyConfigTest, HelpAndVersionExitZero) {
  // Help is a normal exit: status 0, with the text on standard output and nothing on the error
  // stream. Only fragments are compared, so the layout may change, but option, value name,
  // variable and default must appear.
  for (const char* flag : {"--help", "-h"}) {
    auto p = parse({flag});
    ASSERT_TRUE(std::holds_alternative<CliExit>(p.outcome));
    EXPECT_EQ(std::get<CliExit>(p.outcome).status, 0);
    EXPECT_NE(p.out.find("OpenAI-compatible proxy front door for Fennowl"), std::string::npos);
    for (const char* text : {"--bind", "BIND", "FENNOWL_PROXY_BIND", "127.0.0.1:8800", "--health-cache-ttl-ms",
                             "FENNOWL_PROXY_HEALTH_CACHE_TTL_MS", "--classifier-mode", "CLASSIFIER_MODE"})
      EXPECT_NE(p.out.find(text), std::string::npos) << text;
    EXPECT_EQ(p.err, "");
  }
  for (const char* flag : {"--version", "-V"}) {
    auto p = parse({flag});
    ASSERT_TRUE(std::holds_alternative<CliExit>(p.outcome));
    EXPECT_EQ(std::get<CliExit>(p.outcome).status, 0);
    EXPECT_EQ(p.out, "fennowl-proxy 0.1.0\n");
  }
}

TEST(ProxyConfigTest, ParserErrorsExitTwo) {
  // The too-large number is one more than the 64-bit maximum, so it must be refused and not wrap
  // round to 0. The rest covers a sign, a hexadecimal and an empty number, unknown options, an
  // option without its value and a stray argument.
  const std::vector<std::vector<std::string>> cases = {
      {"--bind", "localhost:8800"},
      {"--health-timeout-ms", "-5"},
      {"--health-timeout-ms", "0x10"},
      {"--health-timeout-ms", "18446744073709551616"},
      {"--connect-timeout-ms", ""},
      {"--frobnicate"},
      {"--local-url"},
      {"-b", "127.0.0.1:1"},
      {"stray"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.front());
    auto p = parse(args);
    ASSERT_TRUE(std::holds_alternative<CliExit>(p.outcome));
    EXPECT_EQ(std::get<CliExit>(p.outcome).status, 2);
    // The error must point the user to --help, and standard output must stay empty for callers
    // that read it.
    EXPECT_NE(p.err.find("--help"), std::string::npos) << p.err;
    EXPECT_EQ(p.out, "");
  }
}

TEST(ProxyConfigTest, EnvironmentFillsAbsentOptions) {
  // Must be in place before the call to parse, which reads the variables while it runs.
  ScopedEnv env({{"FENNOWL_LOCAL_URL", "http://127.0.0.1:9999"},
                 {"FENNOWL_LOCAL_MODEL", "from-env"},
                 {"FENNOWL_PROXY_BIND", "127.0.0.1:1234"},
                 {"FENNOWL_PROXY_HEALTH_CACHE_TTL_MS", "42"},
                 {"FENNOWL_PROXY_CLASSIFIER_MODE", "disabled"}});
  auto p = parse({"--local-model", "from-option"});
  ASSERT_TRUE(std::holds_alternative<Cli>(p.outcome)) << p.err;
  const Cli& cli = std::get<Cli>(p.outcome);
  EXPECT_EQ(cli.local_url, "http://127.0.0.1:9999");
  EXPECT_EQ(cli.local_model, "from-option");  // the option wins over its variable
  EXPECT_EQ(cli.bind.to_string(), "127.0.0.1:1234");
  EXPECT_EQ(cli.health_cache_ttl_ms, 42u);
  EXPECT_EQ(cli.classifier_mode, "disabled");
}

TEST(ProxyConfigTest, UnreadableEnvironmentValueIsAParserError) {
  // A value from a variable passes the same number check as one from an option, so "soon" ends the
  // start with status 2 instead of falling back to the default.
  ScopedEnv env({{"FENNOWL_PROXY_STREAM_IDLE_TIMEOUT_MS", "soon"}});
  auto p = parse({});
  ASSERT_TRUE(std::holds_alternative<CliExit>(p.outcome));
  EXPECT_EQ(std::get<CliExit>(p.outcome).status, 2);
}

// Modes are matched without regard to case but are not trimmed: " v2" is unknown, and the message
// quotes it with its space. The debug names are the spellings that the start-up log prints.
TEST(ProxyConfigTest, ClassifierModes) {
  EXPECT_EQ(*parse_classifier_mode("V2"), ClassifierMode::V2);
  EXPECT_EQ(*parse_classifier_mode("DISABLED"), ClassifierMode::Disabled);
  EXPECT_EQ(parse_classifier_mode("v3").error().message(), "unknown classifier mode 'v3'; available: v2, disabled");
  EXPECT_EQ(parse_classifier_mode(" v2").error().message(), "unknown classifier mode ' v2'; available: v2, disabled");
  EXPECT_EQ(debug_name(ClassifierMode::V2), "V2");
  EXPECT_EQ(debug_name(ClassifierMode::Disabled), "Disabled");
}

// The configuration checks run in the order of the start-up: provider,
// classifier mode, local, remote, at least one backend.
TEST(ProxyConfigTest, ConfigurationErrorsInOrder) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Cases with two mistakes fix the order. Provider "foo" with mode "v3" reports the provider;
  // mode "v3" with a local URL but no model reports the mode; and when both backends are
  // incomplete, the local one is reported. A complete local backend does not excuse an incomplete
  // remote one.
  const std::vector<Case> cases = {
      {{}, "proxy requires at least one configured backend"},
      {{"--local-url", "http://127.0.0.1:8787"}, "local proxy config requires both local_url and local_model"},
      {{"--local-model", "m"}, "local proxy config requires both local_url and local_model"},
      {{"--remote-provider", "foo"}, "Unknown provider 'foo'. Available: local, openai, anthropic"},
      {{"--remote-provider", "foo", "--classifier-mode", "v3"},
       "Unknown provider 'foo'. Available: local, openai, anthropic"},
      {{"--classifier-mode", "v3", "--local-url", "u"}, "unknown classifier mode 'v3'; available: v2, disabled"},
      {{"--remote-provider", "openai"}, "remote proxy config requires remote_url, remote_model, and remote_provider"},
      {{"--remote-url", "https://api.openai.com"},
       "remote proxy config requires remote_url, remote_model, and remote_provider"},
      {{"--remote-model", "gpt", "--local-url", "u", "--local-model", "m"},
       "remote proxy config requires remote_url, remote_model, and remote_provider"},
      {{"--local-url", "u", "--remote-url", "r"}, "local proxy config requires both local_url and local_model"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto p = parse(c.args);
    // Each of these gets through the parser; only the next stage refuses it.
    ASSERT_TRUE(std::holds_alternative<Cli>(p.outcome));
    auto r = config_from_cli(std::get<Cli>(std::move(p.outcome)));
    ASSERT_FALSE(r.ok());
    // The report puts "Error: " before the message, so the table holds the message alone.
    EXPECT_EQ(r.error().report(), "Error: " + c.error);
  }
}

TEST(ProxyConfigTest, ProviderResolution) {
  struct Case {
    std::vector<std::string> args;
    provider::Provider want;
  };
  // Without a named provider the remote URL decides, and a loopback URL gives Local. A named one
  // wins over the URL, in any case: "ANTHROPIC" with the OpenAI address gives Anthropic.
  const std::vector<Case> cases = {
      {{"--remote-url", "https://api.openai.com/v1", "--remote-model", "m"}, provider::Provider::OpenAI},
      {{"--remote-url", "https://api.anthropic.com", "--remote-model", "m"}, provider::Provider::Anthropic},
      {{"--remote-url", "http://127.0.0.1:9000", "--remote-model", "m"}, provider::Provider::Local},
      {{"--remote-url", "https://api.openai.com", "--remote-model", "m", "--remote-provider", "ANTHROPIC"},
       provider::Provider::Anthropic},
  };
  for (const auto& c : cases) {
    auto p = parse(c.args);
    ASSERT_TRUE(std::holds_alternative<Cli>(p.outcome));
    auto r = config_from_cli(std::get<Cli>(std::move(p.outcome)));
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_TRUE(r->remote);
    // A remote backend alone is enough, and the local one then stays unset.
    EXPECT_FALSE(r->local);
    EXPECT_EQ(r->remote->provider, c.want);
  }
}

TEST(ProxyConfigTest, Durations) {
  // The last four numbers are the health, connect and stream-idle timeouts and the health cache
  // lifetime, in milliseconds. The idle value is the unsigned 64-bit maximum, which does not fit
  // the signed count of std::chrono::milliseconds: a plain cast to 64 bits would give -1, so it
  // has to be capped at the maximum.
  auto c = ProxyConfig::from_parts(*SocketAddress::parse("127.0.0.1:1"), "u", "m", std::nullopt, std::nullopt,
                                   std::nullopt, ClassifierMode::V2, 0, 10001, 18446744073709551615u, 2000);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->health_timeout.count(), 0);
  EXPECT_EQ(c->connect_timeout.count(), 10001);
  EXPECT_EQ(c->stream_idle_timeout, std::chrono::milliseconds::max());
  EXPECT_EQ(c->health_cache_ttl.count(), 2000);
}

TEST(ProxyConfigTest, StartupBlock) {
  {
    // Each half has its own capture in its own block, so the second sees none of the first one's
    // lines.
    testing::LogCapture log;
    auto c = ProxyConfig::from_parts(*SocketAddress::parse("127.0.0.1:8800"), "http://127.0.0.1:8787", "qwen",
                                     std::nullopt, std::nullopt, std::nullopt, ClassifierMode::V2, 1500, 10000,
                                     30000, 2000);
    ASSERT_TRUE(c.ok());
    log_startup_config(*c);
    warn_if_not_loopback(*c);
    // The full list is compared, which also proves that the loopback check adds no line for
    // 127.0.0.1.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "INFO fennowl::proxy: fennowl-proxy starting",
                               "INFO fennowl::proxy:   bind: 127.0.0.1:8800",
                               "INFO fennowl::proxy:   local: http://127.0.0.1:8787 (model: qwen)",
                               "INFO fennowl::proxy:   remote: not configured",
                               "INFO fennowl::proxy:   classifier: V2",
                           }));
  }
  {
    testing::LogCapture log;
    auto c = ProxyConfig::from_parts(*SocketAddress::parse("0.0.0.0:8800"), std::nullopt, std::nullopt,
                                     "https://api.openai.com", "gpt", provider::Provider::OpenAI,
                                     ClassifierMode::Disabled, 1500, 10000, 30000, 2000);
    ASSERT_TRUE(c.ok());
    log_startup_config(*c);
    warn_if_not_loopback(*c);
    const auto lines = log.lines();
    // Five configuration lines plus one warning for the wildcard address. Fatal, because the
    // checks below index up to lines[5].
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[2], "INFO fennowl::proxy:   local: not configured");
    EXPECT_EQ(lines[3], "INFO fennowl::proxy:   remote: https://api.openai.com (model: gpt, provider: openai)");
    EXPECT_EQ(lines[4], "INFO fennowl::proxy:   classifier: Disabled");
    // Only the start and the end of the warning are fixed, so the advice between them can be
    // reworded while the bind address must stay last.
    EXPECT_TRUE(lines[5].starts_with("WARN fennowl::proxy: listening on an address other machines can reach"));
    EXPECT_TRUE(lines[5].ends_with("bind=0.0.0.0:8800"));
  }
}

}  // namespace config_tests
}  // namespace fennowl::proxy
