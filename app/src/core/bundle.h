// The app bundle: …/Fennowl.app with Contents/MacOS (the programs) and
// Contents/Resources (model-manifest.json, Models/). Found once from the
// running program and passed explicitly; tests make temporary ones.
#pragma once

#include <filesystem>
#include <optional>

namespace fennowl::app {

class Bundle {
 public:
  explicit Bundle(std::filesystem::path root) : root_(std::move(root)) {}

  // The bundle that holds the executable at `exe` (its resolved path):
  // exe's folder is Contents/MacOS. None when the program does not run from
  // a bundle.
  static std::optional<Bundle> containing(const std::filesystem::path& exe);
  // The bundle of the running program (/proc/self/exe), if any.
  static std::optional<Bundle> ofRunningProgram();

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path macos() const { return root_ / "Contents" / "MacOS"; }
  std::filesystem::path resources() const { return root_ / "Contents" / "Resources"; }
  std::filesystem::path resource(const std::filesystem::path& name) const { return resources() / name; }
  std::filesystem::path program(const std::filesystem::path& name) const { return macos() / name; }

 private:
  std::filesystem::path root_;
};

}  // namespace fennowl::app
