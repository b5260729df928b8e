/*
 * Walks a JSON text with a cursor and turns it into typed values or a JSON tree, checking the
 * grammar on the way. parse_with builds a Reader, runs the caller's read function and then finish,
 * and turns a thrown Failure into an Error. The typed calls start at peek_value, which skips white
 * space and leaves the first character unread; containers are then walked with bump, enter,
 * end_after_item after each item, and leave. Cursor, line, column, depth and path are shared by
 * these methods, and attempt and read_field save and restore them together as a Mark.
 */
#include "base/json_reader.h"

#include <charconv>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/utf8_text.h"

namespace fennowl::json_reader {

namespace {

// enter raises this text and is_too_deep searches for it, so both must use the same wording.
constexpr std::string_view kTooDeep = "recursion limit exceeded";

// How a fault unwinds to `parse_with` or `Reader::attempt`.
struct Failure {
  ParseError error;
};

// Only quotes and backslashes are escaped; other characters, line feeds included, go into the
// message as they are.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Multiplies `mag` by ten and adds `digit`; false on overflow.
bool push_digit(std::uint64_t& mag, unsigned digit) {
  // Tests before multiplying, as unsigned arithmetic would wrap silently. With `mag` at
  // 1844674407370955161, a digit of 5 still gives the largest 64-bit value, while a digit of 6
  // lowers the bound by one and is refused.
  if (mag > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
  mag = mag * 10 + digit;
  return true;
}

// The value of a number written with a fraction or an exponent, when it is
// whole: its magnitude, or `overflow` when that exceeds 64 bits.
std::optional<std::uint64_t> whole_value(std::string_view text, bool& overflow) {
  std::size_t i = text.starts_with('-') ? 1 : 0;
  std::string digits;  // integer and fraction digits, without leading zeros
  long long shift = 0;  // the value is digits * 10^shift
  for (; i < text.size() && is_digit(text[i]); ++i)
    if (!digits.empty() || text[i] != '0') digits += text[i];
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && is_digit(text[i]); ++i) {
      if (!digits.empty() || text[i] != '0') digits += text[i];
      --shift;
    }
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    const bool neg = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    long long exp = 0;
    // The cap keeps a long run of exponent digits from overflowing `exp`.
    for (; i < text.size() && is_digit(text[i]); ++i) exp = std::min(exp * 10 + (text[i] - '0'), 1'000'000LL);
    shift += neg ? -exp : exp;
  }
  overflow = false;
  if (digits.empty()) return 0;  // zero, whatever the exponent
  // Trailing zeros move into the exponent, so that a negative `shift` afterwards means a real
  // fraction. "8.0" starts as digits 80 with shift -1 and becomes 8 with shift 0; "8.5" stays 85
  // with shift -1. The loop ends because the first digit kept is not zero.
  while (digits.back() == '0') {
    digits.pop_back();
    ++shift;
  }
  if (shift < 0) return std::nullopt;  // a non-zero digit after the point
  // The largest 64-bit value has 20 digits, so anything longer overflows. This also bounds the
  // zero-appending loop below to 19 rounds; a 20-digit value that is still too large is caught by
  // push_digit.
  if (static_cast<long long>(digits.size()) + shift > 20) {
    overflow = true;
    return 0;
  }
  std::uint64_t mag = 0;
  for (char c : digits) overflow = overflow || !push_digit(mag, static_cast<unsigned>(c - '0'));
  for (long long k = 0; k < shift; ++k) overflow = overflow || !push_digit(mag, 0);
  return mag;
}

}  // namespace

// --- ParseError ------------------------------------------------------------

std::string ParseError::with_position() const {
  return fmt::format("{} at line {} column {}", message, line, column);
}

std::string ParseError::with_path() const { return path.empty() ? message : fmt::format("{}: {}", path, message); }

// --- Object ----------------------------------------------------------------

Object& Object::add(std::string key, bool required, ReadFn read) {
  Field f;
  f.key = std::move(key);
  f.required = required;
  f.read = std::move(read);
  fields_.push_back(std::move(f));
  return *this;
}

