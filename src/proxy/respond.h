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
// The same, but an overload (503) is answered as `send_overloaded` (in the
// path's shape, with Retry-After), with the warning "request refused: too
// many open connections".
rt::Task<void> send_error_for_path(http::ResponseWriter& w, std::string path, ProxyError error);

// A complete JSON answer.
rt::Task<void> send_json(http::ResponseWriter& w, unsigned status, std::string body);

// The whole request body. A body over `limit` is answered with 413
// (one that does not arrive in time with 408, a malformed one with 400),
// "Failed to buffer the request body: {reason}" in the path's error shape
// (`refusal_body`); a client that went away is not answered. Nothing is
// returned then.
rt::Task<std::optional<std::string>> read_body_or_answer(http::ServerRequest& req, http::ResponseWriter& w,
                                                        std::size_t limit = kMaxBodyBytes);

// The body of an error the proxy gives a request before a handler has
// made one of its own (a request it cannot read, no room to serve it), in
// the error shape of the request's path: on /v1/messages the messages
// form {"error":{"message":...,"type":...},"type":"error"}, with the type
// request_too_large for 413, overloaded_error for 503 and
// invalid_request_error otherwise; on every other path (and when the path
// is not known) the proxy's own form (ProxyError), type
// invalid_request_error with the code request_too_large (413),
// request_timeout (408) or invalid_request, or for 503 type api_error with
// the code proxy_overloaded.
std::string refusal_body(std::string_view path, unsigned status, std::string_view message);

// The server's own answers to heads it cannot read, shaped likewise (the
// hook of http::Server::on_error_answer).
void shape_server_error(const http::ErrorAnswer& answer, http::Headers& headers, std::string& body);

// 503 with Retry-After: 1 and kNoRoomMessage in the path's error shape.
rt::Task<void> send_overloaded(http::ResponseWriter& w, std::string_view path);

// When `error` (of sending a request upstream) is the lack of a descriptor
// for the upstream connection: logs the warning "request refused: too many
// open connections" and answers as `send_overloaded`; true then.
rt::Task<bool> refuse_when_out_of_descriptors(const Error& error, http::ResponseWriter& w, std::string path,
                                              std::string request_id);

}  // namespace fennowl::proxy
