/*
 * Checks how the machine's processor name, total memory and available memory are worked out, from
 * the text parsers up to the full detection. The macOS path is driven through a command runner and
 * the Linux path through a file reader and a folder lister, so scripted replies stand in for the
 * real tools and for /proc and /sys. Parsers are tested first on fixtures and malformed text, then
 * the detection built on them, including which failures stop it and with what message. A few tests
 * run on the real machine and assert only loose facts.
 */
#include "hw.h"

#include <map>

#include <gtest/gtest.h>

#include "test_support.h"

namespace fennowl::hw {
namespace {

std::string fixture(const std::string& name) {
  return test::read_file(std::string(FENNOWL_TEST_FIXTURES) + "/hw/" + name);
}

TEST(HwTest, DisplayForm) {
  // The total is shown without decimals and the available amount with one, so 7.96 becomes 8.0.
  // The bytes C2 B7 are the UTF-8 form of the middle dot.
  EXPECT_EQ((HardwareInfo{"Apple M3 Max", 32.0, 7.96}).to_string(),
            "Apple M3 Max \xC2\xB7 32 GB unified \xC2\xB7 8.0 GB available");
  // Formatting through fmt must give the same form as to_string. 34359738368 / 2^30 is 32, and
  // 0.04 rounds down to 0.0.
  EXPECT_EQ(fmt::format("{}", HardwareInfo{"x", 34359738368.0 / (1u << 30), 0.04}),
            "x \xC2\xB7 32 GB unified \xC2\xB7 0.0 GB available");
}

TEST(HwTest, VmStatPageSize) {
  // Text without a readable page size gives 16384, never an error, so the Intel fixture with 4096
  // is the case that proves the number is really read.
  const std::vector<std::pair<std::string, std::uint64_t>> cases = {
      {fixture("vm_stat_arm64.txt"), 16384},
      {fixture("vm_stat_intel.txt"), 4096},
      {"Mach Virtual Memory Statistics:\nPages free: 1.\n", 16384},       // phrase missing
      {"Mach Virtual Memory Statistics: (page size of 4096", 16384},     // no space after the number
      {"Mach Virtual Memory Statistics: (page size of lots bytes)", 16384},
      {"", 16384},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_vm_stat_page_size(text), want);
  }
}

TEST(HwTest, VmStatFields) {
  const std::string arm = fixture("vm_stat_arm64.txt");
  EXPECT_EQ(parse_vm_stat_field(arm, "Pages free"), 12345u);
  EXPECT_EQ(parse_vm_stat_field(arm, "Pages inactive"), 400000u);
  EXPECT_EQ(parse_vm_stat_field(arm, "Pages purgeable"), 8000u);
  EXPECT_EQ(parse_vm_stat_field(arm, "Pages purged"), 345678u);
  // An absent row counts as 0 pages, which lets a sum over several fields go on without it.
  EXPECT_EQ(parse_vm_stat_field(arm, "Pages missing"), 0u);

  struct Case {
    std::string text;
    std::uint64_t want;
  };
  // The value runs from the first colon of the row to the next colon or the line end, loses its
  // trailing full stops and must then be a whole unsigned number. Whatever fails that reads as 0,
  // so a bad row looks the same as an empty one.
  const std::vector<Case> cases = {
      {"Pages free:     12345.\n", 12345},
      {"Pages free:     12345.\r\nPages active: 3.\r\n", 12345},
      {"Pages free:     12a.\n", 0},           // unreadable value
      {"Pages free:\n", 0},                     // nothing after the colon
      {"Pages free: 12..\n", 12},               // every trailing full stop goes
      {"Pages free: 7: extra\n", 7},            // up to the next colon
      {"Pages free 99\nPages free: 5.\n", 5},   // a row without colon is passed over
      {"Pages free: x.\nPages free: 5.\n", 0},  // the first row with a colon decides
      {"Pages free: +42.", 42},
      {"Pages free: -1.", 0},
      {"Pages free: 99999999999999999999.", 0},  // out of range
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_vm_stat_field(c.text, "Pages free"), c.want);
  }
}

TEST(HwTest, CpuFromBrand) {
  // A brand is kept as it is when it contains "Apple" at some position, with that capital letter;
  // "apple m1" and the empty string are therefore wrapped.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Apple M3 Max", "Apple M3 Max"},
      {"Virtual Apple CPU", "Virtual Apple CPU"},
      {"", "Apple Silicon ()"},
      {"apple m1", "Apple Silicon (apple m1)"},
      {"Intel(R) Core(TM) i9-9980HK CPU @ 2.40GHz", "Apple Silicon (Intel(R) Core(TM) i9-9980HK CPU @ 2.40GHz)"},
  };
  for (const auto& [brand, want] : cases) EXPECT_EQ(cpu_from_brand(brand), want);
}

