#include "embeddings.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
// Built with ORT_API_MANUAL_INIT: the API table comes from the library that
// load_runtime opens, never from a link-time symbol.
#include <onnxruntime_cxx_api.h>

#include "base/env.h"
#include "base/folders.h"
#include "base/utf8_text.h"
#include "tokenizer.h"

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace fennowl::embeddings {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInitFailed = "Failed to initialize the embedding model (AllMiniLML6V2)";
constexpr std::string_view kEmbedFailed = "Failed to embed text with AllMiniLML6V2";

// Bumped whenever the vectors computed from the same files change (pooling,
// normalisation, inputs fed), so that vectors kept under the old key are
// not reused.
constexpr std::string_view kEmbeddingScheme = "all-MiniLM-L6-v2 mean-pooled unit vectors, v1";

// The opened library. Set once, never closed: sessions and the environment
// point into it for the rest of the process.
std::mutex runtime_mu;
std::atomic<bool> runtime_ready{false};
std::string runtime_version;  // set before runtime_ready

// One runtime environment for the whole process, created after the library
// is opened. It is never destroyed, so sessions that outlive static
// destruction stay valid.
// Its telemetry is switched off twice: by the variable, which the runtime
// reads while it creates the environment (the only switch that acts before
// it writes its files), and by its API for anything it would still send.
Ort::Env& ort_env() {
  static Ort::Env* env = [] {
    auto* e = new Ort::Env(ORT_LOGGING_LEVEL_ERROR, "fennowl");
    e->DisableTelemetryEvents();
    return e;
  }();
  return *env;
}

// Read from the real environment, which is what the runtime reads. getenv
// is safe here: nothing writes the environment once threads have started.
bool runtime_telemetry_off() {
  const char* v = std::getenv(kRuntimeTelemetryVariable);
  return v != nullptr && std::string_view(v) == "1";
}

// True when `p` names an entry of any kind (a dangling link included).
bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// The parent of `p`, or nothing at the root or above an empty path.
std::optional<fs::path> parent_of(const fs::path& p) {
  if (p.empty() || !p.has_relative_path()) return std::nullopt;
  return p.parent_path();
}

enum class Feed { Ids, Mask, Types };

}  // namespace

std::string_view runtime_library_name() {
#if defined(__APPLE__)
  return "libonnxruntime.dylib";
#else
  return "libonnxruntime.so.1";
#endif
}

std::vector<std::string> runtime_library_candidates(const std::optional<fs::path>& executable) {
  const std::string name(runtime_library_name());
  std::vector<std::string> out;
  auto add = [&out](const fs::path& p) {
    std::string s = p.string();
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
  };
  if (executable) {
    if (auto dir = parent_of(*executable)) {
      if (auto top = parent_of(*dir)) {
        add(*top / "lib" / name);
#if defined(__APPLE__)
        add(*top / "Frameworks" / name);
#endif
      }
      add(*dir / "lib" / name);
    }
  }
#if defined(FENNOWL_ORT_BUILD_LIBRARY)
  if (std::string_view(FENNOWL_ORT_BUILD_LIBRARY).size() > 0) add(fs::path(FENNOWL_ORT_BUILD_LIBRARY));
#endif
  out.push_back(name);
  return out;
}

void switch_off_runtime_telemetry() { ::setenv(kRuntimeTelemetryVariable, "1", 1); }

