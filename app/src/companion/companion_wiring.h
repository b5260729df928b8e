// Builds the real companion window from the app's services (see
// setup/window_wiring.h for the factory line).
#pragma once

#include <memory>

#include "companion/companion_window.h"
#include "setup/window_wiring.h"

namespace fennowl::app {

// The dashboard's services: the shell's model-server supervisor, the model
// selection's name of the chosen model, and the activity log in `home`.
CompanionServices companionServicesFor(ShellServices& shell, AppWindowEnvironment env);

std::unique_ptr<CompanionWindow> makeCompanionWindow(ShellServices& shell, AppWindowEnvironment env);

}  // namespace fennowl::app
