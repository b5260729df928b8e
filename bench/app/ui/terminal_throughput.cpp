// The terminal view under a flood: 20 MB of text written by a child through
// the pty into the view, with the view shown and repainting. Reports the
// time to take it all and the longest gap of a 10 ms timer on the event loop
// (target: under 2 s, no gap over 50 ms).
#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <fstream>
#include <unistd.h>

#include "ui/terminal_view.h"

namespace {

using fennowl::app::TerminalView;

constexpr std::size_t kBytes = 20u * 1024 * 1024;

std::string makeFlood() {
  char path[] = "/tmp/fennowl-flood-XXXXXX";
  const int fd = ::mkstemp(path);
  ::close(fd);
  std::ofstream out(path, std::ios::binary);
  const std::string line =
      "\033[32m2026-12-17 04:00:00\033[0m INFO fennowl::agent some output of a long-running command 0123456789\r\n";
  std::size_t written = 0;
  while (written < kBytes) {
    out << line;
    written += line.size();
  }
  return path;
}

void BM_TerminalFlood20MB(benchmark::State& state) {
  const std::string file = makeFlood();
  qint64 worstGapMs = 0;
  for (auto _ : state) {
    TerminalView view;
    view.resize(900, 600);
    view.show();
    QElapsedTimer sinceTick;
    qint64 gap = 0;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(10);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
      gap = std::max(gap, sinceTick.restart());
    });
    bool done = false;
    QObject::connect(&view, &TerminalView::processExited, [&] { done = true; });
    QElapsedTimer clock;
    clock.start();
    sinceTick.start();
    ticker.start();
    view.start("/bin/cat", {"cat", file}, TerminalView::defaultEnvironment(), "/");
    while (!done) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    state.SetIterationTime(static_cast<double>(clock.nsecsElapsed()) / 1e9);
    ticker.stop();
    worstGapMs = std::max(worstGapMs, gap);
  }
  std::remove(file.c_str());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
  state.counters["max_loop_gap_ms"] = static_cast<double>(worstGapMs);
}
BENCHMARK(BM_TerminalFlood20MB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