Status load_runtime(const std::vector<std::string>& candidates) {
  if (runtime_ready.load(std::memory_order_acquire)) return {};
  std::lock_guard lock(runtime_mu);
  if (runtime_ready.load(std::memory_order_relaxed)) return {};
  if (!runtime_telemetry_off()) {
    return Error(ErrorKind::invalid_input,
                 fmt::format("ONNX Runtime is not opened while its telemetry is on ({}=1 is not set)",
                             kRuntimeTelemetryVariable));
  }

  // The error worth showing: that of a file that is there but does not
  // load (wrong architecture, a missing dependency) before "not found".
  std::string found_error;
  std::string last_error = "no place to look";
  for (const auto& path : candidates) {
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = ::dlerror();
      last_error = why != nullptr ? why : fmt::format("{}: cannot be loaded", path);
      std::error_code ec;
      if (found_error.empty() && path.find('/') != std::string::npos && fs::exists(path, ec)) found_error = last_error;
      continue;
    }
    using GetApiBase = const OrtApiBase* (*)();
    auto get_base = reinterpret_cast<GetApiBase>(::dlsym(handle, "OrtGetApiBase"));
    const OrtApiBase* base = get_base != nullptr ? get_base() : nullptr;
    if (base == nullptr) {
      ::dlclose(handle);
      last_error = fmt::format("{} is not ONNX Runtime (no OrtGetApiBase)", path);
      if (found_error.empty()) found_error = last_error;
      continue;
    }
    const OrtApi* api = base->GetApi(ORT_API_VERSION);
    if (api == nullptr) {
      last_error = fmt::format("ONNX Runtime {} at {} is too old (API version {} is needed)",
                               base->GetVersionString(), path, ORT_API_VERSION);
      ::dlclose(handle);
      if (found_error.empty()) found_error = last_error;
      continue;
    }
    Ort::InitApi(api);
    runtime_version = base->GetVersionString();
    runtime_ready.store(true, std::memory_order_release);
    return {};
  }
  std::string tried;
  for (const auto& c : candidates) tried += (tried.empty() ? "" : ", ") + c;
  return Error(ErrorKind::not_found, fmt::format("ONNX Runtime could not be loaded (tried: {})", tried),
               Error(found_error.empty() ? last_error : found_error));
}

bool runtime_loaded() { return runtime_ready.load(std::memory_order_acquire); }

std::optional<fs::path> executable_path() {
#if defined(__APPLE__)
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return std::nullopt;
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return fs::path(buf);
#else
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
#endif
}

std::optional<fs::path> bundle_cache_dir(const fs::path& executable) {
  auto dir = parent_of(executable);
  if (!dir) return std::nullopt;
  auto top = parent_of(*dir);
  if (!top) return std::nullopt;
  return *top / "Resources" / "embedding_cache";
}

Result<fs::path> find_cache_dir(const std::optional<std::string>& env_value, const std::optional<fs::path>& executable) {
  if (env_value && !env_value->empty() && utf8_text::is_valid(*env_value)) {
    fs::path dir(*env_value);
    if (entry_exists(dir / kModelFolder)) return dir;
  }
  if (executable) {
    if (auto dir = bundle_cache_dir(*executable); dir && entry_exists(*dir / kModelFolder)) return *dir;
  }
  return Error(std::string(kModelNotFound));
}

Result<fs::path> snapshot_dir(const fs::path& cache_dir) {
  const fs::path model_dir = cache_dir / kModelFolder;
  const fs::path snapshots = model_dir / "snapshots";
  const fs::path ref = model_dir / "refs" / "main";
  std::error_code ec;
  if (fs::is_regular_file(ref, ec)) {
    std::ifstream in(ref, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    if (!in) return Error(fmt::format("Failed to read {}", ref.string()));
    const std::string rev(utf8_text::trim(ss.str()));
    // The revision names one folder under snapshots/, nothing else.
    if (rev.empty() || rev == "." || rev == ".." || rev.find_first_of("/\\") != std::string::npos ||
        rev.find('\0') != std::string::npos) {
      return Error(fmt::format("Invalid model revision in {}", ref.string()));
    }
    fs::path snap = snapshots / rev;
    if (!fs::is_directory(snap, ec)) return Error(fmt::format("Model snapshot {} not found", snap.string()));
    return snap;
  }
  // Without refs/main a single snapshot is unambiguous.
  std::vector<fs::path> found;
  for (fs::directory_iterator it(snapshots, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec)) found.push_back(it->path());
  }
  if (found.size() == 1) return found.front();
  return Error(fmt::format("No model revision in {}", model_dir.string()),
               fmt::format("{} not found", ref.string()));
}

