#include "net/url_text.h"

#include <array>

#include "base/utf8_text.h"

namespace fennowl::http {

std::string join_url(std::string_view base, std::string_view path) {
  // A query or fragment of the base stays after the path.
  std::string_view rest;
  const std::size_t scheme = base.find("://");
  const std::size_t q = base.find_first_of("?#", scheme == std::string_view::npos ? 0 : scheme + 3);
  if (q != std::string_view::npos) {
    rest = base.substr(q);
    base = base.substr(0, q);
  }
  while (base.ends_with('/')) base.remove_suffix(1);
  std::string out;
  out.reserve(base.size() + path.size() + rest.size());
  out.append(base);
  out.append(path);
  out.append(rest);
  return out;
}

namespace {

// What ends a URL quoted in a text.
constexpr std::string_view kUrlEnd = "\"'()<> \t\r\n";

}  // namespace

bool is_secret_parameter(std::string_view name) {
  static constexpr std::array<std::string_view, 9> kWords = {"token", "key",     "secret",  "pass",  "sig",
                                                             "auth",  "credential", "session", "cookie"};
  const std::string lower = utf8_text::ascii_lower(name);
  for (std::string_view w : kWords)
    if (lower.find(w) != std::string::npos) return true;
  return false;
}

std::string hide_url_secrets(std::string_view text) {
  std::string out;
  std::size_t copied = 0;
  // Copies the text up to `from` and "***" in place of [from, to).
  auto hide = [&](std::size_t from, std::size_t to) {
    out.append(text.substr(copied, from - copied));
    out += "***";
    copied = to;
  };
  std::size_t next = 0;
  for (std::size_t scheme_end = text.find("://"); scheme_end != std::string_view::npos;
       scheme_end = text.find("://", next)) {
    // The authority runs to the path, query or fragment, or to what ends a
    // URL quoted in a text.
    const std::size_t start = scheme_end + 3;
    std::size_t end = text.find_first_of("/?#\"'()<> \t\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view authority = text.substr(start, end - start);
    const std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      const std::size_t colon = authority.substr(0, at).find(':');
      if (colon != std::string_view::npos) hide(start + colon + 1, start + at);
    }
    // The path, then the parameters of the query and the fragment.
    std::size_t url_end = text.find_first_of(kUrlEnd, end);
    if (url_end == std::string_view::npos) url_end = text.size();
    next = url_end;
    std::size_t params = text.find_first_of("?#", end);
    if (params == std::string_view::npos || params >= url_end) continue;
    for (std::size_t p = params + 1; p < url_end;) {
      std::size_t stop = text.find_first_of("&;#", p);
      if (stop == std::string_view::npos || stop > url_end) stop = url_end;
      const std::string_view param = text.substr(p, stop - p);
      const std::size_t eq = param.find('=');
      if (eq != std::string_view::npos && eq + 1 < param.size() && is_secret_parameter(param.substr(0, eq)))
        hide(p + eq + 1, stop);
      p = stop + 1;
    }
  }
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

}  // namespace fennowl::http
