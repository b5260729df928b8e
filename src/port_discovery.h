// Finds the model servers the desktop app announces through port files
// (server-<port>.json) in its application-support folder. Only the file names
// are read, never their contents.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace fennowl::port_discovery {

// $HOME/Library/Application Support/Fennowl. Fails with "$HOME must be set"
// when HOME is unset or not valid UTF-8.
Result<std::filesystem::path> port_dir();
// The same for a given HOME value (empty = unset).
Result<std::filesystem::path> port_dir(const std::optional<std::string>& home);

// The ports announced in port_dir(), in the folder's listing order, neither
// sorted nor made unique. Folder problems give an empty list; the only
// failure is the one of port_dir().
Result<std::vector<std::uint16_t>> candidate_ports();
Result<std::vector<std::uint16_t>> candidate_ports(const std::optional<std::string>& home);

// The ports announced in `dir` (empty when it cannot be listed).
std::vector<std::uint16_t> ports_in(const std::filesystem::path& dir);

// Whether a server could listen on 127.0.0.1:`port` now: binds a listener
// there (with SO_REUSEADDR, so connections in TIME_WAIT from a server that
// just stopped do not count, while a live listener still does) and closes it.
// False also when no socket can be made.
bool is_port_free(std::uint16_t port);

// The port of a port-file name, or empty when the name is not one.
std::optional<std::uint16_t> parse_port_file_name(std::string_view name);

}  // namespace fennowl::port_discovery
