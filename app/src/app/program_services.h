// The Fennowl program's services: the real supervisors, port files, model
// lookup, the app log and the settings store, behind the delegate's
// ShellServices.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/bundle.h"
#include "ui/shell_services.h"

namespace fennowl::app {

class ProxyServerManager;
class SettingsDefaults;

class ProgramServices final : public ShellServices {
 public:
  // `home`: the user's home folder; `bundle`: the running program's bundle.
  ProgramServices(std::string home, std::optional<Bundle> bundle);
  ~ProgramServices() override;

  ModelServerSupervisor& servers() override;
  ProxySupervisor& proxy() override;
  void ensureProxyRunning(std::uint16_t llamaServerPort, const std::string& localModelName,
                          const std::optional<std::string>& remoteURL, const std::optional<std::string>& remoteModel,
                          const std::optional<std::string>& remoteProvider) override;
  void stopProxy() override;
  std::vector<std::uint16_t> managedPorts() const override;
  void writePortFile(std::uint16_t port) override;
  void deletePortFile(std::uint16_t port) override;
  void terminateLlamaServerOnPort(std::uint16_t port) override;
  std::optional<std::string> overrideModelId() const override;
  std::optional<std::vector<ManifestModelOnDisk>> manifestModels() const override;
  bool userModelFileChosen() const override;
  void startLog() override;
  void log(std::string_view event, const std::map<std::string, std::string>& fields) override;
  std::shared_ptr<CloudSettingsStore> cloudSettings() override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fennowl::app