namespace {

// The files of a snapshot folder as they are now: name, size, modification
// time and file number of each (links followed), in name order.
std::string snapshot_identity(const fs::path& snap) {
  std::vector<std::string> names = folders::entry_names(snap);
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& name : names) {
    struct stat st {};
    if (::stat((snap / name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
#if defined(__APPLE__)
    const timespec& mtime = st.st_mtimespec;
#else
    const timespec& mtime = st.st_mtim;
#endif
    out += fmt::format("file {} size {} mtime {}.{:09} dev {} ino {}\n", name, static_cast<long long>(st.st_size),
                       static_cast<long long>(mtime.tv_sec), static_cast<long>(mtime.tv_nsec),
                       static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino));
  }
  return out;
}

}  // namespace

struct MiniLmEmbeddings::Impl {
  tokenizer::Tokenizer tok;
  std::string cache_key;
  Ort::Session session{nullptr};
  std::vector<std::string> input_names;
  std::vector<Feed> feeds;
  std::string output_name;
};

MiniLmEmbeddings::MiniLmEmbeddings(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MiniLmEmbeddings::~MiniLmEmbeddings() = default;

Result<std::unique_ptr<MiniLmEmbeddings>> MiniLmEmbeddings::create() {
  return create(env::get(kCacheDirVariable), executable_path());
}

Result<std::unique_ptr<MiniLmEmbeddings>> MiniLmEmbeddings::create(const std::optional<std::string>& env_value,
                                                                   const std::optional<fs::path>& executable) {
  auto dir = find_cache_dir(env_value, executable);
  FENNOWL_TRY(dir);
  fmt::print(stderr, "Fennowl: loading AllMiniLM-L6-V2 from {}\n", dir->string());
  std::fflush(stderr);
  return load(*dir);
}

Result<std::unique_ptr<MiniLmEmbeddings>> MiniLmEmbeddings::load(const fs::path& cache_dir,
                                                                 const LoadOptions& options) {
  const std::string failed(kInitFailed);
  auto snap = snapshot_dir(cache_dir);
  if (!snap) return Error(failed, std::move(snap).error());
  const fs::path model_file = *snap / "model.onnx";
  std::error_code ec;
  if (!fs::is_regular_file(model_file, ec)) {
    return Error(failed, fmt::format("model.onnx not found in {}", snap->string()));
  }
  if (!fs::is_regular_file(*snap / "tokenizer.json", ec)) {
    return Error(failed, fmt::format("tokenizer.json not found in {}", snap->string()));
  }
  // Taken before anything is read, so that a file replaced while loading
  // changes the key of the next load rather than hiding behind this one.
  std::string identity = snapshot_identity(*snap);

  // The tokenizer's table (tens of milliseconds for a full vocabulary) is
  // parsed on another thread while ONNX Runtime builds the session, or
  // here, later, when no thread can be started.
  auto tok_future = std::async(std::launch::async | std::launch::deferred,
                               [dir = *snap] { return tokenizer::Tokenizer::from_folder(dir); });

  // The library is opened only now that the model's files are there.
  auto opened = load_runtime(options.runtime_libraries.empty() ? runtime_library_candidates(executable_path())
                                                               : options.runtime_libraries);
  if (!opened) return Error(failed, std::move(opened).error());

  auto impl = std::make_unique<Impl>();
  std::optional<Error> model_error;
  try {
    std::error_code canon_ec;
    const fs::path folder = fs::weakly_canonical(*snap, canon_ec);
    impl->cache_key = fmt::format("{}\nonnxruntime {}\nfolder {}\n{}", kEmbeddingScheme, runtime_version,
                                  (canon_ec ? *snap : folder).string(), identity);

    Ort::SessionOptions opts;
    opts.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    const int cores = static_cast<int>(std::max(1U, std::thread::hardware_concurrency()));
    opts.SetIntraOpNumThreads(options.threads > 0 ? options.threads : std::min(cores, kDefaultMaxThreads));
    // Worker threads spin only while a run is going on, between its steps,
    // and stop as soon as it returns: the embedder runs once per prompt
    // beside a busy model server, which threads spinning between prompts
    // would slow down, while waking sleeping threads for every step of a
    // run makes the run itself much slower.
    opts.AddConfigEntry("session.intra_op.allow_spinning", "1");
    opts.AddConfigEntry("session.force_spinning_stop", "1");
    impl->session = Ort::Session(ort_env(), model_file.c_str(), opts);
    Ort::AllocatorWithDefaultOptions alloc;
    for (std::size_t i = 0; i < impl->session.GetInputCount() && !model_error; ++i) {
      std::string name = impl->session.GetInputNameAllocated(i, alloc).get();
      if (name == "input_ids") {
        impl->feeds.push_back(Feed::Ids);
      } else if (name == "attention_mask") {
        impl->feeds.push_back(Feed::Mask);
      } else if (name == "token_type_ids") {
        impl->feeds.push_back(Feed::Types);
      } else {
        model_error = Error(fmt::format("the model has an unexpected input '{}'", name));
      }
      impl->input_names.push_back(std::move(name));
    }
    const std::size_t outputs = impl->session.GetOutputCount();
    if (outputs == 0) {
      if (!model_error) model_error = Error("the model has no outputs");
    } else {
      impl->output_name = impl->session.GetOutputNameAllocated(0, alloc).get();
    }
    for (std::size_t i = 0; i < outputs; ++i) {
      std::string name = impl->session.GetOutputNameAllocated(i, alloc).get();
      if (name == "last_hidden_state") impl->output_name = std::move(name);
    }
  } catch (const Ort::Exception& e) {
    model_error = Error(e.what());
  }
  // A broken tokenizer is reported before a broken model.
  auto tok = tok_future.get();
  if (!tok) return Error(failed, std::move(tok).error());
  impl->tok = std::move(*tok);
  if (model_error) return Error(failed, std::move(*model_error));
  if (std::find(impl->feeds.begin(), impl->feeds.end(), Feed::Ids) == impl->feeds.end()) {
    return Error(failed, "the model has no input 'input_ids'");
  }
  return std::unique_ptr<MiniLmEmbeddings>(new MiniLmEmbeddings(std::move(impl)));
}

std::optional<std::string> MiniLmEmbeddings::cache_key() const { return impl_->cache_key; }

Result<std::vector<Vector>> MiniLmEmbeddings::embed(const std::vector<std::string>& texts) const {
  std::vector<Vector> result;
  result.reserve(texts.size());
  const Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  std::vector<const char*> in_names;
  for (const auto& n : impl_->input_names) in_names.push_back(n.c_str());
  const char* out_name = impl_->output_name.c_str();

  for (std::size_t first = 0; first < texts.size(); first += kBatchSize) {
    const std::size_t count = std::min(kBatchSize, texts.size() - first);
    std::vector<tokenizer::Encoding> enc;
    enc.reserve(count);
    std::size_t len = 0;
    for (std::size_t i = 0; i < count; ++i) {
      enc.push_back(impl_->tok.encode(texts[first + i]));
      len = std::max(len, enc.back().ids.size());
    }
    if (len == 0) len = 1;  // a tokenizer without special tokens and an empty text

    std::vector<std::int64_t> ids(count * len, impl_->tok.pad_id());
    std::vector<std::int64_t> mask(count * len, 0);
    std::vector<std::int64_t> types(count * len, 0);
    for (std::size_t i = 0; i < count; ++i) {
      std::copy(enc[i].ids.begin(), enc[i].ids.end(), ids.begin() + static_cast<std::ptrdiff_t>(i * len));
      std::copy(enc[i].attention_mask.begin(), enc[i].attention_mask.end(),
                mask.begin() + static_cast<std::ptrdiff_t>(i * len));
      std::copy(enc[i].type_ids.begin(), enc[i].type_ids.end(), types.begin() + static_cast<std::ptrdiff_t>(i * len));
    }

    try {
      const std::array<std::int64_t, 2> shape{static_cast<std::int64_t>(count), static_cast<std::int64_t>(len)};
      std::vector<Ort::Value> inputs;
      for (Feed f : impl_->feeds) {
        auto& buf = f == Feed::Ids ? ids : f == Feed::Mask ? mask : types;
        inputs.push_back(Ort::Value::CreateTensor<std::int64_t>(mem, buf.data(), buf.size(), shape.data(), shape.size()));
      }
      auto outputs = impl_->session.Run(Ort::RunOptions{nullptr}, in_names.data(), inputs.data(), inputs.size(),
                                        &out_name, 1);
      if (outputs.size() != 1 || !outputs[0].IsTensor()) return Error(std::string(kEmbedFailed), "no output tensor");
      const auto info = outputs[0].GetTensorTypeAndShapeInfo();
      if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
        return Error(std::string(kEmbedFailed), "the output is not a float tensor");
      }
      const auto out_shape = info.GetShape();
      if (out_shape.size() != 3 || out_shape[0] != shape[0] || out_shape[1] != shape[1] || out_shape[2] <= 0) {
        return Error(std::string(kEmbedFailed), "unexpected output shape");
      }
      const auto hidden = static_cast<std::size_t>(out_shape[2]);
      const float* data = outputs[0].GetTensorData<float>();

      // Mean over the tokens of the attention mask, then unit length.
      for (std::size_t i = 0; i < count; ++i) {
        std::vector<double> sum(hidden, 0.0);
        double tokens = 0.0;
        for (std::size_t t = 0; t < len; ++t) {
          if (mask[i * len + t] == 0) continue;
          tokens += 1.0;
          const float* row = data + (i * len + t) * hidden;
          for (std::size_t h = 0; h < hidden; ++h) sum[h] += row[h];
        }
        tokens = std::max(tokens, 1e-9);
        double norm = 0.0;
        for (double& v : sum) {
          v /= tokens;
          norm += v * v;
        }
        norm = std::max(std::sqrt(norm), 1e-12);
        Vector v(hidden);
        for (std::size_t h = 0; h < hidden; ++h) v[h] = static_cast<float>(sum[h] / norm);
        result.push_back(std::move(v));
      }
    } catch (const Ort::Exception& e) {
      return Error(std::string(kEmbedFailed), e.what());
    }
  }
  return result;
}

}  // namespace fennowl::embeddings

