// What the caller tells the classifier about where the command runs.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace tolk {

struct Context {
  std::filesystem::path cwd;        // relative paths are joined to it
  std::filesystem::path repo_root;  // at or below it is "inside the repository"
  std::filesystem::path home;       // "~", $HOME and the secret locations
  std::map<std::string, std::string> vars;  // other shell variables (the agent passes none)
};

}  // namespace tolk
