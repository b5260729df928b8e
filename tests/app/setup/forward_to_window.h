// The application delegate's part in the setup window's tests: the
// supervisor's changes go to the window.
#pragma once

#include <string>

#include "services/llama_server_manager.h"
#include "setup/onboarding_window.h"

namespace fennowl::app::testing {

struct ForwardToWindow : LlamaServerManagerDelegate {
  OnboardingWindowController* window = nullptr;
  void serverStateDidChange(const LlamaServerState& s) override {
    if (window) window->serverStateDidChange(s);
  }
  void instanceStateDidChange(const std::string& id, const LlamaServerState& s) override {
    if (window) window->instanceStateDidChange(id, s);
  }
};

}  // namespace fennowl::app::testing
