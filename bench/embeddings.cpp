// Sentence-embedding speed on a full-size model of the all-MiniLM-L6-v2
// architecture (6 layers, hidden 384, 12 heads, 30522 tokens) with random
// weights, written by the fixture generator into a temporary folder in both
// layouts (single file, and graph + model.onnx.data), and the same forward
// pass in torch in the same run.
//
// Like for like: torch runs in inference mode on OpenBLAS (Debian's torch
// takes its matrix products from libblas.so.3; the run points that at
// OpenBLAS for the torch process only, through LD_LIBRARY_PATH). Both sides
// run once with one thread and once on all cores (torch: the best of three
// splits between its own threads and the BLAS's). Neither side's threads
// spin between runs: ours spin only within a run and stop when it returns;
// torch's OpenMP threads wait passively (OMP_WAIT_POLICY=PASSIVE), since
// spinning OpenMP threads beside the BLAS's own make torch many times
// slower on a machine that has other work.
//
// Targets: classifier construction (a fresh process, the centroids in the
// cache) at most 400 ms; ours/torch median ratio at most 0.4 on one thread
// and on all cores; a 32-token prompt at most 8 ms (with the programs'
// thread count: one per core, at most embeddings::kDefaultMaxThreads).
//
// Needs python3 with torch and onnx, and OpenBLAS (./dev bench installs
// python3-torch python3-onnx libopenblas0-pthread); without torch or onnx it
// prints why and exits successfully.
//
//   bench_embeddings                           the whole run
//   bench_embeddings --construct-once          (internal) one construction
#include <fcntl.h>
#include <glob.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agent_cli/classifier.h"
#include "embeddings.h"
#include "tokenizer.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace fennowl;

namespace {

using Clock = std::chrono::steady_clock;

const fs::path kScript = fs::path(FENNOWL_TEST_FIXTURES) / "embeddings" / "gen_tiny_model.py";
constexpr double kConstructTargetMs = 400.0;
constexpr double kRatioTarget = 0.4;
constexpr double kPromptTargetMs = 8.0;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::optional<std::string> python_with_torch() {
  for (const char* py : {"/usr/bin/python3", "python3"}) {
    const std::string cmd = fmt::format("{} -c 'import torch, onnx' >/dev/null 2>&1", py);
    if (std::system(cmd.c_str()) == 0) return std::string(py);
  }
  return std::nullopt;
}

std::optional<std::string> run_capture(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::string out;
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  if (pclose(p) != 0) return std::nullopt;
  return out;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

template <class F>
double median_ms(int runs, F&& f) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    f();
    t.push_back(ms_since(start));
  }
  return median(std::move(t));
}

// A prompt that encodes to exactly `n` tokens (special tokens included).
std::string prompt_of(const tokenizer::Tokenizer& tok, std::size_t n) {
  static const std::vector<std::string> words = {"fix", "the", "bug", "in", "login", "handler", "and", "tests"};
  std::string text;
  for (std::size_t i = 0; tok.encode(text).ids.size() < n; ++i) text += (text.empty() ? "" : " ") + words[i % words.size()];
  return text;
}

// The folder of Debian's OpenBLAS build whose libblas.so.3 replaces the
// system's choice for one process.
std::optional<std::string> openblas_dir() {
  glob_t g{};
  std::optional<std::string> out;
  if (::glob("/usr/lib/*/openblas-pthread/libblas.so.3", 0, nullptr, &g) == 0 && g.gl_pathc > 0) {
    out = fs::path(g.gl_pathv[0]).parent_path().string();
  }
  ::globfree(&g);
  return out;
}

struct TorchTimes {
  std::map<std::size_t, double> ms;
  std::string blas = "?";
  std::string threads = "?";
};

TorchTimes time_torch(const std::string& py, const fs::path& dir, int threads, int blas_threads, int runs) {
  std::string env = fmt::format("env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE OPENBLAS_NUM_THREADS={} "
                                "OMP_NUM_THREADS={} OMP_WAIT_POLICY=PASSIVE",
                                blas_threads, threads);
  if (auto blas = openblas_dir()) env += " LD_LIBRARY_PATH=" + quote(*blas);
  const auto out = run_capture(fmt::format("{} {} {} --time-torch {} --tokens 8,32,128 --runs {} --threads {} 2>/dev/null",
                                           env, py, quote(kScript.string()), quote(dir.string()), runs, threads));
  TorchTimes t;
  if (!out) return t;
  std::size_t start = 0;
  while (start < out->size()) {
    std::size_t end = out->find('\n', start);
    if (end == std::string::npos) end = out->size();
    const std::string line = out->substr(start, end - start);
    start = end + 1;
    std::size_t n = 0;
    double ms = 0;
    if (line.rfind("blas ", 0) == 0) {
      t.blas = line.substr(5);
    } else if (line.rfind("threads ", 0) == 0) {
      t.threads = fmt::format("{} thread(s), BLAS on {}", line.substr(8), blas_threads);
    } else if (std::sscanf(line.c_str(), "%zu %lf", &n, &ms) == 2) {
      t.ms[n] = ms;
    }
  }
  return t;
}

