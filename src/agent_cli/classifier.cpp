#include "agent_cli/classifier.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace fennowl::classifier {

// The phrases are data: they are embedded exactly as written, misspellings
// included.
const std::vector<LabelPhrases>& intent_table() {
  static const std::vector<LabelPhrases> table = {
      {"bugfix",
       {"fix the bug in the login handler",
        "debug an error in the code",
        "there is a crash when I click submit",
        "the API returns a 500 error, investigate and patch it",
        "fix the regression in the test suite"}},
      {"plan",
       {"design a system for handling user authentication",
        "plan the architecture for the new microservice",
        "outline the steps to migrate from PostgreSQL to SQLite",
        "create a technical design document for the feature",
        "make a website with secure login and explain the approach"}},
      {"conversation",
       {"explain how this function works",
        "what does this error message mean",
        "can you describe the project structure",
        "tell me about the tradeoffs between these approaches",
        "say hello in one word",
        "answer a brief greeting"}},
      {"typo",
       {"fix the typo in the variable name",
        "rename this function to match the convention",
        "correct the spelling mistake in the comment",
        "change the string from recieve to receive",
        "update the import path, it has a wrong directory name"}},
  };
  return table;
}

const std::vector<LabelPhrases>& capability_table() {
  static const std::vector<LabelPhrases> table = {
      {"local/credentials",
       {"read the API key from the environment variable",
        "use the credentials in .env to connect to the database",
        "access the local SSH key to authenticate",
        "read the secret from the keychain",
        "pull the token from the config file on disk"}},
      {"planning",
       {"think through the approach before writing code",
        "analyze the requirements and propose an architecture",
        "break this feature into smaller tasks",
        "evaluate the risks of this migration",
        "design the interface between these two modules",
        "plan a secure login website before implementation"}},
      {"complex code",
       {"implement a concurrent job scheduler with retry logic",
        "write a parser for this custom DSL grammar",
        "build the authentication middleware with OAuth2 flow",
        "refactor the entire data access layer to use async",
        "implement a streaming protocol handler with backpressure",
        "make a full stack website with secure password handling"}},
      {"tests/build",
       {"run the test suite and fix any failures",
        "add unit tests for the new module",
        "run cargo build and resolve the compile errors",
        "set up the CI pipeline to run integration tests",
        "make sure all tests pass before merging"}},
      {"file writing",
       {"create a new file with the configuration template",
        "write the migration script to the migrations directory",
        "generate the boilerplate code for the new endpoint",
        "save the output to a JSON file",
        "create the Dockerfile for the service"}},
      {"SSH",
       {"SSH into the production server and check the logs",
        "deploy the changes to the remote host via SSH",
        "connect to the bastion host and restart the service",
        "run a command on the remote server through SSH tunnel",
        "copy the file to the server using scp"}},
  };
  return table;
}

const std::vector<LabelPhrases>& difficulty_table() {
  static const std::vector<LabelPhrases> table = {
      {"trivial",
       {"change this variable name",
        "add a print statement here",
        "update the version number in the config",
        "fix the indentation in this file",
        "remove this unused import",
        "answer with a single word"}},
      {"moderate",
       {"add input validation to the form handler",
        "write a function to parse CSV files with error handling",
        "add pagination to the API endpoint",
        "refactor this function to reduce duplication",
        "add logging to the request pipeline"}},
      {"complex",
       {"redesign the entire state management system",
        "implement a distributed consensus algorithm",
        "build a custom query optimizer for the ORM",
        "migrate the monolith to microservices with zero downtime",
        "implement end-to-end encryption for the messaging system",
        "build a secure full stack website with login"}},
  };
  return table;
}


Result<std::vector<Reference>> build_refs(const embeddings::Embeddings& embedder,
                                          const std::vector<LabelPhrases>& table) {
  std::vector<Reference> refs;
  refs.reserve(table.size());
  for (const auto& row : table) {
    std::vector<std::string> phrases(row.phrases.begin(), row.phrases.end());
    auto vectors = embedder.embed(phrases);
    if (!vectors) {
      return Error(fmt::format("Failed to embed references for '{}'", row.label), std::move(vectors).error());
    }
    if (vectors->empty()) return Error(fmt::format("No embeddings returned for '{}'", row.label));

    // Mean of the vectors over the first one's length, then unit length.
    embeddings::Vector mean(vectors->front().size(), 0.0F);
    for (const auto& v : *vectors) {
      const std::size_t n = std::min(mean.size(), v.size());
      for (std::size_t i = 0; i < n; ++i) mean[i] += v[i];
    }
    const auto count = static_cast<float>(vectors->size());
    for (float& x : mean) x /= count;
    float sum_sq = 0.0F;
    for (float x : mean) sum_sq += x * x;
    const float norm = std::sqrt(sum_sq);
    if (norm > 0.0F) {
      for (float& x : mean) x /= norm;
    }
    refs.push_back({std::string(row.label), std::move(mean)});
  }
  return refs;
}

float cosine_similarity(const embeddings::Vector& a, const embeddings::Vector& b) {
  float dot = 0.0F;
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) dot += a[i] * b[i];
  float sa = 0.0F;
  for (float x : a) sa += x * x;
  float sb = 0.0F;
  for (float x : b) sb += x * x;
  if (sa == 0.0F || sb == 0.0F) return 0.0F;
  return dot / (std::sqrt(sa) * std::sqrt(sb));
}

ClassifierResult score_dimension(std::string_view name, const embeddings::Vector& prompt,
                                 const std::vector<Reference>& refs) {
  ClassifierResult out{std::string(name), {}};
  out.scores.reserve(refs.size());
  for (const auto& r : refs) out.scores.push_back({r.label, cosine_similarity(prompt, r.centroid)});
  // A NaN score (from a vector holding NaN or infinity) sorts last, so the
  // order stays well defined.
  auto key = [](float s) { return std::isnan(s) ? -std::numeric_limits<float>::infinity() : s; };
  std::stable_sort(out.scores.begin(), out.scores.end(),
                   [&](const ScoredCategory& x, const ScoredCategory& y) { return key(x.score) > key(y.score); });
  return out;
}

Result<Classifier> Classifier::create() {
  auto embedder = embeddings::MiniLmEmbeddings::create();
  FENNOWL_TRY(embedder);
  return with_embedder(std::move(embedder).value());
}

Result<Classifier> Classifier::with_embedder(std::unique_ptr<embeddings::Embeddings> embedder) {
  Classifier c;
  auto intent = build_refs(*embedder, intent_table());
  FENNOWL_TRY(intent);
  auto capability = build_refs(*embedder, capability_table());
  FENNOWL_TRY(capability);
  auto difficulty = build_refs(*embedder, difficulty_table());
  FENNOWL_TRY(difficulty);
  c.intent_ = std::move(intent).value();
  c.capability_ = std::move(capability).value();
  c.difficulty_ = std::move(difficulty).value();
  c.embedder_ = std::move(embedder);
  return c;
}

Result<ClassificationOutput> Classifier::classify(std::string_view prompt) const {
  auto vectors = embedder_->embed({std::string(prompt)});
  FENNOWL_TRY(vectors);
  if (vectors->empty()) return Error("No embedding returned for prompt");
  const auto& v = vectors->front();
  return ClassificationOutput{score_dimension("intent", v, intent_),
                              score_dimension("capability", v, capability_),
                              score_dimension("difficulty", v, difficulty_)};
}

}  // namespace fennowl::classifier
