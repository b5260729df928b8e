// Launch settings of one llama-server child and its command line.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "model_manifest.h"

namespace fennowl::config {

// The message llama-server inserts when the reasoning budget runs out.
inline constexpr const char* kReasoningBudgetMessage = model_manifest::kReasoningBudgetMessage;

struct ServerConfig {
  std::filesystem::path model_path;
  std::string cache_type_k;
  std::string cache_type_v;
  std::string reasoning_budget_message = kReasoningBudgetMessage;
  std::optional<std::string> spec_type;
  std::optional<std::string> cache_type_k_draft;
  std::optional<std::string> cache_type_v_draft;
  std::optional<std::uint32_t> spec_draft_n_max;
  std::optional<std::uint32_t> n_slots;
  std::optional<std::uint32_t> cache_ram_mib;
  std::optional<std::uint32_t> reasoning_budget = 4096;
  std::uint32_t ctx_size = 0;
  std::int32_t n_gpu_layers = 0;
  std::uint16_t port = 0;
  bool kv_unified = true;
  bool cache_idle_slots = true;

  // Settings for `model` (its file at `model_path`) served on `port`.
  static ServerConfig from_model_def(std::filesystem::path model_path, std::uint16_t port,
                                     const model_manifest::ModelDef& model);

  // Settings for a model file of the user's own, which no manifest entry
  // describes: llama-server's defaults for the cache, one slot, and the
  // context given (0: the context the model was trained with).
  static ServerConfig for_model_file(std::filesystem::path model_path, std::uint16_t port, std::uint32_t ctx_size);

  // llama-server's arguments (without the program name), logging to `log_path`.
  std::vector<std::string> to_args(const std::filesystem::path& log_path) const;

  friend bool operator==(const ServerConfig&, const ServerConfig&) = default;
};

}  // namespace fennowl::config