// One construction the way the programs do it, in this (fresh) process:
// the model found through FENNOWL_EMBEDDING_CACHE_DIR, ONNX Runtime opened,
// the centroids read from (or written to) the cache under XDG_CACHE_HOME.
int construct_once() {
  const auto start = Clock::now();
  auto c = classifier::Classifier::create();
  const double ms = ms_since(start);
  if (!c) {
    fmt::print(stderr, "{:#}\n", c.error());
    return 1;
  }
  fmt::print("{:.3f}\n", ms);
  return 0;
}

// Runs this program with --construct-once in a fresh process; the time it
// reports, or a negative number.
double construct_in_child(const fs::path& model_cache, const fs::path& xdg_cache) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view v(*e);
    if (v.starts_with("FENNOWL_EMBEDDING_CACHE_DIR=") || v.starts_with("XDG_CACHE_HOME=")) continue;
    env_strings.emplace_back(v);
  }
  env_strings.push_back("FENNOWL_EMBEDDING_CACHE_DIR=" + model_cache.string());
  env_strings.push_back("XDG_CACHE_HOME=" + xdg_cache.string());
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string flag = "--construct-once";
  std::vector<char*> argv{const_cast<char*>(self.c_str()), flag.data(), nullptr};
  int out[2];
  if (::pipe(out) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  std::array<char, 256> buf{};
  for (ssize_t n; rc == 0 && (n = ::read(out[0], buf.data(), buf.size())) > 0;) text.append(buf.data(), static_cast<std::size_t>(n));
  ::close(out[0]);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::atof(text.c_str());
}

struct Ours {
  std::unique_ptr<embeddings::MiniLmEmbeddings> model;
  std::map<std::size_t, double> ms;
};

const char* verdict(bool ok) { return ok ? "met" : "NOT met"; }

void print_table(const std::string& title, const std::vector<std::size_t>& lengths, const Ours& ours,
                 const TorchTimes& torch, std::vector<double>& ratios) {
  fmt::print("\n{}  (torch: {}, BLAS {})\n", title, torch.threads, torch.blas);
  fmt::print("{:>8} {:>12} {:>12} {:>8}\n", "tokens", "ours ms", "torch ms", "ratio");
  for (std::size_t n : lengths) {
    const auto t = torch.ms.find(n);
    const double o = ours.ms.at(n);
    if (t == torch.ms.end()) {
      fmt::print("{:>8} {:>12.3f} {:>12} {:>8}\n", n, o, "-", "-");
      continue;
    }
    ratios.push_back(o / t->second);
    fmt::print("{:>8} {:>12.3f} {:>12.3f} {:>8.3f}\n", n, o, t->second, ratios.back());
  }
}

}  // namespace

