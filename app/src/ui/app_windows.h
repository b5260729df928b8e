// The windows the application delegate creates and talks to, behind small
// interfaces so the real setup, companion and chat windows can take the
// stubs' place through a WindowFactory. Each window is a top-level QWidget
// with a fixed objectName ("chatWindow", "setupWindow", "companionWindow").
#pragma once

#include <QWidget>
#include <functional>
#include <memory>
#include <string>

#include "core/services.h"

namespace fennowl::app {

class ShellServices;

class ChatWindow {
 public:
  virtual ~ChatWindow() = default;
  virtual QWidget* widget() = 0;
  // The server status banner from the primary model server's state.
  virtual void refreshServerStatusBanner() = 0;
  virtual void serverStateDidChange(const LlamaServerState& state) = 0;
  // The app is about to quit and stop its servers: an answer under way ends
  // as stopped (its text kept and saved), not as a lost connection.
  virtual void applicationWillQuit() {}
};

class SetupWindow {
 public:
  virtual ~SetupWindow() = default;
  virtual QWidget* widget() = 0;
  virtual void serverStateDidChange(const LlamaServerState& state) = 0;
  virtual void instanceStateDidChange(const std::string& modelId, const LlamaServerState& state) = 0;
  virtual void updateProxyRow(const ProxyServerState& state) = 0;
};

class CompanionWindow {
 public:
  virtual ~CompanionWindow() = default;
  virtual QWidget* widget() = 0;
  virtual void serverStateDidChange(const LlamaServerState& state) = 0;
  virtual void instanceStateDidChange(const std::string& modelId, const LlamaServerState& state) = 0;
};

// Makes each window once, when the delegate first shows it. The services
// outlive every window.
struct WindowFactory {
  std::function<std::unique_ptr<ChatWindow>(ShellServices&)> chat;
  std::function<std::unique_ptr<SetupWindow>(ShellServices&)> setup;
  std::function<std::unique_ptr<CompanionWindow>(ShellServices&)> companion;
};

// Placeholder windows: a title and the current server state.
WindowFactory stubWindowFactory();

// The text of a server state ("running", "failed: …").
std::string describe(const ServerState& state);

}  // namespace fennowl::app
