// The model manifest (model-manifest.json): the local models the agent knows,
// their files, memory needs, llama-server settings and size classes.
//
// The reader is strict: every object is checked for duplicated known keys,
// missing required keys and wrongly typed values, and nothing but whitespace
// may follow the top-level object. Unknown keys are skipped (their values must
// still be well-formed JSON). Every parse error names its position as
// "at line L column C".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace fennowl::model_manifest {

// The message llama-server inserts when a model's reasoning budget runs
// out; every program that launches llama-server passes the same text.
inline constexpr const char* kReasoningBudgetMessage =
    "Thinking budget exhausted. Please provide your answer based on reasoning so far.";

std::string default_min_macos();   // "15.0"
std::string default_arch();        // "arm64"
std::string default_cache_type();  // "f16"

// Size class of a model, smallest first.
enum class ModelTier : std::uint8_t { Tiny = 0, Small = 1, Default = 2, Large = 3 };

struct ModelDef {
  std::string id;
  std::string name;
  std::string filename;
  std::string quant;
  std::uint64_t size_bytes = 0;
  std::string sha256;
  std::string url;
  std::uint32_t min_ram_gb = 0;
  std::string min_macos = default_min_macos();
  std::string arch = default_arch();
  std::uint32_t ctx_size = 0;
  std::int32_t n_gpu_layers = 0;
  std::string app_support_subdir;
  ModelTier tier = ModelTier::Default;
  std::string cache_type_k = default_cache_type();
  std::string cache_type_v = default_cache_type();
  bool auto_select = true;
  bool bundled = false;
  std::optional<std::string> spec_type;
  std::optional<std::uint32_t> spec_draft_n_max;
  std::optional<std::uint32_t> n_slots;
  std::optional<std::string> cache_type_k_draft;
  std::optional<std::string> cache_type_v_draft;
  std::optional<std::uint32_t> cache_ram_mib;
  std::optional<std::uint32_t> runtime_ram_gb;

  // $HOME/Library/Application Support/<app_support_subdir>/<filename>. The
  // folder is created (errors ignored). Fails with "$HOME must be set".
  Result<std::filesystem::path> model_path() const;

  // <bundle>.app/Contents/Resources/Models/<filename> when the running program
  // sits in <bundle>.app/Contents/MacOS/ and the file exists there.
  std::optional<std::filesystem::path> bundled_path() const;
  // The same for a given program path (none: the path is unknown).
  std::optional<std::filesystem::path> bundled_path(const std::optional<std::filesystem::path>& program) const;

  friend bool operator==(const ModelDef&, const ModelDef&) = default;
};

struct Manifest {
  std::uint32_t version = 0;
  std::vector<ModelDef> models;  // file order matters
  std::string default_model_id;  // the file's "default_model" key

  // Parses manifest text. Errors carry "Failed to parse model manifest JSON"
  // over the reader's message.
  static Result<Manifest> parse(std::string_view text);
  // Reads and parses a file ("Failed to read manifest: {path}" when it cannot
  // be read as UTF-8 text).
  static Result<Manifest> from_file(const std::filesystem::path& path);

  // The first entry whose id equals default_model_id.
  Result<const ModelDef*> default_model() const;

  // The auto-selectable entry with the largest min_ram_gb <= ram_gb (earliest
  // on ties), or nullptr.
  const ModelDef* select_initial_model(std::uint32_t ram_gb) const;

  // The models offered on a computer with `ram_gb` of memory, in the order
  // they are shown: for each of offered_model_ids(), the first entry with
  // that id, when its min_ram_gb fits. The setup window's cards and the
  // terminal's /model list both show these.
  std::vector<const ModelDef*> offered_models(std::int64_t ram_gb) const;
};

// The ids of the models that can be offered, in the order they are shown.
const std::vector<std::string>& offered_model_ids();
// Whether a model with `id` and `min_ram_gb` is offered on a computer with
// `ram_gb` of memory.
bool is_offered(std::string_view id, std::int64_t min_ram_gb, std::int64_t ram_gb);

// The path of the running program, when it can be determined.
std::optional<std::filesystem::path> running_program_path();

// The source checkout the program was built from (a build-time value).
std::filesystem::path checkout_dir();

// Looks for model-manifest.json in the app bundle's Resources folder (next to
// Contents/MacOS/<program>), then in the source checkout.
Result<Manifest> find_manifest();
// The same search for a given program path and checkout folder.
Result<Manifest> find_manifest(const std::optional<std::filesystem::path>& program,
                               const std::filesystem::path& checkout);

}  // namespace fennowl::model_manifest

namespace fennowl::orchestrator {

// The model file to load: the Application Support copy, else the bundled copy,
// else an error telling the user where to put the file.
Result<std::filesystem::path> find_model_file(const model_manifest::ModelDef& model);
Result<std::filesystem::path> find_model_file(const model_manifest::ModelDef& model,
                                              const std::optional<std::filesystem::path>& program);

}  // namespace fennowl::orchestrator
