// Request ids and the request headers that may go upstream.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "net/headers.h"
#include "proxy/error.h"

namespace fennowl::proxy {

inline constexpr std::string_view kRequestIdHeader = "x-request-id";

// A new random (version 4) UUID: 36 lower-case characters with hyphens.
std::string new_uuid_v4();

// True when every byte is a tab or lies in 0x20-0x7E (the empty text too).
bool is_visible_ascii(std::string_view value);

// The first x-request-id value when it is visible ASCII, else a new UUID.
std::string request_id(const http::Headers& headers);
// Gives an answer without an x-request-id the request's (`request`: its
// headers, none when its head could not be read), or a new one: every
// answer of the proxy carries one.
void carry_request_id(const http::Headers* request, http::Headers& answer);

// Only accept, content-type, user-agent and x-request-id, in this order,
// each with its first value. Nothing else of the client's (credentials,
// cookies, host, framing) ever goes upstream.
http::Headers forward_headers(const http::Headers& headers);

// Whether a host name or IP address (without port or brackets, any case)
// is the loopback interface: localhost, a name under .localhost,
// 127.0.0.0/8 or ::1 (also IPv4-mapped).
bool is_loopback_host(std::string_view host);

// The proxy attaches the user's API keys to what it forwards, so only
// programs on this computer may use it, and a web page cannot do so through
// the browser: a request is refused (403) when it carries an Origin that is
// not http(s) on a loopback host (a page's cross-site request, "null"
// included), or a Host that is neither a loopback name nor the address the
// proxy is bound to (a page that rebinds its own name to 127.0.0.1); bound
// to every address (0.0.0.0, ::), any IP address passes as Host. Requests
// without Origin or Host (command-line clients, the SDKs) pass.
std::optional<ProxyError> refuse_foreign_origin(const http::Headers& headers, std::string_view bind_ip);

}  // namespace fennowl::proxy
