/*
 * Checks how the walker turns the words of a command into the capabilities it needs. The first
 * tests call the helpers directly, on words already split; the last one sends whole lines through
 * Classifier, so that quoting and parsing take part too. An unknown value shows up as nullopt in
 * the helpers and as ExecDynamic in the classified lines.
 */
#include "src/walker.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tolk/tolk.h"

namespace tolk::walker {
namespace {

using C = Capability;

Context ctx() {
  Context c;
  c.cwd = "/work/app";
  c.repo_root = "/work/app";
  c.home = "/home/u";
  return c;
}

TEST(ExpandSimpleVars, Table) {
  struct Case {
    const char* word;
    std::optional<std::string> want;
  };
  // A backslash is removed and the character after it kept, so one at the very end just
  // disappears. One part that can't be resolved, even an unclosed "${HOME", makes the whole word
  // nullopt instead of a half-expanded text.
  const Case cases[] = {
      {"$HOME/x", "/home/u/x"},
      {"${HOME}/x", "/home/u/x"},
      {"plain", "plain"},
      {"a\\ b", "a b"},
      {"end\\", "end"},
      {"$HOME/a\\ b", "/home/u/a b"},
      {"$FOO/x", std::nullopt},
      {"$1", std::nullopt},
      {"$$", std::nullopt},
      {"$(pwd)", std::nullopt},
      {"${X:-d}", std::nullopt},
      {"${HOME", std::nullopt},
      {"x$", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_simple_vars(c.word, ctx()), c.want) << c.word;

  Context with = ctx();
  with.vars["X"] = "/opt";
  // Variable names aren't limited to ASCII letters.
  with.vars["été"] = "v";
  EXPECT_EQ(expand_simple_vars("$X/bin", with), "/opt/bin");
  EXPECT_EQ(expand_simple_vars("${été}", with), "v");
  // The invalid home folder counts as "/", and the join gives "/x", not "//x".
  with.home = std::string("/h/\xff");
  EXPECT_EQ(expand_simple_vars("$HOME/x", with), "/x");
}

TEST(ExtractPathArgs, DropsOptionsKeepsEmpty) {
  // Words are judged by their own look: "-n" goes, but its value "5" stays, since nothing here
  // knows which options take one.
  EXPECT_EQ(extract_path_args({"-n", "5", "a.txt", "", "--", "-x"}), (std::vector<std::string>{"5", "a.txt", ""}));
}

TEST(ClassifyWords, FindExecAndXargsRunTheirCommandThroughAllRules) {
  Context c = ctx();
  // The wrapper's own capability is added to those of the command it runs.
  EXPECT_EQ(classify_words("sudo", {"find", "/", "-delete"}, c),
            (CapabilitySet{C::PrivilegeEscalation, C::DeleteOutsideRepo}));
  EXPECT_EQ(classify_words("find", {".", "-exec", "curl", "x", ";"}, c), (CapabilitySet{C::NetEgress}));
  EXPECT_EQ(classify_words("xargs", {"-0", "sh", "-c", "x"}, c), (CapabilitySet{C::ExecDynamic}));
  // A shell without arguments takes its commands from standard input, so the flag alone decides
  // between PipeToShell and nothing.
  EXPECT_EQ(classify_words("bash", {}, c, /*stdin_is_document=*/true), (CapabilitySet{C::PipeToShell}));
  EXPECT_EQ(classify_words("bash", {}, c, /*stdin_is_document=*/false), CapabilitySet{});
}

// How the words of a command are read (quotes, variables, tilde), observed
// through the path rules they feed.
TEST(CommandWords, ArgumentReading) {
  auto classifier = Classifier::create();
  ASSERT_TRUE(classifier.has_value());
  Context c = ctx();
  struct Case {
    const char* line;
    CapabilitySet want;
  };
  // A delete target with an unknown part counts as outside the repository, the worse case, and
  // adds ExecDynamic. In "rm -$OPTS" the unknown part belongs to an option, so there is no target
  // to delete.
  const Case cases[] = {
      {"rm ~", {C::DeleteOutsideRepo}},
      {"rm ~/src", {C::DeleteOutsideRepo}},
      {"rm $HOME/x", {C::DeleteOutsideRepo}},
      {"rm ${HOME}/x", {C::DeleteOutsideRepo}},
      {"rm $FOO/x", {C::DeleteOutsideRepo, C::ExecDynamic}},
      {"rm \"$HOME/a b\"", {C::DeleteOutsideRepo}},
      {"rm \"$FOO\"", {C::DeleteOutsideRepo, C::ExecDynamic}},
      {"rm 'a b'", {C::DeleteInsideRepo}},
      // Single quotes keep "$HOME" as text; the path rules still read it.
      {"rm '$HOME/x'", {C::DeleteOutsideRepo}},
      {"rm a\\ b", {C::DeleteInsideRepo}},
      {"rm $HOME/a\\ b", {C::DeleteOutsideRepo}},
      {"rm ~/$X", {C::DeleteOutsideRepo, C::ExecDynamic}},
      {"rm -rf \"$@\"", {C::DeleteOutsideRepo, C::ExecDynamic}},
      {"rm", {}},
      {"rm -f $@", {C::DeleteOutsideRepo, C::ExecDynamic}},
      {"rm -$OPTS", {C::ExecDynamic}},
      {"cat \"$HOME/.ssh/id_rsa\"", {C::ReadSecretPath}},
      {"cat ~/.ssh/\"id_rsa\"", {C::ReadSecretPath}},
  };
  for (const auto& k : cases) EXPECT_EQ(classifier->classify(k.line, c).join(), k.want.join()) << k.line;

  // Once X is known, the target is plainly /opt/bin and ExecDynamic is no longer reported.
  c.vars["X"] = "/opt";
  EXPECT_EQ(classifier->classify("rm -rf $X/bin", c), (CapabilitySet{C::DeleteOutsideRepo}));
  EXPECT_EQ(classifier->classify("$X", c), CapabilitySet{});
}

}  // namespace
}  // namespace tolk::walker
