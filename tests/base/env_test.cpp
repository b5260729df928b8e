#include "base/env.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace fennowl::env {
namespace {

class EnvOverlay : public ::testing::Test {
 protected:
  void TearDown() override { clear_overlay_for_testing(); }
};

TEST(EnvSnapshotCopy, HoldsTheVariablesItWasGiven) {
  const Snapshot s{{"A", "1"}, {"EMPTY", ""}};
  EXPECT_EQ(s.get("A"), "1");
  // Set to the empty text still counts as set.
  EXPECT_EQ(s.get("EMPTY"), "");
  EXPECT_TRUE(s.contains("EMPTY"));
  EXPECT_EQ(s.get("B"), std::nullopt);
  EXPECT_FALSE(s.contains("a"));  // names are case-sensitive
  EXPECT_EQ(s.vars().size(), 2u);

  const Snapshot captured = Snapshot::capture();
  ASSERT_NE(std::getenv("PATH"), nullptr);
  EXPECT_EQ(captured.get("PATH"), std::string(std::getenv("PATH")));
}

TEST_F(EnvOverlay, ReadOnceThenOverlaidWithoutTouchingTheRealEnvironment) {
  const auto path = get("PATH");
  ASSERT_TRUE(path);
  // Changes of the real environment after the first read are not seen.
  ::setenv("FENNOWL_ENV_TEST_LATE", "x", 1);
  EXPECT_EQ(get("FENNOWL_ENV_TEST_LATE"), std::nullopt);
  ::unsetenv("FENNOWL_ENV_TEST_LATE");

  set_overlay("FENNOWL_ENV_TEST_NEW", "v1");
  set_overlay("FENNOWL_ENV_TEST_NEW", "v2");  // the last value wins
  set_overlay("PATH", std::nullopt);          // hidden
  EXPECT_EQ(get("FENNOWL_ENV_TEST_NEW"), "v2");
  EXPECT_TRUE(contains("FENNOWL_ENV_TEST_NEW"));
  EXPECT_FALSE(contains("PATH"));
  EXPECT_EQ(process()("FENNOWL_ENV_TEST_NEW"), "v2");
  EXPECT_EQ(std::getenv("FENNOWL_ENV_TEST_NEW"), nullptr);

  const Vars merged = all();
  EXPECT_EQ(merged.at("FENNOWL_ENV_TEST_NEW"), "v2");
  EXPECT_FALSE(merged.contains("PATH"));
  EXPECT_EQ(merged.size(), snapshot().vars().size());  // one added, one hidden

  clear_overlay_for_testing();
  EXPECT_EQ(get("PATH"), path);
  EXPECT_EQ(get("FENNOWL_ENV_TEST_NEW"), std::nullopt);
  EXPECT_EQ(all(), snapshot().vars());
}

// The secrets a model-run command must not see, by name or by value, and
// the names that look alike but stay.
TEST(CommandSecrets, NamesAndValuesThatStayOutOrStay) {
  struct Case {
    std::string name;
    std::string value;
    bool secret;
  };
  const std::vector<Case> cases = {
      // Caught by a word anywhere in the name, letter case ignored.
      {"OPENAI_API_KEY", "sk-1", true},
      {"OPENAI_API_KEY_2", "sk-2", true},
      {"openai_api_key", "sk-3", true},
      {"AWS_SECRET_ACCESS_KEY", "x", true},
      {"STRIPE_SECRET_KEY", "x", true},
      {"SECRET_KEY", "x", true},
      {"PRIVATE_KEY", "x", true},
      {"JWT_SIGNING_KEY", "x", true},
      {"APIKEY", "x", true},
      {"GITHUB_TOKEN", "x", true},
      {"MyToken", "x", true},
      {"PGPASSWORD", "x", true},
      {"DB_PASSWD", "x", true},
      {"PASSPHRASE", "x", true},
      {"GOOGLE_APPLICATION_CREDENTIALS", "/k.json", true},
      {"KEYBOARD", "us", true},
      {"SESSION_COOKIE", "x", true},
      {"cookie_jar", "x", true},
      {"SLACK_WEBHOOK_URL", "https://hooks.example/services/T/B/x", true},
      {"DISCORD_WEBHOOK", "x", true},
      {"FLASK_SESSION", "x", true},
      {"AWS_SESSION_TOKEN", "x", true},
      {"SESSION_ID", "x", true},
      {"XDG_SESSION", "x", true},  // not one of the login session's descriptions
      {"XDG_SESSION_TOKEN_X", "x", true},  // only the exact harmless names pass
      {"XDG_SESSION_COOKIE", "x", true},
      // Caught by the end of the name.
      {"MYSQL_PWD", "x", true},
      {"GH_PAT", "x", true},
      {"STRIPE_SK", "x", true},
      {"langfuse_sk", "x", true},
      {"SENTRY_DSN", "https://abc@o1.ingest.example/1", true},
      {"DATABASE_DSN", "host=db user=app", true},
      // Caught by an HTTP authorization in the value, whatever the name.
      {"API_HEADER", "Bearer eyJhbGciOi", true},
      {"AUTH", "bearer x", true},
      {"PROXY_AUTH", "Basic dXNlcjpwYXNz", true},
      {"CURL_HEADER", "Authorization: Bearer x", true},
      {"EXTRA", "  proxy-authorization: Basic x", true},
      {"DESKTOP_SESSION", "Bearer x", true},
      // Caught by a URL with a password in the value, whatever the name.
      {"DATABASE_URL", "postgres://app:PASSWORD@db/app", true},
      {"REDIS_URL", "redis://:pw@cache:6379/0", true},
      {"HTTPS_PROXY", "http://u:p@proxy:3128", true},
      {"MIRRORS", "https://a.example/x https://u:p@b.example/y", true},
      {"TOKENIZERS_PARALLELISM", "http://u:p@h", true},
      // Kept: harmless names the words would catch, look-alikes, and URLs
      // without a password.
      {"TOKENIZERS_PARALLELISM", "false", false},
      {"KEYTIMEOUT", "1", false},
      {"LESSKEY", "/home/u/.less", false},
      {"LESSKEYIN", "/home/u/.lesskey", false},
      {"PASSWORD_STORE_DIR", "/home/u/.password-store", false},
      {"PWD", "/src", false},
      {"OLDPWD", "/", false},
      {"PATH", "/usr/bin:/bin", false},
      {"SSH_AUTH_SOCK", "/tmp/ssh-x/agent.1", false},
      {"GPG_TTY", "/dev/pts/1", false},
      {"GH_PATH", "/x", false},
      {"PAT", "x", false},
      {"REPO", "ssh://git@github.com/o/r.git", false},
      {"HOMEPAGE", "https://example.com/a:b@c", false},
      {"UPSTREAM", "http://host:8080/path", false},
      // The desktop's and the terminal's sessions.
      {"XDG_SESSION_ID", "3", false},
      {"XDG_SESSION_TYPE", "wayland", false},
      {"XDG_SESSION_CLASS", "user", false},
      {"XDG_SESSION_DESKTOP", "gnome", false},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus", false},
      {"SESSION_MANAGER", "local/h:@/tmp/.ICE-unix/9,unix/h:/tmp/.ICE-unix/9", false},
      {"DESKTOP_SESSION", "ubuntu", false},
      {"GDMSESSION", "ubuntu", false},
      {"TERM_SESSION_ID", "w0t0p0:1A2B", false},
      // Look-alikes of the new words and ends.
      {"DISK", "/dev/sda", false},
      {"TASK", "build", false},
      {"MODE", "Basically fine", false},
      {"DSN_HOST", "db", false},
      // Caught by a part of the name: split at "_", "-", ".", digits and
      // changes of letter case.
      {"DB_PASS", "x", true},
      {"SMTP_PASS", "x", true},
      {"ROOT_PW", "x", true},
      {"ADMIN_PWD", "x", true},
      {"CI_JOB_JWT", "eyJ", true},
      {"DOCKER_AUTH_CONFIG", "{}", true},
      {"NPM_CONFIG__AUTH", "x", true},
      {"SENTRY_AUTH", "x", true},
      {"dbPass", "x", true},
      {"smtp.pw", "x", true},
      {"PG1PASS", "x", true},
      {"app-auth", "x", true},
      {"AWS_CREDS", "x", true},
      // Caught by the shape of the value.
      {"HTTP_PROXY", "user:pw@proxy.example:3128", true},
      {"PROXY", "  alice:s3cr3t!@10.0.0.1", true},
      {"OPTS", "--proxy=bob:pw@[::1]:8080", true},
      {"JDBC", "jdbc:mysql://db:3306/app?user=app&password=pw", true},
      {"CONN", "Server=db;User Id=app;Pwd=pw;", true},
      {"JAVA_OPTS", "-Xmx1g -Dapp.db.password=pw", true},
      {"QUERY", "?api_key=abc123", true},
      {"GH_HEADER", "token ghp_x", true},
      {"GH_HEADER2", "Token x", true},
      {"DIGEST", "Digest username=\"a\", response=\"b\"", true},
      {"AWS_HEADER", "AWS4-HMAC-SHA256 Credential=AKID/20240101", true},
      {"NOTE", "user:pw@host (no scheme)", true},
      {"GH", "ghp_" + std::string(36, 'a'), true},
      {"LIST", "one,glpat-" + std::string(20, 'x'), true},
      {"SLACK", "xoxb-123-456-" + std::string(24, 'q'), true},
      {"OPENAI", "sk-proj-" + std::string(40, 'Z'), true},
      {"AWS_ID", "AKIAIOSFODNN7EXAMPLE", true},
      {"HF", "hf_" + std::string(34, 'k'), true},
      // Kept: names whose parts only look alike, and values of common
      // variables that hold "@", ":" or "=".
      {"GIT_AUTHOR_NAME", "A", false},
      {"GIT_ASKPASS", "/usr/lib/git-core/git-gui--askpass", false},
      {"XAUTHORITY", "/run/user/1000/.mutter-Xwaylandauth", false},
      {"OAUTHLIB_INSECURE", "1", false},
      {"BYPASS_CACHE", "1", false},
      {"KEYMAP", "us", false},
      {"PATH", "/usr/bin:/opt/homebrew/opt/python@3.11/bin:bin:rel@1/bin", false},
      {"IMAGE", "docker.io/library/nginx:1.25@sha256:0123abcd", false},
      {"IMAGE2", "nginx:1.25@sha256:0123abcd", false},
      {"CONTACT", "mailto:bob@example.com", false},
      {"EMAIL", "bob@example.com", false},
      {"GIT_REMOTE", "git@github.com:o/r.git", false},
      {"PS1", "${debian_chroot:+($debian_chroot)}\\u@\\h:\\w\\$ ", false},
      {"MAKEFLAGS", " -j8 --jobserver-auth=fifo:/tmp/GMfifo1", false},
      {"GREP_COLORS", "ms=01;31:mc=01;31:sl=:cx=:fn=35:ln=32", false},
      {"LS_COLORS", "rs=0:di=01;34:*.key=01;31:*.pem=00;31", false},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus,guid=0123", false},
      {"TOKEN_NOTE", "Token based login", true},  // the name alone catches it
      {"NOTE2", "Token based login", false},
      {"NOTE3", "a task-list-of-things-to-do-today-and-tomorrow", false},
      {"EMPTY_PARAM", "password=", false},
      {"DESC", "the password= goes here", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_secret(c.name, c.value), c.secret) << c.name << "=" << c.value;

  Vars vars;
  for (const auto& c : cases) vars[c.name] = c.value;
  const Vars kept = without_secrets(vars);
  EXPECT_TRUE(kept.contains("PWD"));
  EXPECT_FALSE(kept.contains("DATABASE_URL"));
  EXPECT_EQ(kept.at("TOKENIZERS_PARALLELISM"), "false");  // the last value given
  EXPECT_FALSE(kept.contains("GH_PAT"));
  EXPECT_TRUE(kept.contains("SSH_AUTH_SOCK"));
  EXPECT_TRUE(kept.contains("PATH"));
}

}  // namespace
}  // namespace fennowl::env

namespace fennowl::env {
namespace {

// Hostile values: each shape the value rule looks for, repeated over
// megabytes, is judged in one pass (a rescan per match would not end in
// the test's time).
TEST(CommandSecrets, HostileValuesAreJudgedInOnePass) {
  const std::size_t n = std::size_t{4} << 20;
  auto repeated = [&](std::string_view piece) {
    std::string out;
    out.reserve(n + piece.size());
    while (out.size() < n) out += piece;
    return out;
  };
  for (std::string_view piece : {"SG.", "a=", "a:", "a@", "x:y", "ghp_", "sk-", "_.-", "Bearer", "=a=b"}) {
    const std::string value = repeated(piece);
    (void)is_secret("HARMLESS", value);
    (void)is_secret(value, "x");
  }
  EXPECT_TRUE(is_secret("X", std::string(n, 'a') + " user:pw@host"));
  EXPECT_FALSE(is_secret("X", std::string(n, 'a')));
}

}  // namespace
}  // namespace fennowl::env
