/*
 * Drives the JSON reader through its calls and pins the values, error texts and positions it
 * yields. Many tests go through parse() with read_record, which binds the fields of a Record to
 * keys and lets the Reader fill them, while failure() hands back the message of a read that must
 * fail. The tests of options read similar texts with one option changed, so that a different
 * outcome comes from that option. Where the cursor or the structured error matters, a Reader is
 * driven by hand through attempt().
 */
#include "base/json_reader.h"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace fennowl::json_reader {
namespace {

// A record with one field of every bound kind.
struct Record {
  std::string name;
  bool flag = false;
  std::uint32_t count = 0;
  std::int8_t small = 0;
  double ratio = 0;
  float weight = 0;
  // The filled default tells an absent key, which leaves "default", from an explicit null, which
  // empties the field.
  std::optional<std::string> note = "default";
  std::optional<std::int64_t> offset;
  std::vector<std::string> tags;
  std::vector<nlohmann::json> extra;
  nlohmann::json any;
};

Record read_record(Reader& r) {
  Record x;
  // This name ends up in error texts: a top-level array gives "expected struct Record".
  Object o("struct Record");
  // These calls only tie keys to the fields of x. The values are written while r.object(o) runs,
  // so all keys must be bound before it and x must outlive it.
  o.required("name", x.name)
      .optional("flag", x.flag)
      .required("count", x.count)
      .optional("small", x.small)
      .optional("ratio", x.ratio)
      .optional("weight", x.weight)
      .optional("note", x.note)
      .optional("offset", x.offset)
      .optional("tags", x.tags)
      .optional("extra", x.extra)
      .optional("any", x.any);
  r.object(o);
  return x;
}

// The error text of a read that must fail.
std::string failure(std::string_view text, const Options& options = {}) {
  auto r = parse(text, read_record, options);
  EXPECT_FALSE(r.ok()) << text;
  // EXPECT_FALSE does not leave the function, so an unexpected success returns here, before
  // r.error() is touched. The empty text then fails the caller's comparison too.
  if (r.ok()) return "";
  EXPECT_EQ(r.error().kind(), ErrorKind::invalid_input);
  return r.error().message();
}

TEST(JsonReader, ReadsEveryBoundKind) {
  auto r = parse(R"({"name":"n\u00e9\ud83d\ude00","flag":true,"count":4294967295,"small":-128,"ratio":-1.5e2,)"
                 R"("weight":0.25,"note":null,"offset":-9223372036854775808,"tags":["a","b"],)"
                 R"("extra":[1,{"k":[]}],"any":{"x":[1,2.5,null,"s"],"y":18446744073709551615,"z":1,"z":2},)"
                 R"("unknown":{"deep":[{"a":null}]}})",
                 read_record);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->name, "n\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_TRUE(r->flag);
  EXPECT_EQ(r->count, 4294967295u);
  EXPECT_EQ(r->small, -128);
  EXPECT_EQ(r->ratio, -150.0);
  // 0.25 and -150 are exact in binary, so plain equality is enough here.
  EXPECT_EQ(r->weight, 0.25F);
  EXPECT_EQ(r->note, std::nullopt);  // null empties an optional
  EXPECT_EQ(r->offset, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(r->tags, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(r->extra.size(), 2u);
  EXPECT_EQ(r->extra[1], nlohmann::json::parse(R"({"k":[]})"));
  // In a captured value the last of two equal keys wins.
  EXPECT_EQ(r->any, nlohmann::json::parse(R"({"x":[1,2.5,null,"s"],"y":18446744073709551615,"z":2})"));
  // nlohmann::json compares numbers across types, so 1 equals 1.0 and the comparison above would
  // miss a changed number type. These two checks catch it.
  EXPECT_TRUE(r->any["x"][0].is_number_integer());
  EXPECT_TRUE(r->any["x"][1].is_number_float());

  // Absent optional keys keep their defaults.
  auto minimal = parse(R"( {"count":0,"name":""} )", read_record);
  // The blanks around the object are accepted as well.
  ASSERT_TRUE(minimal.ok());
  EXPECT_EQ(minimal->note, "default");
  EXPECT_FALSE(minimal->offset);
}

TEST(JsonReader, FaultsAreNamedWithTheirPosition) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {R"({"name":"a"})", "missing field `count` at line 1 column 12"},
      {"{\"count\":1,\n\"name\":\"a\",\"name\":\"b\"}", "duplicate field `name` at line 2 column 17"},
      {R"({"name":1,"count":1})", "invalid type: integer `1`, expected a string at line 1 column 9"},
      {R"({"name":null,"count":1})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"name":"a","count":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 22"},
      {R"({"name":"a","count":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 30"},
      {R"({"name":"a","count":8.0})", "invalid type: floating point `8.0`, expected u32 at line 1 column 23"},
      {R"({"name":"a","count":1,"small":128})", "invalid value: integer `128`, expected i8 at line 1 column 33"},
      {R"({"name":"a","count":1,"flag":"yes"})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 34"},
      {R"({"name":"a","count":1,"tags":{}})", "invalid type: map, expected a sequence at line 1 column 31"},
      {R"({"name":"a","count":1,"tags":[1]})", "invalid type: integer `1`, expected a string at line 1 column 31"},
      {R"({"name":"a","count":1,"ratio":"x"})", "invalid type: string \"x\", expected f64 at line 1 column 33"},
      {R"({"name":"a","count":1,"weight":[]})", "invalid type: sequence, expected f32 at line 1 column 33"},
      {"[]", "invalid type: sequence, expected struct Record at line 1 column 2"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"name":"a","count":1} 1)", "trailing characters at line 1 column 24"},
      {R"({"name":"a","count":1,})", "trailing comma at line 1 column 23"},
      {R"({"name":"a" "count":1})", "expected `,` or `}` at line 1 column 13"},
      {R"({"name":"a","count":1,"x":[1 2]})", "expected `,` or `]` at line 1 column 30"},
      {R"({name:1})", "key must be a string at line 1 column 2"},
      {R"({"name" 1})", "expected `:` at line 1 column 9"},
      {R"({"name":"a","count":1,"x":tru})", "expected ident at line 1 column 30"},
      {R"({"name":"a","count":01})", "invalid number at line 1 column 21"},
      {R"({"name":"a\q","count":1})", "invalid escape at line 1 column 12"},
      {"{\"name\":\"a\nb\",\"count\":1}", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {R"({"name":"\udc00","count":1})",
       "unpaired surrogate \\udc00 in a string: a low surrogate escape must follow a high one at line 1 column 15"},
      {R"({"name":"\uD800","count":1})",
       "unpaired surrogate \\ud800 in a string: a high surrogate escape must be followed by a low one at line 1 "
       "column 15"},
      {R"({"name":"\ud800\u0041","count":1})",
       "unpaired surrogate \\ud800 in a string: a high surrogate escape must be followed by a low one at line 1 "
       "column 21"},
      {R"({"name":"\ud800\udc00\udc00","count":1})",
       "unpaired surrogate \\udc00 in a string: a low surrogate escape must follow a high one at line 1 column 27"},
      {"{\"name\":\"caf\xE9\",\"count\":1}", "invalid unicode code point at line 1 column 13"},
      {R"({"name":"a","count":1,"ratio":1e400})", "number out of range at line 1 column 35"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.text), c.message) << c.text;
  // An unknown key may occur twice; a known one may not, even with equal values.
  EXPECT_TRUE(parse(R"({"name":"a","count":1,"x":1,"x":2})", read_record).ok());
}

TEST(JsonReader, PathsNameTheFieldAndTheElement) {
  Options by_path;
  // The path takes the place of the position. A field missing from the outermost object has no
  // path, so its message stands bare.
  by_path.error_text = ErrorText::WithPath;
  EXPECT_EQ(failure(R"({"name":"a","count":1,"tags":["x",2]})", by_path),
            "tags[1]: invalid type: integer `2`, expected a string");
  EXPECT_EQ(failure(R"({"name":"a"})", by_path), "missing field `count`");

  // Nested objects in arrays; the error keeps its path and position.
  auto read_list = [](Reader& r) {
    std::vector<Record> out;
    // The callback runs once per element with the reader standing on it. The error path gets the
    // element's index, counted from 0, in front of the field name: "[1].flag" is in the second
    // record.
    r.array([&](Reader& e) { out.push_back(read_record(e)); });
    return out;
  };
  const std::string text = R"([{"name":"a","count":1},{"name":"b","count":1,"flag":0}])";
  Reader r(text);
  // attempt() hands back the structured error, so path, category and both renderings can be
  // checked on the same fault.
  auto err = r.attempt([&](Reader& rr) { (void)read_list(rr); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->path, "[1].flag");
  EXPECT_EQ(err->category, ParseError::Category::Data);
  EXPECT_EQ(err->with_position(), "invalid type: integer `0`, expected a boolean at line 1 column 54");
  EXPECT_EQ(err->with_path(), "[1].flag: invalid type: integer `0`, expected a boolean");
}

TEST(JsonReader, WholeFloatsAsIntegersWhenAsked) {
  Options lenient;
  lenient.whole_floats_as_integers = true;
  auto count_of = [&](const std::string& number) {
    // The number is pasted in as text, so the reader meets the exact spelling under test.
    return parse(R"({"name":"a","count":)" + number + "}", read_record, lenient);
  };
  // Whether a number is whole is decided after the exponent is applied: 80e-1 is 8, and
  // 42949672.95e2 is 4294967295, the largest value that fits. Zero stays zero under any exponent,
  // even 0e999999.
  for (const auto& [text, value] : std::vector<std::pair<std::string, std::uint32_t>>{
           {"8.0", 8}, {"8e0", 8}, {"80e-1", 8}, {"0.08E2", 8}, {"1e3", 1000}, {"-0.0", 0}, {"0e999999", 0},
           {"4294967295.000", 4294967295u}, {"42949672.95e2", 4294967295u}}) {
    auto r = count_of(text);
    ASSERT_TRUE(r.ok()) << text << ": " << r.error().message();
    EXPECT_EQ(r->count, value) << text;
  }
  struct Refused {
    std::string text;
    std::string message;
  };
  // Two kinds of refusal: a number with a fraction left is an invalid type, and 1e-999999 counts
  // as one instead of being rounded to zero. A whole number outside the range, such as
  // 4294967296.0 (one too many) or -1.0, is an invalid value.
  for (const auto& c : std::vector<Refused>{
           {"8.5", "invalid type: floating point `8.5`, expected u32"},
           {"1e-999999", "invalid type: floating point `1e-999999`, expected u32"},
           {"4294967296.0", "invalid value: floating point `4294967296.0`, expected u32"},
           {"1e30", "invalid value: floating point `1e30`, expected u32"},
           {"-1.0", "invalid value: floating point `-1.0`, expected u32"},
       }) {
    auto r = count_of(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    // Cuts off the position, whose column varies with the length of the number.
    EXPECT_EQ(r.error().message().substr(0, r.error().message().find(" at line ")), c.message);
  }
  // Both numbers are the smallest of their type. The second has 19 significant digits, more than a
  // double is sure to keep, and must still arrive exactly.
  auto small = parse(R"({"name":"a","count":1,"small":-128.0,"offset":-9.223372036854775808e18})", read_record,
                     lenient);
  ASSERT_TRUE(small.ok()) << small.error().message();
  EXPECT_EQ(small->small, -128);
  EXPECT_EQ(small->offset, std::numeric_limits<std::int64_t>::min());
}

TEST(JsonReader, NullAsAbsentWhenAsked) {
  Options app;
  app.null_is_absent = true;
  auto r = parse(R"({"name":"a","count":1,"flag":null,"note":null,"tags":null})", read_record, app);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_FALSE(r->flag);
  EXPECT_EQ(r->note, "default");  // absent: the default stays
  EXPECT_TRUE(r->tags.empty());
  // A null for a required key counts as missing, so the fault is reported at the closing brace,
  // column 23, and not at the null.
  EXPECT_EQ(failure(R"({"name":null,"count":1})", app), "missing field `name` at line 1 column 23");
  // A null still marks the key as seen: the second "flag" is a duplicate although the first one
  // set nothing.
  EXPECT_EQ(failure(R"({"name":"a","count":1,"flag":null,"flag":true})", app),
            "duplicate field `flag` at line 1 column 40");
  // Without the option a null is a value: refused unless the field is optional.
  EXPECT_EQ(failure(R"({"name":"a","count":1,"tags":null})"),
            "invalid type: null, expected a sequence at line 1 column 33");
}

// A field that is either a string or a list of parts, with one message for
// anything else.
struct Content {
  // Set only when the content was a string. A list leaves it empty and fills parts instead.
  std::optional<std::string> text;
  std::vector<std::string> parts;
};

Content read_content_holder(Reader& r) {
  Content c;
  Object o("struct Holder");
  o.optional("content",
             [&c](Reader& v) {
               // A null is consumed here and leaves both fields of c empty.
               if (v.null()) return;
               // attempt() returns no error when the string was read, and the work is done.
               // Otherwise the cursor is back before the value, so the array read below starts on
               // the same value.
               if (!v.attempt([&c](Reader& s) { c.text = s.string(); })) return;
               v.array([&c](Reader& e) {
                 Object part("struct Part");
                 std::string type;
                 part.required("type", type);
                 // Unknown keys of a part, such as "x" in the test, are skipped, but "type" must
                 // be there exactly once.
                 e.object(part);
                 c.parts.push_back(type);
               });
             })
      .error_text("data did not match any variant of untagged enum Content");
  r.object(o);
  EXPECT_EQ(o.has("content"), c.text || !c.parts.empty());
  return c;
}

TEST(JsonReader, CallerTextForAFieldThatFitsNoShape) {
  auto s = parse(R"({"content":"hi"})", read_content_holder);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->text, "hi");
  auto parts = parse(R"({"content":[{"type":"text"},{"type":"image","x":1}]})", read_content_holder);
  ASSERT_TRUE(parts.ok());
  EXPECT_EQ(parts->parts, (std::vector<std::string>{"text", "image"}));

  // Each text fails in another way: a number, a part without a type, a part with two types, and a
  // map where a list is needed. All must give the one caller text instead of the inner message.
  for (const std::string text : {R"({"content":5})", R"({"content":[{"x":1}]})",
                                 R"({"content":[{"type":"a","type":"b"}]})", R"({"content":{"type":"a"}})"}) {
    auto r = parse(text, read_content_holder);
    ASSERT_FALSE(r.ok()) << text;
    // Reported after the whole value.
    EXPECT_EQ(r.error().message(), fmt::format("data did not match any variant of untagged enum Content at line 1 "
                                               "column {}",
                                               text.size() - 1))
        << text;
  }
  // A syntax fault inside the value stays a syntax fault.
  auto broken = parse(R"({"content":[{"type":"a"},]})", read_content_holder);
  // The caller text covers only values of the wrong shape. Malformed JSON keeps its own message
  // and position, here the bracket after the comma at column 26.
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().message(), "trailing comma at line 1 column 26");
}

TEST(JsonReader, NestingIsLimitedInKnownAndUnknownValues) {
  // Builds n arrays inside each other: deep(2) is "[[]]".
  const auto deep = [](int n) { return std::string(static_cast<std::size_t>(n), '[') + std::string(static_cast<std::size_t>(n), ']'); };
  // The record itself is one level: 127 more fit under the default of 128.
  for (const std::string key : {"x", "any", "extra"}) {
    EXPECT_TRUE(parse(R"({"name":"a","count":1,")" + key + "\":" + deep(127) + "}", read_record).ok()) << key;
    // 128 arrays plus the record make 129 levels, one past the default. With 100000 the read must
    // end at the limit instead of recursing to the bottom.
    for (int n : {128, 100000}) {
      auto r = parse(R"({"name":"a","count":1,")" + key + "\":" + deep(n) + "}", read_record);
      ASSERT_FALSE(r.ok()) << key;
      EXPECT_EQ(r.error().message().substr(0, r.error().message().find(" at ")), "recursion limit exceeded") << key;
      EXPECT_TRUE(is_too_deep(r.error())) << key;
    }
  }
  // Any other fault is not the depth's, however deep the text goes after it.
  auto malformed = parse(R"({"name":"a","count":1,"x":[,)" + deep(1000) + "]}", read_record);
  ASSERT_FALSE(malformed.ok());
  EXPECT_FALSE(is_too_deep(malformed.error())) << malformed.error().message();
  Options shallow;
  // The record and the "tags" array use up both levels. In [[1]] the second bracket would be the
  // third level, so the fault is at that bracket, column 28.
  shallow.max_depth = 2;
  EXPECT_TRUE(parse(R"({"name":"a","count":1,"tags":[]})", read_record, shallow).ok());
  EXPECT_EQ(failure(R"({"name":"a","count":1,"x":[[1]]})", shallow),
            "recursion limit exceeded at line 1 column 28");
}

