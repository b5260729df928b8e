// fennowl-classify: the chat router's classifier. Reads the prompt from
// standard input and writes the route classifier's verdict on it as one JSON
// object, {"label": "<label>", "confidence": <0..1>}, and a line feed.
//
// The head file is FENNOWL_CLASSIFIER_HEAD and the embedding-model folder
// FENNOWL_EMBEDDING_CACHE_DIR, each searched for as the proxy's classifier
// does when unset. Any failure writes one line to standard error, nothing to
// standard output, and exits with status 1.
#include <unistd.h>

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "base/env.h"
#include "base/error.h"
#include "base/file_io.h"
#include "base/utf8_text.h"
#include "embeddings.h"
#include "proxy/classifier_v2.h"

namespace {

using namespace fennowl;

// A prompt longer than this is refused rather than held: the classifier
// reads only the first few hundred tokens anyway.
constexpr std::size_t kMaxPromptBytes = 16 * 1024 * 1024;

// Standard input to its end. A descriptor that cannot be read (closed, a
// folder) is an error like any other, never an exception.
Result<std::string> read_prompt() {
  auto read = file_io::read_fd(STDIN_FILENO, kMaxPromptBytes);
  if (!read && read.error().is(ErrorKind::invalid_input)) {
    return Error(ErrorKind::invalid_input,
                 fmt::format("The prompt on standard input is longer than {} bytes", kMaxPromptBytes));
  }
  if (!read) {
    return Error(ErrorKind::io,
                 fmt::format("Failed to read the prompt from standard input: {}", read.error().message()));
  }
  std::string prompt = std::move(*read);
  if (!utf8_text::is_valid(prompt)) {
    return Error(ErrorKind::invalid_input, "The prompt on standard input is not valid UTF-8");
  }
  return prompt;
}

// The verdict line, without its line feed.
Result<std::string> classify(const std::string& prompt) {
  auto head_path = proxy::find_head_path();
  FENNOWL_TRY(head_path);
  // The embedding model is loaded quietly: standard error carries only a
  // failure's line.
  auto cache = embeddings::find_cache_dir(env::get(embeddings::kCacheDirVariable), embeddings::executable_path());
  FENNOWL_TRY(cache);
  auto embedder = embeddings::MiniLmEmbeddings::load(*cache);
  FENNOWL_TRY(embedder);
  auto head = embeddings::OnnxSession::open(*head_path, "head");
  FENNOWL_TRY(head);
  const proxy::ClassifierV2 classifier(std::move(*embedder), std::move(*head));
  auto scores = classifier.classify_all(prompt);
  FENNOWL_TRY(scores);
  const auto confidence = proxy::best_label_confidence(*scores);
  if (!confidence) return Error("The classification head's best score is not a number");
  return fmt::format("{{\"label\": \"{}\", \"confidence\": {}}}", scores->front().label, *confidence);
}

}  // namespace

int main() {
  auto prompt = read_prompt();
  auto verdict = prompt ? classify(*prompt) : Result<std::string>(std::move(prompt).error());
  if (!verdict) {
    std::string line = verdict.error().chain();
    for (char& c : line) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    fmt::print(stderr, "fennowl-classify: {}\n", line);
    return 1;
  }
  const std::string out = *verdict + "\n";
  if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) {
    fmt::print(stderr, "fennowl-classify: Failed to write the verdict to standard output\n");
    return 1;
  }
  return 0;
}
