// A temporary home folder for the session tests: session files and project
// folders land under it, and the console lines are collected.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/paths.h"
#include "chat/console.h"
#include "sessions/session_persistence.h"
#include "test_support.h"

namespace fennowl::app::testing {

class SessionHome : public ::testing::Test {
 protected:
  void SetUp() override {
    paths::set_home_override_for_testing(home.path().string());
    setConsoleSink([this](const std::string& line) { console.push_back(line); });
  }
  void TearDown() override {
    setConsoleSink(nullptr);
    paths::clear_home_override_for_testing();
  }
  std::filesystem::path sessionsDir() const { return home.path() / "Library/Application Support/Fennowl/Sessions"; }

  test::TempDir home;
  std::vector<std::string> console;
};

}  // namespace fennowl::app::testing
