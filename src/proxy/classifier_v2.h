// The second-generation route classifier: an embedding of the request's text
// scored by a small classification head (classifier_head.onnx) over the four
// labels "S_local", "XL_local", "S_cloud" and "XL_cloud".
//
// The classifier is built at its first classification, under one lock that
// is held across the build and every classification; a failed build leaves
// it empty, and the next classification searches and loads again.
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "proxy/classifier.h"

namespace fennowl::embeddings {
class Embeddings;
class OnnxSession;
}  // namespace fennowl::embeddings

namespace fennowl::proxy {

// The head's outputs, in this order.
inline constexpr std::array<std::string_view, 4> kClassifierLabels = {"S_local", "XL_local", "S_cloud", "XL_cloud"};

// Local for the labels ending in "_local", Remote for the others.
TargetClass target_of_label(std::string_view label);

struct LabelScore {
  std::string_view label;  // one of kClassifierLabels
  float score = 0;
};

// How sure the best (first) of `scores` is, from 0 to 1: its score itself
// when the scores already form a distribution (none negative, their sum 1
// give or take 1e-3), else its share of the softmax of the scores that are
// numbers. Nothing when there are no scores or the best is not a number.
std::optional<double> best_label_confidence(const std::vector<LabelScore>& scores);

// Where the head file is: FENNOWL_CLASSIFIER_HEAD (which must then exist),
// else models/classifier_head.onnx under the working folder, else the
// bundle's Resources/models folder, else
// ~/Library/Application Support/Fennowl/models (under $HOME on every
// platform, as the not-found message names it).
Result<std::filesystem::path> find_head_path();

// An embedder and the head over its vectors.
class ClassifierV2 {
 public:
  ClassifierV2(std::unique_ptr<embeddings::Embeddings> embedder, std::unique_ptr<embeddings::OnnxSession> head);
  ~ClassifierV2();
  ClassifierV2(const ClassifierV2&) = delete;
  ClassifierV2& operator=(const ClassifierV2&) = delete;

  // The programs' embedding model (FENNOWL_EMBEDDING_CACHE_DIR, else the
  // bundle's embedding_cache folder; its error unchanged) and the head at
  // `head_path`.
  static Result<std::unique_ptr<ClassifierV2>> create(const std::filesystem::path& head_path);

  // The head's scores of `text` as it gives them (the first four values of
  // its output 0 paired with kClassifierLabels in order), best first; equal
  // scores keep the label order, and a score that is not a number stays
  // where it is. A head that gives no value at all is an error.
  Result<std::vector<LabelScore>> classify_all(std::string_view text) const;

 private:
  std::unique_ptr<embeddings::Embeddings> embedder_;
  std::unique_ptr<embeddings::OnnxSession> head_;
};

class V2RouteClassifier final : public RouteClassifier {
 public:
  V2RouteClassifier();
  ~V2RouteClassifier() override;
  // Blocks for the model load and the model runs: call it on a blocking
  // pool, never on an I/O thread.
  Result<TargetClass> classify_target(std::string_view text) override;

 private:
  std::mutex mu_;
  std::unique_ptr<ClassifierV2> model_;
};

}  // namespace fennowl::proxy
