// The app's view of model-manifest.json: the models it knows, their files,
// memory needs and llama-server settings. The app only reads the file.
//
// Keys are matched exactly; unknown keys are ignored at every level and JSON
// null counts as an absent key. A missing required key, a value of the wrong
// type, an integer with a non-zero fraction ("8.5"; "8.0" is taken as 8) or
// out of its field's range fails the whole manifest: there is never a partial
// result.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/bundle.h"

namespace fennowl::app {

// Per-memory overrides of a model's settings.
struct RAMTier {
  std::int64_t min_ram_gb = 0;
  std::optional<std::uint32_t> ctx_size;
  std::optional<std::uint32_t> cache_ram_mib;
  std::optional<std::uint32_t> n_slots;
  bool operator==(const RAMTier&) const = default;
};

struct ModelDefinition {
  std::string id;
  std::string name;
  std::string filename;
  std::string quant;
  std::int64_t size_bytes = 0;
  std::string sha256;
  std::string url;
  std::int64_t min_ram_gb = 0;
  std::string app_support_subdir;
  std::optional<bool> bundled;      // only true counts
  std::optional<bool> auto_select;  // absent counts as true
  std::optional<std::uint32_t> ctx_size;
  std::optional<std::int32_t> n_gpu_layers;
  std::optional<std::string> cache_type_k;
  std::optional<std::string> cache_type_v;
  std::optional<std::string> spec_type;
  std::optional<std::uint32_t> spec_draft_n_max;
  std::optional<std::uint32_t> n_slots;
  std::optional<std::string> cache_type_k_draft;
  std::optional<std::string> cache_type_v_draft;
  std::optional<std::uint32_t> cache_ram_mib;
  std::optional<std::uint32_t> runtime_ram_gb;
  std::optional<std::string> tier;
  std::optional<std::string> mmproj_filename;
  std::optional<std::string> mmproj_url;
  std::optional<std::string> mmproj_sha256;
  std::optional<std::int64_t> mmproj_size_bytes;
  std::optional<std::string> reasoning;
  std::optional<std::int64_t> reasoning_budget;
  std::optional<std::vector<RAMTier>> ram_tiers;

  bool isBundled() const { return bundled.value_or(false); }
  bool isAutoSelectable() const { return auto_select.value_or(true); }

  // False when the url contains "TODO" anywhere or the sha256 begins with
  // "TODO" (both case-sensitive): a placeholder, not a real download.
  bool isDownloadable() const;

  // A copy with the RAM tier for `ramGB` applied: of the tiers whose
  // min_ram_gb is at most ramGB, the one with the largest (the first of
  // equals) supplies ctx_size, cache_ram_mib and n_slots where it sets them.
  // Without such a tier the copy is unchanged.
  ModelDefinition resolved(std::int64_t forRAMGB) const;

  bool operator==(const ModelDefinition&) const = default;
};

struct ModelManifest {
  std::int64_t version = 0;
  std::vector<ModelDefinition> models;  // in file order
  std::string default_model;            // required, never used by the app

  // Decodes manifest text; errors have the kind invalid_input.
  static Result<ModelManifest> parse(std::string_view text);
  // Reads and decodes a file; none when it is missing, unreadable or does not
  // decode.
  static std::optional<ModelManifest> fromFile(const std::filesystem::path& path);

  const ModelDefinition* model(std::string_view id) const;
};

inline constexpr std::string_view kManifestFileName = "model-manifest.json";
// The file at the top of a source checkout of this repository that marks it
// as one (its developer command script).
inline constexpr std::string_view kCheckoutMarkerFileName = "dev";

// The manifest in the bundle's resources, read afresh; none when it is
// missing, unreadable or does not decode. (The model-server supervisor's
// loader.)
std::optional<ModelManifest> loadManifest(const Bundle& bundle);

// The downloader's loader: the bundle's manifest, else that of a developer
// checkout around the bundle: ten times the parent of the current folder
// (first the folder holding the bundle) is tried when it holds the checkout
// marker file; a folder whose manifest does not decode is passed over.
std::optional<ModelManifest> loadDownloaderManifest(const Bundle& bundle);
// The same for the running program: its bundle, or, when it does not run
// from one (a developer build), the climb from the program's own path.
std::optional<ModelManifest> loadDownloaderManifest();

}  // namespace fennowl::app
