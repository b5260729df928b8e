/*
 * Decodes the model manifest and finds the one to use. Decoding runs from readManifest through
 * readModel to readTier, each of which binds JSON keys to the fields of a local struct and then
 * has the reader process the object. ModelManifest::fromFile reduces read and decode errors to an
 * empty result, which lets the downloader's loaders fall back from the bundle to a checkout. The
 * RAM tiers are kept as read and applied only when resolved is called.
 */
#include "core/manifest.h"

#include "base/file_io.h"
#include "base/json_reader.h"
#include "model_manifest_fields.h"

namespace fennowl::app {

namespace fs = std::filesystem;
using json_reader::Object;
using json_reader::Reader;

namespace {

json_reader::Options readerOptions() {
  json_reader::Options o;
  o.whole_floats_as_integers = true;
  o.null_is_absent = true;
  o.error_text = json_reader::ErrorText::WithPath;
  return o;
}

RAMTier readTier(Reader& r) {
  RAMTier t;
  Object o("struct RAMTier");
  o.required("min_ram_gb", t.min_ram_gb)
      .optional("ctx_size", t.ctx_size)
      .optional("cache_ram_mib", t.cache_ram_mib)
      .optional("n_slots", t.n_slots);
  r.object(o);
  return t;
}

ModelDefinition readModel(Reader& r) {
  ModelDefinition m;
  Object o("struct ModelDefinition");
  // Fields of ModelDefinition that are not named in this function, such as id and url, are left to
  // the two model_manifest helpers. A new field has to be bound here or there, or it keeps its
  // default.
  model_manifest::add_download_fields(o, m)
      .required("app_support_subdir", m.app_support_subdir)
      .optional("bundled", m.bundled)
      .optional("auto_select", m.auto_select)
      .optional("ctx_size", m.ctx_size)
      .optional("n_gpu_layers", m.n_gpu_layers)
      .optional("cache_type_k", m.cache_type_k)
      .optional("cache_type_v", m.cache_type_v);
  model_manifest::add_server_tuning_fields(o, m)
      .optional("tier", m.tier)
      .optional("mmproj_filename", m.mmproj_filename)
      .optional("mmproj_url", m.mmproj_url)
      .optional("mmproj_sha256", m.mmproj_sha256)
      .optional("mmproj_size_bytes", m.mmproj_size_bytes)
      .optional("reasoning", m.reasoning)
      .optional("reasoning_budget", m.reasoning_budget)
      .optional("ram_tiers", [&m](Reader& tr) {
        // The list is assigned as a whole, so a key with an empty array gives a present but empty
        // ram_tiers. resolved treats that like an absent one.
        std::vector<RAMTier> tiers;
        tr.array([&tiers](Reader& e) { tiers.push_back(readTier(e)); });
        m.ram_tiers = std::move(tiers);
      });
  r.object(o);
  return m;
}

ModelManifest readManifest(Reader& r) {
  ModelManifest manifest;
  Object o("struct ModelManifest");
  o.required("version", manifest.version)
      .required("models",
                [&manifest](Reader& mr) {
                  mr.array([&manifest](Reader& e) { manifest.models.push_back(readModel(e)); });
                })
      .required("default_model", manifest.default_model);
  r.object(o);
  return manifest;
}

bool isRegularFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

bool ModelDefinition::isDownloadable() const {
  return url.find("TODO") == std::string::npos && !sha256.starts_with("TODO");
}

// With tiers for 16, 32 and 64 GB and forRAMGB 48, the 64 tier is skipped and 32 beats 16, so the
// 32 tier is applied.
ModelDefinition ModelDefinition::resolved(std::int64_t forRAMGB) const {
  ModelDefinition out = *this;
  if (!ram_tiers) return out;
  const RAMTier* best = nullptr;
  for (const auto& t : *ram_tiers) {
    if (t.min_ram_gb > forRAMGB) continue;
    if (!best || t.min_ram_gb > best->min_ram_gb) best = &t;
  }
  if (!best) return out;
  // Only the chosen tier counts. If the 32 tier sets just ctx_size, n_slots stays at the model's
  // own value and is not taken from the 16 tier.
  if (best->ctx_size) out.ctx_size = best->ctx_size;
  if (best->cache_ram_mib) out.cache_ram_mib = best->cache_ram_mib;
  if (best->n_slots) out.n_slots = best->n_slots;
  return out;
}

Result<ModelManifest> ModelManifest::parse(std::string_view text) {
  return json_reader::parse(text, readManifest, readerOptions());
}

std::optional<ModelManifest> ModelManifest::fromFile(const fs::path& path) {
  auto text = file_io::read_file(path);
  if (!text) return std::nullopt;
  auto manifest = parse(*text);
  if (!manifest) return std::nullopt;
  return std::move(*manifest);
}

// The pointer leads into `models`, so it lasts only as long as the manifest lives and the vector
// is unchanged. Of entries with the same id the first is found; an unknown id gives null.
const ModelDefinition* ModelManifest::model(std::string_view id) const {
  for (const auto& m : models)
    if (m.id == id) return &m;
  return nullptr;
}

std::optional<ModelManifest> loadManifest(const Bundle& bundle) {
  return ModelManifest::fromFile(bundle.resource(kManifestFileName));
}

namespace {

// Ten folders up from `start` (first its parent): the first that holds the
// checkout marker and a manifest that decodes.
std::optional<ModelManifest> checkoutManifestAround(fs::path dir) {
  dir = dir.lexically_normal();
  // parent_path of "/opt/Fennowl.app/" is only "/opt/Fennowl.app", which would use up one of the
  // ten steps. With the slash gone the first step gives "/opt".
  if (!dir.has_filename()) dir = dir.parent_path();  // "…/Fennowl.app/"
  for (int i = 0; i < 10; ++i) {
    const fs::path parent = dir.parent_path();
    // The root is its own parent, so the climb ends there.
    if (parent == dir) break;
    dir = parent;
    // The marker is required so that a model-manifest.json lying in an unrelated parent folder is
    // not picked up.
    if (!isRegularFile(dir / kCheckoutMarkerFileName)) continue;
    if (auto m = ModelManifest::fromFile(dir / kManifestFileName)) return m;
  }
  return std::nullopt;
}

}  // namespace

std::optional<ModelManifest> loadDownloaderManifest(const Bundle& bundle) {
  if (auto m = loadManifest(bundle)) return m;
  return checkoutManifestAround(bundle.root());
}

std::optional<ModelManifest> loadDownloaderManifest() {
  if (const auto bundle = Bundle::ofRunningProgram()) return loadDownloaderManifest(*bundle);
  std::error_code ec;
  // The link names the program file itself, so the climb starts with the folder that holds it.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return checkoutManifestAround(exe);
}

}  // namespace fennowl::app
