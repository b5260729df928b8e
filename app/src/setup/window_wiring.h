// Builds the real setup and companion windows from the app's services, for
// the program's WindowFactory:
//   factory.setup = [env](ShellServices& s) { return makeSetupWindow(s, env); };
//   factory.companion = [env](ShellServices& s) { return makeCompanionWindow(s, env); };
// (makeCompanionWindow is in companion/companion_wiring.h.)
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/bundle.h"
#include "core/user_defaults.h"
#include "services/model_downloader.h"
#include "setup/onboarding_window.h"
#include "ui/app_windows.h"
#include "ui/shell_services.h"

namespace fennowl::app {

// Where the windows find the user's files and choices.
struct AppWindowEnvironment {
  std::string home;               // the user's home folder
  std::optional<Bundle> bundle;   // the running program's bundle
  // The app's user defaults; the settings file under `home` when null.
  std::shared_ptr<UserDefaults> defaults;
  DownloadOptions download;       // for the model downloader
};

// The setup window's services: the shell's supervisors and app log; the
// downloader's manifest (read once; without a bundle, the running program's),
// model files, the recommendation and the
// stored choice from the model selection; the real downloader; the machine
// from the shared hardware module; the MCP registration of the bundle's
// fennowl-mcp in `home`/.claude.json.
SetupServices setupServicesFor(ShellServices& shell, AppWindowEnvironment env);

std::unique_ptr<SetupWindow> makeSetupWindow(ShellServices& shell, AppWindowEnvironment env);

}  // namespace fennowl::app
