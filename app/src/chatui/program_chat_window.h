// The chat window the Fennowl program shows: the controller with the app's
// own settings file and the headless browser as the browser tool.
#pragma once

#include <memory>

#include "core/services.h"
#include "ui/app_windows.h"

namespace fennowl::app::chatui {

std::unique_ptr<ChatWindow> makeProgramChatWindow(ModelServerSupervisor& servers);

}  // namespace fennowl::app::chatui