Object& Object::required(std::string key, ReadFn read) { return add(std::move(key), true, std::move(read)); }
Object& Object::optional(std::string key, ReadFn read) { return add(std::move(key), false, std::move(read)); }

// Applies to the field added last, so it has to follow the call that adds that field. With no
// field yet it does nothing.
Object& Object::error_text(std::string text) {
  if (!fields_.empty()) fields_.back().error_text = std::move(text);
  return *this;
}

// Gives false for a key that was never described, and also for one whose null was taken as absent.
bool Object::has(std::string_view key) const {
  for (const auto& f : fields_)
    if (f.key == key) return f.present;
  return false;
}

// --- the cursor ------------------------------------------------------------

void Reader::fail(ParseError::Category category, std::string message) {
  ParseError e;
  e.category = category;
  e.message = std::move(message);
  // Member segments begin with a dot, so ".models[2].tier" is reported as "models[2].tier", while
  // a path that starts with an index, such as "[0].id", is kept whole.
  e.path = path_.starts_with('.') ? path_.substr(1) : path_;
  // The position is copied as it stands now. Callers that refuse a character therefore bump over
  // it first, so that the column counts it.
  e.line = line_;
  e.column = col_;
  throw Failure{std::move(e)};
}

void Reader::fail(std::string message) { fail(ParseError::Category::Data, std::move(message)); }

// The cursor must not be at the end, since the current byte is read unchecked. Columns count
// bytes, not characters.
void Reader::bump() {
  if (s_[i_] == '\n') {
    ++line_;
    col_ = 0;
  } else {
    ++col_;
  }
  ++i_;
}

void Reader::skip_ws() {
  while (!at_end()) {
    const char c = s_[i_];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
      bump();
    else
      break;
  }
}

// Never returns the -1 that peek gives at the end, because the end of the text is a syntax fault
// here. The character itself is left unread.
int Reader::peek_value() {
  skip_ws();
  if (at_end()) syntax("EOF while parsing a value");
  return peek();
}

// Looks at nothing beyond the word: in "truex" the `x` is left for the next check, such as
// end_after_item or finish.
void Reader::expect_literal(std::string_view word) {
  for (char c : word) {
    if (at_end()) syntax("EOF while parsing a value");
    if (s_[i_] != c) {
      bump();
      syntax("expected ident");
    }
    bump();
  }
}

// Expects the cursor on the opening quote and leaves it after the closing one. Plain runs are
// copied whole, and escapes are decoded one at a time between them.
std::string Reader::read_string() {
  bump();  // the opening quote
  std::string out;
  for (;;) {
    // A run of plain characters at once (none of them a line feed).
    const std::size_t start = i_;
    while (i_ < s_.size()) {
      // Without the unsigned cast, bytes from 0x80 up could be negative and would be taken for
      // control characters.
      const auto b = static_cast<unsigned char>(s_[i_]);
      if (b == '"' || b == '\\' || b < 0x20) break;
      ++i_;
    }
    if (i_ > start) {
      const std::string_view run = s_.substr(start, i_ - start);
      col_ += run.size();
      // Checking run by run is enough: a run stops only at an ASCII byte or the end of the text,
      // so it never splits a valid multi-byte character.
      if (!utf8_text::is_valid(run)) syntax("invalid unicode code point");
      out.append(run);
    }
    if (at_end()) syntax("EOF while parsing a string");
    const char c = s_[i_];
    if (c == '"') {
      bump();
      return out;
    }
    if (c != '\\') {
      bump();
      syntax("control character (\\u0000-\\u001F) found while parsing a string");
    }
    bump();
    if (at_end()) syntax("EOF while parsing a string");
    const char e = s_[i_];
    bump();
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        std::uint32_t cp = read_hex4();
        // A surrogate stands for a character only as a pair: a high one
        // (D800-DBFF) with a low one (DC00-DFFF) escaped right after it.
        auto unpaired = [this](std::uint32_t half) {
          const bool low = half >= 0xDC00;
          syntax(fmt::format("unpaired surrogate \\u{:04x} in a string: a {} surrogate escape must {}", half,
                             low ? "low" : "high", low ? "follow a high one" : "be followed by a low one"));
        };
        // A low half is refused at once, because a valid one is consumed below together with the
        // high half before it.
        if (cp >= 0xDC00 && cp <= 0xDFFF) unpaired(cp);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          // peek gives -1 at the end of the text, so a string cut off here is also reported as an
          // unpaired half.
          if (peek() != '\\') unpaired(cp);
          bump();
          if (peek() != 'u') unpaired(cp);
          bump();
          const std::uint32_t lo = read_hex4();
          if (lo < 0xDC00 || lo > 0xDFFF) unpaired(cp);
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        utf8_text::append(out, static_cast<char32_t>(cp));
        break;
      }
      default: syntax("invalid escape");
    }
  }
}

