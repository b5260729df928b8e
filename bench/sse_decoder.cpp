// Line framing of event streams: one 20 MB data line arriving in 4 KiB
// pieces, and a stream of small lines, through sse::Decoder. Each byte is
// scanned once, so the long line costs about as much per byte as the small
// ones. Prints megabytes per second against a target.
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "net/sse.h"

namespace {

using namespace fennowl;
using Clock = std::chrono::steady_clock;

constexpr double kTargetMBps = 200;

double feed_all(const std::string& text, std::size_t piece, std::size_t& lines, std::size_t& bytes) {
  http::sse::Decoder dec;
  auto t0 = Clock::now();
  for (std::size_t off = 0; off < text.size(); off += piece) {
    if (!dec.feed(std::string_view(text).substr(off, piece))) return 0;
    while (auto d = dec.next_data()) {
      ++lines;
      bytes += d->size();
    }
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  return static_cast<double>(text.size()) / 1e6 / secs;
}

bool report(const char* what, const std::string& text, std::size_t piece) {
  std::size_t lines = 0, bytes = 0;
  double mbps = feed_all(text, piece, lines, bytes);
  bool met = mbps >= kTargetMBps;
  std::printf("%-44s %9zu bytes, %7zu data lines: %8.0f MB/s (target >= %.0f: %s)\n", what, text.size(), lines, mbps,
              kTargetMBps, met ? "met" : "MISSED");
  return met;
}

}  // namespace

int main() {
  std::string long_line = "data: " + std::string(20 * 1000 * 1000, 'x') + "\n\n";
  std::string small;
  while (small.size() < long_line.size()) small += "data: {\"choices\":[{\"delta\":{\"content\":\"word\"}}]}\n\n";
  bool met = report("one 20 MB line, 4 KiB pieces", long_line, 4096);
  met = report("one 20 MB line, 64 KiB pieces", long_line, 64 * 1024) && met;
  met = report("small lines, 4 KiB pieces", small, 4096) && met;
  std::printf("%s\n", met ? "all targets met" : "some targets MISSED");
  return met ? 0 : 1;
}
