// Start-up of the Fennowl program to its first window (offscreen, a fresh
// temporary HOME, no model: the setup window), and its resident memory at
// that moment. Targets: median under 300 ms, RSS under 100 MB.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <benchmark/benchmark.h>
#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// Scans the status file word by word for the VmRSS label and returns the number after it; a
// process that is already gone, or whose file can't be opened, gives 0.
long rssKiB(qint64 pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      long kib = 0;
      status >> kib;
      return kib;
    }
    // Drops the rest of the line, with key as scratch space, so that the next read lands on the
    // following line's label.
    std::getline(status, key);
  }
  return 0;
}

void BM_AppStartupToFirstWindow(benchmark::State& state) {
  fennowl::test::TempDir root;
  const fs::path bundle = root.path() / "Fennowl.app";
  fs::create_directories(bundle / "Contents/MacOS");
  fs::create_directories(bundle / "Contents/Resources/Models");
  fs::copy_file(fs::path(FENNOWL_APP_BUNDLE) / "Contents/MacOS/Fennowl", bundle / "Contents/MacOS/Fennowl");
  long worstRss = 0;
  int run = 0;
  std::vector<double> times;
  for (auto _ : state) {
    // Each run gets its own empty home, so nothing saved by an earlier run can change what the
    // next one starts with.
    const fs::path home = root.path() / ("home" + std::to_string(run++));
    fs::create_directories(home);
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", QString::fromStdString(home.string()));
    env.insert("QT_QPA_PLATFORM", "offscreen");
    p.setProcessEnvironment(env);
    // waitForReadyRead watches only the current read channel, and the marker is looked for on
    // stderr.
    p.setReadChannel(QProcess::StandardError);
    QElapsedTimer clock;
    clock.start();
    p.start(QString::fromStdString((bundle / "Contents/MacOS/Fennowl").string()), {});
    QByteArray err;
    // Output is accumulated because the marker may arrive split over two reads.
    while (!err.contains("window shown")) {
      // The limit applies to each wait, so any new output restarts it; the wait also fails if the
      // process exits early.
      if (!p.waitForReadyRead(10000)) {
        state.SkipWithError("no window within 10 s");
        return;
      }
      err += p.readAllStandardError();
    }
    state.SetIterationTime(static_cast<double>(clock.nsecsElapsed()) / 1e9);
    times.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
    // Read before the signal, while the process still has a status entry.
    worstRss = std::max(worstRss, rssKiB(p.processId()));
    ::kill(static_cast<pid_t>(p.processId()), SIGTERM);
    p.waitForFinished(10000);
  }
  state.counters["rss_MB"] = static_cast<double>(worstRss) / 1024.0;
  std::sort(times.begin(), times.end());
  // With 15 runs this is index 7, the eighth smallest time.
  if (!times.empty()) state.counters["median_ms"] = times[times.size() / 2];
}
BENCHMARK(BM_AppStartupToFirstWindow)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(15);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
