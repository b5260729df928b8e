// Throughput of the server-sent-event path of the chat-completions client:
// a recorded stream of 100k content chunks pushed through process_sse_buffer
// in-process, and the same stream served by the fake server over loopback
// through LlmClient. Prints chunks per second and peak memory.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "fakes/fake_chat_server.h"
#include "agent/llm.h"

namespace {

using namespace fennowl;
using Clock = std::chrono::steady_clock;

// Count of content events only; the finish and done events that close the stream are not included.
// At the in-process target of 200,000 chunks/s a pass takes at most 0.5 s, and at the loopback
// target of 50,000 at most 2 s.
constexpr std::size_t kChunks = 100'000;
constexpr double kInProcessTarget = 200'000;
constexpr double kLoopbackTarget = 50'000;

// The kernel keeps this as a high-water mark for the whole process, so it never falls between
// stages: a later figure includes whatever an earlier stage needed.
long peak_rss_kib() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
#ifdef __APPLE__
  return ru.ru_maxrss / 1024;  // bytes there
#else
  return ru.ru_maxrss;  // KiB
#endif
}

// Each element is one complete event with its closing blank line, so element boundaries are event
// boundaries. The result holds kChunks + 2 elements, and the words repeat every ten chunks.
std::vector<std::string> recorded_stream() {
  static const char* words[] = {"The", " quick", " brown", " fox", " jumps", " over", " the", " lazy", " dog", ".\n"};
  std::vector<std::string> events;
  events.reserve(kChunks + 2);
  for (std::size_t i = 0; i < kChunks; ++i) events.push_back(fakes::sse::content(words[i % 10]) + "\n\n");
  events.push_back(fakes::sse::finish("stop") + "\n\n");
  events.push_back(fakes::sse::done() + "\n\n");
  return events;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void report(const char* what, std::size_t chunks, Clock::duration took, double target) {
  double rate = static_cast<double>(chunks) / seconds(took);
  std::printf("%-38s %8zu chunks in %7.3f s = %10.0f chunks/s (target >= %.0f: %s)  peak RSS %ld KiB\n", what, chunks,
              seconds(took), rate, target, rate >= target ? "met" : "MISSED", peak_rss_kib());
}

// One call of process_sse_buffer per piece of `piece_bytes` (0: per event).
std::size_t run_in_process(const std::vector<std::string>& events, const std::string& joined, std::size_t piece_bytes) {
  // One state serves the whole pass, because a 16 KiB cut can fall inside an event and the
  // unfinished part must survive until the next feed.
  llm::StreamState st;
  std::size_t contents = 0;
  // The bool adds 0 or 1, so events of other kinds pass through uncounted.
  llm::EventCallback on_event = [&](llm::StreamEvent e) { contents += std::holds_alternative<llm::Content>(e); };
  if (piece_bytes == 0) {
    for (const auto& ev : events) {
      (void)st.lines.feed(ev);
      if (llm::process_sse_buffer(st, on_event)) break;
    }
  } else {
    // substr clamps at the end of the string, so the last piece may be shorter: 40,000 bytes would
    // go in as 16,384, 16,384 and 7,232.
    for (std::size_t off = 0; off < joined.size(); off += piece_bytes) {
      (void)st.lines.feed(std::string_view(joined).substr(off, piece_bytes));
      if (llm::process_sse_buffer(st, on_event)) break;
    }
  }
  return contents;
}

}  // namespace

int main() {
  auto events = recorded_stream();
  std::string joined;
  for (const auto& e : events) joined += e;
  std::printf("recorded stream: %zu content chunks, %zu bytes; peak RSS at start %ld KiB\n", kChunks, joined.size(),
              peak_rss_kib());

  bool met = true;
  for (std::size_t piece : {std::size_t{0}, std::size_t{16 * 1024}}) {
    auto t0 = Clock::now();
    std::size_t n = run_in_process(events, joined, piece);
    auto took = Clock::now() - t0;
    if (n != kChunks) std::printf("unexpected content count %zu\n", n);
    report(piece == 0 ? "process_sse_buffer, one event per call" : "process_sse_buffer, 16 KiB pieces", n, took,
           kInProcessTarget);
    // Uses the chunks counted, not kChunks, so a pass that stops early gets no credit for the
    // rest.
    met = met && static_cast<double>(n) / seconds(took) >= kInProcessTarget;
  }

  {
    fakes::FakeChatServer srv;
    srv.push_sse_raw(events);  // one HTTP chunk per event
    llm::LlmClient client(srv.base_url(), "bench-model", {});
    client.set_debug_request_path(std::nullopt);
    rt::Runtime rt(2, 1);
    std::size_t contents = 0;
    // Started before the request is made, so the loopback time includes connecting and sending.
    auto t0 = Clock::now();
    // The client and counter are parameters because a coroutine's frame keeps those, whereas
    // captures would stay in the closure object. Both references stay valid, as block_on returns
    // only once the task is done.
    auto ok = rt.block_on([](const llm::LlmClient& c, std::size_t& count) -> rt::Task<bool> {
      std::vector<llm::Message> msgs = {llm::Message::user("go")};
      auto r = co_await c.chat_completion(msgs, nlohmann::json::array(), [&](llm::StreamEvent e) {
        count += std::holds_alternative<llm::Content>(e);
      });
      if (!r) std::printf("exchange failed: %s\n", r.error().chain().c_str());
      co_return r.ok();
    }(client, contents));
    auto took = Clock::now() - t0;
    if (!ok || contents != kChunks) std::printf("unexpected content count %zu\n", contents);
    report("LlmClient over loopback (fake server)", contents, took, kLoopbackTarget);
    met = met && static_cast<double>(contents) / seconds(took) >= kLoopbackTarget;
  }
  std::printf("%s\n", met ? "all targets met" : "some targets MISSED");
  return met ? 0 : 1;
}
