/*
 * Classifies a prompt by embedding it once and comparing that vector with averaged vectors of
 * example phrases, in three dimensions: intent, capability and difficulty. The phrase tables feed
 * build_refs, which makes one unit-length centroid per label, and score_dimension ranks those
 * labels by cosine similarity. Since embedding the phrases is the costly part, with_embedder first
 * looks for centroids kept on disk under a key made of the embedder's key and the tables' text. It
 * rebuilds them when the file is missing or does not fit, then tries to write them back. A cache
 * failure costs only a rebuild, while a failed embedding is returned as an error.
 */
#include "agent_cli/classifier.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "base/folders.h"
#include "base/paths.h"
#include "base/utf8_text.h"

namespace fennowl::classifier {

namespace fs = std::filesystem;

// The phrases are data: they are embedded exactly as written, misspellings
// included.
const std::vector<LabelPhrases>& intent_table() {
  // Row order matters beyond display: centroids are built, written and read back in this order,
  // and equal scores keep it. Any edit here changes the cache key, so centroids of the old wording
  // are not reused.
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

// Labels describe what a prompt needs rather than what it asks for. They are scored independently
// of the intent labels, so one prompt gets a full ranking in both.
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

// The labels run from easy to hard, but scoring knows nothing of that order: each label is just
// another centroid, and the row order decides only ties.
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


// Gives one reference per table row, in row order. The first row that fails ends the whole build,
// and the references made so far are dropped, so a caller does not see a partial set.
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
    // Guards both front() below and the division by the number of vectors.
    if (vectors->empty()) return Error(fmt::format("No embeddings returned for '{}'", row.label));

    // Mean of the vectors over the first one's length, then unit length.
    embeddings::Vector mean(vectors->front().size(), 0.0F);
    // A vector shorter than the first adds nothing at the missing positions yet still counts in
    // the divisor; the extra values of a longer one are ignored.
    for (const auto& v : *vectors) {
      const std::size_t n = std::min(mean.size(), v.size());
      for (std::size_t i = 0; i < n; ++i) mean[i] += v[i];
    }
    const auto count = static_cast<float>(vectors->size());
    for (float& x : mean) x /= count;
    float sum_sq = 0.0F;
    for (float x : mean) sum_sq += x * x;
    const float norm = std::sqrt(sum_sq);
    // For (1,0) and (0,1) the mean is (0.5,0.5) with norm about 0.707, giving about (0.707,0.707).
    // An all-zero mean has no direction and stays zero, which cosine_similarity later scores as 0
    // instead of dividing by zero here.
    if (norm > 0.0F) {
      for (float& x : mean) x /= norm;
    }
    refs.push_back({std::string(row.label), std::move(mean)});
  }
  return refs;
}

// The dot product covers only the positions both vectors have, but each length is taken over the
// whole vector, so a size mismatch lowers the score. For (3,4) and (3,4,12) that is 25 / (5 * 13),
// about 0.38.
float cosine_similarity(const embeddings::Vector& a, const embeddings::Vector& b) {
  float dot = 0.0F;
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) dot += a[i] * b[i];
  float sa = 0.0F;
  for (float x : a) sa += x * x;
  float sb = 0.0F;
  for (float x : b) sb += x * x;
  // An empty or all-zero vector would make this 0/0, a NaN; it counts as no similarity instead.
  if (sa == 0.0F || sb == 0.0F) return 0.0F;
  return dot / (std::sqrt(sa) * std::sqrt(sb));
}

// Returns all categories, best first, with no threshold: even a poor match has a first entry, so
// the caller must judge the score itself. Empty references give an empty list.
ClassifierResult score_dimension(std::string_view name, const embeddings::Vector& prompt,
                                 const std::vector<Reference>& refs) {
  ClassifierResult out{std::string(name), {}};
  out.scores.reserve(refs.size());
  for (const auto& r : refs) out.scores.push_back({r.label, cosine_similarity(prompt, r.centroid)});
  // A NaN score (from a vector holding NaN or infinity) sorts last, so the
  // order stays well defined.
  auto key = [](float s) { return std::isnan(s) ? -std::numeric_limits<float>::infinity() : s; };
  // Stable, so labels with equal scores stay in table order and the same prompt gives the same
  // ranking each time.
  std::stable_sort(out.scores.begin(), out.scores.end(),
                   [&](const ScoredCategory& x, const ScoredCategory& y) { return key(x.score) > key(y.score); });
  return out;
}

