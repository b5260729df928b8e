/*
 * Finds out the processor name and the total and available memory of the machine. Detection on
 * macOS parses the output of sysctl and vm_stat, and on Linux it parses files under /proc and
 * /sys. Both get their input through functions passed in, so the parsing can run on any text,
 * while detect supplies the real readers for the platform. Missing processor or total memory input
 * is an error, but unknown available memory just counts as 0. The only shared state is an atomic
 * override of the memory size, which machine_ram_gb consults first.
 */
#include "hw.h"

#include "base/file_io.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/utf8_text.h"

// Declared outside the namespaces so that it names the C library's variable; inside one it would
// be a different variable.
extern char** environ;

namespace fennowl::hw {

namespace {

// Binary units: figures labelled GB in this code are multiples of 1024 cubed bytes.
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
constexpr std::uint64_t kDefaultPageSize = 16384;

std::string os_error(int err) { return std::strerror(err); }

// Unsigned 64-bit decimal, one optional leading "+".
Result<std::uint64_t> parse_u64(std::string_view s) {
  if (s.empty()) return Error("cannot parse integer from empty string");
  if (s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty()) return Error("invalid digit found in string");
  }
  std::uint64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return Error("invalid digit found in string");
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, because unsigned overflow would wrap unnoticed. With v =
    // 1844674407370955161 a next digit 5 still fits and gives the largest 64-bit value; a 6 is
    // refused.
    if (v > (UINT64_MAX - d) / 10) return Error("number too large to fit in target type");
    v = v * 10 + d;
  }
  return v;
}

using file_io::for_each_line;

std::string machine_name() {
  struct utsname u {};
  if (uname(&u) != 0) return {};
  return u.machine;
}

// Compiled on both platforms but called on one, hence the attribute, which silences the unused
// warning on the other.
[[maybe_unused]] Result<HardwareInfo> detect_linux() { return detect_from_proc(read_text_file, list_dir); }

// -1 stands for no override, so a forced size of 0 is still possible.
std::atomic<std::int64_t> g_ram_gb_override{-1};

[[maybe_unused]] Result<HardwareInfo> detect_macos() { return detect_with_sysctl(run_command); }

}  // namespace

std::string HardwareInfo::to_string() const {
  // The escaped bytes are a middle dot in UTF-8. The space after them also ends the hex escape; a
  // hex digit placed there would be read as part of it.
  return fmt::format("{} \xC2\xB7 {:.0f} GB unified \xC2\xB7 {:.1f} GB available", cpu, total_ram_gb,
                     available_ram_gb);
}

Result<HardwareInfo> detect() {
#ifdef __APPLE__
  return detect_macos();
#else
  return detect_linux();
#endif
}

// Runs the program, found through PATH, and returns what it wrote to standard output. Its input
// and error output are /dev/null. The exit status is not part of the result, so callers judge the
// output itself.
Result<std::string> run_command(const std::string& program, const std::vector<std::string>& args) {
  int fds[2];
  if (pipe(fds) != 0) return Error(os_error(errno));
  // Keeps the pipe's own descriptors out of the started program. It gets the write end only as
  // descriptor 1, since dup2 does not pass the close-on-exec flag on.
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  fcntl(fds[1], F_SETFD, FD_CLOEXEC);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  std::vector<std::string> argv_store;
  argv_store.reserve(args.size() + 1);
  argv_store.push_back(program);
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers are taken only once argv_store is complete, as growing it could move the strings
  // they point to.
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy must go before reading: while any write end is open, the loop below would
  // never see the end of the output.
  close(fds[1]);
  // posix_spawnp returns its error number instead of setting errno.
  if (rc != 0) {
    close(fds[0]);
    return Error(os_error(rc));
  }

  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fds[0]);
  int status = 0;
  // Waiting comes after the output is drained, since a program blocked on a full pipe would never
  // exit. The call also reaps the child, so no zombie is left.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return out;
}

Result<std::string> read_text_file(const std::string& path) { return file_io::read_file(path); }

// --- macOS ------------------------------------------------------------------

