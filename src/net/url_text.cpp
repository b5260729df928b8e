#include "net/url_text.h"

namespace fennowl::http {

std::string join_url(std::string_view base, std::string_view path) {
  while (base.ends_with('/')) base.remove_suffix(1);
  std::string out;
  out.reserve(base.size() + path.size());
  out.append(base);
  out.append(path);
  return out;
}

std::string hide_url_passwords(std::string_view text) {
  std::string out;
  std::size_t copied = 0;
  for (std::size_t scheme_end = text.find("://"); scheme_end != std::string_view::npos;
       scheme_end = text.find("://", scheme_end + 3)) {
    // The authority runs to the path, query or fragment, or to what ends a
    // URL quoted in a text.
    const std::size_t start = scheme_end + 3;
    std::size_t end = text.find_first_of("/?#\"'()<> \t\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view authority = text.substr(start, end - start);
    const std::size_t at = authority.rfind('@');
    if (at == std::string_view::npos) continue;
    const std::size_t colon = authority.substr(0, at).find(':');
    if (colon == std::string_view::npos) continue;
    out.append(text.substr(copied, start + colon + 1 - copied));
    out += "***";
    copied = start + at;
  }
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

}  // namespace fennowl::http
