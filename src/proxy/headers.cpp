/*
 * Handles the header side of a proxied request: it decides whether the request may be served at
 * all, which headers travel on, and which id ties request and answer together. The refusal check
 * reduces Origin and Host values to a bare lower-case host and tests that for loopback. Ids come
 * from the client when printable and are otherwise freshly generated. The only state kept between
 * calls is a random generator per thread, so no locking is needed.
 */
#include "proxy/headers.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "base/utf8_text.h"

namespace fennowl::proxy {

std::string new_uuid_v4() {
  // Seeded once per thread, on that thread's first call; later calls only advance the generator.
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
  // Version and variant bits are forced after the random fill, which would overwrite them: 0xa7 in
  // byte 6 becomes 0x47, and 0xff in byte 8 becomes 0xbf.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping: 32 digits and 4 dashes, the
    // 36 reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0f];
  }
  return out;
}

// Tab is accepted besides 0x20 to 0x7e, and an empty value passes. The unsigned cast makes bytes
// from 0x80 up fail the upper bound.
bool is_visible_ascii(std::string_view value) {
  for (const char ch : value) {
    const auto b = static_cast<unsigned char>(ch);
    if (b != '\t' && (b < 0x20 || b > 0x7e)) return false;
  }
  return true;
}

// Without a usable client id each call yields a different one, so a caller needing the same id
// twice must keep the result.
std::string request_id(const http::Headers& headers) {
  auto v = http::header_view(headers, kRequestIdHeader);
  if (v && is_visible_ascii(*v)) return std::string(*v);
  return new_uuid_v4();
}

// An id already on the answer wins. A null `request` gets a new id.
void carry_request_id(const http::Headers* request, http::Headers& answer) {
  if (http::header_view(answer, kRequestIdHeader)) return;
  answer.emplace_back(std::string(kRequestIdHeader), request ? request_id(*request) : new_uuid_v4());
}

// An allow-list: whatever is not named here, such as cookies or authorization, stays behind.
// Output names are lower-case and in this order.
http::Headers forward_headers(const http::Headers& headers) {
  http::Headers out;
  for (const std::string_view name : {"accept", "content-type", "user-agent", "x-request-id"}) {
    if (auto v = http::header_view(headers, name)) out.emplace_back(std::string(name), std::string(*v));
  }
  return out;
}

namespace {

// The host of a Host value or of an origin's authority: "name", "name:port",
// "[v6]" or "[v6]:port"; lower-cased, without brackets or port. Nothing
// when it is malformed.
std::optional<std::string> host_of(std::string_view authority) {
  if (authority.empty()) return std::nullopt;
  std::string_view host;
  std::string_view rest;
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    rest = authority.substr(close + 1);
  } else {
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
  }
  if (!rest.empty()) {
    // "localhost:" is refused for its empty port. An unbracketed "::1" fails too, since it splits
    // at its first colon.
    if (rest.front() != ':' || rest.size() == 1) return std::nullopt;
    for (const char c : rest.substr(1))
      if (c < '0' || c > '9') return std::nullopt;
  }
  if (host.empty()) return std::nullopt;
  return utf8_text::ascii_lower(host);
}

bool is_ip_address(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

bool is_loopback_host(std::string_view host_text) {
  std::string host = utf8_text::ascii_lower(host_text);
  // "localhost." is the fully qualified spelling of the same name.
  if (host.ends_with('.')) host.pop_back();
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    static const unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(v6.s6_addr, kLoopback, 16) == 0) return true;
    return std::memcmp(v6.s6_addr, kMapped, 12) == 0 && v6.s6_addr[12] == 127;
  }
  return false;
}

std::optional<ProxyError> refuse_foreign_origin(const http::Headers& headers, std::string_view bind_ip) {
  // Every Origin counts: a request carrying a foreign one among others is
  // refused whatever the order.
  for (const auto& [name, value] : headers) {
    if (name.size() != 6 || utf8_text::ascii_lower(name) != "origin") continue;
    const std::string* origin = &value;
    const std::string lower = utf8_text::ascii_lower(*origin);
    std::string_view rest = lower;
    // Starts false for each header, so an Origin with neither scheme, such as "null", is refused.
    bool loopback = false;
    for (const std::string_view scheme : {"http://", "https://"}) {
      if (!rest.starts_with(scheme)) continue;
      const auto host = host_of(rest.substr(scheme.size()));
      loopback = host && is_loopback_host(*host);
    }
    if (!loopback)
      return ProxyError::forbidden(fmt::format(
          "cross-origin request refused: Origin {} is not a loopback origin; the proxy serves only programs on this "
          "computer",
          *origin));
  }
  if (auto host_header = http::find_header(headers, "host")) {
    const auto host = host_of(*host_header);
    bool allowed = host && is_loopback_host(*host);
    if (!allowed && host) {
      std::string bound = utf8_text::ascii_lower(bind_ip);
      // A wildcard bind names no single address to compare with, so any IP literal is accepted
      // then; a non-loopback host name is still refused.
      allowed = *host == bound || ((bound == "0.0.0.0" || bound == "::") && is_ip_address(*host));
    }
    if (!allowed)
      return ProxyError::forbidden(fmt::format(
          "request refused: Host {} is neither a loopback name nor the proxy's address", *host_header));
  }
  return std::nullopt;
}

}  // namespace fennowl::proxy
