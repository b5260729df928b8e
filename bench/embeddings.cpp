// Sentence-embedding speed on a full-size model of the all-MiniLM-L6-v2
// architecture (6 layers, hidden 384, 12 heads, 30522 tokens) with random
// weights, written by the fixture generator into a temporary folder, and the
// same forward pass in torch in the same run.
//
// Targets: ours/torch median ratio at most 0.5, a 32-token prompt under
// 10 ms, the classifier's construction under 500 ms.
//
// Needs python3 with torch and onnx (apt-get install python3-torch
// python3-onnx); without them it prints why and exits successfully.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent_cli/classifier.h"
#include "embeddings.h"
#include "tokenizer.h"

namespace fs = std::filesystem;
using namespace fennowl;

namespace {

const fs::path kScript = fs::path(FENNOWL_TEST_FIXTURES) / "embeddings" / "gen_tiny_model.py";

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
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

template <class F>
double median_ms(int runs, F&& f) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    f();
    t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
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

}  // namespace

int main() {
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

  fmt::print("writing a full-size random model to {} ...\n", dir.string());
  std::fflush(stdout);
  if (!run_capture(fmt::format("{} {} --full {} 2>/dev/null", *py, quote(kScript.string()), quote(dir.string())))) {
    fmt::print(stderr, "bench_embeddings: the generator failed\n");
    return 1;
  }

  const int runs = 30;
  const int torch_runs = 10;  // a torch forward pass is much slower
  double load_ms = 0;
  std::unique_ptr<embeddings::MiniLmEmbeddings> model;
  load_ms = median_ms(1, [&] {
    auto m = embeddings::MiniLmEmbeddings::load(dir);
    if (!m) {
      fmt::print(stderr, "bench_embeddings: {:#}\n", m.error());
      std::exit(1);
    }
    model = std::move(m).value();
  });
  auto snap = embeddings::snapshot_dir(dir);
  auto tok = tokenizer::Tokenizer::from_folder(*snap);
  if (!tok) {
    fmt::print(stderr, "bench_embeddings: {:#}\n", tok.error());
    return 1;
  }

  const std::vector<std::size_t> lengths = {8, 32, 128};
  std::map<std::size_t, double> ours;
  for (std::size_t n : lengths) {
    const std::vector<std::string> texts = {prompt_of(*tok, n)};
    for (int i = 0; i < 3; ++i) (void)model->embed(texts);
    ours[n] = median_ms(runs, [&] { (void)model->embed(texts); });
  }

  // Construction: the centroids of all reference phrases (13 embedding
  // calls), and the same with the model load in front.
  const double refs_ms = median_ms(5, [&] {
    for (const auto* t : {&classifier::intent_table(), &classifier::capability_table(), &classifier::difficulty_table()}) {
      (void)classifier::build_refs(*model, *t);
    }
  });
  const double construct_ms = median_ms(3, [&] {
    auto m = embeddings::MiniLmEmbeddings::load(dir);
    if (m) (void)classifier::Classifier::with_embedder(std::move(m).value());
  });

  const auto torch_out = run_capture(fmt::format("{} {} --time-torch {} --tokens 8,32,128 --runs {} 2>/dev/null", *py,
                                                 quote(kScript.string()), quote(dir.string()), torch_runs));
  std::map<std::size_t, double> torch_ms;
  if (torch_out) {
    std::size_t n = 0;
    double ms = 0;
    const char* p = torch_out->c_str();
    int used = 0;
    while (std::sscanf(p, "%zu %lf\n%n", &n, &ms, &used) == 2) {
      torch_ms[n] = ms;
      p += used;
    }
  }

  fmt::print("\n{:>8} {:>12} {:>12} {:>8}\n", "tokens", "ours ms", "torch ms", "ratio");
  std::vector<double> ratios;
  for (std::size_t n : lengths) {
    const auto t = torch_ms.find(n);
    if (t == torch_ms.end()) {
      fmt::print("{:>8} {:>12.3f} {:>12} {:>8}\n", n, ours[n], "-", "-");
      continue;
    }
    ratios.push_back(ours[n] / t->second);
    fmt::print("{:>8} {:>12.3f} {:>12.3f} {:>8.3f}\n", n, ours[n], t->second, ratios.back());
  }
  fmt::print("\nmodel load: {:.1f} ms\n", load_ms);
  fmt::print("reference centroids (13 calls, all phrases): {:.1f} ms\n", refs_ms);
  fmt::print("classifier construction with model load: {:.1f} ms\n", construct_ms);
  auto verdict = [](bool ok) { return ok ? "met" : "NOT met"; };
  if (!ratios.empty()) {
    const double r = median(ratios);
    fmt::print("median ratio ours/torch: {:.3f} (target <= 0.5: {})\n", r, verdict(r <= 0.5));
  } else {
    fmt::print("median ratio ours/torch: torch timing failed\n");
  }
  fmt::print("32-token prompt: {:.3f} ms (target < 10 ms: {})\n", ours[32], verdict(ours[32] < 10.0));
  fmt::print("construction: {:.1f} ms (target < 500 ms: {})\n", construct_ms, verdict(construct_ms < 500.0));
  return 0;
}
