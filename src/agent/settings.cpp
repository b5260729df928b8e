/*
 * Holds the debug switch, model name and colour choice in one object, filled from an environment
 * map and afterwards accessed under a single mutex. child_env turns the current state back into
 * variables for a child process.
 */
#include "agent/settings.h"

namespace fennowl::settings {

ProcessSettings::ProcessSettings(const Environment& env) {
  debug_ = env.contains("FENNOWL_DEBUG");
  if (auto it = env.find("FENNOWL_MODEL"); it != env.end()) model_ = it->second;
  no_color_ = env.contains("NO_COLOR");
}

bool ProcessSettings::debug() const {
  std::lock_guard lock(mu_);
  return debug_;
}

void ProcessSettings::set_debug(bool on) {
  std::lock_guard lock(mu_);
  debug_ = on;
}

std::optional<std::string> ProcessSettings::model() const {
  std::lock_guard lock(mu_);
  return model_;
}

void ProcessSettings::set_model(std::string name) {
  std::lock_guard lock(mu_);
  model_ = std::move(name);
}

bool ProcessSettings::no_color() const {
  std::lock_guard lock(mu_);
  return no_color_;
}

std::vector<std::pair<std::string, std::string>> ProcessSettings::child_env() const {
  std::lock_guard lock(mu_);
  std::vector<std::pair<std::string, std::string>> vars;
  if (debug_) vars.emplace_back("FENNOWL_DEBUG", "1");
  if (model_) vars.emplace_back("FENNOWL_MODEL", *model_);
  return vars;
}

// The function-local static is initialised exactly once even when several threads make the first
// call; environment changes made after that are not seen.
ProcessSettings& process() {
  static ProcessSettings settings(env::all());
  return settings;
}

}  // namespace fennowl::settings
