/*
 * Starts from the stub factory and replaces its chat, setup and companion makers with the
 * program's own; any other entry stays as the stub set it.
 */
#include "app/window_factory.h"

#include "base/paths.h"
#include "chatui/program_chat_window.h"
#include "companion/companion_wiring.h"
#include "setup/window_wiring.h"
#include "ui/shell_services.h"

namespace fennowl::app {

namespace {

AppWindowEnvironment programEnvironment() {
  AppWindowEnvironment env;
  env.home = fennowl::paths::home().value_or(std::string());
  env.bundle = Bundle::ofRunningProgram();
  env.download.home = env.home;
  return env;
}

}  // namespace

WindowFactory programWindowFactory() {
  WindowFactory f = stubWindowFactory();
  f.chat = [](ShellServices& s) { return chatui::makeProgramChatWindow(s.servers()); };
  // The environment is built anew at each call, so home and bundle are looked up when the window
  // is made.
  f.setup = [](ShellServices& s) { return makeSetupWindow(s, programEnvironment()); };
  f.companion = [](ShellServices& s) { return makeCompanionWindow(s, programEnvironment()); };
  return f;
}

}  // namespace fennowl::app
