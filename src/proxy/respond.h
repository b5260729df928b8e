// Answers that every endpoint of the proxy writes the same way.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "base/runtime.h"
#include "net/http_server.h"
#include "proxy/error.h"

namespace fennowl::proxy {

// The largest request body the model endpoints read (2 MiB).
inline constexpr std::size_t kMaxBodyBytes = 2'097'152;

// The error's status with its JSON body (content-type application/json).
rt::Task<void> send_error(http::ResponseWriter& w, const ProxyError& error);

// A complete JSON answer.
rt::Task<void> send_json(http::ResponseWriter& w, unsigned status, std::string body);

// The whole request body. A body over `limit` is answered with 413 and the
// error "Failed to buffer the request body: length limit exceeded" in the
// proxy's JSON shape (code request_too_large), one that did not arrive in
// time with 408 (request_timeout), other read failures with 400, and a
// client that went away with nothing; nothing is returned then.
rt::Task<std::optional<std::string>> read_body_or_answer(http::ServerRequest& req, http::ResponseWriter& w,
                                                        std::size_t limit = kMaxBodyBytes);

}  // namespace fennowl::proxy
