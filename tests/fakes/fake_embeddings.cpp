/*
 * Answers embedding requests from a function the test supplies and keeps the texts it was asked
 * for. The route helpers build vectors in a space with one axis per classifier label, so a
 * prompt's component on an axis is its score for that label. route_embeddings() joins the two,
 * serving label phrases as axes and prompts as given.
 */
#include "fakes/fake_embeddings.h"

#include <cmath>
#include <stdexcept>

#include "agent_cli/classifier.h"

namespace fennowl::test {

// Recorded before the function runs, so failed calls are listed too. The lock is released first,
// so the function may itself call calls().
Result<std::vector<embeddings::Vector>> FakeEmbeddings::embed(const std::vector<std::string>& texts) const {
  {
    std::lock_guard lock(mu_);
    calls_.push_back(texts);
  }
  return fn_(texts);
}

std::vector<std::vector<std::string>> FakeEmbeddings::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

namespace {

// A label's position here is its axis number, so the table order must match wherever axes are
// used.
const std::vector<std::string>& route_labels() {
  static const std::vector<std::string> labels = [] {
    std::vector<std::string> out;
    for (const auto* table : {&classifier::intent_table(), &classifier::capability_table(),
                              &classifier::difficulty_table()}) {
      for (const auto& row : *table) out.emplace_back(row.label);
    }
    return out;
  }();
  return labels;
}

}  // namespace

std::size_t route_axis(const std::string& label) {
  const auto& labels = route_labels();
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (labels[i] == label) return i;
  }
  // Throws, so a misspelt label cannot pass as a zero score.
  throw std::invalid_argument("no route label " + label);
}

std::size_t route_dimensions() { return route_labels().size() + 1; }

embeddings::Vector route_vector(const std::map<std::string, float>& scores) {
  embeddings::Vector v(route_dimensions(), 0.0F);
  double used = 0;
  for (const auto& [label, score] : scores) {
    v[route_axis(label)] = score;
    used += double(score) * score;
  }
  if (used > 1.0 + 1e-9) throw std::invalid_argument("scores longer than a unit vector");
  // A single score of 0.6 leaves a slack of about 0.8, since 0.36 + 0.64 = 1. The max() keeps a
  // sum that the tolerance let through slightly above 1 from giving the square root of a negative
  // number.
  v.back() = static_cast<float>(std::sqrt(std::max(0.0, 1.0 - used)));
  return v;
}

std::unique_ptr<FakeEmbeddings> route_embeddings(std::map<std::string, embeddings::Vector> prompts) {
  std::map<std::string, std::size_t> phrase_axis;
  for (const auto* table :
       {&classifier::intent_table(), &classifier::capability_table(), &classifier::difficulty_table()}) {
    for (const auto& row : *table) {
      // A phrase listed under two labels keeps the later one.
      for (auto p : row.phrases) phrase_axis[std::string(p)] = route_axis(std::string(row.label));
    }
  }
  return std::make_unique<FakeEmbeddings>(
      [phrase_axis = std::move(phrase_axis), prompts = std::move(prompts)](
          const std::vector<std::string>& texts) -> Result<std::vector<embeddings::Vector>> {
        std::vector<embeddings::Vector> out;
        for (const auto& t : texts) {
          // Phrases are looked up first, so a prompt with the same text as a phrase gets the
          // phrase's axis.
          if (auto it = phrase_axis.find(t); it != phrase_axis.end()) {
            embeddings::Vector v(route_dimensions(), 0.0F);
            v[it->second] = 1.0F;
            out.push_back(std::move(v));
          } else if (auto p = prompts.find(t); p != prompts.end()) {
            out.push_back(p->second);
          } else {
            return Error("fake embedder: unknown text", t);
          }
        }
        return out;
      });
}

}  // namespace fennowl::test
