/*
 * Writes JSON answers for the proxy and gives refusals a body that fits the path of the request.
 * The text of a refusal comes from `refusal_body`, whether it goes out through `send_overloaded`,
 * `read_body_or_answer` or the hook `shape_server_error`, while `send_error` sends the body the
 * error makes itself. Two functions may answer in the caller's place and say so by their result:
 * after an empty body or a true, the caller must not write to the response again.
 */
#include "proxy/respond.h"

#include <fmt/format.h>

#include "base/json_text.h"
#include "net/http_client.h"
#include "proxy/headers.h"
#include "proxy/log.h"
#include "proxy/mod.h"

namespace fennowl::proxy {

rt::Task<void> send_json(http::ResponseWriter& w, unsigned status, std::string body) {
  http::ResponseHead head(status, {{"content-type", "application/json"}});
  (void)co_await w.send(std::move(head), std::move(body));
}

rt::Task<void> send_error(http::ResponseWriter& w, const ProxyError& error) {
  co_await send_json(w, error.status, error.body());
}

// `path` and `error` are held by value, so they live in the coroutine's frame while the sends
// below, which take references and views of them, are suspended.
rt::Task<void> send_error_for_path(http::ResponseWriter& w, std::string path, ProxyError error) {
  if (error.status != 503) {
    co_await send_error(w, error);
    co_return;
  }
  plog::warn(kProxyTarget, "request refused: too many open connections", {{"uri", path}, {"error", error.message}});
  co_await send_overloaded(w, path);
}

std::string refusal_body(std::string_view path, unsigned status, std::string_view message) {
  if (path == "/v1/messages") {
    const std::string_view type = status == 413   ? "request_too_large"
                                  : status == 503 ? "overloaded_error"
                                                  : "invalid_request_error";
    // The literals leave out the quotes around both values; `append_string` has to supply them
    // along with the escapes.
    std::string body = R"({"error":{"message":)";
    json_text::append_string(body, message);
    body += R"(,"type":)";
    json_text::append_string(body, type);
    body += R"(},"type":"error"})";
    return body;
  }
  if (status == 503) return ProxyError::overloaded(std::string(message)).body();
  ProxyError error = ProxyError::invalid_request(std::string(message));
  // Only the code is changed: the body is all that is used of `error`, and the caller sends the
  // status itself. A 400 keeps the code `invalid_request` sets.
  if (status == 413) error.code = "request_too_large";
  if (status == 408) error.code = "request_timeout";
  return error.body();
}

void shape_server_error(const http::ErrorAnswer& answer, http::Headers& headers, std::string& body) {
  headers.emplace_back("content-type", "application/json");
  carry_request_id(answer.headers, headers);
  body = refusal_body(answer.path, answer.status, answer.message);
}

rt::Task<std::optional<std::string>> read_body_or_answer(http::ServerRequest& req, http::ResponseWriter& w,
                                                        std::size_t limit) {
  auto body = co_await req.read_body(limit);
  if (body) co_return std::move(*body);
  // With the client gone there is nobody to read an answer, so the response is aborted and no
  // status is sent.
  if (body.error().is(ErrorKind::closed)) {
    w.abort();
    co_return std::nullopt;
  }
  const bool too_large = http::is_body_too_large(body.error());
  const unsigned status = too_large ? 413 : body.error().is(ErrorKind::timeout) ? 408 : 400;
  const std::string message = fmt::format("Failed to buffer the request body: {}", body.error().message());
  co_await send_json(w, status, refusal_body(req.path(), status, message));
  co_return std::nullopt;
}

rt::Task<void> send_overloaded(http::ResponseWriter& w, std::string_view path) {
  http::ResponseHead head(503, {{"content-type", "application/json"}, {"retry-after", "1"}});
  (void)co_await w.send(std::move(head), refusal_body(path, 503, kNoRoomMessage));
}

// False means that nothing was written and the error is still the caller's to answer.
rt::Task<bool> refuse_when_out_of_descriptors(const Error& error, http::ResponseWriter& w, std::string path,
                                              std::string request_id) {
  if (!http::is_out_of_descriptors(error)) co_return false;
  plog::warn(kProxyTarget, "request refused: too many open connections",
             {{"request_id", request_id}, {"uri", path}, {"error", error.chain()}});
  co_await send_overloaded(w, path);
  co_return true;
}

}  // namespace fennowl::proxy
