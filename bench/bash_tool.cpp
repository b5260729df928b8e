// The bash tool's process handling:
//   - BM_BashTrue/0 and /1: one `bash -c true` run unconfined and confined
//     (Landlock rules built for the call, own network namespace where the
//     kernel allows it). Target: the confined run costs at most 1 ms more.
//   - BM_PrepareConfinement: preparing the rules alone (part of /1; reused
//     while nothing they were derived from changes).
//   - BM_ApplyInChild/0 and /1: a child that ends at once, without and with
//     applying the rules (namespaces, capabilities, Landlock).
//   - BM_BashTrueInProject: the confined `bash -c true` in a project of
//     10,000 files in 500 folders holding a few secrets, each command in a
//     mount namespace of its own with the secrets, the home folder's closed
//     places and the outside sockets covered. Target: after the first
//     command, at most a few milliseconds more than BM_BashTrue/1. The
//     counter first_walk_ms is the first command's search for secrets.
//   - BM_CoversFor: finding what to cover for one command of that project
//     (the search kept from the last command, one stat per folder).
//   - BM_FindProjectSecrets and BM_OutsideSockets: its two searches.
//   - BM_HugeOutputPeakMemory: `head -c 300M /dev/zero` through the tool
//     with its usual confinement; the counter peak_MB is the process's peak
//     resident memory during the call (reset just before it). Target: 64 MB.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include <chrono>
#include <thread>

#include "agent/tools/bash.h"
#include "base/mount_cover.h"
#include "base/sandbox.h"
#include "command_boundary.h"
#include "project_secrets.h"
#include "test_support.h"

namespace {

using namespace fennowl;

double peak_rss_mb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

void reset_peak_rss() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

void BM_BashTrue(benchmark::State& state) {
  const bool confined = state.range(0) != 0;
  if (confined && !sandbox::support().available()) {
    state.SkipWithError("no Landlock in this kernel");
    return;
  }
  rt::Runtime rt(2, 1);
  test::TempDir project;
  for (auto _ : state) {
    std::optional<sandbox::Policy> policy;
    if (confined) policy = sandbox::Policy::for_project(project.path());
    auto out = rt.block_on(tools::bash::run_with_timeout("true", project.path(), 60, std::move(policy)));
    if (!out.success) state.SkipWithError(out.output.c_str());
  }
  state.SetLabel(confined ? sandbox::support().describe() : "unconfined");
}
BENCHMARK(BM_BashTrue)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_PrepareConfinement(benchmark::State& state) {
  if (!sandbox::support().available()) {
    state.SkipWithError("no Landlock in this kernel");
    return;
  }
  test::TempDir project;
  for (auto _ : state) {
    auto c = sandbox::Confinement::prepare(sandbox::Policy::for_project(project.path()));
    if (!c) state.SkipWithError(c.error().message().c_str());
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_PrepareConfinement)->Unit(benchmark::kMicrosecond);

// A child that only runs the confinement (no exec), against one that runs
// nothing: what applying the rules costs in the child.
void BM_ApplyInChild(benchmark::State& state) {
  if (!sandbox::support().available()) {
    state.SkipWithError("no Landlock in this kernel");
    return;
  }
  test::TempDir project;
  auto c = sandbox::Confinement::prepare(sandbox::Policy::for_project(project.path()));
  static constexpr auto nothing = +[](const void*) noexcept -> int { return 0; };
  const process::ChildHook hook = state.range(0) ? c->hook() : process::ChildHook{nothing, nullptr, ""};
  for (auto _ : state) {
    if (process::probe_in_child(hook) != 0) state.SkipWithError("the hook failed");
  }
}
BENCHMARK(BM_ApplyInChild)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

// 10,000 files in 500 folders, six of them secrets.
void fill_project(const std::filesystem::path& root) {
  for (int d = 0; d < 500; ++d) {
    const auto dir = root / ("pkg" + std::to_string(d / 25)) / ("mod" + std::to_string(d));
    std::filesystem::create_directories(dir);
    for (int f = 0; f < 20; ++f) std::ofstream(dir / ("file" + std::to_string(f) + ".c")) << "int x;\n";
  }
  for (const char* secret : {".env", "pkg3/.env.local", "pkg7/mod180/credentials.json", "config/secrets.yml",
                             "pkg1/mod30/service-account.json", ".envrc"}) {
    std::filesystem::create_directories((root / secret).parent_path());
    std::ofstream(root / secret) << "KEY=x\n";
  }
  // Folders changed within the last seconds are read again at every call
  // (a coarse clock could hide a change): measure the settled project.
  std::this_thread::sleep_for(std::chrono::seconds(3));
}

void BM_BashTrueInProject(benchmark::State& state) {
  if (!sandbox::support().available()) {
    state.SkipWithError("no Landlock in this kernel");
    return;
  }
  rt::Runtime rt(2, 1);
  test::TempDir project;
  fill_project(project.path());
  const auto start = std::chrono::steady_clock::now();
  (void)project_secrets::find(project.path());
  const double first_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  for (auto _ : state) {
    auto out = rt.block_on(
        tools::bash::run_with_timeout("true", project.path(), 60, sandbox::Policy::for_project(project.path())));
    if (!out.success) state.SkipWithError(out.output.c_str());
  }
  state.counters["first_walk_ms"] = first_ms;
  state.counters["covers"] =
      static_cast<double>(command_boundary::covers_for(sandbox::Policy::for_project(project.path())).places.size());
  state.SetLabel(sandbox::support().describe());
}
BENCHMARK(BM_BashTrueInProject)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_CoversFor(benchmark::State& state) {
  test::TempDir project;
  fill_project(project.path());
  const sandbox::Policy policy = sandbox::Policy::for_project(project.path());
  (void)command_boundary::covers_for(policy);
  std::size_t n = 0;
  for (auto _ : state) n = command_boundary::covers_for(policy).places.size();
  state.counters["covers"] = static_cast<double>(n);
}
BENCHMARK(BM_CoversFor)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Its parts: the project's secrets (kept from the last call), and the
// outside sockets.
void BM_FindProjectSecrets(benchmark::State& state) {
  test::TempDir project;
  fill_project(project.path());
  (void)project_secrets::find(project.path());
  for (auto _ : state) benchmark::DoNotOptimize(project_secrets::find(project.path()));
}
BENCHMARK(BM_FindProjectSecrets)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_OutsideSockets(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(mount_cover::outside_socket_paths());
}
BENCHMARK(BM_OutsideSockets)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_HugeOutputPeakMemory(benchmark::State& state) {
  rt::Runtime rt(2, 1);
  test::TempDir project;
  double peak = 0;
  std::size_t size = 0;
  for (auto _ : state) {
    reset_peak_rss();
    auto out = rt.block_on(tools::bash::execute(nlohmann::json{{"command", "head -c 300M /dev/zero"}},
                                                project.path(), 60, false));
    peak = peak_rss_mb();
    size = out.output.size();
  }
  state.counters["peak_MB"] = peak;
  state.counters["output_MB"] = static_cast<double>(size) / (1 << 20);
  state.counters["target_MB"] = 64;
}
BENCHMARK(BM_HugeOutputPeakMemory)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
