#include "proxy/log.h"

#include <gtest/gtest.h>

namespace fennowl::proxy::plog {
namespace {

TEST(ProxyLogTest, FilterDirectives) {
  struct Case {
    std::optional<std::string> value;
    Level level;
    std::string target;
    bool want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, Level::info, "fennowl::proxy", true},
      {std::nullopt, Level::debug, "fennowl::proxy", false},
      {"debug", Level::debug, "anything", true},
      {"WARN", Level::info, "fennowl::proxy", false},
      {"WARN", Level::warn, "fennowl::proxy", true},
      {"not a level", Level::info, "fennowl::proxy", true},  // unparsable: info
      {"not a level", Level::debug, "fennowl::proxy", false},
      {"fennowl::proxy=bogus", Level::info, "fennowl::proxy", true},
      {"", Level::info, "fennowl::proxy", true},
      {"fennowl::proxy::router=debug", Level::debug, "fennowl::proxy::router", true},
      {"fennowl::proxy::router=debug", Level::debug, "fennowl::proxy::routerx", false},
      {"fennowl::proxy::router=debug", Level::info, "fennowl::proxy", false},  // uncovered: errors only
      {"fennowl::proxy::router=debug", Level::error, "fennowl::proxy", true},
      {"warn,fennowl::proxy=debug", Level::debug, "fennowl::proxy::env_file", true},
      {"warn,fennowl::proxy=debug", Level::info, "other", false},
      {"fennowl::proxy=debug,fennowl::proxy::env_file=off", Level::error, "fennowl::proxy::env_file", false},
      {"fennowl::proxy=debug,fennowl::proxy::env_file=off", Level::debug, "fennowl::proxy::router", true},
      {"off", Level::error, "fennowl::proxy", false},
      {" info , fennowl::proxy::router = trace ", Level::trace, "fennowl::proxy::router", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>") + " " + c.target);
    EXPECT_EQ(Filter::from_value(c.value).enabled(c.level, c.target), c.want);
  }
}

TEST(ProxyLogTest, LineFormat) {
  const auto t = std::chrono::system_clock::time_point(std::chrono::microseconds(1714567890123456));
  EXPECT_EQ(format_line(t, Level::info, "fennowl::proxy", "proxy listening on 127.0.0.1:8800", {}, false),
            "2024-05-01T12:51:30.123456Z  INFO fennowl::proxy: proxy listening on 127.0.0.1:8800");
  EXPECT_EQ(format_line(t, Level::warn, "t", "m",
                        {{"plain", "abc-123"},
                         {"spaced", "a b"},
                         {"empty", ""},
                         {"quote", "say \"hi\""},
                         {"lines", "one\ntwo\r"},
                         {"eq", "a=b"}},
                        false),
            "2024-05-01T12:51:30.123456Z  WARN t: m plain=abc-123 spaced=\"a b\" empty=\"\" quote=\"say \\\"hi\\\"\" "
            "lines=\"one\\ntwo\\r\" eq=\"a=b\"");
  // A message never breaks the line either.
  EXPECT_EQ(format_line(t, Level::error, "t", "a\nb\x1b", {}, false), "2024-05-01T12:51:30.123456Z ERROR t: a\\nb\\u{1b}");
  const std::string coloured = format_line(t, Level::error, "t", "m", {{"k", "v"}}, true);
  EXPECT_NE(coloured.find("\x1b[31mERROR\x1b[0m"), std::string::npos);
  EXPECT_EQ(format_line(t, Level::error, "t", "m", {{"k", "v"}}, false).find('\x1b'), std::string::npos);
}

TEST(ProxyLogTest, UrlSecretsAreHidden) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://user:pw@127.0.0.1:8787", "http://user:***@127.0.0.1:8787"},
      {"https://u:p%40ss@host/v1/x?y=1", "https://u:***@host/v1/x?y=1"},
      {"http://u:p@ss@host/", "http://u:***@host/"},  // an unescaped @ in the password
      {"url (http://a:b@h/p): refused, 'https://c:d@e'", "url (http://a:***@h/p): refused, 'https://c:***@e'"},
      {"http://user@host/ and http://host/a@b:c", "http://user@host/ and http://host/a@b:c"},  // no password
      {"no url here: a:b@c", "no url here: a:b@c"},
      // Secret query and fragment parameters, by name in any case.
      {"http://h:1/v1?token=abc&page=2", "http://h:1/v1?token=***&page=2"},
      {"http://h:1?key=k1;API_KEY=k2&x=1#access_token=t3", "http://h:1?key=***;API_KEY=***&x=1#access_token=***"},
      {"(https://h/p?sig=s&Signature=s2&password=p) and http://h/?q=token",
       "(https://h/p?sig=***&Signature=***&password=***) and http://h/?q=token"},
      {"'http://u:pw@h/?X-Amz-Credential=c&client_secret=s'", "'http://u:***@h/?X-Amz-Credential=***&client_secret=***'"},
      {"http://h/?token=&flag&token", "http://h/?token=&flag&token"},  // nothing to hide
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(hide_url_secrets(in), out) << in;
  const auto t = std::chrono::system_clock::time_point(std::chrono::microseconds(1714567890123456));
  EXPECT_EQ(format_line(t, Level::info, "t", "  local: http://u:pw@h:1 (model: m)", {{"upstream_url", "http://u:pw@h:1/v1"}},
                        false),
            "2024-05-01T12:51:30.123456Z  INFO t:   local: http://u:***@h:1 (model: m) upstream_url=http://u:***@h:1/v1");
  EXPECT_EQ(format_line(t, Level::info, "t", "m", {{"upstream_url", "http://h:1/v1?token=sk-1"}}, false),
            "2024-05-01T12:51:30.123456Z  INFO t: m upstream_url=\"http://h:1/v1?token=***\"");
}

}  // namespace
}  // namespace fennowl::proxy::plog
