// The second-generation route classifier: an embedding of the request's text
// scored by a small classification head (classifier_head.onnx) over the four
// labels "S_local", "XL_local", "S_cloud" and "XL_cloud".
//
// The classifier is built at its first classification, under one lock that
// is held across the build and every classification; a failed build leaves
// it empty, and the next classification searches and loads again.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/error.h"
#include "proxy/classifier.h"

namespace fennowl::proxy {

// Where the head file is: FENNOWL_CLASSIFIER_HEAD (which must then exist),
// else models/classifier_head.onnx under the working folder, else the
// bundle's Resources/models folder, else the models folder of the product
// in the user's configuration folder.
Result<std::filesystem::path> find_head_path();

// The embedding-model folder: FENNOWL_EMBEDDING_CACHE_DIR, else the bundle's
// Resources/embedding_cache, each only when it holds the model's entry.
Result<std::filesystem::path> find_embedding_cache();

class V2RouteClassifier final : public RouteClassifier {
 public:
  V2RouteClassifier();
  ~V2RouteClassifier() override;
  Result<TargetClass> classify_target(std::string_view text) override;

 private:
  struct Model;
  std::mutex mu_;
  std::unique_ptr<Model> model_;
};

}  // namespace fennowl::proxy
