// The agent's own cost per round of a tool-calling turn: a turn of 20 rounds
// (read_file of a 1 MB file, ls of a 1,000-entry folder, bash `true`, in
// turn) against the fake chat-completions server over loopback. The time of
// each round is split into the model request (send, stream, assemble), the
// tool run and the loop's own bookkeeping; the bash child's own run time is
// excluded from the overhead. Memory is sampled after every round to show it
// stays flat apart from the conversation.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent/agent.h"
#include "agent/config.h"
#include "base/paths.h"
#include "base/json_text.h"
#include "fakes/fake_chat_server.h"
#include "test_support.h"

namespace {

using namespace fennowl;
using Clock = std::chrono::steady_clock;
namespace sse = fakes::sse;

constexpr int kRounds = 20;
constexpr double kTargetMs = 5.0;

long rss_kib() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

long peak_rss_kib() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main() {
  test::TempDir home, project;
  paths::set_home_override_for_testing(home.path().string());
  test::write_file(project / "big.txt", std::string(1 << 20, 'x'));
  for (int i = 0; i < 1000; ++i) test::write_file(project / fmt::format("dir/f{:04}.txt", i), "");

  fakes::FakeChatServer server;
  server.set_record_bodies(false);
  const char* calls[][2] = {{"read_file", R"({"path":"big.txt"})"}, {"ls", R"({"path":"dir"})"},
                            {"bash", R"({"command":"true"})"}};
  for (int r = 0; r < kRounds; ++r) {
    const auto& c = calls[r % 3];
    server.push_sse({sse::tool_call(0, fmt::format("call_{}", r), c[0], c[1]), sse::finish("tool_calls"), sse::done()});
  }
  server.push_sse({sse::content("done"), sse::finish("stop"), sse::done()});

  agent::AgentOptions o;
  o.api_url = server.base_url();
  o.project_dir = project.path();
  o.ctx_size = 100'000'000;
  o.system_prompt = "bench";
  o.settings.max_tool_failures = 100;
  agent::Agent agent(o, false);
  // The debug copy of every request is part of a round's work.
  agent.client().set_debug_request_path(home.path() / "debug-request.json");

  // Event times: a round runs from one ContextUsage to the next; the tool
  // runs between ToolStart and ToolDone.
  struct Round {
    Clock::time_point start, tool_start, tool_done, end;
    std::string tool;
    long rss_kib = 0;
  };
  std::vector<Round> rounds;
  Round cur;
  agent::EventSink sink = [&](agent::AgentEvent ev) {
    auto now = Clock::now();
    if (std::holds_alternative<agent::ContextUsage>(ev)) {
      if (!cur.tool.empty()) {
        cur.end = now;
        cur.rss_kib = rss_kib();
        rounds.push_back(cur);
      }
      cur = Round{};
      cur.start = now;
    } else if (auto* s = std::get_if<agent::ToolStart>(&ev)) {
      cur.tool = s->tool;
      cur.tool_start = now;
    } else if (std::holds_alternative<agent::ToolDone>(ev)) {
      cur.tool_done = now;
    }
  };

  rt::Runtime rt(2, 2);
  auto started = Clock::now();
  auto status = rt.block_on(agent.process_message("go", sink));
  auto total = Clock::now() - started;
  if (!status.ok()) {
    std::fprintf(stderr, "turn failed: %s\n", status.error().chain().c_str());
    return 1;
  }

  std::vector<double> overhead, request, tool_ms;
  std::printf("%-6s %-10s %10s %10s %10s %10s\n", "round", "tool", "round ms", "request", "tool ms", "RSS KiB");
  for (std::size_t i = 0; i < rounds.size(); ++i) {
    const auto& r = rounds[i];
    double round_ms = ms(r.end - r.start);
    double req = ms(r.tool_start - r.start);
    double tool = ms(r.tool_done - r.tool_start);
    // The bash child's run is the shell's time, not the agent's.
    overhead.push_back(r.tool == "bash" ? round_ms - tool : round_ms);
    request.push_back(req);
    tool_ms.push_back(tool);
    std::printf("%-6zu %-10s %10.3f %10.3f %10.3f %10ld\n", i + 1, r.tool.c_str(), round_ms, req, tool, r.rss_kib);
  }
  double med = median(overhead);
  std::printf("\nrounds: %zu, whole turn %.1f ms\n", rounds.size(), ms(total));
  std::printf("agent time per round (bash run excluded): median %.3f ms, max %.3f ms (target < %.1f ms: %s)\n", med,
              *std::max_element(overhead.begin(), overhead.end()), kTargetMs, med < kTargetMs ? "met" : "MISSED");
  std::printf("model request part (loopback, server answers at once): median %.3f ms\n", median(request));
  long first = rounds.empty() ? 0 : rounds.front().rss_kib, last = rounds.empty() ? 0 : rounds.back().rss_kib;
  std::printf("RSS after round 1: %ld KiB, after round %zu: %ld KiB; peak %ld KiB\n", first, rounds.size(), last,
              peak_rss_kib());
  // The request body of the last round, built and serialised in-process.
  {
    auto tools = config::tool_definitions();
    auto t0 = Clock::now();
    auto body = agent.client().request_body(agent.messages(), tools);
    auto t1 = Clock::now();
    std::string text = json_text::dump(body);
    auto t2 = Clock::now();
    std::printf("last request body (%zu bytes): build %.3f ms, serialise %.3f ms\n", text.size(), ms(t1 - t0),
                ms(t2 - t1));
  }
  paths::clear_home_override_for_testing();
  return med < kTargetMs ? 0 : 1;
}