TEST(JsonReader, AttemptRollsBackAndCustomFailuresStopTheRead) {
  Reader r(R"(  {"a":1}  )");
  // The value is a map, so reading a string fails. The error is returned to the caller, and the
  // Reader stays usable.
  auto err = r.attempt([](Reader& x) { (void)x.string(); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "invalid type: map, expected a string");
  // The cursor is back before the object: it can be read again.
  EXPECT_EQ(r.value(), nlohmann::json::parse(R"({"a":1})"));
  // Only blanks are left after the object, so the read ends without a fault.
  r.finish();

  auto custom = parse(R"("v2")", [](Reader& x) {
    std::string mode = x.string();
    // The custom text is given the position reached so far: the closing quote of "v2", column 4.
    if (mode != "v1") x.fail(fmt::format("unknown mode `{}`", mode));
    return mode;
  });
  ASSERT_FALSE(custom.ok());
  EXPECT_EQ(custom.error().message(), "unknown mode `v2` at line 1 column 4");
}

// A number's own text, whatever its size or form; anything else is a type
// error, a malformed number a syntax error.
TEST(JsonReader, NumberTextAsWritten) {
  // The text must come back byte for byte: the sign of -0, the trailing zero and "E+" of -2.50E+3,
  // and 30 digits that fit no 64-bit integer.
  for (const std::string text : {"0", "-0", "1e3", "-2.50E+3", "123456789012345678901234567890"}) {
    auto r = parse(text, [](Reader& x) { return std::string(x.number_text()); });
    ASSERT_TRUE(r.ok()) << text;
    EXPECT_EQ(*r, text);
  }
  // The argument replaces the words after "expected" in the type error.
  auto word = parse(R"("7")", [](Reader& x) { return std::string(x.number_text("an id")); });
  ASSERT_FALSE(word.ok());
  EXPECT_EQ(word.error().message(), "invalid type: string \"7\", expected an id at line 1 column 3");
  // JSON allows no leading zero, so this is a syntax error and not the number 1.
  auto bad = parse("01", [](Reader& x) { return std::string(x.number_text()); });
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "invalid number at line 1 column 1");
}

