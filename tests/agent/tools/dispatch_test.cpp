#include "agent/tools/dispatch.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace fennowl::tools {
namespace {

using nlohmann::json;
using fennowl::test::TempDir;
using fennowl::test::write_file;

TEST(Dispatch, RoutesByExactName) {
  rt::Runtime rt{2, 1};
  TempDir dir;
  write_file(dir / "a.txt", "alpha\n");
  struct Case {
    const char* name;
    json args;
    std::string output;
    bool success;
  } cases[] = {
      {"read_file", {{"path", "a.txt"}}, "   1: alpha", true},
      {"write_file", {{"path", "b.txt"}, {"content", "b"}}, "Wrote 1 lines to b.txt", true},
      {"edit_file", {{"path", "b.txt"}, {"old_string", "b"}, {"new_string", "c"}}, "Replaced 1 lines at line 1 in b.txt",
       true},
      {"ls", json::object(), "a.txt\nb.txt", true},
      {"bash", {{"command", "cat b.txt"}}, "c", true},
      {"Read_File", {{"path", "a.txt"}}, "Unknown tool: Read_File", false},
      {"", json::object(), "Unknown tool: ", false},
  };
  for (const auto& c : cases) {
    ToolOutput out = rt.block_on(execute(c.name, c.args, dir.path(), 30, /*skip_permissions=*/true));
    EXPECT_EQ(out.output, c.output) << c.name;
    EXPECT_EQ(out.success, c.success) << c.name;
  }
}

TEST(Dispatch, BashTimeOutIsTheGivenOne) {
  rt::Runtime rt{2, 1};
  TempDir dir;
  ToolOutput out = rt.block_on(execute("bash", {{"command", "sleep 5"}}, dir.path(), 1, true));
  EXPECT_EQ(out.output, "Command timed out after 1s");
  EXPECT_FALSE(out.success);
}

}  // namespace
}  // namespace fennowl::tools
