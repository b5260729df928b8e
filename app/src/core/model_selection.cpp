/*
 * Turns the stored settings, the manifest, the disk and the machine's memory into the model to
 * run. ModelSelector reads the settings through a reference, so the UserDefaults object must
 * outlive it. loadManifest feeds selectModel, which asks findModelFile what is on disk, as
 * recommendedModel does when a model can't be downloaded. selectModel knows only manifest models;
 * the user's own file comes from chosenUserModel.
 */
#include "core/model_selection.h"

#include <system_error>
#include <vector>

#include "base/paths.h"
#include "hw.h"

namespace fennowl::app {

namespace fs = std::filesystem;

std::int64_t machineRAMGB() { return hw::machine_ram_gb(); }

std::optional<std::string> overrideModelId(const UserDefaults& defaults) {
  return defaults.string(kSelectedModelIdKey);
}

void setOverrideModelId(UserDefaults& defaults, const std::optional<std::string>& id) {
  if (id) {
    defaults.setString(kSelectedModelIdKey, *id);
  } else {
    defaults.remove(kSelectedModelIdKey);
  }
}

std::optional<std::string> userModelPath(const UserDefaults& defaults) {
  auto path = defaults.string(kUserModelPathKey);
  // An empty stored path counts as no file.
  if (path && path->empty()) return std::nullopt;
  return path;
}

void setUserModelPath(UserDefaults& defaults, const std::optional<std::string>& path) {
  if (path) {
    defaults.setString(kUserModelPathKey, *path);
  } else {
    defaults.remove(kUserModelPathKey);
  }
}

std::string userModelId(const std::string& path) { return std::string(kUserModelId) + ":" + path; }

std::optional<std::string> userModelIdPath(std::string_view id) {
  // The + 2 asks for the colon and at least one path character, and tested first it keeps the
  // index in range: "user-model-file:/a.gguf" gives "/a.gguf", "user-model-file:" gives none.
  if (!id.starts_with(kUserModelId) || id.size() < kUserModelId.size() + 2 || id[kUserModelId.size()] != ':')
    return std::nullopt;
  return std::string(id.substr(kUserModelId.size() + 1));
}

// Outside the id, the definition holds only the file name, so chosenUserModel hands out the full
// path beside it.
ModelDefinition userModelDefinition(const fs::path& path) {
  ModelDefinition m;
  m.id = userModelId(path.string());
  m.name = path.filename().string();
  m.filename = path.filename().string();
  m.n_slots = 1;
  m.auto_select = false;
  return m;
}

std::string modelLabel(const ModelDefinition& model) {
  return model.quant.empty() ? model.name : model.name + " " + model.quant;
}

std::optional<std::pair<ModelDefinition, std::string>> ModelSelector::chosenUserModel() const {
  // An absent choice compares unequal too. The setting holds the bare kUserModelId, without the
  // path that userModelId appends.
  if (overrideModelId(defaults_) != kUserModelId) return std::nullopt;
  const auto path = userModelPath(defaults_);
  if (!path) return std::nullopt;
  return std::pair(userModelDefinition(*path), *path);
}

ModelSelector ModelSelector::forThisMachine(std::optional<Bundle> bundle, const UserDefaults& defaults) {
  return ModelSelector(paths::home(), std::move(bundle), defaults, machineRAMGB());
}

std::optional<ModelManifest> ModelSelector::loadManifest() const {
  if (!bundle_) return std::nullopt;
  return app::loadManifest(*bundle_);
}

std::optional<fs::path> ModelSelector::modelFilePlace(const ModelDefinition& model) const {
  if (!home_ || home_->empty()) return std::nullopt;
  return fs::path(*home_) / "Library/Application Support" / model.app_support_subdir / model.filename;
}

std::optional<fs::path> ModelSelector::findModelFile(const ModelDefinition& model) const {
  std::vector<std::string> names = {model.filename};
  if (model.filename.ends_with(".gguf")) {
    const std::string stem = model.filename.substr(0, model.filename.size() - 5);
    // A name already ending in "-MTP" gets no second suffix.
    if (!stem.ends_with("-MTP")) names.push_back(stem + "-MTP.gguf");
  }
  // With the error code, a path that can't be examined counts as not found instead of throwing.
  const auto found = [](const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
  };
  if (home_ && !home_->empty()) {
    const fs::path dir = fs::path(*home_) / "Library/Application Support" / model.app_support_subdir;
    // Both names are tried here before the bundle, so x-MTP.gguf in the home folder wins over a
    // bundled x.gguf.
    for (const auto& n : names)
      if (found(dir / n)) return dir / n;
  }
  if (bundle_) {
    for (const auto& n : names)
      if (const auto p = bundle_->resource("Models") / n; found(p)) return p;
  }
  return std::nullopt;
}

std::optional<ModelDefinition> ModelSelector::selectModel(const ModelManifest& manifest) const {
  if (const auto chosen = overrideModelId(defaults_)) {
    // A chosen model without a file falls through to the automatic choice; the setting stays, so
    // it counts again once the file is back.
    if (const auto* m = manifest.model(*chosen); m && findModelFile(*m)) return *m;
  }
  const ModelDefinition* fitting = nullptr;
  const ModelDefinition* smallest = nullptr;
  for (const auto& m : manifest.models) {
    if (!findModelFile(m)) continue;
    // This fallback ignores memory and isAutoSelectable. With auto-selectable models of 8, 16 and
    // 32 on disk, a 24 GB machine gets 16; a 4 GB machine has none fitting and gets 8.
    if (!smallest || m.min_ram_gb < smallest->min_ram_gb) smallest = &m;
    if (m.isAutoSelectable() && m.min_ram_gb <= ramGB_ && (!fitting || m.min_ram_gb > fitting->min_ram_gb))
      fitting = &m;
  }
  if (fitting) return *fitting;
  if (smallest) return *smallest;
  return std::nullopt;
}

std::optional<ModelDefinition> ModelSelector::recommendedModel(const ModelManifest& manifest,
                                                               std::optional<std::int64_t> ramGB) const {
  const std::int64_t ram = ramGB.value_or(ramGB_);
  const ModelDefinition* best = nullptr;
  for (const auto& m : manifest.models) {
    if (!m.isAutoSelectable() || m.min_ram_gb > ram) continue;
    if (best && m.min_ram_gb <= best->min_ram_gb) continue;
    // A larger model that is neither downloadable nor on disk leaves the earlier pick standing.
    if (m.isDownloadable() || findModelFile(m)) best = &m;
  }
  if (best) return *best;
  return std::nullopt;
}

bool ModelSelector::hasUpgradedModel() const {
  const auto manifest = loadManifest();
  if (!manifest) return false;
  const auto chosen = selectModel(*manifest);
  return chosen && findModelFile(*chosen);
}

std::string ModelSelector::activeModelName() const {
  const auto manifest = loadManifest();
  if (!manifest) return "Unknown";
  const auto chosen = selectModel(*manifest);
  return chosen ? chosen->name : "Unknown";
}

}  // namespace fennowl::app
