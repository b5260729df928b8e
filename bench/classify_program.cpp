// fennowl-classify as the router runs it: the wall time of one call of the
// built program (start, load the embedding model and the head, classify,
// exit), and the classification time of one prompt once the classifier is
// built. Full-size random models come from the fixture generator, which
// needs python3 with torch and onnx; without them the tiny test fixture is
// used and the run says so (its times are then only a lower bound).
//
// Targets: one call at most 600 ms; a 32-token prompt at most 10 ms after
// the classifier is built.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "embeddings.h"
#include "proxy/classifier_v2.h"

namespace {

namespace fs = std::filesystem;
using namespace fennowl;
using Clock = std::chrono::steady_clock;

constexpr double kTargetCallMs = 600;
constexpr double kTargetClassifyMs = 10;
constexpr int kCalls = 20;
constexpr int kClassifications = 200;

const fs::path kFixtures = fs::path(FENNOWL_TEST_FIXTURES) / "embeddings";
const fs::path kHead = kFixtures / "heads" / "classifier_head.onnx";

// About 32 tokens with the model's word pieces.
const std::string kPrompt =
    "Please refactor the configuration loader so that missing files are reported with their path and "
    "add a unit test for the empty file case";

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto idx = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(idx, v.size() - 1)];
}

// One call of the program with the prompt on its standard input; its wall
// time, or -1 when it failed.
double one_call(const fs::path& cache, const fs::path& dir) {
  const std::string in_path = (dir / "prompt").string();
  std::string program = FENNOWL_CLASSIFY_PATH;
  std::string head_var = "FENNOWL_CLASSIFIER_HEAD=" + kHead.string();
  std::string cache_var = std::string(embeddings::kCacheDirVariable) + "=" + cache.string();
  std::vector<char*> argv{program.data(), nullptr};
  std::vector<char*> envp{head_var.data(), cache_var.data(), nullptr};
  const auto t0 = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int i = ::open(in_path.c_str(), O_RDONLY);
    const int o = ::open("/dev/null", O_WRONLY);
    if (i < 0 || o < 0) _exit(126);
    ::dup2(i, 0);
    ::dup2(o, 1);
    ::execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  const double ms = ms_since(t0);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? ms : -1;
}

}  // namespace

int main() {
  embeddings::switch_off_runtime_telemetry();
  // The generator of full-size models needs torch; without it, the tiny
  // fixture stands in.
  const bool full = std::system("python3 -c 'import torch, onnx' >/dev/null 2>&1") == 0;
  std::string tmpl = (fs::temp_directory_path() / "fennowl-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::fprintf(stderr, "bench_classify_program: cannot create a temporary folder\n");
    return 1;
  }
  const fs::path dir = tmpl;
  struct Cleanup {
    fs::path d;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(d, ec);
    }
  } cleanup{dir};
  fs::path cache = kFixtures;
  if (full) {
    cache = dir / "model";
    fmt::print("writing a full-size random model to {} ...\n", cache.string());
    std::fflush(stdout);
    const auto cmd = fmt::format("python3 '{}' --full '{}' >/dev/null 2>&1", (kFixtures / "gen_tiny_model.py").string(),
                                 cache.string());
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "bench_classify_program: the generator failed\n");
      return 1;
    }
  } else {
    fmt::print("python3 with torch and onnx is not installed: the tiny test model stands in for the full-size one\n");
  }
  {
    std::FILE* f = std::fopen((dir / "prompt").c_str(), "w");
    if (f == nullptr) return 1;
    std::fputs(kPrompt.c_str(), f);
    std::fclose(f);
  }

  bool met = true;
  std::vector<double> calls;
  (void)one_call(cache, dir);  // the program and the model in the page cache
  for (int i = 0; i < kCalls; ++i) calls.push_back(one_call(cache, dir));
  const bool calls_failed = std::count(calls.begin(), calls.end(), -1.0) > 0;
  const double c50 = percentile(calls, 0.5), cmax = percentile(calls, 1.0);
  const bool calls_ok = !calls_failed && c50 <= kTargetCallMs;
  met = met && calls_ok;
  fmt::print("fennowl-classify call ({} model, {} calls): p50 {:.1f} ms (target <= {:.0f} ms) max {:.1f} ms{}: {}\n",
             full ? "full-size" : "tiny", kCalls, c50, kTargetCallMs, cmax, calls_failed ? ", calls FAILED" : "",
             calls_ok ? "met" : "MISSED");

  // In-process: build the classifier once, then classify the prompt.
  const auto t_build = Clock::now();
  auto embedder = embeddings::MiniLmEmbeddings::load(cache);
  auto head = embedder ? embeddings::OnnxSession::open(kHead, "head") : Result<std::unique_ptr<embeddings::OnnxSession>>(embedder.error());
  if (!embedder || !head) {
    std::fprintf(stderr, "bench_classify_program: %s\n", (embedder ? head.error() : embedder.error()).chain().c_str());
    return 1;
  }
  const proxy::ClassifierV2 classifier(std::move(*embedder), std::move(*head));
  const double build_ms = ms_since(t_build);
  std::vector<double> times;
  auto first = classifier.classify_all(kPrompt);  // the first request after the build
  if (!first) {
    std::fprintf(stderr, "bench_classify_program: %s\n", first.error().chain().c_str());
    return 1;
  }
  for (int i = 0; i < kClassifications; ++i) {
    const auto t0 = Clock::now();
    auto r = classifier.classify_all(kPrompt);
    times.push_back(r ? ms_since(t0) : -1);
  }
  const bool class_failed = std::count(times.begin(), times.end(), -1.0) > 0;
  const double k50 = percentile(times, 0.5), k99 = percentile(times, 0.99);
  const bool class_ok = !class_failed && k50 <= kTargetClassifyMs;
  met = met && class_ok;
  fmt::print("classification of a 32-token prompt ({} model; build {:.1f} ms): p50 {:.3f} ms p99 {:.3f} ms "
             "(target <= {:.0f} ms){}: {}\n",
             full ? "full-size" : "tiny", build_ms, k50, k99, kTargetClassifyMs,
             class_failed ? ", some FAILED" : "", class_ok ? "met" : "MISSED");
  fmt::print("{}\n", met ? "all targets met" : "some targets MISSED");
  return met ? 0 : 1;
}
