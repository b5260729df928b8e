// The primary model server's start as the app does it at launch: the stale
// sweep (lsof and ps over 8787-8796, off the main thread), model selection,
// port allocation, the launch and the health poll, until the delegate hears
// "running". The server is the test stand-in for llama-server, ready at
// once, so the time is the supervisor's own (the first health check comes
// 0.5 s after the launch). Also reported: the worst delay of a 10 ms timer on
// the main thread meanwhile (the sweep must not block it).
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>
#include <filesystem>

#include "core/model_ports.h"
#include "core/user_defaults.h"
#include "services/llama_server_manager.h"
#include "bench_support.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace fennowl::app;

void BM_PrimaryStartUntilRunning(benchmark::State& state) {
  fennowl::test::TempDir home;
  const fs::path bundle = home.path() / "Fennowl.app";
  fs::create_directories(bundle / "Contents/MacOS");
  fs::create_directories(bundle / "Contents/Resources");
  fs::copy_file(FAKE_LLAMA_SERVER_PATH, bundle / "Contents/MacOS/llama-server");
  fennowl::test::write_file(bundle / "Contents/Resources/model-manifest.json",
                            R"({"version":1,"default_model":"tiny","models":[
      {"id":"tiny","name":"Tiny","filename":"tiny.gguf","quant":"Q4_0","size_bytes":4,
       "sha256":"TODO","url":"TODO","min_ram_gb":0,"app_support_subdir":"Fennowl/models"}]})");
  fs::create_directories(home.path() / "Library/Application Support/Fennowl/models");
  fennowl::test::write_file(home.path() / "Library/Application Support/Fennowl/models/tiny.gguf", "gguf");

  InMemoryDefaults defaults;
  LlamaServerManager::Options options;
  options.steps = defaultLlamaServerSteps(home.path().string(), Bundle(bundle), defaults);
  LlamaServerManager manager(std::move(options));
  double worstDelayMs = 0;
  for (auto _ : state) {
    QElapsedTimer tick;
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    timer.setInterval(10);
    QObject::connect(&timer, &QTimer::timeout, [&] {
      worstDelayMs = std::max(worstDelayMs, static_cast<double>(tick.nsecsElapsed() - 10'000'000) / 1e6);
      tick.restart();
    });
    QElapsedTimer clock;
    clock.start();
    tick.start();
    timer.start();
    manager.start();
    while (!manager.state().isRunning() && !manager.state().isFailed())
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    state.SetIterationTime(static_cast<double>(clock.nsecsElapsed()) / 1e9);
    timer.stop();
    if (manager.state().isFailed()) {
      state.SkipWithError(manager.state().message.c_str());
      return;
    }
    const auto port = manager.primaryInstance()->port;
    manager.stopAll();
    while (!isPortAvailable(port)) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  state.counters["worst_timer_delay_ms"] = worstDelayMs;
}
BENCHMARK(BM_PrimaryStartUntilRunning)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return fennowl::app::bench::runBenchmarks<QCoreApplication>(argc, argv); }
