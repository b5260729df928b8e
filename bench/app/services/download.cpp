// Downloads a 2 GiB model file from a loopback server and verifies it, as the
// setup window does. Reported: transfer and hashing speed, the growth of the
// resident memory, and the worst delay of a 10 ms timer on the main thread
// (the window stays responsive while the bytes stream in).
// Targets: transfer >= 500 MB/s, hashing >= 1 GB/s, RSS growth < 50 MB,
// timer delay < 50 ms.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sys/resource.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>

#include "services/model_downloader.h"
#include "services/range_server.h"
#include "bench_support.h"
#include "test_support.h"

namespace {

using fennowl::app::DownloadItem;
using fennowl::app::ModelDownloadManager;
using fennowl::app::ModelDownloaderDelegate;

constexpr std::int64_t kSize = std::int64_t{2} << 30;

std::string pattern() {
  std::string p(1 << 20, '\0');
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<char>((i * 131 + (i >> 9)) & 0xff);
  return p + "0123457";  // a period that does not divide the chunk sizes
}

std::string expectedSha(const fennowl::test::RangeServer& server) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  const std::int64_t chunk = 8 << 20;
  for (std::int64_t at = 0; at < kSize; at += chunk) {
    const std::string part = server.slice(at, std::min(chunk, kSize - at));
    EVP_DigestUpdate(ctx, part.data(), part.size());
  }
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, digest, &len);
  EVP_MD_CTX_free(ctx);
  char hex[65];
  for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  return hex;
}

// The calling thread's CPU time, minor page faults and involuntary context
// switches so far.
struct ThreadUsage {
  std::int64_t cpuNs = 0;
  long minorFaults = 0;
  long preempted = 0;
};
ThreadUsage threadUsage() {
  rusage u{};
  ::getrusage(RUSAGE_THREAD, &u);
  const auto ns = [](const timeval& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + std::int64_t{t.tv_usec} * 1000; };
  return {ns(u.ru_utime) + ns(u.ru_stime), u.ru_minflt, u.ru_nivcsw};
}

long rssKiB() { return fennowl::app::bench::rssKiB(QCoreApplication::applicationPid()); }

struct Watch : ModelDownloaderDelegate {
  QElapsedTimer clock;
  qint64 verifyAt = 0, doneAt = 0;
  std::string error;
  bool done = false;
  void downloadDidUpdateProgress(std::int64_t, std::int64_t) override {}
  void downloadDidBeginVerification() override { verifyAt = clock.nsecsElapsed(); }
  void downloadDidFinish() override {
    doneAt = clock.nsecsElapsed();
    done = true;
  }
  void downloadDidFail(const std::string& e) override {
    error = e;
    done = true;
  }
};

void BM_Download2GiBAndVerify(benchmark::State& state) {
  const std::string p = pattern();
  fennowl::test::RangeServer server(p, kSize);
  const std::string sha = expectedSha(server);
  for (auto _ : state) {
    fennowl::test::TempDir home;
    ModelDownloadManager::Options options;
    options.home = home.path().string();
    options.environment = std::map<std::string, std::string>{};
    ModelDownloadManager manager(DownloadItem{server.url("/model.gguf"), sha, "model.gguf", "Fennowl/models", kSize},
                                 options);
    Watch watch;
    manager.setDelegate(&watch);

    const long rssBefore = rssKiB();
    long rssPeak = rssBefore;
    qint64 worstDelayNs = 0;
    QElapsedTimer tick;
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    timer.setInterval(10);
    // What the main thread did in the worst gap: its CPU time and page
    // faults tell work on this thread from waiting for a CPU.
    ThreadUsage last = threadUsage();
    ThreadUsage worstGap;
    QObject::connect(&timer, &QTimer::timeout, [&] {
      const qint64 gap = tick.nsecsElapsed();
      tick.restart();
      const ThreadUsage now = threadUsage();
      if (gap - 10'000'000 > worstDelayNs) {
        worstDelayNs = gap - 10'000'000;
        worstGap = {now.cpuNs - last.cpuNs, now.minorFaults - last.minorFaults, now.preempted - last.preempted};
      }
      last = now;
      rssPeak = std::max(rssPeak, rssKiB());
    });

    watch.clock.start();
    tick.start();
    timer.start();
    manager.startDownload();
    while (!watch.done) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    timer.stop();
    if (!watch.error.empty()) {
      state.SkipWithError(watch.error.c_str());
      return;
    }
    const double transferS = static_cast<double>(watch.verifyAt) / 1e9;
    const double hashS = static_cast<double>(watch.doneAt - watch.verifyAt) / 1e9;
    state.SetIterationTime(static_cast<double>(watch.doneAt) / 1e9);
    state.counters["transfer_MBps"] = static_cast<double>(kSize) / 1e6 / transferS;
    state.counters["hash_GBps"] = static_cast<double>(kSize) / 1e9 / hashS;
    state.counters["rss_growth_MB"] = static_cast<double>(rssPeak - rssBefore) / 1024.0;
    state.counters["worst_timer_delay_ms"] = static_cast<double>(worstDelayNs) / 1e6;
    state.counters["worst_gap_main_cpu_ms"] = static_cast<double>(worstGap.cpuNs) / 1e6;
    state.counters["worst_gap_main_faults"] = static_cast<double>(worstGap.minorFaults);
    state.counters["worst_gap_main_preempted"] = static_cast<double>(worstGap.preempted);
  }
}
BENCHMARK(BM_Download2GiBAndVerify)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) { return fennowl::app::bench::runBenchmarks<QCoreApplication>(argc, argv); }