// A value whose numbers are too large for a double is refused, or read with
// them as infinity when asked; numbers too small are zero either way.
TEST(JsonReader, HugeNumbersAsInfinityWhenAsked) {
  // "c" is a plain integer of 400 nines, above the largest double (about 1.8e308) without any
  // exponent. "d" is too small for a double, and "e" shows that ordinary numbers are unaffected.
  const std::string text = R"({"a":1e999,"b":-1e400,"c":)" + std::string(400, '9') + R"(,"d":1e-999,"e":[2.5]})";
  auto read = [](Reader& r) { return r.value(); };
  auto strict = parse(text, read);
  ASSERT_FALSE(strict.ok());
  // The strict read stops at the first huge number: 1e999 ends at column 10.
  EXPECT_EQ(strict.error().message(), "number out of range at line 1 column 10");
  Options options;
  options.huge_numbers_as_infinity = true;
  auto lenient = parse(text, read, options);
  ASSERT_TRUE(lenient.ok()) << lenient.error().message();
  constexpr double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ((*lenient)["a"].get<double>(), inf);
  EXPECT_EQ((*lenient)["b"].get<double>(), -inf);
  EXPECT_EQ((*lenient)["c"].get<double>(), inf);
  EXPECT_EQ((*lenient)["d"].get<double>(), 0.0);
  EXPECT_EQ((*lenient)["e"][0].get<double>(), 2.5);
  // Syntax is still checked.
  EXPECT_FALSE(parse("1e", read, options).ok());
}

}  // namespace
}  // namespace fennowl::json_reader
