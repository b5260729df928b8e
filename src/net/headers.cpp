#include "net/headers.h"

#include "net/wire.h"

namespace fennowl::http {

std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (wire::iequals(k, name)) return v;
  return std::nullopt;
}

}  // namespace fennowl::http
