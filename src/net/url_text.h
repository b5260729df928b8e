// URLs in texts that are shown or logged.
#pragma once

#include <string>
#include <string_view>

namespace fennowl::http {

// `text` with the password of every URL in it replaced by "***"
// ("https://user:***@host/path"); a user name alone is kept.
std::string hide_url_passwords(std::string_view text);

}  // namespace fennowl::http
