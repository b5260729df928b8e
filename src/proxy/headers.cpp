#include "proxy/headers.h"

#include <array>
#include <cstdint>
#include <random>

namespace fennowl::proxy {

std::string new_uuid_v4() {
  thread_local std::mt19937_64 gen = [] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }();
  std::array<std::uint8_t, 16> b{};
  for (std::size_t i = 0; i < b.size(); i += 8) {
    const std::uint64_t r = gen();
    for (std::size_t j = 0; j < 8; ++j) b[i + j] = static_cast<std::uint8_t>(r >> (8 * j));
  }
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0f];
  }
  return out;
}

bool is_visible_ascii(std::string_view value) {
  for (const char ch : value) {
    const auto b = static_cast<unsigned char>(ch);
    if (b != '\t' && (b < 0x20 || b > 0x7e)) return false;
  }
  return true;
}

std::string request_id(const http::Headers& headers) {
  auto v = http::find_header(headers, kRequestIdHeader);
  if (v && is_visible_ascii(*v)) return *v;
  return new_uuid_v4();
}

http::Headers forward_headers(const http::Headers& headers) {
  http::Headers out;
  for (const std::string_view name : {"accept", "content-type", "user-agent", "x-request-id"}) {
    if (auto v = http::find_header(headers, name)) out.emplace_back(std::string(name), std::move(*v));
  }
  return out;
}

}  // namespace fennowl::proxy
