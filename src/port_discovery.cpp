#include "port_discovery.h"

#include "base/folders.h"
#include "base/paths.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "base/utf8_text.h"

namespace fennowl::port_discovery {

namespace {

constexpr std::string_view kPrefix = "server-";
constexpr std::string_view kSuffix = ".json";

// Unsigned decimal with one optional leading "+", leading zeros allowed.
std::optional<std::uint16_t> parse_u16(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    if (v > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

}  // namespace

Result<std::filesystem::path> port_dir(const std::optional<std::string>& home) {
  if (!home || !utf8_text::is_valid(*home)) return Error("$HOME must be set");
  return std::filesystem::path(*home) / "Library/Application Support/Fennowl";
}

Result<std::filesystem::path> port_dir() { return port_dir(paths::home()); }

std::optional<std::uint16_t> parse_port_file_name(std::string_view name) {
  if (name.size() < kPrefix.size() + kSuffix.size()) return std::nullopt;
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return std::nullopt;
  return parse_u16(name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size()));
}

std::vector<std::uint16_t> ports_in(const std::filesystem::path& dir) {
  std::vector<std::uint16_t> ports;
  for (const std::string& entry : folders::entry_names(dir)) {
    const std::string name = utf8_text::to_lossy(entry);
    if (auto port = parse_port_file_name(name)) ports.push_back(*port);
  }
  return ports;
}

Result<std::vector<std::uint16_t>> candidate_ports(const std::optional<std::string>& home) {
  auto dir = port_dir(home);
  FENNOWL_TRY(dir);
  return ports_in(*dir);
}

Result<std::vector<std::uint16_t>> candidate_ports() {
  auto dir = port_dir();
  FENNOWL_TRY(dir);
  return ports_in(*dir);
}

bool is_port_free(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

}  // namespace fennowl::port_discovery
