// Finds the desktop app's model server when FENNOWL_URL is not set: the
// first port named by a port file that answers a plain health request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace fennowl::mcp::discovery {

// Whether 127.0.0.1:`port` answers "GET /health" over HTTP/1.0 with status
// 200. The connection and each write and read wait at most 2 s.
bool is_port_healthy_sync(std::uint16_t port);

// "http://127.0.0.1:<port>" of the first healthy port, in order.
std::optional<std::string> first_healthy_url(const std::vector<std::uint16_t>& ports);

// The same over the app's port files; fails only without HOME.
Result<std::optional<std::string>> discover_healthy_url();

}  // namespace fennowl::mcp::discovery
