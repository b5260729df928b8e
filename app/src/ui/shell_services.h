// What the application delegate uses of the app's services: the two
// supervisors and the few operations around them (port files, the quit sweep,
// model lookup, the app log, the settings store). The program wires the real
// ones; tests give fakes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/services.h"

namespace fennowl::app {

class CloudSettingsStore;

// One model of the bundle's manifest, in manifest order.
struct ManifestModelOnDisk {
  std::string id;
  bool bundled = false;    // the entry's "bundled" flag is present and true
  bool fileFound = false;  // its model file is on disk
};

class ShellServices {
 public:
  virtual ~ShellServices() = default;

  virtual ModelServerSupervisor& servers() = 0;
  virtual ProxySupervisor& proxy() = 0;

  // The proxy supervisor's periodic step against the primary model server.
  virtual void ensureProxyRunning(std::uint16_t llamaServerPort, const std::string& localModelName,
                                  const std::optional<std::string>& remoteURL,
                                  const std::optional<std::string>& remoteModel,
                                  const std::optional<std::string>& remoteProvider) = 0;
  // SIGTERM to the proxy this app launched (an adopted one is left alone).
  virtual void stopProxy() = 0;

  // The ports of the model servers the supervisor manages.
  virtual std::vector<std::uint16_t> managedPorts() const = 0;
  virtual void writePortFile(std::uint16_t port) = 0;
  virtual void deletePortFile(std::uint16_t port) = 0;
  // SIGTERM to a llama-server of this app's listening on `port`, if any.
  virtual void terminateLlamaServerOnPort(std::uint16_t port) = 0;

  // The model the user chose before, if any.
  virtual std::optional<std::string> overrideModelId() const = 0;
  // The bundle manifest's models; none when it is missing or unreadable.
  virtual std::optional<std::vector<ManifestModelOnDisk>> manifestModels() const = 0;
  // A model file of the user's own is the chosen model and is on disk.
  virtual bool userModelFileChosen() const = 0;

  // The app log.
  virtual void startLog() = 0;
  virtual void log(std::string_view event, const std::map<std::string, std::string>& fields = {}) = 0;

  virtual std::shared_ptr<CloudSettingsStore> cloudSettings() = 0;
};

}  // namespace fennowl::app
