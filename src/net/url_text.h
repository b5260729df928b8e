// URLs as texts: a server's base URL joined with a path, and URLs in texts
// that are shown or logged.
#pragma once

#include <string>
#include <string_view>

namespace fennowl::http {

// `base` without the "/" characters its path ends with, followed by `path`
// (which begins with "/"), then the base's query and fragment if it has
// them: a base URL given with a final slash reaches the same path as
// without it (model servers answer 404 to "//v1/..."), and one with a query
// ("http://h/?token=t") keeps it after the path.
std::string join_url(std::string_view base, std::string_view path);

// `text` with the secrets of every URL in it replaced by "***": the
// password of its user part ("https://user:***@host/path"; a user name
// alone is kept) and the values of query and fragment parameters whose
// names say they hold one ("?token=***&page=2", "#access_token=***"): a
// name that holds, in any letter case, "token", "key", "secret", "pass",
// "sig", "auth", "credential", "session" or "cookie".
std::string hide_url_secrets(std::string_view text);

// Whether a query parameter's name says its value is a secret (see above).
bool is_secret_parameter(std::string_view name);

}  // namespace fennowl::http
