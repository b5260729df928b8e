/*
 * Checks the lexical path rules, from a shell word to a verdict on the path it names. Words are
 * first expanded and folded into absolute paths, with nullopt standing for a value that can't be
 * known before the command runs. The predicates then take finished paths and tell whether they lie
 * in the repository, in scratch space, on a harmless device or at a secret location. The tests
 * share no state: ctx() builds a new Context on every call, so a test may change its own copy.
 */
#include "src/paths.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

namespace tolk::paths {
namespace {

// The working folder equals the repository root, so plain relative words land inside the
// repository. vars stays empty, which leaves HOME as the one variable with a value.
Context ctx() {
  Context c;
  c.cwd = "/work/app";
  c.repo_root = "/work/app";
  c.home = "/home/u";
  return c;
}

TEST(ResolveVar, HomeIsCaseSensitiveAndOthersComeFromVars) {
  Context c = ctx();
  EXPECT_EQ(resolve_var("HOME", c), "/home/u");
  // Lower-case "home" is not HOME; it is looked up in vars and has no value until the next line
  // sets one.
  EXPECT_EQ(resolve_var("home", c), std::nullopt);
  c.vars["home"] = "/x";
  EXPECT_EQ(resolve_var("home", c), "/x");
  // The byte 0xff can't occur in valid UTF-8. Such a home folder resolves to "/", not to nullopt.
  c.home = std::string("/home/\xff");
  EXPECT_EQ(resolve_var("HOME", c), "/");
}

TEST(NormalizePath, Table) {
  struct Case {
    const char* word;
    std::optional<std::string> want;
  };
  // Relative words are joined to the working folder and then folded, so "src/../main.c" goes
  // through /work/app/src/../main.c to /work/app/main.c. A ".." with nothing left to remove is
  // kept: "../../../.." uses two steps to undo /work/app and leaves "/../..".
  const Case cases[] = {
      {"src/../main.c", "/work/app/main.c"},
      {"../other/x", "/work/other/x"},
      {"./a//b/", "/work/app/a/b"},
      {"", "/work/app"},
      {"~", "/home/u"},
      {"~/x", "/home/u/x"},
      // Another user's home: only known at run time.
      {"~x", std::nullopt},
      {"~alice/.ssh/id_rsa", std::nullopt},
      {"a~x", "/work/app/a~x"},
      {"$HOME/.aws/config", "/home/u/.aws/config"},
      {"${HOME}/x", "/home/u/x"},
      {"$TMPDIR/x", std::nullopt},
      {"${X:-y}", std::nullopt},
      {"x$", std::nullopt},
      {"$(pwd)/x", std::nullopt},
      {"/tmp/../etc", "/etc"},
      {"/../etc", "/../etc"},
      {"../../../..", "/../.."},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_path(c.word, ctx()), c.want) << c.word;
}

// Words whose value only run time knows: a backquoted substitution, brace
// alternatives left unexpanded. A sequence such as {1..3} is only digits.
TEST(ExpandWord, RunTimeWordsGiveNothing) {
  struct Case {
    const char* word;
    std::optional<std::string> want;
  };
  // expand_word replaces variables and the tilde but doesn't join the working folder, so "rel/x"
  // stays relative. Braces without a top-level comma, as in "{a}", are plain text.
  const Case cases[] = {
      {"`echo /`", std::nullopt},
      {"x`pwd`/y", std::nullopt},
      {"{a,b}/x", std::nullopt},
      {"src/{a,{b,c}}", std::nullopt},
      {"x{1..3}", "x{1..3}"},
      {"{}", "{}"},
      {"{a}", "{a}"},
      {"~/x", "/home/u/x"},
      {"rel/x", "rel/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_word(c.word, ctx()), c.want) << c.word;
  // Without this, the word would pass for a file called "`echo /`" below the working folder.
  EXPECT_EQ(normalize_path("`echo /`", ctx()), std::nullopt);
  EXPECT_TRUE(has_brace_alternatives("a{b,c}"));
  // The comma stands after the closing brace, so it separates nothing.
  EXPECT_FALSE(has_brace_alternatives("a{b}c,d"));
  EXPECT_FALSE(has_brace_alternatives("{a,b")) << "an unclosed brace is literal";
  using Group = std::optional<std::pair<std::size_t, std::size_t>>;
  // The pair holds the zero-based offsets of a group's opening and closing brace. The brace at 0
  // is never closed, so the search goes on to the group from 1 to 5.
  EXPECT_EQ(find_brace_alternatives("{{a,b}"), (Group{{1, 5}}));
  // The first group wins, and its end is the matching brace at 7, not the nested one at 6.
  EXPECT_EQ(find_brace_alternatives("x{a,{b}}{c,d}"), (Group{{1, 7}}));
  EXPECT_EQ(find_brace_alternatives("{a}{b,c}"), (Group{{3, 7}}));
  EXPECT_EQ(find_brace_alternatives("}{a}"), Group{});
}

TEST(NormalizePath, VarsFromContext) {
  Context c = ctx();
  c.vars["X"] = "/opt";
  EXPECT_EQ(normalize_path("$X/bin", c), "/opt/bin");
  // Variables are expanded before folding: "/opt/../etc" becomes "/etc". Folding first would
  // cancel "${X}/.." and leave a path inside the repository.
  EXPECT_EQ(normalize_path("${X}/../etc", c), "/etc");
}

TEST(InsideRepo, Table) {
  Context c = ctx();
  EXPECT_TRUE(is_inside_repo("/work/app", c));
  EXPECT_TRUE(is_inside_repo("/work/app/src/x.c", c));
  // A shared text prefix isn't enough; the root must end at a component boundary.
  EXPECT_FALSE(is_inside_repo("/work/app2/x", c));
  EXPECT_FALSE(is_inside_repo("/work", c));
#ifdef __APPLE__
  EXPECT_TRUE(is_inside_repo("/WORK/APP/File.txt", c));
#else
  // Linux file systems tell letter case apart: another folder.
  EXPECT_FALSE(is_inside_repo("/WORK/APP/File.txt", c));
  c.repo_root = "/home/u/proj";
  EXPECT_FALSE(is_inside_repo("/home/u/Proj/x", c));
#endif
}

TEST(InsideRepo, RootForms) {
  Context c = ctx();
  c.repo_root = "/work/app/";
  EXPECT_TRUE(is_inside_repo("/work/app/x", c));
  c.repo_root = "";
  EXPECT_FALSE(is_inside_repo("/work/app/x", c)) << "an empty root must not cover everything";
  // An invalid root covers nothing, not even "/". If it turned into "/" as an invalid home folder
  // does, every absolute path would count as inside.
  c.repo_root = std::string("/work/\xff");
  EXPECT_FALSE(is_inside_repo("/work/app/x", c));
  EXPECT_FALSE(is_inside_repo("/", c));
}

TEST(ScratchAndDevices, Table) {
  for (const char* p : {"/tmp", "/tmp/x", "/var/tmp", "/private/tmp/x"}) EXPECT_TRUE(is_scratch_path(p)) << p;
  // These fail on the component boundary, on letter case, and on being relative: "tmp/x" isn't
  // joined to any folder first.
  for (const char* p : {"/tmpx", "/var/tmpfoo", "/TMP/x", "tmp/x"}) EXPECT_FALSE(is_scratch_path(p)) << p;
  EXPECT_FALSE(is_scratch_path("/tmp/\xff"));
  // Devices match by their whole path, so neither a longer name nor a path below one counts.
  for (const char* p : {"/dev/null", "/dev/zero", "/dev/random", "/dev/urandom"}) EXPECT_TRUE(is_dev_null(p)) << p;
  for (const char* p : {"/dev/null/x", "/dev/tty", "/dev/nullx"}) EXPECT_FALSE(is_dev_null(p)) << p;
}

// The scratch folders are shared with other programs: only a named entry
// below one is scratch of its own.
TEST(ScratchEntries, Table) {
  for (const char* p : {"/tmp/x", "/tmp/x/*", "/var/tmp/build", "/private/tmp/a/b", "/tmp/.x"}) {
    EXPECT_TRUE(is_scratch_entry(p)) << p;
  }
  for (const char* p : {"/tmp", "/var/tmp", "/private/tmp", "/tmp/*", "/tmp/*.log", "/tmp/.*", "/tmp/?",
                        "/tmp/[ab]", "/var/tmp/@(a|b)", "/tmpx/y", "/etc/x", "/tmp/\xff"}) {
    EXPECT_FALSE(is_scratch_entry(p)) << p;
  }
  for (const char* p : {"/tmp", "/var/tmp", "/private/tmp"}) EXPECT_TRUE(is_scratch_root(p)) << p;
  // The root is compared as exact text, so even a trailing slash makes it differ.
  for (const char* p : {"/tmp/x", "/tmp/", "/var"}) EXPECT_FALSE(is_scratch_root(p)) << p;
}

TEST(SensitivePath, Table) {
  Context c = ctx();
  // Two rules meet here: places below the home folder, and file names that count in any folder,
  // such as "/x/credentials.json". Both ignore letter case.
  const char* secret[] = {"/home/u/.SSH/id_rsa", "/home/u/.ssh/config", "/home/u/.netrc", "/home/u/.aws/credentials",
                          "/home/u/.config/gh/hosts.yml", "/home/u/.docker/config.json", "/work/app/.env",
                          "/work/app/config/.env.local", "/work/app/Service-Account-prod.json",
                          "/x/credentials.json", "/work/app/.ENV", "/work/app/.envrc", "/work/app/config/secrets.yml",
                          "/work/app/Secrets.YAML"};
  for (const char* p : secret) EXPECT_TRUE(is_sensitive_path(p, c)) << p;
  // A credential folder by itself isn't sensitive to this function, only what lies below it;
  // is_secret_path does accept the bare folder. A suffix such as ".bak" makes another name, and
  // another user's home folder isn't covered.
  const char* plain[] = {"/home/u/.ssh", "/home/u/.netrc.bak", "/work/app/env", "/", "/work/app/..",
                         "/home/other/.ssh/id_rsa", "/work/app/secrets.yml.example", "/work/app/secrets.h"};
  for (const char* p : plain) EXPECT_FALSE(is_sensitive_path(p, c)) << p;
}

TEST(PatternMatches, Table) {
  struct Case {
    const char* pattern;
    const char* name;
    bool want;
  };
  // Wildcards match a leading dot, which a shell by default leaves out, so "*" covers ".env". "?"
  // takes one character, not one byte: "ä" is two bytes in UTF-8. An unclosed "[" is literal, and
  // an extended group such as "@(x)" matches any name, so that it can't hide one.
  const Case cases[] = {
      {".en?", ".env", true},       {".en?", ".envx", false},       {"*", ".env", true},
      {"?env", ".env", true},       {"*.md", "a.md", true},         {"*.md", "a.mdx", false},
      {"a*b*c", "axxbyyc", true},   {"a*b*c", "axxbyy", false},     {"[.]env", ".env", true},
      {"[!.]env", ".env", false},   {"[^a-c]env", ".env", true},    {"[a-z]d", "id", true},
      {"[[:alpha:]]d", "id", true}, {"[[:digit:]]d", "id", false},  {"[]x]", "]", true},
      {"\\*", "*", true},           {"\\*", "x", false},            {"[abc", "[abc", true},
      {"@(x)", "anything", true},   {"?", "ä", true},               {"", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(pattern_matches(c.pattern, c.name), c.want) << c.pattern << " ~ " << c.name;
}

// A pattern counts when it can name a secret place. In the home folder's
// part it is matched against the secret locations component by component;
// its last component against the secret file names, where a pattern that
// could name any file does not count on its own.
TEST(SensitivePath, PatternsThatCanNameASecret) {
  Context c = ctx();
  const char* secret[] = {"/work/app/.en?", "/work/app/.env*", "/work/app/.*", "/work/app/.e[n]v",
                          "/work/app/sub/.env.loc?l", "/work/app/.env?rc", "/work/app/.en?.local", "/work/app/*.json",
                          "/work/app/cred*", "/work/app/serv*", "/work/app/service-*.json", "/work/app/@(.env)",
                          "/home/u/.ssh/id_rs?", "/home/u/.aws/cred*", "/home/u/.ss?/id_rsa", "/home/*/.ssh/id_rsa",
                          "/home/u/.*/credentials", "/home/u/.netr?", "/home/u/*", "/home/u/?*",
                          "/home/u/.docker/*", "/home/u/.gem/*", "/home/u/**/id_rsa", "/*/*/.aws/x",
                          "/home/U/.SS?/ID_RSA"};
  for (const char* p : secret) EXPECT_TRUE(is_sensitive_path(p, c)) << p;
  // "/home/u/.ss?" can name only the folder, and ".envrc?" demands one character more than
  // ".envrc" has. "[!.]env" rules out the very dot it would need.
  const char* plain[] = {"/work/app/*", "/work/app/?*", "/work/app/src/*", "/work/app/*.md", "/work/app/*.txt",
                         "/work/app/src/*.ts", "/work/app/.envrc?", "/work/app/e*", "/work/app/[!.]env",
                         "/home/u/.ss?", "/home/u/*.md", "/home/u/.docker/*.txt", "/home/other/.ssh/*",
                         "/home/u/src/*", "/home/u/x/**", "/work/app/.."};
  for (const char* p : plain) EXPECT_FALSE(is_sensitive_path(p, c)) << p;
}

TEST(SensitivePath, UnicodeCaseIsIgnored) {
  Context c = ctx();
  // Folding only ASCII letters would leave "Ä" and "ä" different and miss the home folder.
  c.home = "/home/Ärger";
  EXPECT_TRUE(is_sensitive_path("/home/ärger/.ssh/id_rsa", c));
  EXPECT_EQ(to_lower("ÄÖÜ/ABC"), "äöü/abc");
}

}  // namespace
}  // namespace tolk::paths
