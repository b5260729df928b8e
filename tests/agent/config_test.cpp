/*
 * Pins the tool definitions as one exact JSON string, so that a changed description, key, tool
 * order or required argument shows up as a failure.
 */
#include "agent/config.h"

#include <gtest/gtest.h>

namespace fennowl::config {
namespace {

TEST(ToolDefinitions, ExactJsonWithSortedKeys) {
  // Adjacent raw literals are joined into one string. The delimiter j is needed because the text
  // itself holds a parenthesis followed by a quote, as in "(1-indexed)", which would end a plain
  // raw literal. Object keys are in sorted order, as nlohmann::json keeps them by default, while
  // arrays keep the order they were built in, both for the tools and for the required lists. For
  // ls the required list is present but empty.
  const std::string expected =
      R"j([)j"
      R"j({"function":{"description":"Read the contents of a file. Returns the file content with line numbers.",)j"
      R"j("name":"read_file","parameters":{"properties":{)j"
      R"j("end_line":{"description":"Optional end line (1-indexed, inclusive)","type":"integer"},)j"
      R"j("path":{"description":"Path to the file to read (relative to project directory)","type":"string"},)j"
      R"j("start_line":{"description":"Optional start line (1-indexed)","type":"integer"}},)j"
      R"j("required":["path"],"type":"object"}},"type":"function"},)j"
      R"j({"function":{"description":"Write content to a file. Creates parent directories if needed. Overwrites existing content.",)j"
      R"j("name":"write_file","parameters":{"properties":{)j"
      R"j("content":{"description":"Content to write to the file","type":"string"},)j"
      R"j("path":{"description":"Path to the file to write (relative to project directory)","type":"string"}},)j"
      R"j("required":["path","content"],"type":"object"}},"type":"function"},)j"
      R"j({"function":{"description":"Replace an exact string match in a file. The old_string must appear exactly once in the file.",)j"
      R"j("name":"edit_file","parameters":{"properties":{)j"
      R"j("new_string":{"description":"The string to replace it with","type":"string"},)j"
      R"j("old_string":{"description":"The exact string to find and replace (must be unique in the file)","type":"string"},)j"
      R"j("path":{"description":"Path to the file to edit (relative to project directory)","type":"string"}},)j"
      R"j("required":["path","old_string","new_string"],"type":"object"}},"type":"function"},)j"
      R"j({"function":{"description":"Execute a shell command. Times out after 60 seconds.",)j"
      R"j("name":"bash","parameters":{"properties":{)j"
      R"j("command":{"description":"The shell command to execute","type":"string"}},)j"
      R"j("required":["command"],"type":"object"}},"type":"function"},)j"
      R"j({"function":{"description":"List directory contents.",)j"
      R"j("name":"ls","parameters":{"properties":{)j"
      R"j("path":{"description":"Path to the directory to list (relative to project directory). Defaults to current directory.","type":"string"}},)j"
      R"j("required":[],"type":"object"}},"type":"function"})j"
      R"j(])j";
  // dump() without an indent puts no blanks between tokens, so the comparison is byte for byte.
  // The argument 60 agrees with the seconds named in the bash description above.
  EXPECT_EQ(tool_definitions(60).dump(), expected);
}

}  // namespace
}  // namespace fennowl::config
