/*
 * Assembles the program's chat window: the headless browser is installed first, then a controller
 * is built on the given servers and the settings file, and the window's calls are forwarded to it.
 * The servers are held by pointer and have to outlive the window.
 */
#include "chatui/program_chat_window.h"

#include "base/paths.h"
#include "browser/headless_browser.h"
#include "chatui/chat_window_controller.h"
#include "services/settings_defaults.h"

namespace fennowl::app::chatui {

namespace {

class ProgramChatWindow final : public ChatWindow {
 public:
  explicit ProgramChatWindow(ModelServerSupervisor& servers)
      : defaults_(SettingsDefaults::defaultPath(paths::home().value_or(""))) {
    ChatWindowEnvironment env;
    env.servers = &servers;
    env.defaults = &defaults_;
    controller_ = std::make_unique<ChatWindowController>(std::move(env));
  }
  QWidget* widget() override { return controller_->widget(); }
  void refreshServerStatusBanner() override { controller_->refreshServerStatusBanner(); }
  void serverStateDidChange(const LlamaServerState& state) override { controller_->serverStateDidChange(state); }
  void applicationWillQuit() override { controller_->applicationWillQuit(); }

 private:
  // Declared before the controller, which is given its address: members are destroyed in reverse
  // order, so the controller goes first.
  SettingsDefaults defaults_;
  std::unique_ptr<ChatWindowController> controller_;
};

}  // namespace

std::unique_ptr<ChatWindow> makeProgramChatWindow(ModelServerSupervisor& servers) {
  HeadlessBrowser::install();
  return std::make_unique<ProgramChatWindow>(servers);
}

}  // namespace fennowl::app::chatui
