#include "src/wrappers.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace tolk::wrappers {
namespace {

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
    std::vector<std::string> args(words.begin() + 1, words.end());
    Unwrapped u = unwrap_command(words[0], args);
    EXPECT_EQ(u.wrappers, c.wrappers) << c.line;
    EXPECT_EQ(u.command, c.command) << c.line;
    EXPECT_EQ(u.args, c.args) << c.line;
  }
}

}  // namespace
}  // namespace tolk::wrappers
