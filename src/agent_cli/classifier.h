// Prompt classification: scores of a prompt in three dimensions (what the
// user wants, which capabilities the task touches, how hard it is), from the
// cosine similarity of its sentence embedding with the centroids of fixed
// example phrases per label.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/route_types.h"
#include "embeddings.h"
#include "base/error.h"

namespace fennowl::classifier {

// A label with its example phrases.
struct LabelPhrases {
  std::string_view label;
  std::vector<std::string_view> phrases;
};

// The example phrases of each dimension, labels in table order (which is the
// order of equal scores).
const std::vector<LabelPhrases>& intent_table();
const std::vector<LabelPhrases>& capability_table();
const std::vector<LabelPhrases>& difficulty_table();

// A label with the unit-length mean of its phrases' embeddings.
struct Reference {
  std::string label;
  embeddings::Vector centroid;
};

// One embedding call per label (its phrases together), then the centroid.
Result<std::vector<Reference>> build_refs(const embeddings::Embeddings& embedder,
                                          const std::vector<LabelPhrases>& table);

// Cosine similarity of `prompt` with every reference, best first; equal
// scores keep the reference order.
ClassifierResult score_dimension(std::string_view name, const embeddings::Vector& prompt,
                                 const std::vector<Reference>& refs);

// Cosine similarity: the dot product over the common length divided by both
// full-length norms; 0 when either vector is all zeros.
float cosine_similarity(const embeddings::Vector& a, const embeddings::Vector& b);

// Where the reference centroids are kept between runs: the user's cache
// folder. The model's own folder is not used: it sits inside the app bundle,
// which is read-only (and signed) once installed.
//   XDG_CACHE_HOME/fennowl when XDG_CACHE_HOME is an absolute path;
//   otherwise HOME/Library/Caches/Fennowl on macOS, HOME/.cache/fennowl
//   elsewhere; nothing without a HOME.
// Values that are not valid UTF-8 count as unset.
std::optional<std::filesystem::path> centroid_cache_dir(const std::optional<std::string>& xdg_cache_home,
                                                        const std::optional<std::string>& home);

// The same for this process: XDG_CACHE_HOME from the environment and
// `paths::home()`.
std::optional<std::filesystem::path> centroid_cache_dir();

// The route classifier. Immutable once built; `classify` may run on several
// threads at once.
class Classifier {
 public:
  // Loads the sentence-embedding model (the programs' loader) and takes the
  // reference centroids from the cache folder (`centroid_cache_dir()`) or
  // computes them. Blocks: run it on a blocking worker.
  static Result<Classifier> create();

  // The same over a given embedder. With a `cache_dir` and an embedder that
  // has a cache key, the centroids are read from a file in that folder when
  // one was written for the same key and the same phrase tables; otherwise
  // they are computed (13 embedding calls) and the file is written: the
  // folder (made owner-only when created) gets a private file, written under
  // a temporary name and renamed into place. A file that is damaged, short
  // or made for another key is ignored and replaced; a file that cannot be
  // written costs only the next run's time. Without either, the centroids
  // are always computed.
  static Result<Classifier> with_embedder(std::unique_ptr<embeddings::Embeddings> embedder,
                                          const std::optional<std::filesystem::path>& cache_dir = std::nullopt);

  Result<ClassificationOutput> classify(std::string_view prompt) const;

  const std::vector<Reference>& intent_refs() const { return intent_; }
  const std::vector<Reference>& capability_refs() const { return capability_; }
  const std::vector<Reference>& difficulty_refs() const { return difficulty_; }

 private:
  Classifier() = default;
  std::vector<Reference> intent_;
  std::vector<Reference> capability_;
  std::vector<Reference> difficulty_;
  std::unique_ptr<embeddings::Embeddings> embedder_;
};

}  // namespace fennowl::classifier
