// The one error model of the code base.
//
// Every fallible operation returns `Result<T>`: either a value or an `Error`.
// An `Error` is a message plus the chain of causes that led to it, outermost
// first. It is shown three ways:
//   - `to_string(e)` / `{}`   : the outermost message only;
//   - `e.chain()` / `{:#}`    : the whole chain joined with ": ";
//   - `e.report()`            : the top-level report of the programs,
//                               "Error: msg\n\nCaused by:\n    cause..." .
// An `Error` also has a kind (connect, timeout, cancelled, …) for callers
// that branch on what went wrong; wrapping an error in an outer message keeps
// the kind of its cause unless the outer one names its own.
// Exceptions are not used across module boundaries; code that calls a library
// which throws catches at the call site and turns the exception into an Error.
#pragma once

#include <cassert>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace fennowl {

// What kind of failure an error is.
enum class ErrorKind : std::uint8_t {
  other,
  connect,          // name resolution, TCP connect or TLS handshake failed
  timeout,          // a time limit expired
  cancelled,        // the operation was cancelled
  invalid_input,    // the input (arguments, a request, a file's content) is wrong
  not_found,        // a file, folder, model or route does not exist
  io,               // reading or writing a file, a pipe or a socket failed
  upstream_status,  // a server answered with an error status
  closed,           // the peer closed the connection or the stream ended early
};

std::string_view to_string(ErrorKind kind);

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(ErrorKind kind, std::string message) : message_(std::move(message)), kind_(kind) {}
  Error(std::string message, Error cause) : message_(std::move(message)), kind_(cause.kind_) {
    causes_.reserve(cause.causes_.size() + 1);
    causes_.push_back(std::move(cause.message_));
    for (auto& c : cause.causes_) causes_.push_back(std::move(c));
  }
  Error(std::string message, std::string cause) : message_(std::move(message)) {
    causes_.push_back(std::move(cause));
  }
  Error(ErrorKind kind, std::string message, Error cause) : Error(std::move(message), std::move(cause)) {
    kind_ = kind;
  }

  // Wraps this error as the cause of a new, outer message.
  [[nodiscard]] Error context(std::string outer) && { return Error(std::move(outer), std::move(*this)); }
  [[nodiscard]] Error context(std::string outer) const& { return Error(std::move(outer), Error(*this)); }

  // The same error with another kind.
  [[nodiscard]] Error with_kind(ErrorKind kind) && {
    kind_ = kind;
    return std::move(*this);
  }

  ErrorKind kind() const noexcept { return kind_; }
  bool is(ErrorKind kind) const noexcept { return kind_ == kind; }
  const std::string& message() const noexcept { return message_; }
  const std::vector<std::string>& causes() const noexcept { return causes_; }

  // "outer: cause: root"
  std::string chain() const {
    std::string out = message_;
    for (const auto& c : causes_) {
      out += ": ";
      out += c;
    }
    return out;
  }

  // The message, then a blank line, "Caused by:" and one indented line per
  // cause (numbered from 0 when there is more than one).
  std::string debug() const {
    std::string out = message_;
    if (causes_.empty()) return out;
    out += "\n\nCaused by:";
    if (causes_.size() == 1) {
      out += "\n    ";
      out += causes_[0];
    } else {
      for (std::size_t i = 0; i < causes_.size(); ++i) out += fmt::format("\n    {}: {}", i, causes_[i]);
    }
    return out;
  }

  // What the programs print on standard error for a failed run.
  std::string report() const { return "Error: " + debug(); }

  friend bool operator==(const Error& a, const Error& b) {
    return a.message_ == b.message_ && a.causes_ == b.causes_ && a.kind_ == b.kind_;
  }

 private:
  std::string message_;
  std::vector<std::string> causes_;
  ErrorKind kind_ = ErrorKind::other;
};

inline std::string_view to_string(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::other: return "other";
    case ErrorKind::connect: return "connect";
    case ErrorKind::timeout: return "timeout";
    case ErrorKind::cancelled: return "cancelled";
    case ErrorKind::invalid_input: return "invalid input";
    case ErrorKind::not_found: return "not found";
    case ErrorKind::io: return "I/O";
    case ErrorKind::upstream_status: return "upstream status";
    case ErrorKind::closed: return "closed";
  }
  return "other";
}

inline const std::string& to_string(const Error& e) { return e.message(); }

// A value or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  // An unset result holds an error; it exists for containers and for
  // coroutine machinery that needs default-constructible values.
  Result() : v_(std::in_place_index<1>, Error("result not set")) {}
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  // Implicit only where U converts to T implicitly (a string literal to a
  // string); a conversion T only allows explicitly (an integer to a vector's
  // size) must be written out.
  template <class U, std::enable_if_t<std::is_convertible_v<U&&, T> && !std::is_same_v<std::decay_t<U>, Error> &&
                                          !std::is_same_v<std::decay_t<U>, Result>,
                                      int> = 0>
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}  // NOLINT

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { assert(!ok()); return std::get<1>(v_); }
  Error&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

  template <class U>
  T value_or(U&& fallback) const& {
    return ok() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;
  Result() = default;
  Result(Error error) : err_(std::move(error)) {}  // NOLINT

  bool ok() const noexcept { return !err_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  const Error& error() const& { assert(!ok()); return *err_; }
  Error&& error() && { assert(!ok()); return std::move(*err_); }

 private:
  std::optional<Error> err_;
};

using Status = Result<void>;

}  // namespace fennowl

// Returns the error held by the Result `r` from the enclosing function (a
// Result of any type), or goes on when `r` holds a value.
#define FENNOWL_TRY(r)                               \
  do {                                               \
    if (!(r)) return std::move(r).error();           \
  } while (0)

// The same from a coroutine.
#define FENNOWL_CO_TRY(r)                            \
  do {                                               \
    if (!(r)) co_return std::move(r).error();        \
  } while (0)

namespace fennowl {

}  // namespace fennowl

// `{}` shows the outermost message; `{:#}` the whole chain.
template <>
struct fmt::formatter<fennowl::Error> {
  bool alternate = false;
  constexpr auto parse(format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '#') {
      alternate = true;
      ++it;
    }
    return it;
  }
  template <class Ctx>
  auto format(const fennowl::Error& e, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", alternate ? e.chain() : e.message());
  }
};
