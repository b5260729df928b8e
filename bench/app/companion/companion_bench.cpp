// The companion dashboard over an activity log of 100,000 lines:
//   FirstOpen      — the window is made: the whole file read, today's totals
//                    and the 50 newest rows shown (target: under 300 ms);
//   PollTenLines   — a poll that finds 10 new lines, with the update of the
//                    tiles and rows it causes (target: under 5 ms);
//   IdlePoll       — a poll that finds nothing (target: under 1 ms).
// All of it is main-thread time: the window's work runs on the Qt event loop.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <QApplication>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "companion/companion_window.h"
#include "fake_services.h"
#include "bench_support.h"

namespace {

namespace fs = std::filesystem;
using namespace fennowl::app;

constexpr int kLines = 100'000;

std::string logLine(std::int64_t ts, int i) {
  static const char* kDetails[] = {"cargo test", "npm run lint", "git log", "make", "pytest"};
  return "{\"ts\":\"" + std::to_string(ts) + "\",\"tool\":\"local_summarize\",\"detail\":\"" + kDetails[i % 5] +
         "\",\"input_tokens\":" + std::to_string(1000 + i % 9000) + ",\"output_tokens\":" + std::to_string(100 + i % 400) +
         ",\"context_tokens\":5000,\"latency_ms\":" + std::to_string(800 + i % 700) +
         ",\"estimated_cloud_cost_usd\":0.097,\"cache_hit\":" + (i % 3 == 0 ? "true" : "false") +
         ",\"model\":\"local\"}\n";
}

struct Fixture {
  fs::path dir;
  fs::path log;
  fennowl::app::fakes::FakeModelServerSupervisor server;

  Fixture() {
    char tmpl[] = "/tmp/fennowl-companion-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    log = dir / "mcp-activity.jsonl";
    const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::string text;
    text.reserve(static_cast<std::size_t>(kLines) * 240);
    // The last third is today's.
    for (int i = 0; i < kLines; ++i) text += logLine(now - (kLines - i) * 3, i);
    std::ofstream(log, std::ios::binary) << text;
  }
  ~Fixture() { fs::remove_all(dir); }

  std::unique_ptr<CompanionWindowController> open() {
    CompanionServices s;
    s.server = &server;
    s.activeModelName = [] { return std::string("Qwen3.5 9B MTP"); };
    s.hasUpgradedModel = [] { return true; };
    s.activityLogPath = log;
    auto dashboard = std::make_unique<CompanionWindowController>(std::move(s));
    dashboard->activityLog().stopPolling();  // the benchmark polls by hand
    QCoreApplication::processEvents();       // the posted update
    return dashboard;
  }

  void appendLines(int n) {
    const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::string text;
    for (int i = 0; i < n; ++i) text += logLine(now, i);
    std::ofstream(log, std::ios::binary | std::ios::app) << text;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void FirstOpen(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto dashboard = f.open();
    if (dashboard->rows().size() != 50) state.SkipWithError("rows not shown");
    state.PauseTiming();
    dashboard.reset();
    state.ResumeTiming();
  }
  state.counters["lines"] = static_cast<double>(fs::file_size(f.log) > 0 ? kLines : 0);
}
BENCHMARK(FirstOpen)->Unit(benchmark::kMillisecond)->Iterations(10);

void PollTenLines(benchmark::State& state) {
  Fixture& f = fixture();
  auto dashboard = f.open();
  for (auto _ : state) {
    state.PauseTiming();
    f.appendLines(10);
    state.ResumeTiming();
    if (dashboard->activityLog().readNewEntries() != 10) state.SkipWithError("lines not found");
    QCoreApplication::processEvents();  // the tiles and rows
  }
}
BENCHMARK(PollTenLines)->Unit(benchmark::kMicrosecond)->Iterations(200);

void IdlePoll(benchmark::State& state) {
  Fixture& f = fixture();
  auto dashboard = f.open();
  for (auto _ : state) {
    benchmark::DoNotOptimize(dashboard->activityLog().readNewEntries());
    QCoreApplication::processEvents();
  }
}
BENCHMARK(IdlePoll)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  fennowl::app::bench::useOffscreenPlatformByDefault();
  return fennowl::app::bench::runBenchmarks<QApplication>(argc, argv, fennowl::app::bench::UnknownArguments::refuse);
}
