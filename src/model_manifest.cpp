/*
 * Loads the model manifest from JSON, chooses models by the machine's memory, and finds the
 * manifest and model files on disk. find_manifest prefers a copy placed relative to the running
 * program over the one in the checkout; from_file then reads the bytes, checks that they are UTF-8
 * and passes them to the strict JSON reader. find_model_file looks in the user's Application
 * Support directory before the app bundle. The selection methods return pointers into the
 * manifest's own vector, so they hold only while that Manifest lives and its models are not
 * changed.
 */
#include "model_manifest.h"

#include "base/json_reader.h"
#include "model_manifest_fields.h"
#include "base/paths.h"
#include "base/utf8_text.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <system_error>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#ifndef FENNOWL_SOURCE_DIR
// With this fallback checkout_dir is relative, so the manifest is looked for in the current
// working directory.
#define FENNOWL_SOURCE_DIR "."
#endif

namespace fennowl::model_manifest {

namespace fs = std::filesystem;

std::string default_min_macos() { return "15.0"; }
std::string default_arch() { return "arm64"; }
std::string default_cache_type() { return "f16"; }


namespace {

// ---------------------------------------------------------------------------
// Reading the manifest: the strict reader with the manifest's types.

using json_reader::Reader;

ModelTier read_tier(Reader& r) {
  const std::string w = r.string("variant identifier");
  static constexpr std::array<std::pair<std::string_view, ModelTier>, 4> kTiers{{
      {"tiny", ModelTier::Tiny},
      {"small", ModelTier::Small},
      {"default", ModelTier::Default},
      {"large", ModelTier::Large},
  }};
  // The match is exact and case-sensitive: "small" is a tier, "Small" is an error.
  for (const auto& [word, tier] : kTiers)
    if (w == word) return tier;
  // No return follows, so fail must not come back to the caller.
  r.fail(fmt::format("unknown variant `{}`, expected one of `tiny`, `small`, `default`, `large`", w));
}

// Ties each JSON key to the member it fills, then lets r.object do the reading. The keys come from
// three places: the two add_ helpers and the chain here, so look in all of them before adding one.
ModelDef read_model(Reader& r) {
  ModelDef m;
  json_reader::Object fields("struct ModelDef");
  add_download_fields(fields, m)
      .optional("min_macos", m.min_macos)
      .optional("arch", m.arch)
      .required("ctx_size", m.ctx_size)
      .required("n_gpu_layers", m.n_gpu_layers)
      .required("app_support_subdir", m.app_support_subdir)
      .optional("tier", [&m](Reader& v) { m.tier = read_tier(v); })
      .optional("cache_type_k", m.cache_type_k)
      .optional("cache_type_v", m.cache_type_v)
      .optional("auto_select", m.auto_select)
      .optional("bundled", m.bundled);
  add_server_tuning_fields(fields, m);
  r.object(fields);
  return m;
}

// Models are appended in the order of the file. That order matters later: it breaks ties in
// select_initial_model and decides which of two equal ids is found.
Manifest read_manifest(Reader& r) {
  Manifest out;
  json_reader::Object fields("struct Manifest");
  fields.required("version", out.version)
      .required("models",
                [&out](Reader& v) { v.array([&out](Reader& e) { out.models.push_back(read_model(e)); }); })
      .required("default_model", out.default_model_id);
  r.object(fields);
  return out;
}

// The error_code form does not throw; a path that cannot be examined, for instance for lack of
// permission, counts as absent.
bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

}  // namespace

Result<Manifest> Manifest::parse(std::string_view text) {
  auto manifest = json_reader::parse(text, read_manifest);
  if (!manifest) return Error("Failed to parse model manifest JSON", std::move(manifest).error());
  return manifest;
}

Result<Manifest> Manifest::from_file(const fs::path& path) {
  std::string context = fmt::format("Failed to read manifest: {}", path.string());
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return Error(context, std::generic_category().message(errno));
  std::string text;
  char buf[65536];
  for (;;) {
    std::size_t n = std::fread(buf, 1, sizeof buf, f);
    text.append(buf, n);
    // A short read means either the end or an error, and ferror tells them apart below. A file of
    // exactly 65536 bytes takes a second read, which returns 0.
    if (n < sizeof buf) break;
  }
  // errno is saved before fclose, which may overwrite it.
  int read_errno = std::ferror(f) ? errno : 0;
  std::fclose(f);
  if (read_errno) return Error(context, std::generic_category().message(read_errno));
  if (!utf8_text::is_valid(text)) return Error(context, "stream did not contain valid UTF-8");
  return parse(text);
}

Result<const ModelDef*> Manifest::default_model() const {
  for (const auto& m : models)
    if (m.id == default_model_id) return &m;
  return Error(fmt::format("Default model '{}' not found in manifest", default_model_id));
}

// Picks the most demanding model that still fits. With auto_select models needing 8, 16 and 32 GB
// and 24 GB of memory, the first two fit and the 16 GB one is returned. The sort is stable, so
// among equal needs the earlier in the manifest wins; null means that none fits.
const ModelDef* Manifest::select_initial_model(std::uint32_t ram_gb) const {
  std::vector<const ModelDef*> fits;
  for (const auto& m : models)
    if (m.auto_select && m.min_ram_gb <= ram_gb) fits.push_back(&m);
  std::stable_sort(fits.begin(), fits.end(),
                   [](const ModelDef* a, const ModelDef* b) { return a->min_ram_gb > b->min_ram_gb; });
  return fits.empty() ? nullptr : fits.front();
}

// The order here is the order in which offered_models returns its results, whatever the order in
// the manifest.
const std::vector<std::string>& offered_model_ids() {
  static const std::vector<std::string> ids{"qwen3.6-35b-a3b-mtp-q4", "qwen3.5-9b-mtp-q4", "qwen3.5-4b-mtp-iq4xs"};
  return ids;
}

bool is_offered(std::string_view id, std::int64_t min_ram_gb, std::int64_t ram_gb) {
  const auto& ids = offered_model_ids();
  return ram_gb >= min_ram_gb && std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Ids the manifest lacks are left out. Unlike select_initial_model, this does not look at
// auto_select.
std::vector<const ModelDef*> Manifest::offered_models(std::int64_t ram_gb) const {
  std::vector<const ModelDef*> out;
  for (const auto& id : offered_model_ids()) {
    const auto it = std::find_if(models.begin(), models.end(), [&](const ModelDef& m) { return m.id == id; });
    if (it != models.end() && is_offered(it->id, it->min_ram_gb, ram_gb)) out.push_back(&*it);
  }
  return out;
}

// Asking for the path also creates its directory, but does not tell whether the model file is
// there.
Result<fs::path> ModelDef::model_path() const {
  const auto home = paths::home();
  if (!home) return Error("$HOME must be set");
  fs::path dir = fs::path(*home) / "Library/Application Support" / app_support_subdir;
  std::error_code ec;
  fs::create_directories(dir, ec);  // best effort: the existence check that follows reports the rest
  return dir / filename;
}

std::optional<fs::path> ModelDef::bundled_path() const { return bundled_path(running_program_path()); }

std::optional<fs::path> ModelDef::bundled_path(const std::optional<fs::path>& program) const {
  if (!program) return std::nullopt;
  fs::path macos = program->parent_path();
  fs::path contents = macos.parent_path();
  fs::path bundle = contents.parent_path();
  // Refuses programs that lie too near the root: for /usr/bin/x the third parent is /, which has
  // no file name.
  if (!program->has_parent_path() || !macos.has_parent_path() || !contents.has_parent_path() ||
      macos.filename().empty() || contents.filename().empty() || bundle.filename().empty())
    return std::nullopt;
  std::string name = bundle.filename().string();
  // The length test must precede the substr, as size() - 4 would wrap around for a shorter name.
  if (!utf8_text::is_valid(name) || name.size() < 4 || name.substr(name.size() - 4) != ".app") return std::nullopt;
  fs::path candidate = contents / "Resources" / "Models" / filename;
  if (path_exists(candidate)) return candidate;
  return std::nullopt;
}

std::optional<fs::path> running_program_path() {
#if defined(__APPLE__)
  std::uint32_t size = 0;
  // Called without a buffer, it only stores the size needed, which counts the closing NUL.
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return std::nullopt;
  // Drops the NUL, which would otherwise become part of the path.
  buf.resize(std::strlen(buf.c_str()));
  std::error_code ec;
  // Resolves symbolic links, so that a program started through a link is still found inside its
  // bundle.
  auto p = fs::canonical(buf, ec);
  if (ec) return fs::path(buf);
  return p;
#else
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
#endif
}

fs::path checkout_dir() { return fs::path(FENNOWL_SOURCE_DIR); }

Result<Manifest> find_manifest() { return find_manifest(running_program_path(), checkout_dir()); }

Result<Manifest> find_manifest(const std::optional<fs::path>& program, const fs::path& checkout) {
  if (program && program->has_parent_path() && program->parent_path().has_parent_path()) {
    // For X.app/Contents/MacOS/x this is X.app/Contents. No .app ending is required here, so
    // /opt/bin/x leads to /opt/Resources.
    fs::path grand = program->parent_path().parent_path();
    if (!grand.empty()) {
      fs::path candidate = grand / "Resources" / "model-manifest.json";
      // The first manifest that exists settles the matter: if it cannot be read or parsed, its
      // error is returned and the checkout is not tried.
      if (path_exists(candidate)) return Manifest::from_file(candidate);
    }
  }
  fs::path dev = checkout / "model-manifest.json";
  if (path_exists(dev)) return Manifest::from_file(dev);
  return Error("model-manifest.json not found. Expected in app bundle (Contents/Resources/) or repo root.");
}

}  // namespace fennowl::model_manifest

namespace fennowl::orchestrator {

namespace fs = std::filesystem;

Result<fs::path> find_model_file(const model_manifest::ModelDef& model) {
  return find_model_file(model, model_manifest::running_program_path());
}

Result<fs::path> find_model_file(const model_manifest::ModelDef& model, const std::optional<fs::path>& program) {
  auto path = model.model_path();
  // Without a home directory the search ends here, before the bundle is looked at.
  FENNOWL_TRY(path);
  std::error_code ec;
  // The user's own copy wins over the bundled one when both exist.
  if (fs::exists(*path, ec)) return *path;
  if (auto bundled = model.bundled_path(program)) return *bundled;
  return Error(fmt::format(
      "Model not found at {}.\nThe Fennowl app downloads the model on first launch.\nFor development: download {} "
      "and place it in ~/Library/Application Support/{}/",
      path->string(), model.filename, model.app_support_subdir));
}

}  // namespace fennowl::orchestrator
