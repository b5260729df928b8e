/*
 * Builds the proxy's errors and writes them as JSON. Each factory fixes the type and code a client
 * sees and pairs them with an HTTP status; the status is not part of the JSON, so whoever sends
 * the body has to take it from the error.
 */
#include "proxy/error.h"

#include "base/json_text.h"
#include "proxy/log.h"

namespace fennowl::proxy {

ProxyError ProxyError::connection(std::string message) {
  // The braces fill the fields by position: message, code, type, param, status. Code and type are
  // both text, so swapping them would still compile.
  return {std::move(message), "upstream_connection_error", "api_connection_error", std::nullopt, 502};
}

ProxyError ProxyError::invalid_param(std::string param, std::string message) {
  return {std::move(message), "invalid_request", "invalid_request_error", std::move(param), 400};
}

ProxyError ProxyError::invalid_request(std::string message) {
  return {std::move(message), "invalid_request", "invalid_request_error", std::nullopt, 400};
}

ProxyError ProxyError::routing(std::string message) {
  return {std::move(message), "proxy_routing_error", "api_error", std::nullopt, 502};
}

ProxyError ProxyError::authentication(std::string message) {
  return {std::move(message), std::nullopt, "authentication_error", std::nullopt, 401};
}

ProxyError ProxyError::forbidden(std::string message) {
  return {std::move(message), "forbidden", "permission_error", std::nullopt, 403};
}

// The status is the caller's and is kept as given, with no range check.
ProxyError ProxyError::upstream(unsigned status, std::string message) {
  return {std::move(message), "upstream_error", "api_error", std::nullopt, status};
}

ProxyError ProxyError::overloaded(std::string message) {
  return {std::move(message), "proxy_overloaded", "api_error", std::nullopt, 503};
}

ProxyError ProxyError::too_large(std::string message) {
  return {std::move(message), "request_too_large", "invalid_request_error", std::nullopt, 413};
}

ProxyError ProxyError::timed_out(std::string message) {
  return {std::move(message), "request_timeout", "invalid_request_error", std::nullopt, 408};
}

// Param and code are written even when unset, as null: `authentication("x")` gives
// `{"error":{"message":"x","type":"authentication_error","param":null,"code":null}}`. URL secrets
// are hidden in the written text only; the `message` field keeps them, so code that uses it
// directly must hide them itself.
std::string ProxyError::body() const {
  auto opt = [](std::string& out, const std::optional<std::string>& v) {
    if (v) {
      json_text::append_string(out, *v);
    } else {
      out += "null";
    }
  };
  std::string out = R"({"error":{"message":)";
  // Messages quote upstream URLs; their passwords stay here.
  json_text::append_string(out, plog::hide_url_secrets(message));
  out += R"(,"type":)";
  json_text::append_string(out, type);
  out += R"(,"param":)";
  opt(out, param);
  out += R"(,"code":)";
  opt(out, code);
  out += "}}";
  return out;
}

}  // namespace fennowl::proxy