// Takes exactly four hex digits of either case after the `u`; "00e9" gives 0xE9. Surrogates are
// returned like other values, and read_string pairs them.
std::uint32_t Reader::read_hex4() {
  std::uint32_t v = 0;
  for (int k = 0; k < 4; ++k) {
    if (at_end()) syntax("EOF while parsing a string");
    const char h = s_[i_];
    bump();
    v <<= 4;
    if (h >= '0' && h <= '9')
      v |= static_cast<std::uint32_t>(h - '0');
    else if (h >= 'a' && h <= 'f')
      v |= static_cast<std::uint32_t>(h - 'a' + 10);
    else if (h >= 'A' && h <= 'F')
      v |= static_cast<std::uint32_t>(h - 'A' + 10);
    else
      syntax("invalid escape");
  }
  return v;
}

// Follows the JSON grammar without converting anything; the text returned is a view into the
// input. No end checks are needed, because the -1 from peek at the end is not a digit.
Reader::Number Reader::read_number() {
  Number t;
  const std::size_t start = i_;
  auto digit = [&] { return is_digit(peek()); };
  if (peek() == '-') {
    t.negative = true;
    bump();
  }
  if (!digit()) syntax("invalid number");
  if (peek() == '0') {
    bump();
    // A leading zero must stand alone: "0" and "0.5" pass, "012" is refused.
    if (digit()) syntax("invalid number");
  } else {
    while (digit()) bump();
  }
  if (peek() == '.') {
    t.fractional = true;
    bump();
    if (!digit()) syntax("invalid number");
    while (digit()) bump();
  }
  if (peek() == 'e' || peek() == 'E') {
    t.fractional = true;
    bump();
    if (peek() == '+' || peek() == '-') bump();
    if (!digit()) syntax("invalid number");
    while (digit()) bump();
  }
  t.text = s_.substr(start, i_ - start);
  return t;
}

void Reader::enter() {
  // With a limit of 128 the 129th open container fails. No leave runs when a fault unwinds; the
  // depth is put right by reset in attempt.
  if (++depth_ > options_.max_depth) syntax(std::string(kTooDeep));
}

std::string Reader::describe_and_skip() {
  const int c = peek_value();
  switch (c) {
    case '"': return fmt::format("string {}", quote(read_string()));
    case 't': expect_literal("true"); return "boolean `true`";
    case 'f': expect_literal("false"); return "boolean `false`";
    case 'n': expect_literal("null"); return "null";
    case '[': skip_value(); return "sequence";
    case '{': skip_value(); return "map";
    default:
      if (c == '-' || is_digit(c)) {
        const Number t = read_number();
        return fmt::format("{} `{}`", t.fractional ? "floating point" : "integer", t.text);
      }
      bump();
      syntax("expected value");
  }
}

// Describing the value consumes it first. A malformed value is therefore reported as a syntax
// fault, and a well-formed one of the wrong type is reported at the position after its end.
void Reader::type_error(std::string_view expected) {
  const std::string what = describe_and_skip();
  fail(fmt::format("invalid type: {}, expected {}", what, expected));
}

bool Reader::end_after_item(char close) {
  const int d = peek_value();
  bump();
  if (d == close) return true;
  if (d != ',') syntax(close == ']' ? "expected `,` or `]`" : "expected `,` or `}`");
  // A comma promises another item, so "[1,]" is refused here rather than as a missing value.
  // Otherwise the cursor is left on the first character of the next item.
  if (peek_value() == close) {
    bump();
    syntax("trailing comma");
  }
  return false;
}

