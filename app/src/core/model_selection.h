// Which manifest model the app runs and where its file lies: the user's
// choice (kept in the user defaults), the automatic choice among the models
// on disk, the recommendation offered for download, and the search for a
// model file in the app-support folder and in the bundle.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/bundle.h"
#include "core/manifest.h"
#include "core/user_defaults.h"

namespace fennowl::app {

inline constexpr std::string_view kSelectedModelIdKey = "Fennowl.selectedModelId";
// The model file the user brought (a path), kept with the other settings.
inline constexpr std::string_view kUserModelPathKey = "Fennowl.userModelPath";
// The choice (kept as the selected model id) that the user's own model file
// runs; no manifest model has it.
inline constexpr std::string_view kUserModelId = "user-model-file";

// The id a model file of the user's own runs under: the choice followed by
// ":" and the file's path, so that what the supervisor keeps of a model
// (running, failed, ran last) belongs to that file and no other.
std::string userModelId(const std::string& path);
// The file's path when `id` is a user's model file's id.
std::optional<std::string> userModelIdPath(std::string_view id);

// The machine's installed memory in whole GiB (bytes shifted right by 30).
std::int64_t machineRAMGB();

// The model id the user chose, or none.
std::optional<std::string> overrideModelId(const UserDefaults& defaults);
// Stores the choice; none removes it.
void setOverrideModelId(UserDefaults& defaults, const std::optional<std::string>& id);

// The model file the user brought, or none.
std::optional<std::string> userModelPath(const UserDefaults& defaults);
// Remembers the file; none forgets it (the file itself stays).
void setUserModelPath(UserDefaults& defaults, const std::optional<std::string>& path);
// How the app runs a file of the user's own: its id (userModelId), its file
// name as its name, no
// quant, one slot and the app's defaults for the rest.
ModelDefinition userModelDefinition(const std::filesystem::path& path);
// "tiny.gguf" or "Qwen3.5 9B Q4_K_M": a model's name with its quant, if any.
std::string modelLabel(const ModelDefinition& model);

// The places and facts the choice depends on: the home folder (none: no
// app-support folder to look in), the app bundle (none: no bundled models
// and no manifest), the user defaults and the machine's memory.
class ModelSelector {
 public:
  ModelSelector(std::optional<std::string> home, std::optional<Bundle> bundle, const UserDefaults& defaults,
                std::int64_t ramGB)
      : home_(std::move(home)), bundle_(std::move(bundle)), defaults_(defaults), ramGB_(ramGB) {}
  // This machine: HOME, its memory.
  static ModelSelector forThisMachine(std::optional<Bundle> bundle, const UserDefaults& defaults);

  std::int64_t ramGB() const { return ramGB_; }
  const std::optional<Bundle>& bundle() const { return bundle_; }

  // The bundle's manifest, read afresh.
  std::optional<ModelManifest> loadManifest() const;

  // The model's file: in ~/Library/Application Support/<app_support_subdir>
  // first, then in the bundle's Resources/Models; in each, the file name
  // before its "-MTP" variant ("x.gguf", then "x-MTP.gguf").
  std::optional<std::filesystem::path> findModelFile(const ModelDefinition& model) const;
  // Where the model's file goes: ~/Library/Application Support/
  // <app_support_subdir>/<filename> (none without a home folder).
  std::optional<std::filesystem::path> modelFilePlace(const ModelDefinition& model) const;

  // The model to run: the user's choice when it is in the manifest and its
  // file is on disk; else, of the models on disk, the auto-selectable one
  // with the largest min_ram_gb that fits the memory (first of equals); else
  // the on-disk model with the smallest min_ram_gb; else none.
  std::optional<ModelDefinition> selectModel(const ModelManifest& manifest) const;

  // The model to offer: of the auto-selectable models that fit `ramGB` (the
  // machine's by default) and are downloadable or on disk, the one with the
  // largest min_ram_gb (first of equals); none otherwise.
  std::optional<ModelDefinition> recommendedModel(const ModelManifest& manifest,
                                                  std::optional<std::int64_t> ramGB = std::nullopt) const;

  // The user's own model file when it is the user's choice: its definition
  // and path (whether the file is still there is the start's to find out).
  std::optional<std::pair<ModelDefinition, std::string>> chosenUserModel() const;

  // The chosen model's file is on disk (false without a manifest or choice).
  bool hasUpgradedModel() const;
  // The chosen model's name, or "Unknown".
  std::string activeModelName() const;

 private:
  std::optional<std::string> home_;
  std::optional<Bundle> bundle_;
  const UserDefaults& defaults_;
  std::int64_t ramGB_;
};

}  // namespace fennowl::app