// A scripted sysctl / vm_stat that records what was run.
struct FakeTools {
  // Keyed by the whole command line, program and arguments joined by single spaces, so a changed
  // argument counts as a different command.
  std::map<std::string, Result<std::string>> outputs;
  std::vector<std::string> calls;

  // The returned function holds a pointer to this object, so the FakeTools must outlive the
  // runner.
  CommandRunner runner() {
    return [this](const std::string& program, const std::vector<std::string>& args) -> Result<std::string> {
      std::string call = program;
      for (const auto& a : args) call += " " + a;
      // Recorded before the lookup, so a command that fails still shows up in calls.
      calls.push_back(call);
      auto it = outputs.find(call);
      // A command without a scripted reply behaves like a program that could not be started.
      if (it == outputs.end()) return Error("No such file or directory");
      return it->second;
    };
  }
};

TEST(HwTest, DetectWithSysctl) {
  FakeTools tools;
  tools.outputs.emplace("sysctl -n hw.memsize", std::string("34359738368\n"));
  tools.outputs.emplace("vm_stat", fixture("vm_stat_arm64.txt"));
  tools.outputs.emplace("sysctl -n machdep.cpu.brand_string", std::string("Apple M3 Max\n"));

  auto info = detect_with_sysctl(tools.runner());
  ASSERT_TRUE(info.ok()) << info.error().chain();
  EXPECT_EQ(info->cpu, "Apple M3 Max");
  EXPECT_DOUBLE_EQ(info->total_ram_gb, 32.0);
  // Available memory is the free, inactive and purgeable pages times the page size: 420345 * 16384
  // bytes is about 6.41 GiB, shown as 6.4. The purged row of the fixture is not part of the sum.
  EXPECT_DOUBLE_EQ(info->available_ram_gb, 16384.0 * (12345 + 400000 + 8000) / (1u << 30));
  EXPECT_EQ(info->to_string(), "Apple M3 Max \xC2\xB7 32 GB unified \xC2\xB7 6.4 GB available");
  EXPECT_EQ(tools.calls,
            (std::vector<std::string>{"sysctl -n hw.memsize", "vm_stat", "sysctl -n machdep.cpu.brand_string"}));
}

TEST(HwTest, DetectWithSysctlToleratesUselessOutput) {
  FakeTools tools;
  // The surrounding blanks, the plus sign and the line end are all accepted; 17179869184 bytes are
  // 16 GiB.
  tools.outputs.emplace("sysctl -n hw.memsize", std::string(" +17179869184 \n"));
  // Empty output is not a failure here: every page count reads as 0, so 0.0 GB is available. Only
  // a vm_stat that cannot run stops the detection.
  tools.outputs.emplace("vm_stat", std::string(""));
  tools.outputs.emplace("sysctl -n machdep.cpu.brand_string", std::string("\n"));
  auto info = detect_with_sysctl(tools.runner());
  ASSERT_TRUE(info.ok()) << info.error().chain();
  EXPECT_EQ(info->to_string(), "Apple Silicon () \xC2\xB7 16 GB unified \xC2\xB7 0.0 GB available");
}