// Leaves the cursor on the colon, so callers must bump over it before reading the value. This lets
// `object` report a duplicate key before its value is touched.
std::string Reader::read_key() {
  if (peek_value() != '"') {
    bump();
    syntax("key must be a string");
  }
  std::string key = read_string();
  if (peek_value() != ':') {
    bump();
    syntax("expected `:`");
  }
  return key;
}

// Checks as strictly as read_value, down to escapes and UTF-8 in strings, but converts no numbers,
// so "1e999" passes. The recursion is bounded by enter.
void Reader::skip_value() {
  const int c = peek_value();
  switch (c) {
    case '"': read_string(); return;
    case 't': expect_literal("true"); return;
    case 'f': expect_literal("false"); return;
    case 'n': expect_literal("null"); return;
    case '[': {
      bump();
      enter();
      if (peek_value() == ']') {
        bump();
        leave();
        return;
      }
      for (;;) {
        skip_value();
        if (end_after_item(']')) break;
      }
      leave();
      return;
    }
    case '{': {
      bump();
      enter();
      if (peek_value() == '}') {
        bump();
        leave();
        return;
      }
      for (;;) {
        (void)read_key();
        bump();
        skip_value();
        if (end_after_item('}')) break;
      }
      leave();
      return;
    }
    default:
      if (c == '-' || is_digit(c)) {
        read_number();
        return;
      }
      bump();
      syntax("expected value");
  }
}

// Walks the same grammar as skip_value while building the tree, so a change to one usually needs
// the same change in the other.
nlohmann::json Reader::read_value() {
  const int c = peek_value();
  switch (c) {
    case '"': return read_string();
    case 't': expect_literal("true"); return true;
    case 'f': expect_literal("false"); return false;
    case 'n': expect_literal("null"); return nullptr;
    case '[': {
      bump();
      enter();
      nlohmann::json out = nlohmann::json::array();
      if (peek_value() == ']') {
        bump();
        leave();
        return out;
      }
      for (;;) {
        out.push_back(read_value());
        if (end_after_item(']')) break;
      }
      leave();
      return out;
    }
    case '{': {
      bump();
      enter();
      nlohmann::json out = nlohmann::json::object();
      if (peek_value() == '}') {
        bump();
        leave();
        return out;
      }
      for (;;) {
        std::string key = read_key();
        bump();
        out[std::move(key)] = read_value();
        if (end_after_item('}')) break;
      }
      leave();
      return out;
    }
    default:
      if (c == '-' || is_digit(c)) {
        const Number t = read_number();
        // Integers are kept exact while they fit: unsigned when not negative, int64 when negative.
        // One that fits neither, such as 18446744073709551616, falls through and is read as a
        // double.
        if (!t.fractional) {
          std::uint64_t mag = 0;
          bool overflow = false;
          for (char ch : t.text.substr(t.negative ? 1 : 0))
            overflow = overflow || !push_digit(mag, static_cast<unsigned>(ch - '0'));
          constexpr auto kMinMagnitude = std::uint64_t{1} << 63;  // of the least int64
          if (!overflow && !t.negative) return mag;
          // The magnitude of the least int64 has no positive int64 counterpart to negate, so that
          // value is returned by name.
          if (!overflow && mag <= kMinMagnitude) return mag == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                                                             : -static_cast<std::int64_t>(mag);
        }
        double d = 0;
        const auto [end, ec] = std::from_chars(t.text.data(), t.text.data() + t.text.size(), d);
        (void)end;
        // from_chars gives the same code for both directions and leaves `d` unmodified, so the
        // result has to be set here.
        if (ec == std::errc::result_out_of_range) {
          // Too small for a double is zero; too large is refused (or infinity).
          const auto e = t.text.find_first_of("eE");
          const bool too_large = e == std::string_view::npos || t.text.substr(e + 1, 1) != "-";
          if (too_large && !options_.huge_numbers_as_infinity) syntax("number out of range");
          const double magnitude = too_large ? std::numeric_limits<double>::infinity() : 0.0;
          d = t.negative ? -magnitude : magnitude;
        }
        return d;
      }
      bump();
      syntax("expected value");
  }
}

