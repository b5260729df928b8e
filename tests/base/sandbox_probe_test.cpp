// The sandbox network is made without this process ever becoming readable
// to other processes, and the search for other names of a closed file
// refuses when it is cut short.
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/paths.h"
#include "base/process.h"
#include "base/sandbox.h"
#include "test_support.h"

namespace fennowl::sandbox {
namespace {

namespace fs = std::filesystem;

// Each test case runs in a process of its own: here the probe is the first.
TEST(SandboxProbe, NeverMakesTheProcessReadable) {
  ASSERT_TRUE(process::keep_memory_private());
  ASSERT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> readable{0};
  std::thread watcher([&] {
    while (!stop.load()) {
      if (::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) readable.fetch_add(1);
    }
  });
  const Support& kernel = support();  // the probe, and the sandbox network with it
  stop = true;
  watcher.join();
  EXPECT_EQ(readable.load(), 0) << "the process was readable to others during the probe";
  EXPECT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);
  if (!kernel.available()) GTEST_SKIP() << "no Landlock here";
  // Where the kernel lets us make namespaces, the probe still makes them.
  if (::geteuid() == 0) {
    EXPECT_NE(kernel.network, NetworkMode::shared) << kernel.describe();
  }
}

// A closed folder holding more entries than the search looks through: a
// file with two names cannot be cleared, and is refused.
TEST(SandboxAliases, SearchCutShortRefuses) {
  test::TempDir dir;
  const fs::path home = dir / "home";
  paths::set_home_override_for_testing(home.string());
  for (int i = 0; i < 12; ++i) test::write_file(home / ".ssh" / ("known_" + std::to_string(i)), "x");
  test::write_file(dir / "plain.txt", "x");
  fs::create_hard_link(dir / "plain.txt", dir / "plain-2.txt");  // two names, neither closed
  test::write_file(home / ".ssh/id_rsa", "key");
  fs::create_hard_link(home / ".ssh/id_rsa", dir / "copy");
  struct stat plain {};
  struct stat copy {};
  ASSERT_EQ(::stat((dir / "plain.txt").c_str(), &plain), 0);
  ASSERT_EQ(::stat((dir / "copy").c_str(), &copy), 0);

  EXPECT_FALSE(is_other_name_of_closed_file(plain));
  EXPECT_TRUE(is_other_name_of_closed_file(copy));
  set_alias_search_budget_for_testing(5);
  EXPECT_TRUE(is_other_name_of_closed_file(plain)) << "a search cut short must refuse";
  EXPECT_TRUE(is_other_name_of_closed_file(copy));
  set_alias_search_budget_for_testing(0);
  EXPECT_FALSE(is_other_name_of_closed_file(plain));
  paths::clear_home_override_for_testing();
}

}  // namespace
}  // namespace fennowl::sandbox