int main(int argc, char** argv) {
  embeddings::switch_off_runtime_telemetry();
  if (argc > 1 && std::strcmp(argv[1], "--construct-once") == 0) return construct_once();

  const auto py = python_with_torch();
  if (!py) {
    fmt::print("bench_embeddings: skipped: python3 with torch and onnx is not installed "
               "(apt-get install python3-torch python3-onnx)\n");
    return 0;
  }
  std::string tmpl = (fs::temp_directory_path() / "fennowl-bench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) {
    fmt::print(stderr, "bench_embeddings: cannot create a temporary folder\n");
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

  // plain/: the single-file model and the torch weights; external/: the same
  // model with its weights in model.onnx.data.
  const fs::path plain = dir / "plain";
  const fs::path external = dir / "external";
  fmt::print("writing a full-size random model to {} ...\n", dir.string());
  std::fflush(stdout);
  if (!run_capture(fmt::format("{} {} --full {} 2>/dev/null", *py, quote(kScript.string()), quote(plain.string())))) {
    fmt::print(stderr, "bench_embeddings: the generator failed\n");
    return 1;
  }
  fs::create_directories(external);
  fs::copy(plain / std::string(embeddings::kModelFolder), external / std::string(embeddings::kModelFolder),
           fs::copy_options::recursive);
  auto ext_snap = embeddings::snapshot_dir(external);
  if (!ext_snap || !run_capture(fmt::format("{} {} --externalize {} 2>/dev/null", *py, quote(kScript.string()),
                                            quote(ext_snap->string())))) {
    fmt::print(stderr, "bench_embeddings: the conversion to the external-data layout failed\n");
    return 1;
  }

  // Construction in fresh processes, as a program starts: the first with an
  // empty centroid cache, then with the cache in place.
  const fs::path xdg = dir / "xdg";
  std::vector<double> cold;
  std::vector<double> warm;
  std::vector<double> cold_plain;
  for (int i = 0; i < 3; ++i) {
    cold.push_back(construct_in_child(external, dir / fmt::format("xdg-cold-{}", i)));
    cold_plain.push_back(construct_in_child(plain, dir / fmt::format("xdg-cold-plain-{}", i)));
  }
  (void)construct_in_child(external, xdg);
  for (int i = 0; i < 7; ++i) warm.push_back(construct_in_child(external, xdg));
  std::vector<double> warm_plain;
  (void)construct_in_child(plain, xdg);
  for (int i = 0; i < 5; ++i) warm_plain.push_back(construct_in_child(plain, xdg));
  const bool children_ok = std::none_of(warm.begin(), warm.end(), [](double v) { return v < 0; }) &&
                           std::none_of(cold.begin(), cold.end(), [](double v) { return v < 0; });
  if (!children_ok) fmt::print(stderr, "bench_embeddings: a construction in a child process failed\n");

  // Model loads in this process (ONNX Runtime already open).
  const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
  embeddings::LoadOptions one;
  one.threads = 1;
  embeddings::LoadOptions all;
  all.threads = static_cast<int>(cores);
  auto load = [](const fs::path& d, const embeddings::LoadOptions& o) {
    auto m = embeddings::MiniLmEmbeddings::load(d, o);
    if (!m) {
      fmt::print(stderr, "bench_embeddings: {:#}\n", m.error());
      std::exit(1);
    }
    return std::move(m).value();
  };
  (void)load(external, all);
  const double load_plain_ms = median_ms(3, [&] { (void)load(plain, all); });
  const double load_external_ms = median_ms(5, [&] { (void)load(external, all); });

  auto snap = embeddings::snapshot_dir(external);
  auto tok = tokenizer::Tokenizer::from_folder(*snap);
  if (!tok) {
    fmt::print(stderr, "bench_embeddings: {:#}\n", tok.error());
    return 1;
  }
  const std::vector<std::size_t> lengths = {8, 32, 128};
  const int runs = 30;
  auto time_ours = [&](const embeddings::LoadOptions& o) {
    Ours ours{load(external, o), {}};
    for (std::size_t n : lengths) {
      const std::vector<std::string> texts = {prompt_of(*tok, n)};
      for (int i = 0; i < 3; ++i) (void)ours.model->embed(texts);
      ours.ms[n] = median_ms(runs, [&] { (void)ours.model->embed(texts); });
    }
    return ours;
  };
  const Ours ours_one = time_ours(one);
  const Ours ours_all = time_ours(all);
  const Ours ours_default = time_ours(embeddings::LoadOptions{});
  // The plain model gives the same speed once loaded.
  const Ours ours_plain = [&] {
    Ours o{load(plain, all), {}};
    const std::vector<std::string> texts = {prompt_of(*tok, 32)};
    for (int i = 0; i < 3; ++i) (void)o.model->embed(texts);
    o.ms[32] = median_ms(runs, [&] { (void)o.model->embed(texts); });
    return o;
  }();

  // The 32-token prompt by thread count (the programs let ONNX Runtime
  // choose: one thread per core).
  std::vector<std::pair<unsigned, double>> by_threads;
  for (unsigned t : {1U, 2U, 4U, cores}) {
    if (t > cores || (!by_threads.empty() && by_threads.back().first >= t)) continue;
    if (t == 1) {
      by_threads.emplace_back(t, ours_one.ms.at(32));
    } else if (t == cores) {
      by_threads.emplace_back(t, ours_all.ms.at(32));
    } else {
      embeddings::LoadOptions o;
      o.threads = static_cast<int>(t);
      auto m = load(external, o);
      const std::vector<std::string> texts = {prompt_of(*tok, 32)};
      for (int i = 0; i < 3; ++i) (void)m->embed(texts);
      by_threads.emplace_back(t, median_ms(runs, [&] { (void)m->embed(texts); }));
    }
  }

  const double refs_ms = median_ms(5, [&] {
    for (const auto* t : {&classifier::intent_table(), &classifier::capability_table(), &classifier::difficulty_table()}) {
      (void)classifier::build_refs(*ours_default.model, *t);
    }
  });

  const TorchTimes torch_one = time_torch(*py, plain, 1, 1, 15);
  // On all cores torch gets the best of three ways to spread the work
  // (its own threads and the BLAS's, or only one of them): with both at
  // full count the two pools can get in each other's way.
  const int n = static_cast<int>(cores);
  TorchTimes torch_all;
  double best_total = 0;
  for (const auto& [t, b] : std::vector<std::pair<int, int>>{{n, n}, {1, n}, {n, 1}}) {
    TorchTimes candidate = time_torch(*py, plain, t, b, 15);
    if (candidate.ms.size() != lengths.size()) continue;
    double total = 0;
    for (const auto& [len, ms] : candidate.ms) total += ms;
    if (torch_all.ms.empty() || total < best_total) {
      torch_all = std::move(candidate);
      best_total = total;
    }
    if (n == 1) break;
  }

  std::vector<double> ratios_one;
  std::vector<double> ratios_all;
  print_table("one thread", lengths, ours_one, torch_one, ratios_one);
  print_table(fmt::format("all cores ({} threads each)", cores), lengths, ours_all, torch_all, ratios_all);

  fmt::print("\nmodel load in a process that has ONNX Runtime open: single file {:.1f} ms, "
             "external data {:.1f} ms\n",
             load_plain_ms, load_external_ms);
  fmt::print("32-token prompt, all cores: external data {:.3f} ms, single file {:.3f} ms\n", ours_all.ms.at(32),
             ours_plain.ms.at(32));
  fmt::print("the programs' thread count ({}): 8 tokens {:.3f} ms, 32 tokens {:.3f} ms, 128 tokens {:.3f} ms\n",
             std::min(static_cast<int>(cores), embeddings::kDefaultMaxThreads), ours_default.ms.at(8),
             ours_default.ms.at(32), ours_default.ms.at(128));
  std::string sweep;
  for (const auto& [t, ms] : by_threads) sweep += fmt::format("{}{} thread(s) {:.3f} ms", sweep.empty() ? "" : ", ", t, ms);
  fmt::print("32-token prompt by threads: {}\n", sweep);
  fmt::print("reference centroids computed (13 calls, the programs' thread count): {:.1f} ms\n", refs_ms);
  fmt::print("classifier construction in a fresh process (opening ONNX Runtime included):\n");
  fmt::print("  external data, centroids cached:   median {:.1f} ms (runs: {})\n", median(warm),
             fmt::join(warm, ", "));
  fmt::print("  external data, centroids computed: median {:.1f} ms\n", median(cold));
  fmt::print("  single file,   centroids cached:   median {:.1f} ms\n", median(warm_plain));
  fmt::print("  single file,   centroids computed: median {:.1f} ms\n", median(cold_plain));

  if (!ratios_one.empty()) {
    const double r = median(ratios_one);
    fmt::print("median ratio ours/torch, one thread: {:.3f} (target <= {}: {})\n", r, kRatioTarget,
               verdict(r <= kRatioTarget));
  } else {
    fmt::print("median ratio ours/torch, one thread: torch timing failed\n");
  }
  if (!ratios_all.empty()) {
    const double r = median(ratios_all);
    fmt::print("median ratio ours/torch, all cores: {:.3f} (target <= {}: {})\n", r, kRatioTarget,
               verdict(r <= kRatioTarget));
  } else {
    fmt::print("median ratio ours/torch, all cores: torch timing failed\n");
  }
  fmt::print("32-token prompt: {:.3f} ms (target <= {} ms: {})\n", ours_default.ms.at(32), kPromptTargetMs,
             verdict(ours_default.ms.at(32) <= kPromptTargetMs));
  fmt::print("construction: {:.1f} ms (target <= {} ms: {})\n", median(warm), kConstructTargetMs,
             verdict(children_ok && median(warm) <= kConstructTargetMs));
  return children_ok ? 0 : 1;
}
