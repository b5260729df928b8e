// A strict JSON reader that reads straight into typed values and reports the
// first fault with the place it was found.
//
// The reader walks the text once. Read functions take the value at the cursor
// with the typed calls (`string`, `boolean`, `integer`, `number`, `value`,
// `skip`, `array`, `object`); each checks the JSON type exactly and refuses
// anything else with a message that names what was found and what was
// expected ("invalid type: string \"yes\", expected a boolean"). An integer
// refuses a number with a fraction or an exponent ("1.0", "1e3") unless
// `Options::whole_floats_as_integers` is set, which accepts one that is whole
// ("8.0") and still refuses "8.5". Out-of-range integers are refused.
//
// Objects are described by an `Object`: its known keys, each required or
// optional, with the field it fills. A known key may occur once ("duplicate
// field `k`"); a required key that is missing is reported once the object is
// closed ("missing field `k`"); unknown keys are skipped, their values still
// checked for well-formed JSON. JSON null is refused for a field unless the
// field is a `std::optional` (null reads as nothing) or
// `Options::null_is_absent` is set (null counts as a missing key everywhere).
//
// Nesting deeper than `Options::max_depth` containers is refused ("recursion
// limit exceeded", `is_too_deep`) instead of exhausting the stack. Nothing but white space
// may follow the top-level value.
//
// A fault ends the whole read: `Reader::fail` unwinds to `parse` (or to the
// innermost `Reader::attempt`). Read functions must let it pass; they never
// see it as a C++ exception of their own.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace fennowl::json_reader {

// How a failed `parse` words its error.
enum class ErrorText {
  WithPosition,  // "missing field `id` at line 3 column 1"
  WithPath,      // "models[2]: missing field `id`" (the message alone at the top level)
};

struct Options {
  // The most containers (arrays and objects) open at once.
  int max_depth = 128;
  // Integer fields also take a number written with a fraction or an exponent
  // when its value is whole ("8.0", "8e0"); "8.5" is refused either way.
  bool whole_floats_as_integers = false;
  // JSON null counts as an absent key for every field of every object.
  bool null_is_absent = false;
  // `value` reads a number too large for a double as infinity (negative for
  // a negative number) instead of refusing it ("number out of range"): for
  // a reader that only needs some of the values, as `skip` passes over any
  // well-formed number.
  bool huge_numbers_as_infinity = false;
  ErrorText error_text = ErrorText::WithPosition;
};

// The first fault of a read.
struct ParseError {
  enum class Category {
    Syntax,  // the text is not well-formed JSON (or nests too deeply)
    Data,    // well-formed JSON of the wrong shape
  };
  Category category = Category::Data;
  std::string message;  // without the position
  std::string path;     // where: "models[2].tier"; empty at the top level
  std::size_t line = 1;
  std::size_t column = 0;  // bytes read on that line

  // "{message} at line {line} column {column}"
  std::string with_position() const;
  // "{path}: {message}", or the message alone when the path is empty.
  std::string with_path() const;
};

class Reader;
using ReadFn = std::function<void(Reader&)>;

// The known keys of one JSON object and what each fills.
class Object {
 public:
  // `expected` names the object in type errors ("struct ModelDef").
  explicit Object(std::string expected) : expected_(std::move(expected)) {}

  // A key whose value fills `target`, read as its type demands: std::string,
  // bool, an integer type, float or double, nlohmann::json (any value),
  // std::optional of one of these (null: nothing) or std::vector of one of
  // these (an array).
  template <class T>
    requires(!std::is_invocable_v<T&, Reader&>)
  Object& required(std::string key, T& target);
  template <class T>
    requires(!std::is_invocable_v<T&, Reader&>)
  Object& optional(std::string key, T& target);

  // A key whose value `read` takes (enums, nested objects, anything else).
  Object& required(std::string key, ReadFn read);
  Object& optional(std::string key, ReadFn read);

  // Any fault in the value of the field added last (other than a syntax
  // fault) is reported as `text`, at the end of the value.
  Object& error_text(std::string text);

  // Whether the key was read (after the object was read).
  bool has(std::string_view key) const;

 private:
  friend class Reader;
  struct Field {
    std::string key;
    bool required = false;
    ReadFn read;
    std::optional<std::string> error_text;
    bool seen = false;     // the key occurred
    bool present = false;  // and its value was read (not a null taken as absent)
  };
  Object& add(std::string key, bool required, ReadFn read);

  std::string expected_;
  std::vector<Field> fields_;
};

class Reader {
 public:
  explicit Reader(std::string_view text, Options options = {}) : s_(text), options_(options) {}

  const Options& options() const { return options_; }

  // --- values at the cursor (white space before them is skipped) ---------

  std::string string(std::string_view expected = "a string");
  bool boolean(std::string_view expected = "a boolean");

