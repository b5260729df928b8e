// URLs as texts: a server's base URL joined with a path, and URLs in texts
// that are shown or logged.
#pragma once

#include <string>
#include <string_view>

namespace fennowl::http {

// `base` without the "/" characters it ends with, followed by `path` (which
// begins with "/"): a base URL given with a final slash reaches the same
// path as without it (model servers answer 404 to "//v1/...").
std::string join_url(std::string_view base, std::string_view path);

// `text` with the password of every URL in it replaced by "***"
// ("https://user:***@host/path"); a user name alone is kept.
std::string hide_url_passwords(std::string_view text);

}  // namespace fennowl::http
