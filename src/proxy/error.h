// The proxy's own error value and its OpenAI-style JSON form:
//   {"error":{"message":...,"type":...,"param":...,"code":...}}
// (all four keys, in this order; an absent param or code is null).
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace fennowl::proxy {

struct ProxyError {
  std::string message;
  std::optional<std::string> code;
  std::string type;
  std::optional<std::string> param;
  unsigned status = 500;

  // 502 api_connection_error / upstream_connection_error.
  static ProxyError connection(std::string message);
  // 400 invalid_request_error / invalid_request, naming the request field.
  static ProxyError invalid_param(std::string param, std::string message);
  // The same without a param (a body that is not valid JSON for the request).
  static ProxyError invalid_request(std::string message);
  // 502 api_error / proxy_routing_error.
  static ProxyError routing(std::string message);
  // 401 authentication_error, no code.
  static ProxyError authentication(std::string message);
  // 403 permission_error / forbidden: a request the proxy does not serve.
  static ProxyError forbidden(std::string message);
  // The upstream's status, api_error / upstream_error.
  static ProxyError upstream(unsigned status, std::string message);
  // 503 api_error / proxy_overloaded: no room for another connection
  // (answered with Retry-After, see send_error_for_path).
  static ProxyError overloaded(std::string message);
  // 413 invalid_request_error / request_too_large: a body over the limit.
  static ProxyError too_large(std::string message);
  // 408 invalid_request_error / request_timeout: a request that did not
  // arrive whole in time.
  static ProxyError timed_out(std::string message);

  // The compact JSON body of the error response.
  std::string body() const;
};

// What the proxy tells a client it has no room for.
inline constexpr std::string_view kNoRoomMessage = "the proxy has no room for another connection; retry shortly";

// A value or a ProxyError.
template <class T>
class [[nodiscard]] ProxyResult {
 public:
  // An unset result holds an error; coroutine machinery needs
  // default-constructible values.
  ProxyResult() : v_(std::in_place_index<1>, ProxyError{"result not set", std::nullopt, "api_error", std::nullopt, 500}) {}
  ProxyResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}       // NOLINT: implicit by design
  ProxyResult(ProxyError error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }
  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const ProxyError& error() const& { assert(!ok()); return std::get<1>(v_); }
  ProxyError&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, ProxyError> v_;
};

}  // namespace fennowl::proxy