// Cutting the path to its old length restores it, since segments are only appended after a mark is
// taken. Values that a read function has already stored are not undone.
void Reader::reset(const Mark& m) {
  i_ = m.i;
  line_ = m.line;
  col_ = m.col;
  path_.resize(m.path);
  depth_ = m.depth;
}

// --- typed values ----------------------------------------------------------

std::string Reader::string(std::string_view expected) {
  if (peek_value() != '"') type_error(expected);
  return read_string();
}

bool Reader::boolean(std::string_view expected) {
  const int c = peek_value();
  if (c == 't') {
    expect_literal("true");
    return true;
  }
  if (c == 'f') {
    expect_literal("false");
    return false;
  }
  type_error(expected);
}

// Hands back sign and magnitude apart, so that each caller can check its own range without the
// negation overflowing.
std::uint64_t Reader::integer_magnitude(std::string_view expected, bool& negative, bool& overflow, Number& token) {
  const int c = peek_value();
  if (!(c == '-' || is_digit(c))) type_error(expected);
  token = read_number();
  negative = token.negative;
  overflow = false;
  if (token.fractional) {
    std::optional<std::uint64_t> whole;
    // Too large a whole number, such as "1e30", comes back as 0 with `overflow` set. Callers then
    // report an invalid value, while "8.5" is reported as an invalid type.
    if (options_.whole_floats_as_integers) whole = whole_value(token.text, overflow);
    if (!whole) fail(fmt::format("invalid type: floating point `{}`, expected {}", token.text, expected));
    return *whole;
  }
  std::uint64_t mag = 0;
  for (char ch : token.text.substr(negative ? 1 : 0)) {
    if (!push_digit(mag, static_cast<unsigned>(ch - '0'))) {
      overflow = true;
      break;
    }
  }
  return mag;
}

std::int64_t Reader::signed_integer(std::int64_t min, std::int64_t max, std::string_view expected) {
  bool negative = false;
  bool overflow = false;
  Number t;
  const std::uint64_t mag = integer_magnitude(expected, negative, overflow, t);
  // The magnitude of `min` without overflowing.
  const auto lim_neg = static_cast<std::uint64_t>(-(min + 1)) + 1;
  const auto lim_pos = static_cast<std::uint64_t>(max);
  // For i8 the limits are 128 below zero and 127 above, so -128 passes while -129 and 128 are
  // refused.
  if (overflow || (negative ? mag > lim_neg : mag > lim_pos))
    fail(fmt::format("invalid value: {} `{}`, expected {}", t.fractional ? "floating point" : "integer", t.text,
                     expected));
  if (!negative) return static_cast<std::int64_t>(mag);
  return mag == lim_neg ? min : -static_cast<std::int64_t>(mag);
}

std::uint64_t Reader::unsigned_integer(std::uint64_t max, std::string_view expected) {
  bool negative = false;
  bool overflow = false;
  Number t;
  const std::uint64_t mag = integer_magnitude(expected, negative, overflow, t);
  // Minus zero is accepted as 0; any other negative number is refused.
  if (overflow || (negative && mag != 0) || mag > max)
    fail(fmt::format("invalid value: {} `{}`, expected {}", t.fractional ? "floating point" : "integer", t.text,
                     expected));
  return mag;
}

// Goes through read_value, so huge_numbers_as_infinity applies here too, and integers are
// converted to double at the end.
double Reader::number(std::string_view expected) {
  const int c = peek_value();
  if (!(c == '-' || is_digit(c))) type_error(expected);
  return read_value().get<double>();
}

std::string_view Reader::number_text(std::string_view expected) {
  const int c = peek_value();
  if (!(c == '-' || is_digit(c))) type_error(expected);
  return read_number().text;
}

nlohmann::json Reader::value() { return read_value(); }

void Reader::skip() { skip_value(); }

// A value that starts with `n` is taken to be null, so "nul" is a syntax fault and not a false
// result.
bool Reader::null() {
  if (peek_value() != 'n') return false;
  expect_literal("null");
  return true;
}

