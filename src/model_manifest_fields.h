// The keys of a model-manifest.json model entry that every reader of the
// file takes alike, for the json_reader descriptions of the agent's
// model_manifest::ModelDef and the desktop app's ModelDefinition. Each reader
// keeps its own types and its own rules for the other keys.
#pragma once

#include "base/json_reader.h"

namespace fennowl::model_manifest {

// The required keys that name a model and its download, in the order a
// missing one is reported.
template <class Model>
json_reader::Object& add_download_fields(json_reader::Object& o, Model& m) {
  return o.required("id", m.id)
      .required("name", m.name)
      .required("filename", m.filename)
      .required("quant", m.quant)
      .required("size_bytes", m.size_bytes)
      .required("sha256", m.sha256)
      .required("url", m.url)
      .required("min_ram_gb", m.min_ram_gb);
}

// The optional llama-server settings (speculative decoding, slots, the draft
// model's cache types, cache and runtime memory).
template <class Model>
json_reader::Object& add_server_tuning_fields(json_reader::Object& o, Model& m) {
  return o.optional("spec_type", m.spec_type)
      .optional("spec_draft_n_max", m.spec_draft_n_max)
      .optional("n_slots", m.n_slots)
      .optional("cache_type_k_draft", m.cache_type_k_draft)
      .optional("cache_type_v_draft", m.cache_type_v_draft)
      .optional("cache_ram_mib", m.cache_ram_mib)
      .optional("runtime_ram_gb", m.runtime_ram_gb);
}

}  // namespace fennowl::model_manifest
