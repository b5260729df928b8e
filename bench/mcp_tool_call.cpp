// fennowl-mcp's local_summarize through the built program: a tool call whose
// command prints a large output (the command's output read and compacted in
// bounded memory), answered by an in-process fake model server. Reports the
// time per call and the program's peak resident memory, which stays a few
// megabytes above its idle size however much the command prints.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "base/process.h"
#include "base/runtime.h"
#include "fakes/fake_chat_server.h"
#include "test_support.h"

namespace {

using namespace fennowl;

// The program sits at the top of the build tree, one level above the
// benchmarks.
std::filesystem::path program_path() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "fennowl-mcp";
}

void BM_SummarizeLargeOutput(benchmark::State& state) {
  const auto program = program_path();
  if (!std::filesystem::exists(program)) {
    state.SkipWithError("build fennowl-mcp first");
    return;
  }
  const auto megabytes = state.range(0);
  rt::Runtime rt(2, 2);
  fakes::FakeChatServer server;
  server.set_record_bodies(false);
  test::TempDir home;
  const std::string command = "head -c " + std::to_string(megabytes * 1000000) + " /dev/zero | tr '\\0' x";
  const std::string line =
      nlohmann::json{{"jsonrpc", "2.0"},
                     {"id", 1},
                     {"method", "tools/call"},
                     {"params", {{"name", "local_summarize"}, {"arguments", {{"command", command}, {"context_tokens", 1}}}}}}
          .dump() +
      "\n";
  long peak_kb = 0;
  for (auto _ : state) {
    server.push_status(200, R"({"choices":[{"message":{"content":"ok"}}]})");
    process::Command cmd;
    // Peak memory of the server itself, measured by the shell's time
    // built-in would include the command; /usr/bin/time -f reports the
    // program alone, so the program runs under it when present.
    const bool have_time = std::filesystem::exists("/usr/bin/time");
    cmd.program = have_time ? "/usr/bin/time" : program.string();
    if (have_time) cmd.args = {"-f", "%M", program.string()};
    cmd.env = process::Environment::exactly(
        {{"PATH", "/usr/bin:/bin"}, {"HOME", home.path().string()}, {"FENNOWL_URL", server.base_url()}});
    cmd.in = process::Input::bytes(line);
    auto child = process::Child::spawn(cmd);
    if (!child) {
      state.SkipWithError("spawn failed");
      return;
    }
    auto done = rt.block_on(child->wait());
    if (!done || !done->status.success()) {
      state.SkipWithError("fennowl-mcp failed");
      return;
    }
    if (have_time) peak_kb = std::max(peak_kb, std::atol(done->err.joined().c_str()));
  }
  state.counters["peak_rss_MB"] = static_cast<double>(peak_kb) / 1024.0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * megabytes * 1000000);
}
BENCHMARK(BM_SummarizeLargeOutput)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
