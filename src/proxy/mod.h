// fennowl-proxy's application: start-up logging and the program's run.
#pragma once

#include <string_view>

#include "proxy/config.h"

namespace fennowl::proxy {

inline constexpr std::string_view kProxyTarget = "fennowl::proxy";

// The start-up block: "fennowl-proxy starting", then the bind address, the
// local and remote backends and the classifier mode, one event each.
void log_startup_config(const ProxyConfig& config);

// A warning when the bind address is reachable from other machines: every
// request the proxy forwards to the remote API carries the user's API key,
// whoever sent it.
void warn_if_not_loopback(const ProxyConfig& config);

}  // namespace fennowl::proxy