  // An integer within T's range; `expected` defaults to "u32", "i64" and so on.
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  T integer(std::string_view expected = integer_name<T>()) {
    if constexpr (std::is_signed_v<T>) {
      return static_cast<T>(signed_integer(std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), expected));
    } else {
      return static_cast<T>(unsigned_integer(std::numeric_limits<T>::max(), expected));
    }
  }

  // Any number, as a double; "f64" in messages.
  double number(std::string_view expected = "f64");

  // A number exactly as it is written ("1e3", "-0", digits past 64 bits),
  // checked but not converted; the view points into the text read.
  std::string_view number_text(std::string_view expected = "a number");

  // Any value, as it is (in an object, the last of two equal keys wins).
  nlohmann::json value();

  // Checks and passes over one value of any kind.
  void skip();

  // Consumes a null and returns true when the value is null; else leaves it.
  bool null();

  // An array: `each` is called with the cursor before every element.
  void array(const ReadFn& each, std::string_view expected = "a sequence");

  // An object with the keys `known` describes.
  void object(Object& known);

  // --- control -----------------------------------------------------------

  // Ends the read with `message` at the cursor (a data fault).
  [[noreturn]] void fail(std::string message);

  // Runs `read`. When it fails, the cursor goes back to where it was and the
  // fault is returned instead of ending the read.
  std::optional<ParseError> attempt(const ReadFn& read);

  // Only white space may follow ("trailing characters").
  void finish();

  // "u8" … "u64", "i8" … "i64".
  template <class T>
  static constexpr std::string_view integer_name() {
    constexpr bool s = std::is_signed_v<T>;
    switch (sizeof(T) * CHAR_BIT) {
      case 8: return s ? "i8" : "u8";
      case 16: return s ? "i16" : "u16";
      case 32: return s ? "i32" : "u32";
      default: return s ? "i64" : "u64";
    }
  }

 private:
  struct Mark {
    std::size_t i, line, col, path;
    int depth;
  };
  struct Number {
    std::string_view text;
    bool negative = false;
    bool fractional = false;  // has a fraction or an exponent
  };

  [[noreturn]] void fail(ParseError::Category category, std::string message);
  [[noreturn]] void syntax(std::string message) { fail(ParseError::Category::Syntax, std::move(message)); }
  [[noreturn]] void type_error(std::string_view expected);

  bool at_end() const { return i_ >= s_.size(); }
  int peek() const { return at_end() ? -1 : static_cast<unsigned char>(s_[i_]); }
  void bump();
  void skip_ws();
  int peek_value();
  void expect_literal(std::string_view word);
  std::string read_string();
  std::uint32_t read_hex4();
  Number read_number();
  std::string describe_and_skip();
  void enter();  // one container deeper
  void leave() { --depth_; }
  void skip_value();
  // After an item of an array or object: true when `close` ends the
  // container (consumed), false after a comma that another item follows.
  bool end_after_item(char close);
  // An object member's key; the ':' after it is checked, not consumed.
  std::string read_key();
  nlohmann::json read_value();
  std::int64_t signed_integer(std::int64_t min, std::int64_t max, std::string_view expected);
  std::uint64_t unsigned_integer(std::uint64_t max, std::string_view expected);
  // The magnitude of an integer at the cursor, refusing fractions as the
  // options say; `overflow` when it exceeds 64 bits.
  std::uint64_t integer_magnitude(std::string_view expected, bool& negative, bool& overflow, Number& token);
  void read_field(Object::Field& field);

  Mark mark() const { return {i_, line_, col_, path_.size(), depth_}; }
  void reset(const Mark& m);

  std::string_view s_;
  Options options_;
  std::size_t i_ = 0;
  std::size_t line_ = 1;
  std::size_t col_ = 0;
  int depth_ = 0;
  std::string path_;  // ".key" and "[i]" segments of the values being read
};

// Reads the one JSON value of `text` with `read` and returns what it returns.
// Errors have the kind invalid_input and a message worded as
// `options.error_text` says.
Status parse_with(std::string_view text, const ReadFn& read, const Options& options = {});

// Whether `e`, an error of `parse`, is the refusal of a value nested deeper
// than `Options::max_depth` (at its first fault: a value malformed before it
// got that deep is refused for that).
bool is_too_deep(const Error& e);

template <class F>
auto parse(std::string_view text, F&& read, const Options& options = {})
    -> Result<std::invoke_result_t<F&, Reader&>> {
  using T = std::invoke_result_t<F&, Reader&>;
  std::optional<T> out;
  Status status = parse_with(text, [&](Reader& r) { out.emplace(read(r)); }, options);
  if (!status) return std::move(status).error();
  return std::move(*out);
}

// --- field binding ------------------------------------------------------------

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class>
inline constexpr bool unsupported = false;
}  // namespace detail

// Reads the value at the cursor into `out` as its type demands (see
// `Object::required`).
template <class T>
void read_into(Reader& r, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    out = r.string();
  } else if constexpr (std::is_same_v<T, bool>) {
    out = r.boolean();
  } else if constexpr (std::is_integral_v<T>) {
    out = r.integer<T>();
  } else if constexpr (std::is_same_v<T, double>) {
    out = r.number();
  } else if constexpr (std::is_same_v<T, float>) {
    out = static_cast<float>(r.number("f32"));
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    out = r.value();
  } else if constexpr (detail::is_optional<T>::value) {
    if (r.null()) {
      out.reset();
    } else {
      typename T::value_type v{};
      read_into(r, v);
      out = std::move(v);
    }
  } else if constexpr (detail::is_vector<T>::value) {
    T items;
    r.array([&](Reader& e) {
      typename T::value_type v{};
      read_into(e, v);
      items.push_back(std::move(v));
    });
    out = std::move(items);
  } else {
    static_assert(detail::unsupported<T>, "give this field a read function");
  }
}

template <class T>
  requires(!std::is_invocable_v<T&, Reader&>)
Object& Object::required(std::string key, T& target) {
  return add(std::move(key), true, [&target](Reader& r) { read_into(r, target); });
}

template <class T>
  requires(!std::is_invocable_v<T&, Reader&>)
Object& Object::optional(std::string key, T& target) {
  return add(std::move(key), false, [&target](Reader& r) { read_into(r, target); });
}

}  // namespace fennowl::json_reader
