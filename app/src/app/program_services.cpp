#include "app/program_services.h"

#include "base/paths.h"
#include "core/env_file.h"
#include "core/manifest.h"
#include "core/model_selection.h"
#include "services/proxy_server_manager.h"
#include "services/settings_defaults.h"
#include "ui/cloud_settings_window.h"

namespace fennowl::app {
namespace {

// Until the model-server supervisor is wired in: never runs a server.
class NoModelServers final : public ModelServerSupervisor {
 public:
  LlamaServerState state() const override { return LlamaServerState::notRunning(); }
  std::optional<LlamaServerInstance> primaryInstance() const override { return std::nullopt; }
  std::vector<LlamaServerInstance> runningInstances() const override { return {}; }
  std::vector<std::string> runningModelNames() const override { return {}; }
  std::optional<LlamaServerInstance> instance(std::string_view) const override { return std::nullopt; }
  void start(std::optional<std::string>) override {}
  void stopAll() override {}
  void setDelegate(LlamaServerManagerDelegate*) override {}
};

}  // namespace

struct ProgramServices::Impl {
  std::string home;
  std::optional<Bundle> bundle;
  SettingsDefaults defaults;
  NoModelServers servers;
  std::unique_ptr<ProxyServerManager> proxy;
  std::shared_ptr<CloudSettingsStore> cloudSettings;

  Impl(std::string h, std::optional<Bundle> b)
      : home(std::move(h)), bundle(std::move(b)), defaults(SettingsDefaults::defaultPath(home)) {
    ProxyOptions options;
    options.bundle = bundle;
    options.home = home;
    proxy = std::make_unique<ProxyServerManager>(std::move(options));
    cloudSettings = std::make_shared<EnvFileCloudStore>(AppSupportEnv(paths::app_support_dir(home) / ".env"), defaults);
  }
};

ProgramServices::ProgramServices(std::string home, std::optional<Bundle> bundle)
    : impl_(std::make_unique<Impl>(std::move(home), std::move(bundle))) {}

ProgramServices::~ProgramServices() = default;

ModelServerSupervisor& ProgramServices::servers() { return impl_->servers; }
ProxySupervisor& ProgramServices::proxy() { return *impl_->proxy; }

void ProgramServices::ensureProxyRunning(std::uint16_t llamaServerPort, const std::string& localModelName,
                                         const std::optional<std::string>& remoteURL,
                                         const std::optional<std::string>& remoteModel,
                                         const std::optional<std::string>& remoteProvider) {
  impl_->proxy->ensureRunning(ProxyLaunch{llamaServerPort, localModelName, remoteURL, remoteModel, remoteProvider});
}

void ProgramServices::stopProxy() { impl_->proxy->stop(); }

std::vector<std::uint16_t> ProgramServices::managedPorts() const { return {}; }
void ProgramServices::writePortFile(std::uint16_t) {}
void ProgramServices::deletePortFile(std::uint16_t) {}
void ProgramServices::terminateLlamaServerOnPort(std::uint16_t) {}

std::optional<std::string> ProgramServices::overrideModelId() const { return app::overrideModelId(impl_->defaults); }

std::optional<std::vector<ManifestModelOnDisk>> ProgramServices::manifestModels() const {
  const ModelSelector selector = ModelSelector::forThisMachine(impl_->bundle, impl_->defaults);
  const auto manifest = selector.loadManifest();
  if (!manifest) return std::nullopt;
  std::vector<ManifestModelOnDisk> out;
  for (const auto& m : manifest->models) out.push_back({m.id, m.isBundled(), selector.findModelFile(m).has_value()});
  return out;
}

void ProgramServices::startLog() {}
void ProgramServices::log(std::string_view, const std::map<std::string, std::string>&) {}

std::shared_ptr<CloudSettingsStore> ProgramServices::cloudSettings() { return impl_->cloudSettings; }

}  // namespace fennowl::app
