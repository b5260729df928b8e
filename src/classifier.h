// Prompt classification: scores of a prompt in three dimensions (what the
// user wants, which capabilities the task touches, how hard it is).
#pragma once

#include <string>
#include <vector>

namespace fennowl::classifier {

// One label of a dimension with its cosine similarity to the prompt.
struct ScoredCategory {
  std::string label;
  float score = 0.0F;
  friend bool operator==(const ScoredCategory&, const ScoredCategory&) = default;
};

// The scores of one dimension ("intent", "capability" or "difficulty"),
// best first.
struct ClassifierResult {
  std::string dimension;
  std::vector<ScoredCategory> scores;

  // The best-scored label, or nullptr when the dimension has no scores.
  const ScoredCategory* top() const { return scores.empty() ? nullptr : &scores.front(); }
  friend bool operator==(const ClassifierResult&, const ClassifierResult&) = default;
};

struct ClassificationOutput {
  ClassifierResult intent;
  ClassifierResult capability;
  ClassifierResult difficulty;
  friend bool operator==(const ClassificationOutput&, const ClassificationOutput&) = default;
};

// Text form shown in the terminal:
//   "Classification:\n"
//   "  intent: bugfix=0.812 plan=0.400 ...\n"   (one line per dimension)
std::string to_string(const ClassificationOutput& c);

// "label=0.812" for the best label of a dimension, or "" without scores.
std::string top_display(const ClassifierResult& r);

}  // namespace fennowl::classifier