Result<HardwareInfo> detect_with_sysctl(const CommandRunner& run) {
  auto memsize_out = run("sysctl", {"-n", "hw.memsize"});
  if (!memsize_out) return std::move(memsize_out).error().context("Failed to run sysctl");
  const std::string memsize_text = utf8_text::to_lossy(*memsize_out);
  auto memsize = parse_u64(utf8_text::trim(memsize_text));
  if (!memsize) return std::move(memsize).error().context("Failed to parse hw.memsize");

  auto vm_out = run("vm_stat", {});
  if (!vm_out) return std::move(vm_out).error().context("Failed to run vm_stat");
  const std::string vm = utf8_text::to_lossy(*vm_out);
  // A missing page count is taken as 0 and a missing page size as the default, so odd vm_stat
  // output changes only the available figure and does not fail the detection.
  const std::uint64_t page_size = parse_vm_stat_page_size(vm);
  const std::uint64_t free = parse_vm_stat_field(vm, "Pages free");
  const std::uint64_t inactive = parse_vm_stat_field(vm, "Pages inactive");
  const std::uint64_t purgeable = parse_vm_stat_field(vm, "Pages purgeable");

  auto brand_out = run("sysctl", {"-n", "machdep.cpu.brand_string"});
  if (!brand_out) return std::move(brand_out).error().context("Failed to detect CPU");
  const std::string brand_text = utf8_text::to_lossy(*brand_out);

  HardwareInfo info;
  info.cpu = cpu_from_brand(utf8_text::trim(brand_text));
  info.total_ram_gb = static_cast<double>(*memsize) / kGiB;
  // Pages that are free or can be reclaimed count as available: 262144 of them at 16384 bytes make
  // 4 GB.
  info.available_ram_gb = static_cast<double>(page_size * (free + inactive + purgeable)) / kGiB;
  return info;
}

std::uint64_t parse_vm_stat_page_size(std::string_view text) {
  constexpr std::string_view kPhrase = "page size of ";
  const auto at = text.find(kPhrase);
  if (at == std::string_view::npos) return kDefaultPageSize;
  const std::string_view rest = text.substr(at + kPhrase.size());
  const auto space = rest.find(' ');
  if (space == std::string_view::npos) return kDefaultPageSize;
  // Takes the digits up to the next space, so "page size of 4096 bytes" gives 4096.
  return parse_u64(rest.substr(0, space)).value_or(kDefaultPageSize);
}

// The callback returns true to go on and false once a line has settled the value. "Pages free:
// 12345." is cut after the colon, trimmed and freed of its final dot, giving 12345. No matching
// line, or an unreadable number, gives 0.
std::uint64_t parse_vm_stat_field(std::string_view text, std::string_view label) {
  std::uint64_t result = 0;
  for_each_line(text, [&](std::string_view line) {
    if (line.find(label) == std::string_view::npos) return true;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    std::string_view piece = line.substr(colon + 1);
    piece = piece.substr(0, piece.find(':'));
    piece = utf8_text::trim(piece);
    while (piece.ends_with('.')) piece.remove_suffix(1);
    result = parse_u64(piece).value_or(0);
    return false;
  });
  return result;
}

std::string cpu_from_brand(std::string_view brand) {
  if (brand.find("Apple") != std::string_view::npos) return std::string(brand);
  return fmt::format("Apple Silicon ({})", brand);
}

// --- Linux ------------------------------------------------------------------

Result<HardwareInfo> detect_from_proc(const FileReader& read) {
  // With no folder entries no memory block can be counted, so the total comes from MemTotal.
  return detect_from_proc(read, [](const std::string&) { return std::vector<std::string>{}; });
}

Result<HardwareInfo> detect_from_proc(const FileReader& read, const DirLister& list) {
  auto meminfo = read("/proc/meminfo");
  if (!meminfo) return std::move(meminfo).error().context("Failed to read /proc/meminfo");
  auto total = parse_meminfo_bytes(*meminfo, "MemTotal");
  if (!total) return Error("Failed to parse MemTotal", "no readable MemTotal row in /proc/meminfo");
  // The block count replaces MemTotal, which leaves out memory the kernel reserved for itself.
  // MemTotal must still be readable, or detection has already failed above.
  if (auto installed = installed_memory_bytes(read, list)) total = installed;
  // Kernels before 3.14 have no MemAvailable row: nothing known, as with an
  // unreadable vm_stat.
  const auto available = parse_meminfo_bytes(*meminfo, "MemAvailable").value_or(0);

  auto cpuinfo = read("/proc/cpuinfo");
  if (!cpuinfo) return std::move(cpuinfo).error().context("Failed to detect CPU");

  HardwareInfo info;
  // Processors without a "model name" row (most ARM boards) get the machine name.
  info.cpu = parse_cpuinfo_model(utf8_text::to_lossy(*cpuinfo)).value_or(machine_name());
  info.total_ram_gb = static_cast<double>(*total) / kGiB;
  info.available_ram_gb = static_cast<double>(available) / kGiB;
  return info;
}

