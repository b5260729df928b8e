// Process-wide values that the environment sets and that the program changes
// while it runs: the debug switch (FENNOWL_DEBUG) and the display name of the
// model in use (FENNOWL_MODEL), plus NO_COLOR.
//
// The environment is read once, on first use (the entry point touches the
// object before any thread starts), and never written: setenv while other
// threads run is not safe. Changes go into this object under its lock, and
// child processes receive them through an explicit environment.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/env.h"

namespace fennowl::settings {

// Variable name -> value.
using Environment = env::Vars;

class ProcessSettings {
 public:
  // Reads FENNOWL_DEBUG, FENNOWL_MODEL and NO_COLOR from `env`.
  explicit ProcessSettings(const Environment& env);

  // Debug output is on: FENNOWL_DEBUG was present (any value) or set_debug(true).
  bool debug() const;
  void set_debug(bool on);

  // The display name of the model in use, when one was published.
  std::optional<std::string> model() const;
  void set_model(std::string name);

  // NO_COLOR was present (any value, even empty).
  bool no_color() const;

  // The variables a child process gets on top of the inherited environment:
  // FENNOWL_DEBUG=1 when debug output is on, FENNOWL_MODEL when a model name
  // is known.
  std::vector<std::pair<std::string, std::string>> child_env() const;

 private:
  mutable std::mutex mu_;
  bool debug_ = false;
  std::optional<std::string> model_;
  bool no_color_ = false;
};

// The object of this process, built from the environment on first call.
ProcessSettings& process();

}  // namespace fennowl::settings
