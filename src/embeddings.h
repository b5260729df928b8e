// Sentence embeddings: the `Embeddings` interface and its implementation over
// the all-MiniLM-L6-v2 model in ONNX form, run with ONNX Runtime. Shared by
// the agent's route classifier and the routing proxy's classifier.
//
// ONNX Runtime is not linked into the programs: the first model load opens
// the library (dlopen), so a program that has no embedding model never maps
// it and starts without its cost.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace fennowl::embeddings {

using Vector = std::vector<float>;

// Turns texts into one vector each, in the order of the texts. Every vector
// of one embedder has the same length.
class Embeddings {
 public:
  virtual ~Embeddings() = default;
  virtual Result<std::vector<Vector>> embed(const std::vector<std::string>& texts) const = 0;

  // A text that changes whenever the vectors this embedder returns may
  // change (for a model: its files as they are now), so that vectors derived
  // from it can be kept between runs under this key. Nothing when they must
  // not be kept.
  virtual std::optional<std::string> cache_key() const { return std::nullopt; }
};

// The model's folder inside a cache folder in the model hub's layout:
//   <cache>/models--Qdrant--all-MiniLM-L6-v2-onnx/refs/main        revision name
//   <cache>/models--Qdrant--all-MiniLM-L6-v2-onnx/snapshots/<rev>/model.onnx, tokenizer.json
inline constexpr std::string_view kModelFolder = "models--Qdrant--all-MiniLM-L6-v2-onnx";

// Names a cache folder to use before the bundled one.
inline constexpr std::string_view kCacheDirVariable = "FENNOWL_EMBEDDING_CACHE_DIR";

inline constexpr std::string_view kModelNotFound =
    "AllMiniLM-L6-V2 model not found in the app bundle (Contents/Resources/embedding_cache/).";

// Texts per model run.
inline constexpr std::size_t kBatchSize = 256;

// The path of the running program, when the system tells it.
std::optional<std::filesystem::path> executable_path();

// The bundled cache folder: two levels up from the executable (its folder,
// then that folder's parent), then "Resources/embedding_cache". In an app
// bundle that is Contents/Resources/embedding_cache beside Contents/MacOS;
// in an installed tree, <prefix>/Resources/embedding_cache beside <prefix>/bin.
// Empty when the path has fewer than two parent levels.
std::optional<std::filesystem::path> bundle_cache_dir(const std::filesystem::path& executable);

// The cache folder to load from: the value of FENNOWL_EMBEDDING_CACHE_DIR
// (`env_value`, unset when absent, empty or not valid UTF-8) when it holds an
// entry named kModelFolder, else the bundled folder when it does; otherwise
// the kModelNotFound error.
Result<std::filesystem::path> find_cache_dir(const std::optional<std::string>& env_value,
                                             const std::optional<std::filesystem::path>& executable);

// The snapshot folder of the model inside a cache folder (refs/main names the
// revision; without it, a lone snapshot is used).
Result<std::filesystem::path> snapshot_dir(const std::filesystem::path& cache_dir);

// The ONNX Runtime library's file name on this system:
// "libonnxruntime.so.1" (its SONAME) or, on macOS, "libonnxruntime.dylib".
std::string_view runtime_library_name();

// Where ONNX Runtime is looked for, in order: the "lib" folder beside the
// executable's folder (<prefix>/lib for <prefix>/bin/prog; on macOS also
// Contents/Frameworks of an app bundle), a "lib" folder inside the
// executable's folder, the copy in the build tree that built this program,
// then the bare file name, which the system's own search resolves
// (LD_LIBRARY_PATH, the linker cache, the system folders).
std::vector<std::string> runtime_library_candidates(const std::optional<std::filesystem::path>& executable);

// ONNX Runtime, unless told otherwise when its environment is created,
// starts its own telemetry: it writes a device id and an event store under
// ~/.cache, a log file in the temporary folder, and sends events to a
// collector on the internet. This tells it otherwise (ORT_DISABLE_TELEMETRY=1
// in the process environment). It writes the environment, so a program that
// may open the runtime calls it first thing in main, before any thread
// starts; load_runtime refuses to open the runtime in a process where the
// variable is not set.
void switch_off_runtime_telemetry();
inline constexpr const char* kRuntimeTelemetryVariable = "ORT_DISABLE_TELEMETRY";

