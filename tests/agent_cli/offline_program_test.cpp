// fennowl-agent with its route classifier loaded writes nothing outside its
// own files and reaches nothing beyond the model server it is given: run
// offline (see fakes/offline_run.h) against a fake server on loopback.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "fakes/fake_chat_server.h"
#include "fakes/offline_run.h"
#include "test_support.h"

namespace fennowl {
namespace {

namespace fs = std::filesystem;
namespace sse = fakes::sse;
using namespace std::chrono_literals;
using namespace test::offline;

// The checks run inside a callable that returns its findings as text, so one run can report
// several failures together. The gtest verdict is given only afterwards, from result.
TEST(OfflineAgentProgramTest, ClassifiedPromptWritesOnlyItsOwnFilesAndReachesOnlyItsServer) {
  Scratch s;
  const auto result = run_offline(
      [&]() -> std::string {
        // Created inside the callable so that it listens where the agent will run: each network
        // namespace has a loopback of its own.
        fakes::FakeChatServer server;
        server.push_sse({sse::content("hi!"), sse::finish("stop"), sse::done()});
        fs::create_directories(s.work / "proj");
        // The captured output goes under s.work, while leftovers is handed s.home and s.tmp.
        const std::string out = (s.work / "out").string();
        const std::string err = (s.work / "err").string();
        const std::string cwd = s.work.string();
        const test::ExecArgs exec(FENNOWL_AGENT_PATH,
                                  {"proj", "-p", "hello there", "--format", "json", "--api-url", server.base_url()},
                                  offline_env(s.home, s.tmp, s.net_log));
        const pid_t pid = test::spawn(exec, out, err, "/dev/null", cwd);
        int st = 0;
        ::waitpid(pid, &st, 0);
        std::string problems;
        // WEXITSTATUS means something only after a normal exit, so WIFEXITED is asked first and a
        // death by signal counts as a failure too.
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) problems += "the agent failed: " + test::read_file(err) + "\n";
        // Both traces are required, the load message on stderr and the event on stdout. Without
        // them an agent that never loaded its classifier could pass.
        if (test::read_file(err).find("loading AllMiniLM-L6-V2") == std::string::npos ||
            test::read_file(out).find(R"("event":"classification")") == std::string::npos) {
          problems += "the prompt was not classified: " + test::read_file(err) + test::read_file(out) + "\n";
        }
        return problems + leftovers(s.home, s.tmp, s.net_log, pid,
                                    {".fennowl", ".cache/fennowl", "Library/Logs/Fennowl", "Library/Application Support/Fennowl"});
      },
      120s);
  // Asked before ok, because GTEST_SKIP leaves the test: a machine without network namespaces
  // counts as skipped, not failed.
  if (result.skipped) GTEST_SKIP() << "no network namespace here: " << result.report;
  EXPECT_TRUE(result.ok) << result.report;
}

}  // namespace
}  // namespace fennowl
