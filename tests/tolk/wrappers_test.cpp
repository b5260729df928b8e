/*
 * Checks how unwrap_command strips wrappers such as sudo, env or timeout from a command, one after
 * another, until the real command is left. The result is either a command word with its arguments
 * or, for wrappers that take a command line as text, that text in code. Folders a wrapper changes
 * to are collected in dirs.
 */
#include "src/wrappers.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace tolk::wrappers {
namespace {

// Splits at white space only and knows no quoting. Since >> can't yield an empty word, '' in a
// table line stands for one.
std::vector<std::string> split(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w == "''" ? "" : w);
  return out;
}

TEST(Unwrap, Table) {
  struct Case {
    const char* line;
    std::vector<std::string> wrappers;
    std::optional<std::string> command;
    std::vector<std::string> args;
  };
  // Each wrapper has its own grammar. In "timeout -k 2 10 make" the 2 belongs to -k and the 10 is
  // the duration. sudo and env skip assignments, but doas takes "A=1" as the command. No command
  // left gives nullopt, which differs from the empty command word in "env '' x".
  const Case cases[] = {
      {"sudo rm -rf build", {"sudo"}, "rm", {"-rf", "build"}},
      {"sudo -u deploy -- ./run.sh", {"sudo"}, "./run.sh", {}},
      {"sudo A=1 make", {"sudo"}, "make", {}},
      {"doas A=1 make", {"doas"}, "A=1", {"make"}},
      {"sudo -i", {"sudo"}, std::nullopt, {}},
      {"timeout 5 curl -s x", {"timeout"}, "curl", {"-s", "x"}},
      {"timeout -k 2 10 make", {"timeout"}, "make", {}},
      {"timeout 5", {"timeout"}, std::nullopt, {}},
      {"nice -n 10 nohup make", {"nice", "nohup"}, "make", {}},
      {"env -u HOME A=1 B=2 make all", {"env"}, "make", {"all"}},
      {"/usr/bin/env bash -c x", {"/usr/bin/env"}, "bash", {"-c", "x"}},
      {"strace -f -o trace.txt ls", {"strace"}, "ls", {}},
      {"strace -p 1234", {"strace"}, std::nullopt, {}},
      {"command -v git", {"command"}, "git", {}},
      {"time", {"time"}, std::nullopt, {}},
      {"sudo nice -n 5 env A=1 make", {"sudo", "nice", "env"}, "make", {}},
      {"sudo -u", {"sudo"}, std::nullopt, {}},
      {"env '' x", {"env"}, "", {"x"}},
      {"exec rm -rf /", {"exec"}, "rm", {"-rf", "/"}},
      {"make all", {}, "make", {"all"}},
  };
  for (const auto& c : cases) {
    auto words = split(c.line);
    // Needs at least one word in the line, or begin() + 1 would pass the end.
    std::vector<std::string> args(words.begin() + 1, words.end());
    Unwrapped u = unwrap_command(words[0], args);
    EXPECT_EQ(u.wrappers, c.wrappers) << c.line;
    EXPECT_EQ(u.command, c.command) << c.line;
    EXPECT_EQ(u.args, c.args) << c.line;
  }
}

// A wrapper that runs a command line given as text hands that text over
// (with the words after it, quoted back), and no command word.
TEST(Unwrap, CommandLinesGivenAsText) {
  struct Case {
    std::vector<std::string> words;
    std::optional<std::string> code;
    std::vector<std::string> dirs;
  };
  // Words after the text are quoted so that they survive a second parse: "it's" becomes 'it'\''s',
  // closing the quotes around an escaped one. Options count only before the command, so the -S in
  // "env ls -S" belongs to ls.
  const Case cases[] = {
      {{"env", "-S", "cat .env"}, "cat .env", {}},
      {{"env", "-Scat .env"}, "cat .env", {}},
      {{"env", "--split-string=cat", "a b", "c"}, "cat 'a b' c", {}},
      {{"env", "-iS", "cat", "it's"}, "cat 'it'\\''s'", {}},
      {{"env", "A=1", "-C", "/tmp", "-S", "ls"}, "ls", {"/tmp"}},
      {{"env", "--chdir=src", "ls"}, std::nullopt, {"src"}},
      {{"timeout", "5", "env", "-S", "x"}, "x", {}},
      {{"flock", "/tmp/l", "-c", "make all"}, "make all", {}},
      {{"flock", "-w", "5", "/tmp/l", "make"}, std::nullopt, {}},
      {{"su", "-c", "id", "root"}, "id", {}},
      {{"su", "-lc", "id"}, "id", {}},
      {{"env", "ls", "-S"}, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args(c.words.begin() + 1, c.words.end());
    Unwrapped u = unwrap_command(c.words[0], args);
    EXPECT_EQ(u.code, c.code) << c.words[0] << " " << (args.empty() ? "" : args[0]);
    EXPECT_EQ(u.dirs, c.dirs) << c.words[0];
    // Text and command word exclude each other; with both set, the same command could be judged
    // twice.
    if (u.code) {
      EXPECT_FALSE(u.command.has_value());
    }
  }
}

}  // namespace
}  // namespace tolk::wrappers
