// The activity-log line reader against a general JSON parser: on valid lines,
// on tricky ones and on many damaged copies, both accept the same lines and
// read the same fields.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <random>

#include "base/utf8_text.h"
#include "companion/mcp_activity.h"

namespace fennowl::app {
namespace {

using nlohmann::json;

// The entry a document gives by the field rules: a missing key or another
// JSON type gives the default.
std::optional<MCPActivityEntry> viaDocument(const std::string& line) {
  // Bytes that are not valid UTF-8 refuse the line before the parser sees it, so this rule does
  // not hang on how the parser treats them.
  if (!utf8_text::is_valid(line)) return std::nullopt;
  // With exceptions off, a syntax error gives a discarded value instead of a throw. A number too
  // large for a double, such as 1e999, is a parse error too, so that line is refused and not read
  // as 0.
  const json doc = json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  const auto text = [&](const char* k) {
    const auto it = doc.find(k);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const auto integer = [&](const char* k) -> std::int64_t {
    const auto it = doc.find(k);
    if (it == doc.end()) return 0;
    // The parser stores a literal without a minus sign as unsigned, and is_number_integer() is
    // true for both kinds. This branch therefore takes only the signed ones, such as -0.
    if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
    if (it->is_number_unsigned()) {
      const auto v = it->get<std::uint64_t>();
      // 9223372036854775807 is kept, while 9223372036854775808 is one too many for the signed type
      // and reads as 0.
      return v <= static_cast<std::uint64_t>(INT64_MAX) ? static_cast<std::int64_t>(v) : 0;
    }
    if (it->is_number_float()) {
      const double v = it->get<double>();
      // A float counts only when it is whole and in range: 1.5e3 gives 1500, 1.5 gives 0. The
      // upper bound is exclusive because 2^63 itself does not fit, and casting it would be
      // undefined. Integer literals beyond 64 bits also arrive here as doubles:
      // 18446744073709551616 gives 0, but -9223372036854775809 rounds to -2^63 and gives the
      // smallest value.
      return std::trunc(v) == v && v >= -9.2233720368547758e18 && v < 9.2233720368547758e18
                 ? static_cast<std::int64_t>(v)
                 : 0;
    }
    return 0;
  };
  MCPActivityEntry e;
  e.timestamp = text("ts");
  e.tool = text("tool");
  e.detail = text("detail");
  e.model = text("model");
  e.inputTokens = integer("input_tokens");
  e.outputTokens = integer("output_tokens");
  e.contextTokens = integer("context_tokens");
  e.latencyMs = integer("latency_ms");
  if (const auto it = doc.find("estimated_cloud_cost_usd"); it != doc.end() && it->is_number())
    e.estimatedCloudCostUSD = it->get<double>();
  // The parser keeps the last of two equal keys, so {"cache_hit":true,"cache_hit":1} ends with a
  // number and leaves the default.
  if (const auto it = doc.find("cache_hit"); it != doc.end() && it->is_boolean()) e.cacheHit = it->get<bool>();
  return e;
}

void expectSameReading(const std::string& line) {
  const auto ours = parseActivityLine(line);
  const auto theirs = viaDocument(line);
  // Acceptance is compared first, since the fields exist only if both sides accepted. A failed
  // ASSERT leaves just this helper, not the test that called it.
  ASSERT_EQ(ours.has_value(), theirs.has_value()) << "line: " << line;
  if (ours) {
    EXPECT_EQ(*ours, *theirs) << "line: " << line;
  }
}

const std::vector<std::string> kBaseLines{
    R"({"ts":"1765958400","tool":"local_summarize","detail":"cargo test","input_tokens":12000,"output_tokens":300,"context_tokens":5000,"latency_ms":1234,"estimated_cloud_cost_usd":0.097,"cache_hit":false,"model":"local"})",
    R"({ "ts" : "17" , "tool":"a\"b\\c\/d\b\f\n\r\t\u00e9\ud83d\ude00", "x": [1, {"y": null}, [], {}], "cache_hit" : true })",
    R"({"input_tokens":-0,"output_tokens":1.5e3,"context_tokens":12.0,"latency_ms":9223372036854775807,"estimated_cloud_cost_usd":-1E-2})",
};

TEST(ActivityLineReader, AgreesWithAJsonParserOnTrickyLines) {
  // The last entry needs its explicit length of 14: built from a plain literal, the string would
  // end at the zero byte inside it.
  const std::vector<std::string> lines{
      "{}", " {} ", "{}\r", "\t{\"a\":1}\n", "{\"a\":1,}", "{,}", "{\"a\"}", "{\"a\":}", "{\"a\" 1}", "{'a':1}",
      "{\"a\":01}", "{\"a\":-}", "{\"a\":1.}", "{\"a\":.5}", "{\"a\":1e}", "{\"a\":1e+}", "{\"a\":+1}",
      "{\"a\":NaN}", "{\"a\":Infinity}", "{\"input_tokens\":1e999}", "{\"input_tokens\":1e-999}",
      "{\"input_tokens\":-9223372036854775808}", "{\"input_tokens\":-9223372036854775809}",
      "{\"input_tokens\":9223372036854775808}", "{\"input_tokens\":18446744073709551616}",
      "{\"input_tokens\":1.0000000000000001}", "{\"input_tokens\":4e18}", "{\"input_tokens\":-4E+18}",
      "{\"tool\":\"\\ud800\"}", "{\"tool\":\"\\udc00\"}", "{\"tool\":\"\\ud800\\u0041\"}", "{\"tool\":\"\\uD83D\\uDE00\"}",
      "{\"tool\":\"\\u00\"}", "{\"tool\":\"\\x41\"}", "{\"tool\":\"tab\there\"}", "{\"tool\":\"\x01\"}",
      "{\"tool\":\"\xC3\xA9\"}", "{\"tool\":\"\xC3\"}", "{\"tool\":tru}", "{\"cache_hit\":truex}", "{\"cache_hit\":nul}",
      "{\"cache_hit\":true,\"cache_hit\":1}", "{\"tool\":\"a\",\"tool\":\"b\"}", "{\"a\":[1,2,]}", "{\"a\":[,]}",
      "{\"a\":{\"b\":1,}}", "{\"a\":[[[[[]]]]]}", "[]", "\"x\"", "1", "null", "", " ", "{} {}", "{}x", "{\"a\":1}}",
      "{\"tool\":\"x\"\u0000}", std::string("{\"tool\":\"a\0b\"}", 14),
  };
  for (const auto& l : lines) expectSameReading(l);
  for (const auto& l : kBaseLines) {
    expectSameReading(l);
    // Agreement alone would also hold if both sides refused, so the base lines must be accepted as
    // well.
    ASSERT_TRUE(parseActivityLine(l).has_value()) << l;
  }
}

TEST(ActivityLineReader, AgreesWithAJsonParserOnDamagedLines) {
  // The fixed seed repeats the same damage on each run with the same standard library.
  std::mt19937 random(20261217);
  const std::string alphabet = "{}[]:,\"\\ \t0123456789eE.+-tfnulrsa\x01\xff\xc3";
  std::uniform_int_distribution<int> op(0, 3);
  int accepted = 0;
  for (int round = 0; round < 30000; ++round) {
    std::string line = kBaseLines[static_cast<std::size_t>(round) % kBaseLines.size()];
    // While there are three base lines, one remainder picks both the line and the number of edits:
    // the first gets one, the second two, the third three.
    const int edits = 1 + round % 3;
    // An earlier edit may have erased the last byte, and size() - 1 would then wrap around.
    for (int k = 0; k < edits && !line.empty(); ++k) {
      const std::size_t at = std::uniform_int_distribution<std::size_t>(0, line.size() - 1)(random);
      const char c = alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(random)];
      switch (op(random)) {
        case 0: line[at] = c; break;
        case 1: line.erase(at, 1); break;
        case 2: line.insert(at, 1, c); break;
        // Repeats up to six bytes in place, fewer near the end: at index 8 of 10 bytes it doubles
        // the last two.
        default: line.insert(at, line.substr(at, std::min<std::size_t>(6, line.size() - at))); break;
      }
    }
    expectSameReading(line);
    // Stops at the first disagreement, which would otherwise be followed by thousands of similar
    // messages.
    if (::testing::Test::HasFailure()) return;
    accepted += parseActivityLine(line).has_value() ? 1 : 0;
  }
  EXPECT_GT(accepted, 1000) << "the damaged lines should not all be refused";
}

}  // namespace
}  // namespace fennowl::app
