#include "app/window_factory.h"

#include "chatui/program_chat_window.h"
#include "ui/shell_services.h"

namespace fennowl::app {

WindowFactory programWindowFactory() {
  WindowFactory f = stubWindowFactory();
  f.chat = [](ShellServices& s) { return chatui::makeProgramChatWindow(s.servers()); };
  return f;
}

}  // namespace fennowl::app
