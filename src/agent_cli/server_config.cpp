/*
 * Builds the launch settings of a llama-server child, from a manifest entry or for a model file
 * alone, and turns them into an argument list. Optional settings add their flags only when set,
 * while the model path, port, context size, GPU layers and main cache types are written in every
 * case. Making the list changes no setting, so one configuration can serve several starts with
 * different logs.
 */
#include "agent_cli/server_config.h"

#include <string>

#include "model_manifest.h"

namespace fennowl::config {

ServerConfig ServerConfig::from_model_def(std::filesystem::path model_path, std::uint16_t port,
                                          const model_manifest::ModelDef& model) {
  ServerConfig c;
  c.model_path = std::move(model_path);
  c.port = port;
  c.cache_type_k = model.cache_type_k;
  c.cache_type_v = model.cache_type_v;
  c.spec_type = model.spec_type;
  c.cache_type_k_draft = model.cache_type_k_draft;
  c.cache_type_v_draft = model.cache_type_v_draft;
  c.spec_draft_n_max = model.spec_draft_n_max;
  c.n_slots = model.n_slots;
  c.cache_ram_mib = model.cache_ram_mib;
  c.ctx_size = model.ctx_size;
  c.n_gpu_layers = model.n_gpu_layers;
  // From here on the values do not depend on the model. They equal the member defaults, which
  // for_model_file leaves in force.
  c.reasoning_budget = 4096;
  c.reasoning_budget_message = kReasoningBudgetMessage;
  c.kv_unified = true;
  c.cache_idle_slots = true;
  return c;
}

ServerConfig ServerConfig::for_model_file(std::filesystem::path model_path, std::uint16_t port,
                                          std::uint32_t ctx_size) {
  ServerConfig c;
  c.model_path = std::move(model_path);
  c.port = port;
  c.cache_type_k = "f16";
  c.cache_type_v = "f16";
  c.n_slots = 1;
  // A 0 is kept and still passed on as "--ctx-size 0".
  c.ctx_size = ctx_size;
  c.n_gpu_layers = 99;
  return c;
}

std::vector<std::string> ServerConfig::to_args(const std::filesystem::path& log_path) const {
  // Flag and value are separate elements, so a path with spaces needs no quoting.
  std::vector<std::string> a = {
      "--model",        model_path.string(),
      "--port",         std::to_string(port),
      "--ctx-size",     std::to_string(ctx_size),
      "--n-gpu-layers", std::to_string(n_gpu_layers),
      "--cache-type-k", cache_type_k,
      "--cache-type-v", cache_type_v,
  };
  if (n_slots) {
    a.push_back("--parallel");
    a.push_back(std::to_string(*n_slots));
  }
  if (kv_unified) a.push_back("--kv-unified");
  a.push_back("--log-file");
  a.push_back(log_path.string());
  // Sampling values are fixed here for all models.
  for (const char* s : {"--temp", "0.6", "--top-p", "0.95", "--top-k", "20", "--min-p", "0.0", "--repeat-penalty",
                        "1.0", "--presence-penalty", "0.0"})
    a.emplace_back(s);
  if (cache_ram_mib) {
    a.push_back("--cache-ram");
    a.push_back(std::to_string(*cache_ram_mib));
  }
  if (cache_idle_slots) a.push_back("--cache-idle-slots");
  if (reasoning_budget) {
    a.push_back("--reasoning-budget");
    a.push_back(std::to_string(*reasoning_budget));
    a.push_back("--reasoning-budget-message");
    a.push_back(reasoning_budget_message);
  }
  // The draft options depend on this one: with no spec_type they are left out even when set.
  if (spec_type) {
    a.push_back("--spec-type");
    a.push_back(*spec_type);
    if (spec_draft_n_max) {
      a.push_back("--spec-draft-n-max");
      a.push_back(std::to_string(*spec_draft_n_max));
    }
    if (cache_type_k_draft) {
      a.push_back("--cache-type-k-draft");
      a.push_back(*cache_type_k_draft);
    }
    if (cache_type_v_draft) {
      a.push_back("--cache-type-v-draft");
      a.push_back(*cache_type_v_draft);
    }
  }
  return a;
}

}  // namespace fennowl::config