// --- Centroid cache --------------------------------------------------------
//
// One file per key, named after the key's hash:
//   "route-centroids-<16 hex digits>.bin" holding
//   magic "FNWLRCC1" | u64 key length | key | u32 reference count |
//   per reference: u32 label length | label | u32 length | floats |
//   u64 FNV-1a hash of all the bytes before it.
// Numbers are in the machine's byte order (the file never leaves it; a file
// from another byte order fails the magic or the lengths). The whole key is
// stored and compared, so a hash collision can never hand back centroids of
// another model or other phrases.

namespace {

constexpr std::array<char, 8> kCacheMagic = {'F', 'N', 'W', 'L', 'R', 'C', 'C', '1'};
// 16 MiB. The reader checks a file's size against this before allocating a buffer for it.
constexpr std::size_t kCacheMaxBytes = 16U << 20U;

// Points into the function-local static tables, which live until the program ends, so copies of
// this struct stay valid.
struct Tables {
  std::string_view name;
  const std::vector<LabelPhrases>* table;
};

// This order gives the indexes of Centroids their meaning: 0 is intent, 1 capability, 2
// difficulty. The key, decode and with_embedder all depend on it, so a reordering must be made in
// with_embedder as well.
std::array<Tables, 3> all_tables() {
  return {{{"intent", &intent_table()}, {"capability", &capability_table()}, {"difficulty", &difficulty_table()}}};
}

std::uint64_t fnv1a(std::string_view bytes, std::uint64_t h = 14695981039346656037ULL) {
  // Unsigned, so that bytes from 0x80 up are not sign-extended into the upper bits of the hash.
  // The multiplication wraps modulo 2^64, as the hash intends.
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

// The embedder's key and every label and phrase, each text with its length
// in front so that no two different tables give the same key.
std::string cache_key(std::string_view embedder_key) {
  std::string key = fmt::format("fennowl route centroids v1\nembedder {}:{}\n", embedder_key.size(), embedder_key);
  for (const auto& [name, table] : all_tables()) {
    key += fmt::format("dimension {}\n", name);
    for (const auto& row : *table) {
      // The label "plan" is written as "label 4:plan".
      key += fmt::format("label {}:{}\n", row.label.size(), row.label);
      for (auto phrase : row.phrases) key += fmt::format("phrase {}:{}\n", phrase.size(), phrase);
    }
  }
  return key;
}

fs::path cache_file(const fs::path& dir, std::string_view key) {
  return dir / fmt::format("route-centroids-{:016x}.bin", fnv1a(key));
}

// Appends the value's raw bytes, so T must be trivially copyable. Callers name T explicitly to fix
// the width in the file, whatever the width of size_t.
template <class T>
void put(std::string& out, T v) {
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

// Reads from a byte string, failing (and staying failed) past its end.
class Reader {
 public:
  // Keeps only a view: the bytes must outlive the reader and the views that get_bytes hands out.
  explicit Reader(std::string_view data) : data_(data) {}
  template <class T>
  bool get(T& v) {
    // pos_ stays within the data, so the subtraction cannot wrap. Comparing the remainder, rather
    // than pos_ plus the wanted size, also keeps a huge length from overflowing.
    if (data_.size() - pos_ < sizeof v) return false;
    // Copied rather than cast, because texts of any length come before the numbers and leave them
    // unaligned.
    std::memcpy(&v, data_.data() + pos_, sizeof v);
    pos_ += sizeof v;
    return true;
  }
  bool get_bytes(std::size_t n, std::string_view& out) {
    if (data_.size() - pos_ < n) return false;
    out = data_.substr(pos_, n);
    pos_ += n;
    return true;
  }
  std::size_t pos() const { return pos_; }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

using Centroids = std::array<std::vector<Reference>, 3>;

// The references are written as one flat run without dimension marks. decode finds the borders
// again by walking the current tables, so both must go through dimensions and rows in the same
// order.
std::string encode(std::string_view key, const Centroids& refs) {
  std::string out(kCacheMagic.begin(), kCacheMagic.end());
  put<std::uint64_t>(out, key.size());
  out += key;
  // One total over all dimensions: 4 + 6 + 3 = 13 with the present tables.
  std::uint32_t count = 0;
  for (const auto& dim : refs) count += static_cast<std::uint32_t>(dim.size());
  put<std::uint32_t>(out, count);
  for (const auto& dim : refs) {
    for (const auto& r : dim) {
      put<std::uint32_t>(out, static_cast<std::uint32_t>(r.label.size()));
      out += r.label;
      put<std::uint32_t>(out, static_cast<std::uint32_t>(r.centroid.size()));
      out.append(reinterpret_cast<const char*>(r.centroid.data()), r.centroid.size() * sizeof(float));
    }
  }
  // The hash is computed before put appends it, so it covers everything but itself.
  put<std::uint64_t>(out, fnv1a(out));
  return out;
}

// The centroids of a file's bytes when they are whole and were written for
// `key` and the current tables; nothing otherwise.
std::optional<Centroids> decode(std::string_view data, std::string_view key) {
  // Without this check the subtraction below could wrap for a file shorter than its trailing hash.
  if (data.size() < kCacheMagic.size() + sizeof(std::uint64_t)) return std::nullopt;
  const std::string_view body = data.substr(0, data.size() - sizeof(std::uint64_t));
  std::uint64_t sum = 0;
  std::memcpy(&sum, data.data() + body.size(), sizeof sum);
  // Catches a cut or damaged file before any length in it is used. Whether the file belongs to
  // this key is decided separately below.
  if (sum != fnv1a(body)) return std::nullopt;

  Reader in(body);
  std::string_view magic;
  if (!in.get_bytes(kCacheMagic.size(), magic) || magic != std::string_view(kCacheMagic.data(), kCacheMagic.size())) {
    return std::nullopt;
  }
  std::uint64_t key_len = 0;
  std::string_view stored_key;
  if (!in.get(key_len) || key_len != key.size() || !in.get_bytes(key.size(), stored_key) || stored_key != key) {
    return std::nullopt;
  }
  std::uint32_t count = 0;
  if (!in.get(count)) return std::nullopt;
  Centroids out;
  std::uint32_t seen = 0;
  const auto tables = all_tables();
  // The tables drive the loop, not the file: each stored label must equal the row expected at that
  // place, so a file with other or reordered labels is refused.
  for (std::size_t d = 0; d < tables.size(); ++d) {
    for (const auto& row : *tables[d].table) {
      std::uint32_t label_len = 0;
      std::string_view label;
      std::uint32_t dims = 0;
      std::string_view floats;
      // Counting first stops the walk when the file claims fewer references than the tables have
      // rows.
      if (++seen > count || !in.get(label_len) || !in.get_bytes(label_len, label) || label != row.label ||
          !in.get(dims) || !in.get_bytes(std::size_t{dims} * sizeof(float), floats)) {
        return std::nullopt;
      }
      // Allocated only after get_bytes has shown that the floats are there, so a bad length cannot
      // ask for more memory than the file's size accounts for.
      embeddings::Vector v(dims);
      if (dims > 0) std::memcpy(v.data(), floats.data(), floats.size());
      out[d].push_back({std::string(label), std::move(v)});
    }
  }
  // The file must end exactly where the tables do: a higher count or left-over bytes make it
  // invalid.
  if (seen != count || in.pos() != body.size()) return std::nullopt;
  return out;
}

// Returns the whole content or nothing. O_NOFOLLOW refuses a symbolic link as the last path part,
// and the checks use fstat on the open descriptor, so they describe the very file that is read.
std::optional<std::string> read_private_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_size >= 0 &&
      static_cast<std::uint64_t>(st.st_size) <= kCacheMaxBytes) {
    std::string data(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    // A read may return fewer bytes than asked, so it repeats until the size seen by fstat is
    // reached.
    while (got < data.size()) {
      const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
      if (n < 0 && errno == EINTR) continue;
      // An error, or an end that comes early because the file shrank; the length check after the
      // loop then drops the partial data.
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got == data.size()) out = std::move(data);
  }
  ::close(fd);
  return out;
}

// Writes under a temporary name in the same folder (mode 0600), then renames
// into place: readers see the old file or the new one, never a part.
void write_private_file(const fs::path& dir, const fs::path& path, std::string_view data) {
  // Failures here are silent: the centroids are already in memory, and the next start merely
  // builds them again.
  if (!folders::create(dir, 0700)) return;
  std::string tmpl = (dir / (path.filename().string() + ".tmp-XXXXXX")).string();
  // mkstemp replaces the X's inside tmpl, so from here on tmpl holds the real name that rename and
  // unlink need.
  const int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return;
  bool ok = ::fchmod(fd, 0600) == 0;
  std::size_t put_bytes = 0;
  while (ok && put_bytes < data.size()) {
    const ssize_t n = ::write(fd, data.data() + put_bytes, data.size() - put_bytes);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes written also counts as failure, since retrying could loop forever.
    if (n <= 0) {
      ok = false;
      break;
    }
    put_bytes += static_cast<std::size_t>(n);
  }
  // close comes first in the expression so that it runs even after a failed write. Its own result
  // counts too, because some file systems report write errors only then.
  ok = ::close(fd) == 0 && ok;
  // The temporary file is removed unless it has become the final one; an existing cache file is
  // untouched on failure.
  if (!ok || ::rename(tmpl.c_str(), path.c_str()) != 0) ::unlink(tmpl.c_str());
}

// Copies the value, as the pointer from getenv may not survive a later change to the environment.
// A variable set to nothing gives an empty string, not none.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace

// An unusable first choice falls through to the home folder: with "cache" and "/home/u" the
// relative path is rejected, and outside Apple systems the result is "/home/u/.cache/fennowl".
// With neither usable there is no folder, which turns caching off.
std::optional<fs::path> centroid_cache_dir(const std::optional<std::string>& xdg_cache_home,
                                           const std::optional<std::string>& home) {
  auto usable = [](const std::optional<std::string>& v) {
    return v && !v->empty() && utf8_text::is_valid(*v) && fs::path(*v).is_absolute();
  };
  if (usable(xdg_cache_home)) return fs::path(*xdg_cache_home) / "fennowl";
  if (!usable(home)) return std::nullopt;
#if defined(__APPLE__)
  return fs::path(*home) / "Library" / "Caches" / "Fennowl";
#else
  return fs::path(*home) / ".cache" / "fennowl";
#endif
}

std::optional<fs::path> centroid_cache_dir() { return centroid_cache_dir(env_text("XDG_CACHE_HOME"), paths::home()); }

Result<Classifier> Classifier::create() {
  auto embedder = embeddings::MiniLmEmbeddings::create();
  // start_classifier compares the text of this function's error with embeddings::kModelNotFound to
  // choose its notice, so adding context to the error here would break that match.
  FENNOWL_TRY(embedder);
  return with_embedder(std::move(embedder).value(), centroid_cache_dir());
}

// The embedder must not be null. It is kept even when all centroids come from the cache, because
// classify needs it for the prompts.
Result<Classifier> Classifier::with_embedder(std::unique_ptr<embeddings::Embeddings> embedder,
                                             const std::optional<fs::path>& cache_dir) {
  Classifier c;
  std::optional<std::string> key;
  std::optional<fs::path> file;
  if (cache_dir) {
    // An embedder without a key cannot be told apart from another, so its centroids are neither
    // looked up nor stored: file stays empty and the write below is skipped.
    if (auto embedder_key = embedder->cache_key()) {
      key = cache_key(*embedder_key);
      file = cache_file(*cache_dir, *key);
      if (auto data = read_private_file(*file)) {
        if (auto kept = decode(*data, *key)) {
          c.intent_ = std::move((*kept)[0]);
          c.capability_ = std::move((*kept)[1]);
          c.difficulty_ = std::move((*kept)[2]);
          c.embedder_ = std::move(embedder);
          return c;
        }
      }
    }
  }

  auto intent = build_refs(*embedder, intent_table());
  FENNOWL_TRY(intent);
  auto capability = build_refs(*embedder, capability_table());
  FENNOWL_TRY(capability);
  auto difficulty = build_refs(*embedder, difficulty_table());
  FENNOWL_TRY(difficulty);
  c.intent_ = std::move(intent).value();
  c.capability_ = std::move(capability).value();
  c.difficulty_ = std::move(difficulty).value();
  // Reached only after a miss, so this also replaces a file that was damaged or did not match. All
  // three dimensions are complete by now; a failed build has returned before writing.
  if (file) {
    const Centroids refs{c.intent_, c.capability_, c.difficulty_};
    write_private_file(*cache_dir, *file, encode(*key, refs));
  }
  // Moved only now, since the build_refs calls above still use the local pointer.
  c.embedder_ = std::move(embedder);
  return c;
}

// Embeds the prompt once and scores that vector against all three sets. It changes no member, and
// the prompt's vector is local to the call.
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