namespace fennowl::embeddings {

struct OnnxSession::Impl {
  Ort::Session session{nullptr};
  std::string what;
  std::string input_name;
  std::string output_name;
};

OnnxSession::OnnxSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
OnnxSession::~OnnxSession() = default;

Result<std::unique_ptr<OnnxSession>> OnnxSession::open(const fs::path& file, std::string_view what,
                                                       const std::vector<std::string>& runtime_libraries) {
  const std::string builder_failed = "Failed to create ONNX session builder";
  auto opened =
      load_runtime(runtime_libraries.empty() ? runtime_library_candidates(executable_path()) : runtime_libraries);
  if (!opened) return Error(builder_failed, std::move(opened).error());
  std::optional<Ort::SessionOptions> opts;
  try {
    opts.emplace();
  } catch (const Ort::Exception& e) {
    return Error(builder_failed, Error(e.what()));
  }
  const std::string load_failed = fmt::format("Failed to load ONNX {} from {}", what, file.string());
  auto impl = std::make_unique<Impl>();
  impl->what = std::string(what);
  try {
    impl->session = Ort::Session(ort_env(), file.c_str(), *opts);
    Ort::AllocatorWithDefaultOptions alloc;
    if (impl->session.GetInputCount() == 0) return Error(load_failed, Error("the model has no inputs"));
    if (impl->session.GetOutputCount() == 0) return Error(load_failed, Error("the model has no outputs"));
    impl->input_name = impl->session.GetInputNameAllocated(0, alloc).get();
    impl->output_name = impl->session.GetOutputNameAllocated(0, alloc).get();
  } catch (const Ort::Exception& e) {
    return Error(load_failed, Error(e.what()));
  }
  return std::unique_ptr<OnnxSession>(new OnnxSession(std::move(impl)));
}

Result<std::vector<float>> OnnxSession::run(std::vector<float> values, const std::vector<std::int64_t>& shape) const {
  std::optional<Ort::Value> input;
  try {
    const Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    input.emplace(Ort::Value::CreateTensor<float>(mem, values.data(), values.size(), shape.data(), shape.size()));
  } catch (const Ort::Exception& e) {
    return Error("Failed to create ONNX input", Error(e.what()));
  }
  std::vector<Ort::Value> outputs;
  try {
    const char* in_name = impl_->input_name.c_str();
    const char* out_name = impl_->output_name.c_str();
    outputs = impl_->session.Run(Ort::RunOptions{nullptr}, &in_name, &*input, 1, &out_name, 1);
  } catch (const Ort::Exception& e) {
    return Error(fmt::format("ONNX {} inference failed", impl_->what), Error(e.what()));
  }
  const std::string extract_failed = "Failed to extract output tensor";
  try {
    if (outputs.empty() || !outputs[0].IsTensor()) return Error(extract_failed, Error("the output is not a tensor"));
    const auto info = outputs[0].GetTensorTypeAndShapeInfo();
    if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
      return Error(extract_failed, Error("the output is not a tensor of 32-bit floats"));
    }
    const std::size_t count = info.GetElementCount();
    const float* data = outputs[0].GetTensorData<float>();
    return std::vector<float>(data, data + count);
  } catch (const Ort::Exception& e) {
    return Error(extract_failed, Error(e.what()));
  }
}

}  // namespace fennowl::embeddings