// `each` must consume exactly one value, because end_after_item expects a comma or the closing
// bracket right after it.
void Reader::array(const ReadFn& each, std::string_view expected) {
  if (peek_value() != '[') type_error(expected);
  bump();
  enter();
  if (peek_value() == ']') {
    bump();
    leave();
    return;
  }
  const std::size_t path_len = path_.size();
  for (std::size_t n = 0;; ++n) {
    path_ += fmt::format("[{}]", n);
    each(*this);
    // Not reached when `each` fails: the fault has already copied its path, and an enclosing
    // attempt cuts the path back itself.
    path_.resize(path_len);
    if (end_after_item(']')) break;
  }
  leave();
}

void Reader::read_field(Object::Field& field) {
  const std::size_t path_len = path_.size();
  path_ += '.';
  path_ += field.key;
  // A null taken here leaves `present` false, so a required key with a null value is later
  // reported as missing.
  if (options_.null_is_absent && peek_value() == 'n') {
    expect_literal("null");
  } else if (field.error_text) {
    // The whole value must be well-formed first; what does not fit is then
    // reported with the caller's text, after the value.
    const Mark start = mark();
    // A syntax fault in this first pass leaves with its own message, so the caller's text only
    // replaces faults found in the second pass. The value is walked twice for that.
    skip_value();
    const Mark end = mark();
    reset(start);
    if (attempt(field.read)) {
      // attempt has put the cursor back at the start of the value; moving it to the end makes the
      // reported position the one after the value.
      reset(end);
      fail(*field.error_text);
    }
    field.present = true;
  } else {
    field.read(*this);
    field.present = true;
  }
  path_.resize(path_len);
}

void Reader::object(Object& known) {
  if (peek_value() != '{') type_error(known.expected_);
  bump();
  enter();
  // Clearing the flags lets one Object serve several reads, such as the elements of an array. The
  // targets are not cleared: an optional key that does not occur leaves its target with the
  // earlier value.
  for (auto& f : known.fields_) f.seen = f.present = false;
  if (peek_value() == '}') {
    bump();
  } else {
    for (;;) {
      const std::string key = read_key();
      Object::Field* field = nullptr;
      for (auto& f : known.fields_) {
        if (f.key == key) {
          field = &f;
          break;
        }
      }
      // Tests `seen` rather than `present`, so a key counts as repeated even when its first value
      // was a null taken as absent. Repeated unknown keys are let through.
      if (field && field->seen) fail(fmt::format("duplicate field `{}`", key));
      bump();
      if (field) {
        field->seen = true;
        read_field(*field);
      } else {
        skip_value();
      }
      if (end_after_item('}')) break;
    }
  }
  leave();
  // Runs after the closing brace is consumed, so the position is the end of the object. With
  // several keys missing, the one described first is named.
  for (const auto& f : known.fields_)
    if (f.required && !f.present) fail(fmt::format("missing field `{}`", f.key));
}

// Catches syntax and data faults alike. Other exceptions pass through, and the cursor is not put
// back for them.
std::optional<ParseError> Reader::attempt(const ReadFn& read) {
  const Mark m = mark();
  try {
    read(*this);
    return std::nullopt;
  } catch (Failure& f) {
    reset(m);
    return std::move(f.error);
  }
}

void Reader::finish() {
  skip_ws();
  if (!at_end()) {
    bump();
    syntax("trailing characters");
  }
}

bool is_too_deep(const Error& e) {
  // The message starts with the fault's own words (with_position), or with
  // the path of the value and ": " (with_path).
  const std::string& m = e.message();
  return m.starts_with(kTooDeep) || m.find(fmt::format(": {}", kTooDeep)) != std::string::npos;
}

// The Reader keeps only a view, so `text` must stay alive during the call. Trailing characters are
// found after `read` has returned, so its targets may already be filled when an error comes back.
Status parse_with(std::string_view text, const ReadFn& read, const Options& options) {
  Reader r(text, options);
  try {
    read(r);
    r.finish();
    return {};
  } catch (Failure& f) {
    return Error(ErrorKind::invalid_input, options.error_text == ErrorText::WithPosition ? f.error.with_position()
                                                                                         : f.error.with_path());
  }
}

}  // namespace fennowl::json_reader
