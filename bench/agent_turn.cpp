// The agent's own cost per round of a tool-calling turn: a turn of 20 rounds
// (read_file of a 1 MB file, ls of a 1,000-entry folder, bash `true`, in
// turn) against the fake chat-completions server over loopback, with the
// session trace and the debug copy of each request on, as in the program.
// Each round is split into the tool run (between ToolStart and ToolDone) and
// the agent's own time (the rest: building and sending the request, reading
// the stream, assembling the answer, the trace, the bookkeeping). Two cases:
// a short history, and a history of about 2 MB loaded before the turn.
// Targets: own time per round at most 5 ms with the short history, at most
// 2 ms per MB of history with the long one. Memory is sampled after every
// round to show it stays flat apart from the conversation.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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
constexpr double kShortTargetMs = 5.0;
constexpr double kPerMbTargetMs = 2.0;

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

struct CaseResult {
  double own_median_ms = 0;
  double own_max_ms = 0;
  double history_mb = 0;
};

// One turn of kRounds tool rounds after `history_bytes` of earlier
// conversation; prints the rounds and returns the agent's own time.
CaseResult run_case(const char* name, std::size_t history_bytes, const std::filesystem::path& project,
                    const std::filesystem::path& home) {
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
  o.project_dir = project;
  o.ctx_size = 100'000'000;
  o.system_prompt = "bench";
  o.settings.max_tool_failures = 100;
  agent::Agent agent(o, /*open_trace=*/true);  // the session trace, as in the program
  // The debug copy of every request is part of the program's work.
  agent.client().set_debug_request_path(home / "debug-request.json");

  // An earlier conversation: pairs of user and assistant messages of 64 KiB.
  for (std::size_t added = 0; added < history_bytes; added += 2 * 65536) {
    agent.push_message(llm::Message::user(std::string(65536, 'u')));
    agent.push_message(llm::Message::assistant(std::string(65536, 'a')));
  }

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
  llm::wait_for_debug_request_copies();
  if (!status.ok()) {
    std::fprintf(stderr, "turn failed: %s\n", status.error().chain().c_str());
    std::exit(1);
  }

  std::size_t history = 0;
  for (const auto& m : agent.messages()) history += m.content ? m.content->size() : 0;

  std::printf("\n== %s ==\n", name);
  std::vector<double> own, request, tool_ms;
  std::printf("%-6s %-10s %10s %10s %10s %10s %10s\n", "round", "tool", "round ms", "tool ms", "own ms", "request",
              "RSS KiB");
  for (std::size_t i = 0; i < rounds.size(); ++i) {
    const auto& r = rounds[i];
    double round_ms = ms(r.end - r.start);
    double tool = ms(r.tool_done - r.tool_start);
    double req = ms(r.tool_start - r.start);
    own.push_back(round_ms - tool);
    request.push_back(req);
    tool_ms.push_back(tool);
    std::printf("%-6zu %-10s %10.3f %10.3f %10.3f %10.3f %10ld\n", i + 1, r.tool.c_str(), round_ms, tool,
                round_ms - tool, req, r.rss_kib);
  }
  CaseResult res;
  res.own_median_ms = median(own);
  res.own_max_ms = own.empty() ? 0 : *std::max_element(own.begin(), own.end());
  res.history_mb = static_cast<double>(history) / (1024.0 * 1024.0);
  std::printf("rounds: %zu, whole turn %.1f ms, history at the end %.2f MB\n", rounds.size(), ms(total),
              res.history_mb);
  std::printf("tool time per round: median %.3f ms\n", median(tool_ms));
  std::printf("agent's own time per round: median %.3f ms, max %.3f ms (%.3f ms per MB of history)\n",
              res.own_median_ms, res.own_max_ms, res.own_median_ms / std::max(res.history_mb, 1e-9));
  std::printf("  of it, model request (loopback, the server answers at once): median %.3f ms\n", median(request));
  long first = rounds.empty() ? 0 : rounds.front().rss_kib, last = rounds.empty() ? 0 : rounds.back().rss_kib;
  std::printf("RSS after round 1: %ld KiB, after round %zu: %ld KiB; peak %ld KiB\n", first, rounds.size(), last,
              peak_rss_kib());
  {
    auto tools = config::tool_definitions(60);
    std::string body;
    auto t0 = Clock::now();
    agent.client().write_request_body(body, agent.messages(), tools);
    auto t1 = Clock::now();
    std::printf("last request body (%zu bytes) serialised in %.3f ms\n", body.size(), ms(t1 - t0));
  }
  return res;
}

}  // namespace

int main() {
  test::TempDir home, project;
  paths::set_home_override_for_testing(home.path().string());
  test::write_file(project / "big.txt", std::string(1 << 20, 'x'));
  for (int i = 0; i < 1000; ++i) test::write_file(project / fmt::format("dir/f{:04}.txt", i), "");

  CaseResult shorter = run_case("short history", 0, project.path(), home.path());
  CaseResult longer = run_case("about 2 MB of history", 2 * 1024 * 1024, project.path(), home.path());

  bool short_ok = shorter.own_median_ms <= kShortTargetMs;
  double per_mb = longer.own_median_ms / longer.history_mb;
  bool long_ok = per_mb <= kPerMbTargetMs;
  std::printf("\nshort history: own time %.3f ms per round (target <= %.1f ms: %s)\n", shorter.own_median_ms,
              kShortTargetMs, short_ok ? "met" : "MISSED");
  std::printf("%.2f MB of history: own time %.3f ms per round, %.3f ms per MB (target <= %.1f ms per MB: %s)\n",
              longer.history_mb, longer.own_median_ms, per_mb, kPerMbTargetMs, long_ok ? "met" : "MISSED");
  paths::clear_home_override_for_testing();
  return short_ok && long_ok ? 0 : 1;
}
