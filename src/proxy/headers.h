// Request ids and the request headers that may go upstream.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "net/headers.h"

namespace fennowl::proxy {

inline constexpr std::string_view kRequestIdHeader = "x-request-id";

// A new random (version 4) UUID: 36 lower-case characters with hyphens.
std::string new_uuid_v4();

// True when every byte is a tab or lies in 0x20-0x7E (the empty text too).
bool is_visible_ascii(std::string_view value);

// The first x-request-id value when it is visible ASCII, else a new UUID.
std::string request_id(const http::Headers& headers);

// Only accept, content-type, user-agent and x-request-id, in this order,
// each with its first value. Nothing else of the client's (credentials,
// cookies, host, framing) ever goes upstream.
http::Headers forward_headers(const http::Headers& headers);

}  // namespace fennowl::proxy
