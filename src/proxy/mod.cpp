#include "proxy/mod.h"

#include <fmt/format.h>

#include "proxy/log.h"

namespace fennowl::proxy {

void log_startup_config(const ProxyConfig& config) {
  plog::info(kProxyTarget, "fennowl-proxy starting");
  plog::info(kProxyTarget, fmt::format("  bind: {}", config.bind.to_string()));
  if (config.local) {
    plog::info(kProxyTarget, fmt::format("  local: {} (model: {})", config.local->url, config.local->model));
  } else {
    plog::info(kProxyTarget, "  local: not configured");
  }
  if (config.remote) {
    plog::info(kProxyTarget, fmt::format("  remote: {} (model: {}, provider: {})", config.remote->url,
                                         config.remote->model, provider::to_string(config.remote->provider)));
  } else {
    plog::info(kProxyTarget, "  remote: not configured");
  }
  plog::info(kProxyTarget, fmt::format("  classifier: {}", debug_name(config.classifier_mode)));
}

void warn_if_not_loopback(const ProxyConfig& config) {
  if (config.bind.is_loopback()) return;
  plog::warn(kProxyTarget,
             "listening on an address other machines can reach: every request forwarded to the remote API "
             "carries the configured API key, whoever sent it",
             {{"bind", config.bind.to_string()}});
}

}  // namespace fennowl::proxy
