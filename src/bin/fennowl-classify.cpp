// fennowl-classify: the chat router's classifier. Reads the prompt from
// standard input and writes the route classifier's verdict on it as one JSON
// object, {"label": "<label>", "confidence": <0..1>}, and a line feed.
//
// The head file is FENNOWL_CLASSIFIER_HEAD and the embedding-model folder
// FENNOWL_EMBEDDING_CACHE_DIR, each searched for as the proxy's classifier
// does when unset. Any failure writes one line to standard error, nothing to
// standard output, and exits with status 1; so does a verdict that cannot be
// written (standard output closed, full, or a pipe whose reader has gone).
#include <fcntl.h>
#include <unistd.h>

#include <csignal>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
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

// Opens /dev/null on each of the descriptors 0-2 that the caller left
// closed, so that no file opened later (by us or by a library) takes one of
// them and gets what is meant for standard output. Returns which were
// closed: they still count as closed.
std::array<bool, 3> fill_closed_standard_descriptors() {
  std::array<bool, 3> closed{};
  for (int fd = 0; fd < 3; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    closed[static_cast<std::size_t>(fd)] = true;
    // The lowest free descriptor, that is `fd`, the ones below being open.
    const int null_fd = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null_fd >= 0 && null_fd != fd) {
      ::dup2(null_fd, fd);
      ::close(null_fd);
    }
  }
  return closed;
}

Error bad_descriptor(std::string_view what) {
  return Error(ErrorKind::io, fmt::format("{}: {}", what, std::strerror(EBADF)));
}

// Standard input to its end. A descriptor that cannot be read (closed, a
// folder) is an error like any other, never an exception.
Result<std::string> read_prompt(bool closed) {
  if (closed) return bad_descriptor("Failed to read the prompt from standard input");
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

// Writes all of `text` to standard output and closes it: the verdict counts
// as written only when the close succeeds too.
Status write_verdict(std::string_view text, bool closed) {
  constexpr std::string_view what = "Failed to write the verdict to standard output";
  if (closed) return bad_descriptor(what);
  while (!text.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Error(ErrorKind::io, fmt::format("{}: {}", what, std::strerror(n < 0 ? errno : EIO)));
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(STDOUT_FILENO) != 0 && errno != EINTR) {
    return Error(ErrorKind::io, fmt::format("{}: {}", what, std::strerror(errno)));
  }
  return {};
}

void report(const Error& e) {
  std::string line = e.chain();
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  fmt::print(stderr, "fennowl-classify: {}\n", line);
}

}  // namespace

int main() {
  // A pipe whose reader has gone fails the write (EPIPE), which is reported
  // like any other failed write, instead of ending the program unheard.
  std::signal(SIGPIPE, SIG_IGN);
  const auto closed = fill_closed_standard_descriptors();
  (void)env::snapshot();
  // Taken before this first thing of the program that may open ONNX
  // Runtime: its telemetry is switched off while the process has one thread.
  embeddings::switch_off_runtime_telemetry();
  auto prompt = read_prompt(closed[0]);
  auto verdict = prompt ? classify(*prompt) : Result<std::string>(std::move(prompt).error());
  if (!verdict) {
    report(verdict.error());
    return 1;
  }
  if (auto written = write_verdict(*verdict + "\n", closed[1]); !written) {
    report(written.error());
    return 1;
  }
  return 0;
}
