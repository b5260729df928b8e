/*
 * Turns a text into a local or remote verdict by way of an embedding, four label scores and the
 * suffix of the best label. The first classification looks for the head file, loads the embedder
 * and the head, and keeps the pair for later calls; that state is shared and guarded by one mutex.
 * The confidence calculation stands apart from this path and expects scores already ordered as
 * classify_all returns them.
 */
#include "proxy/classifier_v2.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/env.h"
#include "base/paths.h"
#include "base/utf8_text.h"
#include "embeddings.h"

namespace fennowl::proxy {

namespace {

bool path_exists(const std::filesystem::path& p) {
  std::error_code ec;
  // The error_code overload does not throw: a path that cannot be examined counts as absent, and
  // the search moves on.
  return std::filesystem::exists(p, ec);
}

// The folder two levels above the running program (<bundle>/Contents for
// <bundle>/Contents/MacOS/fennowl-proxy).
std::optional<std::filesystem::path> program_grandparent() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // A link that cannot be read gives no folder, which makes find_head_path skip the bundle step
  // instead of failing.
  if (ec || !exe.has_parent_path()) return std::nullopt;
  const auto dir = exe.parent_path();
  // For a program directly under the root, dir is "/", which is its own parent, so there is no
  // second level to return.
  if (!dir.has_parent_path() || dir.parent_path() == dir) return std::nullopt;
  return dir.parent_path();
}

// The head's place in the app-support folder, the same path under $HOME on
// every platform.
std::optional<std::filesystem::path> app_support_head() {
  const auto home = env::get("HOME");
  if (!home || home->empty() || !utf8_text::is_valid(*home)) return std::nullopt;
  return paths::app_support_dir(*home) / "models" / "classifier_head.onnx";
}

}  // namespace

Result<std::filesystem::path> find_head_path() {
  // A value that is not valid UTF-8 is passed over as if unset. A valid one ends the search either
  // way: when its file is missing, the error is returned and no other place is tried.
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
  if (auto p = app_support_head(); p && path_exists(*p)) return *p;
  return Error(ErrorKind::not_found,
               "Classification head ONNX file not found. Searched:\n"
               "1. $FENNOWL_CLASSIFIER_HEAD (not set)\n"
               "2. ./models/classifier_head.onnx\n"
               "3. <app bundle>/Contents/Resources/models/classifier_head.onnx\n"
               "4. ~/Library/Application Support/Fennowl/models/classifier_head.onnx");
}

TargetClass target_of_label(std::string_view label) {
  // The length test comes first because the subtraction would wrap around for a label shorter than
  // six characters.
  return label.size() >= 6 && label.substr(label.size() - 6) == "_local" ? TargetClass::local : TargetClass::remote;
}

std::optional<double> best_label_confidence(const std::vector<LabelScore>& scores) {
  if (scores.empty() || !std::isfinite(scores.front().score)) return std::nullopt;
  double sum = 0;
  bool distribution = true;
  // The first score need not be the largest, since one that is not a number can hold up the
  // sorting; the true maximum is therefore collected in the loop.
  double top = scores.front().score;
  for (const auto& s : scores) {
    if (!std::isfinite(s.score) || s.score < 0) distribution = false;
    if (std::isfinite(s.score)) {
      sum += s.score;
      top = std::max(top, static_cast<double>(s.score));
    }
  }
  if (distribution && std::abs(sum - 1.0) <= 1e-3) return static_cast<double>(scores.front().score);
  double total = 0;
  for (const auto& s : scores) {
    // Subtracting the maximum keeps each exponent at or below 0, so large scores cannot overflow,
    // and the total is at least 1. Scores 2, 1, 0, 0 sum to 3, so they are no distribution: the
    // terms are 1, 0.368, 0.135 and 0.135, and the first one's share is about 0.61.
    if (std::isfinite(s.score)) total += std::exp(static_cast<double>(s.score) - top);
  }
  const double p = std::exp(static_cast<double>(scores.front().score) - top) / total;
  if (!std::isfinite(p)) return std::nullopt;
  return p;
}

ClassifierV2::ClassifierV2(std::unique_ptr<embeddings::Embeddings> embedder,
                           std::unique_ptr<embeddings::OnnxSession> head)
    : embedder_(std::move(embedder)), head_(std::move(head)) {}
// Defined here because the header only forward-declares the embedder and session types, and
// unique_ptr needs them complete to delete them.
ClassifierV2::~ClassifierV2() = default;

Result<std::unique_ptr<ClassifierV2>> ClassifierV2::create(const std::filesystem::path& head_path) {
  auto embedder = embeddings::MiniLmEmbeddings::create();
  FENNOWL_TRY(embedder);
  auto head = embeddings::OnnxSession::open(head_path, "head");
  FENNOWL_TRY(head);
  return std::make_unique<ClassifierV2>(std::move(*embedder), std::move(*head));
}

Result<std::vector<LabelScore>> ClassifierV2::classify_all(std::string_view text) const {
  auto vectors = embedder_->embed({std::string(text)});
  FENNOWL_TRY(vectors);
  if (vectors->empty()) return Error("No embedding returned for prompt");
  std::vector<float> input = std::move(vectors->front());
  // One row of input.size() columns. The size has to be read before the vector is moved into run
  // below.
  const std::vector<std::int64_t> shape{1, static_cast<std::int64_t>(input.size())};
  auto values = head_->run(std::move(input), shape);
  FENNOWL_TRY(values);
  if (values->empty()) return Error("The classification head returned no scores");

  std::vector<LabelScore> scores;
  for (std::size_t i = 0; i < values->size() && i < kClassifierLabels.size(); ++i) {
    scores.push_back({kClassifierLabels[i], (*values)[i]});
  }
  // Insertion sort: a pair moves ahead only past strictly lower scores.
  for (std::size_t i = 1; i < scores.size(); ++i) {
    // Scores 0.1, 0.5, 0.5, 0.2 come out as XL_local, S_cloud, XL_cloud, S_local. A comparison
    // with a value that is not a number is false, so it merely stops the move, whereas std::sort
    // requires a consistent ordering.
    for (std::size_t j = i; j > 0 && scores[j].score > scores[j - 1].score; --j) std::swap(scores[j], scores[j - 1]);
  }
  return scores;
}

V2RouteClassifier::V2RouteClassifier() = default;
V2RouteClassifier::~V2RouteClassifier() = default;

Result<TargetClass> V2RouteClassifier::classify_target(std::string_view text) {
  // Concurrent callers queue here, so the model is built once and is run by one request at a time.
  std::lock_guard lock(mu_);
  if (!model_) {
    auto head = find_head_path();
    FENNOWL_TRY(head);
    auto built = ClassifierV2::create(*head);
    FENNOWL_TRY(built);
    // Assigned only after both the search and the build have succeeded, which is what lets a later
    // call retry after a failure.
    model_ = std::move(*built);
  }
  auto scores = model_->classify_all(text);
  FENNOWL_TRY(scores);
  // There is a first score here: classify_all reports an empty result as an error.
  return target_of_label(scores->front().label);
}

}  // namespace fennowl::proxy
