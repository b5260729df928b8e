// ShellServices over the core fakes, recording what the delegate asks for.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QUrl>

#include "fake_services.h"
#include "ui/app_delegate.h"
#include "ui/cloud_settings_window.h"
#include "ui/shell_services.h"

namespace fennowl::app::testing {

struct ProxyCall {
  std::uint16_t port;
  std::string modelName;
  std::optional<std::string> remoteURL, remoteModel, remoteProvider;
  bool operator==(const ProxyCall&) const = default;
};

class FakeShellServices final : public ShellServices {
 public:
  ModelServerSupervisor& servers() override { return servers_; }
  ProxySupervisor& proxy() override { return proxy_; }
  void ensureProxyRunning(std::uint16_t port, const std::string& name, const std::optional<std::string>& url,
                          const std::optional<std::string>& model,
                          const std::optional<std::string>& provider) override {
    proxyCalls.push_back({port, name, url, model, provider});
    calls.push_back("ensureProxyRunning");
  }
  void stopProxy() override { calls.push_back("stopProxy"); }
  std::vector<std::uint16_t> managedPorts() const override { return ports; }
  void writePortFile(std::uint16_t port) override { calls.push_back("write:" + std::to_string(port)); }
  void deletePortFile(std::uint16_t port) override { calls.push_back("delete:" + std::to_string(port)); }
  void terminateLlamaServerOnPort(std::uint16_t port) override {
    calls.push_back("sweep:" + std::to_string(port));
  }
  std::optional<std::string> overrideModelId() const override { return override_; }
  std::optional<std::vector<ManifestModelOnDisk>> manifestModels() const override { return models; }
  bool userModelFileChosen() const override { return userFileChosen; }
  void startLog() override { calls.push_back("startLog"); }
  void log(std::string_view event, const std::map<std::string, std::string>& fields) override {
    logged.emplace_back(event);
    std::string line(event);
    for (const auto& [k, v] : fields) line += " " + k + "=" + v;
    loggedLines.push_back(std::move(line));
  }
  std::shared_ptr<CloudSettingsStore> cloudSettings() override {
    if (!store_) store_ = std::make_shared<EnvFileCloudStore>(AppSupportEnv(std::nullopt), defaults_);
    return store_;
  }

  fakes::FakeModelServerSupervisor servers_;
  fakes::FakeProxySupervisor proxy_;
  std::vector<std::string> calls;
  std::vector<ProxyCall> proxyCalls;
  std::vector<std::string> logged;       // the events
  std::vector<std::string> loggedLines;  // "event key=value …"
  std::vector<std::uint16_t> ports;
  std::optional<std::string> override_;
  std::optional<std::vector<ManifestModelOnDisk>> models;
  bool userFileChosen = false;

 private:
  InMemoryDefaults defaults_;
  std::shared_ptr<CloudSettingsStore> store_;
};

// Options of a delegate that leaves the process, the desktop and the console
// alone, with `home` as its home folder.
inline AppDelegateOptions quietDelegateOptions(const std::string& home) {
  AppDelegateOptions o;
  o.environment = std::map<std::string, std::string>{};
  o.home = home;
  o.watchSignals = false;
  o.terminate = [](int) {};
  o.exitNow = [](int) {};
  o.openUrl = [](const QUrl&) { return true; };
  o.console = [](const std::string&) {};
  return o;
}

}  // namespace fennowl::app::testing
