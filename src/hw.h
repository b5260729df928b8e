// Facts about the machine: processor name, total memory and memory available
// now. On macOS they come from the sysctl and vm_stat tools, on Linux from
// /proc/meminfo and /proc/cpuinfo.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"

namespace fennowl::hw {

struct HardwareInfo {
  std::string cpu;
  double total_ram_gb = 0;      // GiB
  double available_ram_gb = 0;  // GiB

  // "{cpu} · {total:.0} GB unified · {available:.1} GB available"
  std::string to_string() const;
};

// The facts of this machine.
Result<HardwareInfo> detect();

// Runs `program` (looked up in PATH) with `args` and returns its standard
// output; the exit status is not examined. Fails only when it cannot run.
Result<std::string> run_command(const std::string& program, const std::vector<std::string>& args);
using CommandRunner =
    std::function<Result<std::string>(const std::string& program, const std::vector<std::string>& args)>;

// Reads a whole file (the operating system's message on failure).
Result<std::string> read_text_file(const std::string& path);
using FileReader = std::function<Result<std::string>(const std::string& path)>;

// The names in a folder (empty when it cannot be listed).
std::vector<std::string> list_dir(const std::string& path);
using DirLister = std::function<std::vector<std::string>(const std::string& path)>;

// --- macOS: sysctl and vm_stat -------------------------------------------

// Runs "sysctl -n hw.memsize", "vm_stat" and "sysctl -n
// machdep.cpu.brand_string" through `run`, in that order, stopping at the
// first failure.
Result<HardwareInfo> detect_with_sysctl(const CommandRunner& run);

// The count of the vm_stat row labelled `label` (0 when missing or unreadable).
std::uint64_t parse_vm_stat_field(std::string_view text, std::string_view label);

// The page size announced in vm_stat's header ("page size of N bytes"),
// 16384 when absent.
std::uint64_t parse_vm_stat_page_size(std::string_view text);

// The processor text for a sysctl brand string: the brand itself when it
// names Apple, else "Apple Silicon ({brand})".
std::string cpu_from_brand(std::string_view brand);

// --- Linux: /proc ---------------------------------------------------------

// Reads /proc/meminfo, then /proc/cpuinfo, through `read`. With `list`, the
// total is the installed memory (see installed_memory_bytes); without it,
// MemTotal.
Result<HardwareInfo> detect_from_proc(const FileReader& read);
Result<HardwareInfo> detect_from_proc(const FileReader& read, const DirLister& list);

// The installed memory in bytes, as the machine's maker counts it (a 16 GB
// machine has 16 GiB even though the kernel keeps some for itself): the
// online blocks of /sys/devices/system/memory times their block size when
// those are readable, else MemTotal of /proc/meminfo. None when neither can
// be read.
std::optional<std::uint64_t> installed_memory_bytes(const FileReader& read, const DirLister& list);

// --- the installed memory of this machine -----------------------------------

// In bytes (macOS: sysctl hw.memsize; Linux: installed_memory_bytes); none
// when unknown.
std::optional<std::uint64_t> machine_memory_bytes();
// In whole GiB (the byte count shifted right by 30); 0 when unknown. Tests
// replace the value with set_machine_ram_gb_for_testing.
std::int64_t machine_ram_gb();
void set_machine_ram_gb_for_testing(std::optional<std::int64_t> gb);

// The value of a /proc/meminfo row ("MemTotal:  16318480 kB") in bytes.
std::optional<std::uint64_t> parse_meminfo_bytes(std::string_view text, std::string_view label);

// The first "model name" of /proc/cpuinfo, as it is (trimmed).
std::optional<std::string> parse_cpuinfo_model(std::string_view text);

}  // namespace fennowl::hw

template <>
struct fmt::formatter<fennowl::hw::HardwareInfo> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const fennowl::hw::HardwareInfo& h, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(h.to_string(), ctx);
  }
};
