// The headless browser: the first open (which starts WebEngine), later
// opens, and the memory WebEngine adds (this process and its helper
// processes).
//
// Targets: first open under 1.5 s, later ones under 300 ms. Every open
// includes the fixed 0.5 s settling pause after the load; the load alone is
// reported beside it.
#include <QApplication>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>

#include "browser/headless_browser.h"
#include "test_support.h"

namespace {

using namespace fennowl;
using namespace fennowl::app;
using Clock = std::chrono::steady_clock;

// Taken off the measured times for the second column: an open of 1200 ms is shown there as 700 ms.
constexpr double kSettleMs = 500.0;

// Reads the first word of each line and skips the rest until VmRSS turns up. A process that has
// already exited has no status file, so it gives 0.
long rssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == "VmRSS:") {
      status >> value;
      return value;
    }
    status.ignore(4096, '\n');
  }
  return 0;
}

// This process's children (WebEngine's helpers) and their RSS.
std::pair<int, long> childrenRssKiB() {
  int count = 0;
  long total = 0;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return {0, 0};
  while (dirent* e = readdir(proc)) {
    // atoi gives 0 for names that don't start with a number, such as "self", which leaves the
    // process folders.
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The program name stands in parentheses and may itself hold spaces or a ')', so fields are
    // read after the last one: "42 (a) b) S 7" gives state S and parent 7.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    // Direct children match; their own children have another parent and are not counted.
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == getpid()) {
      ++count;
      total += rssKiB(pid);
    }
  }
  closedir(proc);
  return {count, total};
}

// Times one open. executeSync blocks its caller, so it runs on a worker while this thread keeps
// handling Qt events, which WebEngine needs to make progress.
double openMs(const std::string& target, const std::string& cwd, bool& ok) {
  std::atomic<bool> done{false};
  ToolResult result;
  const auto start = Clock::now();
  std::thread worker([&] {
    result = HeadlessBrowser::executeSync({{"action", "open"}, {"target", target}}, cwd);
    done = true;
  });
  while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  // Joining before `result` is read ensures the worker has finished with the locals it captured by
  // reference.
  worker.join();
  ok = result.success;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
  // Qt requires this attribute to be set before the application object exists; WebEngine relies on
  // the shared contexts.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);

  test::TempDir site;
  // One page for the first open and 20 for the later ones, so no open repeats a page.
  for (int i = 0; i < 21; ++i)
    test::write_file(site / ("page" + std::to_string(i) + ".html"),
                     "<html><head><title>Page " + std::to_string(i) +
                         "</title></head><body><canvas id=c width=400 height=300></canvas><script>"
                         "const g = c.getContext('2d'); g.fillRect(10, 10, 100, 100); console.log('ready');"
                         "</script></body></html>");
  const std::string cwd = site.path().string();
  // Taken before the first open, so the growth printed at the end includes WebEngine's start-up.
  const long rssBefore = rssKiB(getpid());

  bool ok = false;
  const double first = openMs("page0.html", cwd, ok);
  if (!ok) {
    std::fprintf(stderr, "the first open failed\n");
    return 1;
  }
  double later = 0;
  const int laterCount = 20;
  for (int i = 1; i <= laterCount; ++i) {
    later += openMs("page" + std::to_string(i) + ".html", cwd, ok);
    if (!ok) {
      std::fprintf(stderr, "open %d failed\n", i);
      return 1;
    }
  }
  // Turns the sum into a mean; a failed open has already ended the program, so all 20 are in it.
  later /= laterCount;
  const long rssAfter = rssKiB(getpid());
  const auto [helpers, helpersRss] = childrenRssKiB();

  std::printf("%-34s %10s %14s\n", "Benchmark", "Time", "Without pause");
  std::printf("%-34s %7.0f ms %11.0f ms\n", "BM_BrowserFirstOpen", first, first - kSettleMs);
  std::printf("%-34s %7.0f ms %11.0f ms\n", "BM_BrowserLaterOpen (mean of 20)", later, later - kSettleMs);
  std::printf("RSS of this process: %.1f MB -> %.1f MB (+%.1f MB)\n", rssBefore / 1024.0, rssAfter / 1024.0,
              (rssAfter - rssBefore) / 1024.0);
  std::printf("WebEngine helper processes: %d, RSS %.1f MB\n", helpers, helpersRss / 1024.0);
  return 0;
}
