/*
 * Searches and edits an ordered header list by linear scan, ignoring case; the copying lookup is
 * built on the view one.
 */
#include "net/headers.h"

#include "net/wire.h"

namespace fennowl::http {

std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  if (auto v = header_view(headers, name)) return std::string(*v);
  return std::nullopt;
}

std::optional<std::string_view> header_view(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (wire::iequals(k, name)) return std::string_view(v);
  return std::nullopt;
}

void replace_header(Headers& headers, std::string name, std::string value) {
  // This compares against `name`, so it must run before the move below.
  std::erase_if(headers, [&](const auto& h) { return wire::iequals(h.first, name); });
  headers.emplace_back(std::move(name), std::move(value));
}

}  // namespace fennowl::http
