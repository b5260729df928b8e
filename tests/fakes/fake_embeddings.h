// An `Embeddings` whose vectors a test chooses, and vectors that give chosen
// route-classifier scores.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "embeddings.h"

namespace fennowl::test {

class FakeEmbeddings : public embeddings::Embeddings {
 public:
  using Fn = std::function<Result<std::vector<embeddings::Vector>>(const std::vector<std::string>& texts)>;
  explicit FakeEmbeddings(Fn fn) : fn_(std::move(fn)) {}

  Result<std::vector<embeddings::Vector>> embed(const std::vector<std::string>& texts) const override;

  // The texts of every call so far, in call order.
  std::vector<std::vector<std::string>> calls() const;

 private:
  Fn fn_;
  mutable std::mutex mu_;
  mutable std::vector<std::vector<std::string>> calls_;
};

// Route-table space: one axis per label of the classifier's tables (intent,
// then capability, then difficulty labels, in table order) and one last
// slack axis.
std::size_t route_axis(const std::string& label);
std::size_t route_dimensions();

// A unit vector whose cosine with each named label's axis is the given score
// (the rest of its length goes to the slack axis; the squares of the scores
// must not add up to more than 1).
embeddings::Vector route_vector(const std::map<std::string, float>& scores);

// Every example phrase of a label maps to that label's axis, so the
// centroids are the axes; any other text gets prompts.at(text) (a text not
// in the map fails the call).
std::unique_ptr<FakeEmbeddings> route_embeddings(std::map<std::string, embeddings::Vector> prompts);

}  // namespace fennowl::test
