// HTTP header lists, shared by the client, the server and the programs that
// build headers (provider authentication) without pulling in the network code.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fennowl::http {

// Header (name, value) pairs, in order. Names compare case-insensitively.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The value of the first header called `name` (any case), if any.
std::optional<std::string> find_header(const Headers& headers, std::string_view name);
// The same without a copy: valid while `headers` is unchanged.
std::optional<std::string_view> header_view(const Headers& headers, std::string_view name);

// Replaces every header called `name` (any case) with one `name: value`, at
// the end.
void replace_header(Headers& headers, std::string name, std::string value);

}  // namespace fennowl::http
