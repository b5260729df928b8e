// Small pieces the app's benchmark programs share: their main (a Qt
// application object alive while the benchmarks run) and a process's RSS.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace fennowl::app::bench {

// Widget benchmarks draw on the offscreen platform unless one is chosen.
inline void useOffscreenPlatformByDefault() {
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
}

enum class UnknownArguments { ignore, refuse };

// Runs the benchmarks the command line selects with an `App`
// (QCoreApplication or QApplication) alive.
template <class App>
int runBenchmarks(int argc, char** argv, UnknownArguments unknown = UnknownArguments::ignore) {
  App app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (unknown == UnknownArguments::refuse && benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// The resident set of process `pid` in KiB (its VmRSS); 0 when unknown.
inline long rssKiB(long long pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      long kib = 0;
      status >> kib;
      return kib;
    }
    std::getline(status, key);
  }
  return 0;
}

// This process's peak resident set in KiB (VmHWM), and its reset to the
// current resident set.
inline long peakKiB() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmHWM:") {
      long kib = 0;
      status >> kib;
      return kib;
    }
    std::getline(status, key);
  }
  return 0;
}

inline void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace fennowl::app::bench
