/*
 * Builds the long-lived service objects once, from the home folder and the bundle, and forwards
 * the delegate's calls to them. The model server manager, the proxy manager and the cloud settings
 * store live as long as the Impl, which also keeps the settings they are set up from. Model
 * lookups keep no state here: each one makes a new selector from the bundle and those settings.
 * Logging goes to the process-wide logger instead.
 */
#include "app/program_services.h"

#include <csignal>
#include <nlohmann/json.hpp>

#include "base/paths.h"
#include "core/app_logger.h"
#include "core/env_file.h"
#include "core/manifest.h"
#include "core/model_ports.h"
#include "core/model_selection.h"
#include "services/llama_server_manager.h"
#include "services/proxy_server_manager.h"
#include "services/settings_defaults.h"
#include "ui/cloud_settings_window.h"

namespace fennowl::app {

struct ProgramServices::Impl {
  // Declared before defaults and ports because members are built in declaration order and both are
  // made from home; moved below them, it would be read before it exists.
  std::string home;
  std::optional<Bundle> bundle;
  SettingsDefaults defaults;
  ModelServerPorts ports;
  std::unique_ptr<LlamaServerManager> servers;
  std::unique_ptr<ProxyServerManager> proxy;
  std::shared_ptr<CloudSettingsStore> cloudSettings;

  Impl(std::string h, std::optional<Bundle> b)
      : home(std::move(h)),
        bundle(std::move(b)),
        defaults(SettingsDefaults::defaultPath(home)),
        ports(ModelServerPorts::forHome(home)) {
    LlamaServerManager::Options serverOptions;
    serverOptions.steps = defaultLlamaServerSteps(home, bundle, defaults);
    servers = std::make_unique<LlamaServerManager>(std::move(serverOptions));
    ProxyOptions options;
    options.bundle = bundle;
    options.home = home;
    proxy = std::make_unique<ProxyServerManager>(std::move(options));
    cloudSettings = std::make_shared<EnvFileCloudStore>(AppSupportEnv(paths::app_support_dir(home) / ".env"), defaults);
  }
};

ProgramServices::ProgramServices(std::string home, std::optional<Bundle> bundle)
    : impl_(std::make_unique<Impl>(std::move(home), std::move(bundle))) {}

// Defined here, where Impl is complete: the header only declares it, and unique_ptr cannot delete
// an incomplete type.
ProgramServices::~ProgramServices() = default;

ModelServerSupervisor& ProgramServices::servers() { return *impl_->servers; }
ProxySupervisor& ProgramServices::proxy() { return *impl_->proxy; }

void ProgramServices::ensureProxyRunning(std::uint16_t llamaServerPort, const std::string& localModelName,
                                         const std::optional<std::string>& remoteURL,
                                         const std::optional<std::string>& remoteModel,
                                         const std::optional<std::string>& remoteProvider) {
  // ProxyLaunch is filled by position, so these arguments must keep the order of its fields.
  impl_->proxy->ensureRunning(ProxyLaunch{llamaServerPort, localModelName, remoteURL, remoteModel, remoteProvider});
}

void ProgramServices::stopProxy() { impl_->proxy->stop(); }

std::vector<std::uint16_t> ProgramServices::managedPorts() const { return impl_->servers->managedPorts(); }
void ProgramServices::writePortFile(std::uint16_t port) { impl_->servers->writePortFile(port); }
void ProgramServices::deletePortFile(std::uint16_t port) { impl_->servers->deletePortFile(port); }
void ProgramServices::terminateLlamaServerOnPort(std::uint16_t port) {
  impl_->ports.terminateLlamaServerOnPort(port, SIGTERM);
}

// The app:: prefix picks the free function; unqualified, the name would find this member, which
// takes no argument.
std::optional<std::string> ProgramServices::overrideModelId() const { return app::overrideModelId(impl_->defaults); }

std::optional<std::vector<ManifestModelOnDisk>> ProgramServices::manifestModels() const {
  const ModelSelector selector = ModelSelector::forThisMachine(impl_->bundle, impl_->defaults);
  const auto manifest = selector.loadManifest();
  // No value means the manifest could not be loaded, while an empty list means it was loaded and
  // names no models.
  if (!manifest) return std::nullopt;
  std::vector<ManifestModelOnDisk> out;
  for (const auto& m : manifest->models) out.push_back({m.id, m.isBundled(), selector.findModelFile(m).has_value()});
  return out;
}

bool ProgramServices::userModelFileChosen() const {
  const auto chosen = ModelSelector::forThisMachine(impl_->bundle, impl_->defaults).chosenUserModel();
  std::error_code ec;
  // With the error code passed in, a missing or unreadable path gives false instead of throwing.
  return chosen && std::filesystem::is_regular_file(chosen->second, ec);
}

void ProgramServices::startLog() { AppLogger::shared().start(); }

void ProgramServices::log(std::string_view event, const std::map<std::string, std::string>& fields) {
  // An event without fields is logged by name alone, not with an empty JSON object.
  if (fields.empty()) {
    AppLogger::shared().log(std::string(event));
    return;
  }
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [k, v] : fields) object[k] = v;
  AppLogger::shared().log(std::string(event), object);
}

std::shared_ptr<CloudSettingsStore> ProgramServices::cloudSettings() { return impl_->cloudSettings; }

}  // namespace fennowl::app
