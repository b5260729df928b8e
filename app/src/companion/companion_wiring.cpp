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
  s.server = &shell.servers();
  s.activeModelName = [selector, defaults] { return selector->activeModelName(); };
  s.hasUpgradedModel = [selector, defaults] { return selector->hasUpgradedModel(); };
  s.activityLogPath = activityLogPath(env.home);
  if (env.bundle && !env.home.empty())
    s.mcpRegistration = [installer = MCPInstaller::forUser(env.home, *env.bundle)] { return installer.registration(); };
  return s;
}

std::unique_ptr<CompanionWindow> makeCompanionWindow(ShellServices& shell, AppWindowEnvironment env) {
  return std::make_unique<CompanionWindowController>(companionServicesFor(shell, std::move(env)));
}

}  // namespace fennowl::app
