/*
 * Uses nlohmann's own dump as the reference for dump, over hand-picked values at indents -1
 * (compact) and 2.
 */
#include "base/json_text.h"

#include <gtest/gtest.h>

namespace fennowl::json_text {
namespace {

using nlohmann::json;

// Byte-identical to nlohmann's own writer, compact and indented.
TEST(JsonText, MatchesTheLibraryWriter) {
  const json cases[] = {
      json::parse(R"({"b":[1,2.5,-3,true,false,null],"a":{"x":"y","e":{}},"c":[],"d":"q\"uo\\te"})"),
      json("line\nbreak\ttab\r\b\f\x01\x1f\x7f end"),
      json("unicode: é 中文 😀 \xE2\x80\x94"),
      json("bad utf8: \xC3\x28 and \xFF\xFE and cut \xE2\x82"),
      json("surrogate \xED\xA0\x80 overlong \xC0\xAF"),
      json::array({json::object(), json::array(), "", 0, 1e300, -0.0, 18446744073709551615ULL}),
      json::parse(R"({"messages":[{"role":"user","content":"hi"},{"role":"tool","tool_call_id":"c","content":"x"}]})"),
  };
  for (const auto& v : cases) {
    for (int indent : {-1, 2}) {
      // The strings with invalid UTF-8 make the library's default handler throw, so the reference
      // call asks for replacement characters instead.
      EXPECT_EQ(dump(v, indent), v.dump(indent, ' ', false, json::error_handler_t::replace)) << v.dump(-1, ' ', true, json::error_handler_t::replace);
    }
  }
  // ordered_json keeps insertion order, so "z" has to stay ahead of "a"; output with sorted keys
  // would differ.
  nlohmann::ordered_json o;
  o["z"] = 1;
  o["a"] = "two";
  EXPECT_EQ(dump(o, 2), o.dump(2));
}

}  // namespace
}  // namespace fennowl::json_text
