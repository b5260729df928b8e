/*
 * Steps up from the executable by folder names alone: /a/Fennowl.app/Contents/MacOS/x gives
 * /a/Fennowl.app and /usr/bin/x gives none, while the root's own name is not checked.
 */
#include "core/bundle.h"

#include <system_error>

namespace fennowl::app {

std::optional<Bundle> Bundle::containing(const std::filesystem::path& exe) {
  const auto macos = exe.parent_path();
  const auto contents = macos.parent_path();
  if (macos.filename() != "MacOS" || contents.filename() != "Contents") return std::nullopt;
  return Bundle(contents.parent_path());
}

std::optional<Bundle> Bundle::ofRunningProgram() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return containing(exe);
}

}  // namespace fennowl::app
