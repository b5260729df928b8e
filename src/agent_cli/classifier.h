// Prompt classification: scores of a prompt in three dimensions (what the
// user wants, which capabilities the task touches, how hard it is), from the
// cosine similarity of its sentence embedding with the centroids of fixed
// example phrases per label.
#pragma once

#include <memory>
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

// The route classifier. Immutable once built; `classify` may run on several
// threads at once.
class Classifier {
 public:
  // Loads the sentence-embedding model (the programs' loader) and computes
  // the reference centroids. Blocks for seconds: run it on a blocking worker.
  static Result<Classifier> create();

  // The same over a given embedder.
  static Result<Classifier> with_embedder(std::unique_ptr<embeddings::Embeddings> embedder);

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
