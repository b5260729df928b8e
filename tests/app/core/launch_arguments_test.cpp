// The llama-server command line and its log rotation.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/launch_arguments.h"
#include "fake_services.h"
#include "test_support.h"

namespace fennowl::app {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using test::TempDir;

const Args kSampling = {"--temp",  "0.6", "--top-p",          "0.95", "--top-k",            "20",
                        "--min-p", "0.0", "--repeat-penalty", "1.0",  "--presence-penalty", "0.0"};

Args concat(std::initializer_list<Args> parts) {
  Args out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class LaunchArguments : public ::testing::Test {
 protected:
  fs::path logs() const { return tmp_.path() / "Library/Logs/Fennowl"; }
  std::string log(int port) const { return (logs() / ("llama-server-" + std::to_string(port) + ".log")).string(); }
  fs::path modelPath() const { return tmp_.path() / "models/m.gguf"; }
  Args head(int port, const std::string& ctx = "32768", const std::string& gpu = "-1") const {
    return {"--model",        modelPath().string(), "--port",  std::to_string(port), "--host",     "127.0.0.1",
            "--ctx-size",     ctx,                  "--n-gpu-layers", gpu,          "--jinja",    "--log-file",
            log(port),        "--log-verbosity",    "4"};
  }
  TempDir tmp_;
};

TEST_F(LaunchArguments, ExactLists) {
  const auto bare = fakes::makeModel("m");
  EXPECT_EQ(buildArguments(bare, modelPath(), 8787, 16, logs()), concat({head(8787), {"--parallel", "1"}, kSampling}));

  auto full = bare;
  full.ctx_size = 8192;
  full.n_gpu_layers = 99;
  full.cache_type_k = "q8_0";
  full.cache_type_v = "";  // empty counts as present
  full.n_slots = 4;
  full.cache_ram_mib = 2048;
  full.spec_type = "mtp";
  full.spec_draft_n_max = 3;
  full.cache_type_k_draft = "f16";
  full.cache_type_v_draft = "f16";
  full.reasoning = "on";
  full.reasoning_budget = 0;
  full.mmproj_filename = "proj.gguf";
  test::write_file(modelPath().parent_path() / "proj.gguf", "p");
  EXPECT_EQ(buildArguments(full, modelPath(), 8788, 16, logs()),
            concat({head(8788, "8192", "99"),
                    {"--mmproj", (modelPath().parent_path() / "proj.gguf").string(), "--cache-type-k", "q8_0",
                     "--cache-type-v", "", "--parallel", "4", "--kv-unified", "--cache-idle-slots", "--cache-ram",
                     "2048", "--spec-type", "mtp", "--spec-draft-n-max", "3", "--cache-type-k-draft", "f16",
                     "--cache-type-v-draft", "f16"},
                    kSampling,
                    {"--reasoning", "on", "--reasoning-budget", "0", "--reasoning-budget-message",
                     "Thinking budget exhausted. Please provide your answer based on reasoning so far."}}));
}

TEST_F(LaunchArguments, LeftOutRows) {
  auto m = fakes::makeModel("m");
  m.spec_draft_n_max = 3;  // without spec_type: nothing
  m.cache_type_k_draft = "f16";
  m.mmproj_filename = "missing.gguf";
  m.n_slots = 0;
  EXPECT_EQ(buildArguments(m, modelPath(), 8787, 16, logs()), concat({head(8787), {"--parallel", "1"}, kSampling}));
  m.mmproj_filename = "";
  EXPECT_EQ(buildArguments(m, modelPath(), 8787, 16, logs()), concat({head(8787), {"--parallel", "1"}, kSampling}));
}

TEST_F(LaunchArguments, RamTierReplacesContext) {
  auto m = fakes::makeModel("m");
  m.ctx_size = 32768;
  m.ram_tiers = std::vector<RAMTier>{{16, 65536, std::nullopt, std::nullopt}};
  const auto args = buildArguments(m, modelPath(), 8787, 24, logs());
  EXPECT_EQ(args[7], "65536");
  EXPECT_EQ(buildArguments(m, modelPath(), 8787, 8, logs())[7], "32768");
}

mode_t mode(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST_F(LaunchArguments, LogRotatesOneGenerationOverThreeLaunches) {
  const auto m = fakes::makeModel("m");
  const fs::path cur = log(8787), prev = logs() / "llama-server-8787.prev.log";
  for (int run = 1; run <= 3; ++run) {
    const auto args = buildArguments(m, modelPath(), 8787, 16, logs());
    EXPECT_EQ(args[12], cur.string());
    // Made empty and owner-only; llama-server writes it.
    EXPECT_EQ(test::read_file(cur), "") << run;
    EXPECT_EQ(mode(cur), 0600u) << run;
    test::write_file(cur, "run " + std::to_string(run));
    ::chmod(cur.c_str(), 0644);  // as an earlier version left it
  }
  EXPECT_EQ(test::read_file(prev), "run 2");  // the first run's log is gone
  EXPECT_EQ(mode(prev), 0600u);
  EXPECT_EQ(mode(logs()), 0700u);
  EXPECT_EQ(test::read_file(cur), "run 3");
  EXPECT_FALSE(fs::exists(logs() / "llama-server-8788.prev.log"));
}

}  // namespace
}  // namespace fennowl::app