TEST(HwTest, DetectWithSysctlFailures) {
  struct Case {
    std::map<std::string, std::string> outputs;  // missing = cannot run
    std::string error;
    std::vector<std::string> calls;
  };
  const std::string mem = "sysctl -n hw.memsize", vm = "vm_stat", brand = "sysctl -n machdep.cpu.brand_string";
  // Each expected call list ends with the command that failed. The second case scripts all three
  // tools, yet only the memory query runs, because its unreadable number ends the detection before
  // vm_stat.
  const std::vector<Case> cases = {
      {{}, "Failed to run sysctl: No such file or directory", {mem}},
      {{{mem, "\n"}, {vm, ""}, {brand, "Apple M1"}},
       "Failed to parse hw.memsize: cannot parse integer from empty string",
       {mem}},
      {{{mem, "8 GB"}}, "Failed to parse hw.memsize: invalid digit found in string", {mem}},
      {{{mem, "-8"}}, "Failed to parse hw.memsize: invalid digit found in string", {mem}},
      {{{mem, "99999999999999999999"}}, "Failed to parse hw.memsize: number too large to fit in target type", {mem}},
      {{{mem, "8589934592"}}, "Failed to run vm_stat: No such file or directory", {mem, vm}},
      {{{mem, "8589934592"}, {vm, ""}}, "Failed to detect CPU: No such file or directory", {mem, vm, brand}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    FakeTools tools;
    for (const auto& [k, v] : c.outputs) tools.outputs.emplace(k, v);
    auto info = detect_with_sysctl(tools.runner());
    ASSERT_FALSE(info.ok());
    // The "{:#}" form joins the message and its causes with ": ", so one string checks both the
    // step that failed and the reason.
    EXPECT_EQ(fmt::format("{:#}", info.error()), c.error);
    EXPECT_EQ(tools.calls, c.calls);
  }
}

TEST(HwTest, ProcParsers) {
  const std::string meminfo = fixture("meminfo.txt");
  // The rows are in kB, which the parser turns into bytes with a factor of 1024.
  EXPECT_EQ(parse_meminfo_bytes(meminfo, "MemTotal"), 32768000ull * 1024);
  EXPECT_EQ(parse_meminfo_bytes(meminfo, "MemAvailable"), 8347648ull * 1024);
  EXPECT_EQ(parse_meminfo_bytes(meminfo, "HugePages_Total"), 0u);   // a row without unit
  EXPECT_EQ(parse_meminfo_bytes(meminfo, "Mem"), std::nullopt);     // a label must be whole
  EXPECT_EQ(parse_meminfo_bytes("MemTotal: lots kB\n", "MemTotal"), std::nullopt);

  EXPECT_EQ(parse_cpuinfo_model(fixture("cpuinfo_x86.txt")),
            std::optional<std::string>("12th Gen Intel(R) Core(TM) i7-1260P"));
  EXPECT_EQ(parse_cpuinfo_model(fixture("cpuinfo_arm64.txt")), std::nullopt);
  // The "model" row comes first and must not be taken for "model name"; otherwise the answer would
  // be 154.
  EXPECT_EQ(parse_cpuinfo_model("model\t\t: 154\nmodel name\t: AMD Ryzen 9 7950X 16-Core Processor\n"),
            std::optional<std::string>("AMD Ryzen 9 7950X 16-Core Processor"));
}

// Scripted /proc files.
FileReader proc_files(std::map<std::string, std::string> files) {
  // The map is moved into the returned function, so the reader owns its files and can be used
  // after the caller's map is gone.
  return [files = std::move(files)](const std::string& path) -> Result<std::string> {
    auto it = files.find(path);
    if (it == files.end()) return Error("No such file or directory");
    return it->second;
  };
}

TEST(HwTest, DetectFromProc) {
  // 32768000 kB are 31.25 GiB, shown as 31, and 8347648 kB are 7.96 GiB, shown as 8.0.
  auto info = detect_from_proc(
      proc_files({{"/proc/meminfo", fixture("meminfo.txt")}, {"/proc/cpuinfo", fixture("cpuinfo_x86.txt")}}));
  ASSERT_TRUE(info.ok()) << info.error().chain();
  // The processor name is shown as it is, without any wrapping.
  EXPECT_EQ(info->to_string(),
            "12th Gen Intel(R) Core(TM) i7-1260P \xC2\xB7 31 GB unified \xC2\xB7 8.0 GB available");

  // No "model name": the machine name stands in.
  auto arm = detect_from_proc(
      proc_files({{"/proc/meminfo", fixture("meminfo.txt")}, {"/proc/cpuinfo", fixture("cpuinfo_arm64.txt")}}));
  ASSERT_TRUE(arm.ok());
  // The name depends on the machine running the test, so only its presence can be checked.
  EXPECT_FALSE(arm->cpu.empty());

  // No MemAvailable row: nothing is known to be available.
  auto old = detect_from_proc(proc_files({{"/proc/meminfo", "MemTotal: 1048576 kB\n"}, {"/proc/cpuinfo", ""}}));
  ASSERT_TRUE(old.ok());
  EXPECT_DOUBLE_EQ(old->total_ram_gb, 1.0);
  EXPECT_DOUBLE_EQ(old->available_ram_gb, 0.0);
}

// The block size is written in hexadecimal: 8000000 is 134217728 bytes, or 128 MiB. Of the 129
// blocks memory0 to memory128, memory5 is offline, and the remaining 128 make exactly 16 GiB.
TEST(HwTest, InstalledMemoryCountsOnlineBlocks) {
  const std::string mem = "/sys/devices/system/memory";
  // 16 GiB installed in 128 MiB blocks, one of them offline; the kernel
  // reports less in MemTotal.
  std::map<std::string, std::string> files = {{"/proc/meminfo", "MemTotal: 16000000 kB\n"},
                                              {"/proc/cpuinfo", ""},
                                              {mem + "/block_size_bytes", "8000000\n"}};
  // These entries sit beside the blocks and must not be counted: a block is "memory" followed by a
  // number, which memoryX is not.
  std::vector<std::string> names = {"power", "uevent", "auto_online_blocks", "memoryX"};
  for (int i = 0; i < 129; ++i) {
    names.push_back("memory" + std::to_string(i));
    files[mem + "/memory" + std::to_string(i) + "/online"] = i == 5 ? "0\n" : "1\n";
  }
  const DirLister list = [&](const std::string& dir) {
    return dir == mem ? names : std::vector<std::string>{};
  };
  EXPECT_EQ(installed_memory_bytes(proc_files(files), list), std::uint64_t{16} << 30);
  auto info = detect_from_proc(proc_files(files), list);
  ASSERT_TRUE(info.ok());
  EXPECT_DOUBLE_EQ(info->total_ram_gb, 16.0);

  // Unreadable or nonsensical block data: MemTotal.
  for (const char* block : {"", "zz", "0"}) {
    // Each round starts from a fresh copy, so only the block size differs. The fallback can be
    // told apart from the block count: 16000000 kB are 16384000000 bytes, less than the
    // 17179869184 of 16 GiB.
    auto f = files;
    f[mem + "/block_size_bytes"] = block;
    EXPECT_EQ(installed_memory_bytes(proc_files(f), list), std::uint64_t{16000000} * 1024) << block;
  }
  EXPECT_EQ(installed_memory_bytes(proc_files(files), [](const std::string&) { return std::vector<std::string>{}; }),
            std::uint64_t{16000000} * 1024);
  // With neither blocks nor a MemTotal row there is no figure at all, which is reported as nullopt
  // and not as 0.
  EXPECT_EQ(installed_memory_bytes(proc_files({}), list), std::nullopt);
}

TEST(HwTest, MachineRamIsWholeGibAndCanBeReplaced) {
  EXPECT_GT(machine_ram_gb(), 0);
  set_machine_ram_gb_for_testing(15);
  EXPECT_EQ(machine_ram_gb(), 15);
  // Passing nullopt removes the replacement; without this, later tests in the program would still
  // see 15.
  set_machine_ram_gb_for_testing(std::nullopt);
  // The shift drops the fraction, so 15.6 GiB would count as 15.
  EXPECT_EQ(machine_ram_gb(), static_cast<std::int64_t>(*machine_memory_bytes() >> 30));
}

TEST(HwTest, DetectFromProcFailures) {
  // Each case gets one step further than the one before. A cpuinfo that cannot be read is an
  // error, while an empty one, as used above, is not.
  const std::vector<std::pair<std::map<std::string, std::string>, std::string>> cases = {
      {{}, "Failed to read /proc/meminfo: No such file or directory"},
      {{{"/proc/meminfo", "MemFree: 1 kB\n"}}, "Failed to parse MemTotal: no readable MemTotal row in /proc/meminfo"},
      {{{"/proc/meminfo", "MemTotal: 1 kB\n"}}, "Failed to detect CPU: No such file or directory"},
  };
  for (const auto& [files, error] : cases) {
    auto info = detect_from_proc(proc_files(files));
    ASSERT_FALSE(info.ok());
    EXPECT_EQ(fmt::format("{:#}", info.error()), error);
  }
}

TEST(HwTest, RunCommandCapturesStandardOutput) {
  auto out = run_command("sh", {"-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(out.ok()) << out.error().chain();
  EXPECT_EQ(*out, "out\n");  // exit status not examined, standard error not captured

  // A program that cannot be started must come back as an error, unlike one that runs and exits
  // with a nonzero status.
  auto missing = run_command("fennowl-no-such-program", {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "No such file or directory");
}

TEST(HwTest, DetectOnThisMachine) {
  auto info = detect();
  ASSERT_TRUE(info.ok()) << info.error().chain();
  EXPECT_GT(info->total_ram_gb, 0.0);
  // The two figures are obtained separately, so this also guards against a mix-up of their units.
  EXPECT_LE(info->available_ram_gb, info->total_ram_gb);
  EXPECT_FALSE(info->cpu.empty());
}

}  // namespace
}  // namespace fennowl::hw