std::vector<std::string> list_dir(const std::string& path) {
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(path, ec), end;
  // The error-code forms do not throw for a folder that is missing or unreadable: the names
  // gathered so far are returned, possibly none.
  for (; !ec && it != end; it.increment(ec)) names.push_back(it->path().filename().string());
  return names;
}

// Multiplies the memory block size by the number of blocks that are online. A block size of
// "8000000" is 134217728 bytes (128 MiB), so 128 online blocks make 16 GiB. When any part of this
// is missing or unusable, MemTotal is used instead.
std::optional<std::uint64_t> installed_memory_bytes(const FileReader& read, const DirLister& list) {
  constexpr const char* kMemoryDir = "/sys/devices/system/memory";
  if (auto block = read(std::string(kMemoryDir) + "/block_size_bytes")) {
    // Hexadecimal without a prefix ("8000000").
    std::uint64_t size = 0;
    const auto text = utf8_text::trim(*block);
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), size, 16);
    if (ec == std::errc() && ptr == text.data() + text.size() && size > 0) {
      std::uint64_t online = 0;
      for (const auto& name : list(kMemoryDir)) {
        // Accepts only "memory" followed by digits, such as memory12; the size test excludes the
        // bare word, which has no digits to check.
        if (!name.starts_with("memory") || name.size() == 6 ||
            name.find_first_not_of("0123456789", 6) != std::string::npos)
          continue;
        auto state = read(std::string(kMemoryDir) + "/" + name + "/online");
        if (state && utf8_text::trim(*state) == "1") ++online;
      }
      // The division guards the product against overflow; no online block at all also leads to the
      // fallback.
      if (online > 0 && online <= UINT64_MAX / size) return online * size;
    }
  }
  auto meminfo = read("/proc/meminfo");
  if (!meminfo) return std::nullopt;
  return parse_meminfo_bytes(*meminfo, "MemTotal");
}

std::optional<std::uint64_t> machine_memory_bytes() {
#ifdef __APPLE__
  auto out = run_command("sysctl", {"-n", "hw.memsize"});
  if (!out) return std::nullopt;
  auto v = parse_u64(utf8_text::trim(*out));
  if (!v) return std::nullopt;
  return *v;
#else
  return installed_memory_bytes(read_text_file, list_dir);
#endif
}

std::int64_t machine_ram_gb() {
  if (const auto forced = g_ram_gb_override.load(); forced >= 0) return forced;
  const auto bytes = machine_memory_bytes();
  // Shifting by 30 divides by 1024 cubed and rounds down, so 7.6 GiB becomes 7. An unknown size is
  // reported as 0.
  return bytes ? static_cast<std::int64_t>(*bytes >> 30) : 0;
}

void set_machine_ram_gb_for_testing(std::optional<std::int64_t> gb) { g_ram_gb_override.store(gb ? *gb : -1); }

std::optional<std::uint64_t> parse_meminfo_bytes(std::string_view text, std::string_view label) {
  std::optional<std::uint64_t> result;
  for_each_line(text, [&](std::string_view line) {
    // The colon must follow the label directly, so a label "Mem" does not match the row
    // "MemTotal:".
    if (!line.starts_with(label) || line.substr(label.size()).find(':') != 0) return true;
    std::string_view value = utf8_text::trim(line.substr(label.size() + 1));
    std::uint64_t unit = 1;
    if (value.ends_with("kB")) {
      unit = 1024;
      value = utf8_text::trim(value.substr(0, value.size() - 2));
    }
    auto n = parse_u64(value);
    // "16384 kB" becomes 16777216 bytes. The first row with the label ends the search even if its
    // number is unreadable or too large, and the result then stays empty.
    if (n && *n <= UINT64_MAX / unit) result = *n * unit;
    return false;
  });
  return result;
}

std::optional<std::string> parse_cpuinfo_model(std::string_view text) {
  std::optional<std::string> result;
  for_each_line(text, [&](std::string_view line) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    // The whole key must match, so the separate "model" row is passed over. Rows repeat for each
    // processor, and the first one with a value wins.
    if (utf8_text::trim(line.substr(0, colon)) != "model name") return true;
    const std::string_view value = utf8_text::trim(line.substr(colon + 1));
    if (value.empty()) return true;
    result = std::string(value);
    return false;
  });
  return result;
}

}  // namespace fennowl::hw