// Opens ONNX Runtime from the first of `candidates` that loads and sets up
// its API; an error, before any library is opened, when the runtime's
// telemetry is not switched off (see switch_off_runtime_telemetry). Done
// once per process: after a success every later call succeeds at once,
// whatever it names; after a failure the next call tries again.
// Thread-safe.
Status load_runtime(const std::vector<std::string>& candidates);

// True once ONNX Runtime has been opened in this process.
bool runtime_loaded();

// A model file run by ONNX Runtime with the runtime's default session
// settings (CPU, its own thread counts and optimisation level): one float
// tensor in, by position, output 0 read back as floats. Used for small models
// over an embedding, such as the route classifier's head. Safe to run from
// several threads at once.
class OnnxSession {
 public:
  ~OnnxSession();
  OnnxSession(const OnnxSession&) = delete;
  OnnxSession& operator=(const OnnxSession&) = delete;

  // Opens ONNX Runtime (from `runtime_libraries`, or
  // runtime_library_candidates of the running program when empty) and the
  // model. Errors: "Failed to create ONNX session builder" when the runtime
  // or its session options cannot be had, "Failed to load ONNX <what> from
  // <file>" when the model does not load; the runtime's error is the cause.
  static Result<std::unique_ptr<OnnxSession>> open(const std::filesystem::path& file, std::string_view what,
                                                   const std::vector<std::string>& runtime_libraries = {});

  // Runs the model with `values` as a float tensor of `shape` given as its
  // first input and returns every value of output 0 in logical order.
  // Errors: "Failed to create ONNX input", "ONNX <what> inference failed",
  // "Failed to extract output tensor" (the runtime's error as cause).
  Result<std::vector<float>> run(std::vector<float> values, const std::vector<std::int64_t>& shape) const;

 private:
  struct Impl;
  explicit OnnxSession(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The default thread count's cap. A prompt of a few dozen tokens gives each
// step of the model too little work to share among more threads, and beyond
// that the threads mostly wait for each other, badly so when other programs
// (a model server) keep the cores busy.
inline constexpr int kDefaultMaxThreads = 4;

// How a model is loaded.
struct LoadOptions {
  // Threads of one model run; 0: one per core, at most kDefaultMaxThreads.
  int threads = 0;
  // Where ONNX Runtime is looked for; empty: runtime_library_candidates of
  // the running program.
  std::vector<std::string> runtime_libraries;
};

// all-MiniLM-L6-v2: tokenizes with the model's own tokenizer.json, runs the
// encoder in batches, mean-pools last_hidden_state over the attention mask
// and L2-normalises. Safe to use from several threads at once.
class MiniLmEmbeddings final : public Embeddings {
 public:
  ~MiniLmEmbeddings() override;
  MiniLmEmbeddings(const MiniLmEmbeddings&) = delete;
  MiniLmEmbeddings& operator=(const MiniLmEmbeddings&) = delete;

  // The loader of the programs: reads FENNOWL_EMBEDDING_CACHE_DIR and the
  // executable's path once, finds the cache folder, writes
  // "Fennowl: loading AllMiniLM-L6-V2 from <folder>" to standard error and
  // loads the model. The environment is never changed.
  static Result<std::unique_ptr<MiniLmEmbeddings>> create();

  // The same with the inputs given.
  static Result<std::unique_ptr<MiniLmEmbeddings>> create(const std::optional<std::string>& env_value,
                                                          const std::optional<std::filesystem::path>& executable);

  // Loads the model from a cache folder (no search, nothing written). The
  // snapshot folder holds model.onnx and tokenizer.json. model.onnx may be a
  // single file or a graph whose weights live in a data file beside it (the
  // external-data layout, e.g. model.onnx.data); ONNX Runtime maps such a
  // data file into memory instead of copying the weights, which makes the
  // load several times faster. ONNX Runtime is opened only once both files
  // are found; when it cannot be, the error says so.
  static Result<std::unique_ptr<MiniLmEmbeddings>> load(const std::filesystem::path& cache_dir,
                                                        const LoadOptions& options = {});

  Result<std::vector<Vector>> embed(const std::vector<std::string>& texts) const override;

  // The snapshot folder's path, the ONNX Runtime version and, for every file
  // of the snapshot, its name, size, modification time and file number, as
  // they were when the model was loaded.
  std::optional<std::string> cache_key() const override;

 private:
  struct Impl;
  explicit MiniLmEmbeddings(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace fennowl::embeddings
