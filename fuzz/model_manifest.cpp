// The two readers of the model manifest (the shared one of the programs and
// the app's) on any text: where both accept it they read the same models in
// the same order, and the app's RAM tiers resolve for any memory size.
#include <cstdint>
#include <limits>

#include "core/manifest.h"
#include "fuzz_check.h"
#include "model_manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fennowl::fuzz::as_text(data, size);
  auto shared = fennowl::model_manifest::Manifest::parse(text);
  auto app = fennowl::app::ModelManifest::parse(text);
  if (shared) {
    (void)shared->default_model();
    for (std::uint32_t ram : {0u, 8u, 16u, 4096u, std::numeric_limits<std::uint32_t>::max()})
      if (const auto* m = shared->select_initial_model(ram)) FUZZ_CHECK(m->min_ram_gb <= ram && m->auto_select);
  }
  if (app) {
    for (const auto& m : app->models) {
      (void)m.isDownloadable();
      for (std::int64_t ram : {std::int64_t{0}, std::int64_t{16}, std::numeric_limits<std::int64_t>::max(),
                               std::numeric_limits<std::int64_t>::min()}) {
        const auto r = m.resolved(ram);
        FUZZ_CHECK(r.id == m.id && r.url == m.url);
      }
      FUZZ_CHECK(app->model(m.id) != nullptr);
    }
  }
  if (shared && app) {
    FUZZ_CHECK(shared->models.size() == app->models.size());
    for (std::size_t i = 0; i < app->models.size(); ++i) {
      const auto& s = shared->models[i];
      const auto& a = app->models[i];
      FUZZ_CHECK(s.id == a.id && s.name == a.name && s.filename == a.filename && s.url == a.url &&
                 s.sha256 == a.sha256 && s.app_support_subdir == a.app_support_subdir);
      FUZZ_CHECK(static_cast<std::int64_t>(s.size_bytes) == a.size_bytes || a.size_bytes < 0);
    }
    FUZZ_CHECK(shared->default_model_id == app->default_model);
  }
  return 0;
}
