#include "proxy/classifier_v2.h"

#include <system_error>

#include <fmt/format.h>

#include "base/env.h"
#include "base/utf8_text.h"

namespace fennowl::proxy {

namespace {

constexpr std::string_view kEmbeddingEntry = "models--Qdrant--all-MiniLM-L6-v2-onnx";

bool path_exists(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

// The folder two levels above the running program (<bundle>/Contents for
// <bundle>/Contents/MacOS/fennowl-proxy).
std::optional<std::filesystem::path> program_grandparent() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  const auto dir = exe.parent_path();
  if (!dir.has_parent_path() || dir.parent_path() == dir) return std::nullopt;
  return dir.parent_path();
}

// The user's configuration folder: ~/Library/Application Support on macOS,
// $XDG_CONFIG_HOME or ~/.config elsewhere.
std::optional<std::filesystem::path> user_config_dir() {
  const auto home = env::get("HOME");
#ifdef __APPLE__
  if (!home || home->empty()) return std::nullopt;
  return std::filesystem::path(*home) / "Library" / "Application Support";
#else
  if (auto xdg = env::get("XDG_CONFIG_HOME"); xdg && std::filesystem::path(*xdg).is_absolute())
    return std::filesystem::path(*xdg);
  if (!home || home->empty()) return std::nullopt;
  return std::filesystem::path(*home) / ".config";
#endif
}

}  // namespace

Result<std::filesystem::path> find_head_path() {
  if (auto set = env::get("FENNOWL_CLASSIFIER_HEAD"); set && utf8_text::is_valid(*set)) {
    const std::filesystem::path p(*set);
    if (path_exists(p)) return p;
    return Error(ErrorKind::not_found, fmt::format("FENNOWL_CLASSIFIER_HEAD set to {} but file does not exist", *set));
  }
  const std::filesystem::path local = std::filesystem::path("models") / "classifier_head.onnx";
  if (path_exists(local)) return local;
  if (auto contents = program_grandparent()) {
    auto p = *contents / "Resources" / "models" / "classifier_head.onnx";
    if (path_exists(p)) return p;
  }
  if (auto config = user_config_dir()) {
    auto p = *config / "Fennowl" / "models" / "classifier_head.onnx";
    if (path_exists(p)) return p;
  }
  return Error(ErrorKind::not_found,
               "Classification head ONNX file not found. Searched:\n"
               "1. $FENNOWL_CLASSIFIER_HEAD (not set)\n"
               "2. ./models/classifier_head.onnx\n"
               "3. <app bundle>/Contents/Resources/models/classifier_head.onnx\n"
               "4. ~/Library/Application Support/Fennowl/models/classifier_head.onnx");
}

Result<std::filesystem::path> find_embedding_cache() {
  if (auto dir = env::get("FENNOWL_EMBEDDING_CACHE_DIR")) {
    const std::filesystem::path p(*dir);
    if (path_exists(p / kEmbeddingEntry)) return p;
  }
  if (auto contents = program_grandparent()) {
    auto p = *contents / "Resources" / "embedding_cache";
    if (path_exists(p / kEmbeddingEntry)) return p;
  }
  return Error(ErrorKind::not_found,
               "AllMiniLM-L6-V2 model not found in the app bundle (Contents/Resources/embedding_cache/).");
}

// The loaded embedder and head. The head runtime is not part of this build
// yet, so a classifier whose files are all present still fails to load.
struct V2RouteClassifier::Model {};

V2RouteClassifier::V2RouteClassifier() = default;
V2RouteClassifier::~V2RouteClassifier() = default;

Result<TargetClass> V2RouteClassifier::classify_target(std::string_view) {
  std::lock_guard lock(mu_);
  if (!model_) {
    auto head = find_head_path();
    FENNOWL_TRY(head);
    auto cache = find_embedding_cache();
    FENNOWL_TRY(cache);
    return Error(fmt::format("Failed to load ONNX head from {}", head->string()),
                 Error("the classification head runtime is not available in this build"));
  }
  return Error("the route classifier is not available in this build");
}

}  // namespace fennowl::proxy
