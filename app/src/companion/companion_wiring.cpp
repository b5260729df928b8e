#include "companion/companion_wiring.h"

#include "core/model_selection.h"
#include "services/settings_defaults.h"

namespace fennowl::app {

CompanionServices companionServicesFor(ShellServices& shell, AppWindowEnvironment env) {
  std::shared_ptr<UserDefaults> defaults =
      env.defaults ? env.defaults : std::make_shared<SettingsDefaults>(SettingsDefaults::defaultPath(env.home));
  const auto selector = std::make_shared<ModelSelector>(
      env.home.empty() ? std::nullopt : std::optional(env.home), env.bundle, *defaults, machineRAMGB());
  CompanionServices s;
  ModelServerSupervisor* server = &shell.servers();
  s.server = server;
  // The name of the model that runs, which may be a file of the user's own
  // or the model that ran before the chosen one could not start.
  s.activeModelName = [selector, defaults, server] {
    if (const auto primary = server->primaryInstance()) return primary->modelName;
    return selector->activeModelName();
  };
  s.hasUpgradedModel = [selector, defaults, server] {
    const auto primary = server->primaryInstance();
    return (primary && userModelIdPath(primary->modelId)) || selector->hasUpgradedModel();
  };
  s.activityLogPath = activityLogPath(env.home);
  if (env.bundle && !env.home.empty())
    s.mcpRegistration = [installer = MCPInstaller::forUser(env.home, *env.bundle)] { return installer.registration(); };
  return s;
}

std::unique_ptr<CompanionWindow> makeCompanionWindow(ShellServices& shell, AppWindowEnvironment env) {
  return std::make_unique<CompanionWindowController>(companionServicesFor(shell, std::move(env)));
}

}  // namespace fennowl::app
