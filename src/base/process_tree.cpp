/*
 * Walks /proc with raw system calls and stack buffers and hands each process it can parse to a
 * callback. Killing a tree repeats that walk: each pass kills the direct children of the root,
 * until a pass finds none. A fixed table of atomic slots, each free, reserved or filled, tells the
 * children started here from adopted ones.
 */
#include "base/process_tree.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <ctime>

namespace fennowl::process::tree {

namespace {

// Mirrors the record getdents64 writes. Records vary in length, so reclen leads to the next one,
// and name runs on past its one declared byte to a NUL.
struct Dirent64 {
  std::uint64_t ino;
  std::int64_t off;
  unsigned short reclen;
  unsigned char type;
  char name[1];
};

// A decimal number at `p` (up to `end`), moving `p` past it; false when
// there is none or it is too large for a pid.
bool read_number(const char*& p, const char* end, long& out) noexcept {
  long n = 0;
  const char* start = p;
  for (; p < end && *p >= '0' && *p <= '9'; ++p) {
    n = n * 10 + (*p - '0');
    if (n > 0x3fffffff) return false;
  }
  out = n;
  return p != start;
}

// "pid (name) state ppid pgrp ...": the name may hold anything, so the
// fields are read after its last ")".
bool parse_stat(const char* text, std::size_t size, ProcessEntry& e) noexcept {
  const char* end = text + size;
  const char* close = nullptr;
  for (const char* p = text; p < end; ++p)
    if (*p == ')') close = p;
  // In "7 (a) b) S 1 7 " the last ")" follows b, which gives state S, parent 1 and group 7.
  if (!close || end - close < 4 || close[1] != ' ' || close[3] != ' ') return false;
  e.state = close[2];
  const char* p = close + 4;
  long parent = 0, group = 0;
  if (!read_number(p, end, parent) || p >= end || *p != ' ') return false;
  ++p;
  if (!read_number(p, end, group)) return false;
  e.parent = static_cast<pid_t>(parent);
  e.group = static_cast<pid_t>(group);
  return true;
}

std::atomic<bool> g_subreaper{false};
// 0 marks a free slot, which static zero-initialisation gives at the start; a positive value is a
// listed pid.
std::atomic<pid_t> g_own_slots[kOwnSlots];
// A slot taken before its child exists: no pid is negative.
constexpr pid_t kReserved = -1;
static_assert(std::atomic<pid_t>::is_always_lock_free);

}  // namespace

void for_each_process(void (*visit)(const ProcessEntry&, void*), void* context) noexcept {
  const int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  alignas(8) char buf[8192];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      const auto* d = reinterpret_cast<const Dirent64*>(buf + off);
      off += d->reclen;
      const char* c = d->name;
      long pid = 0;
      // c now stands after the digits, so "self" and "12a" are skipped.
      if (!read_number(c, c + 16, pid) || pid <= 0 || *c != '\0') continue;
      char path[40] = "/proc/";
      std::size_t len = 6;
      for (const char* q = d->name; *q; ++q) path[len++] = *q;  // at most 10 digits
      std::memcpy(path + len, "/stat", 6);
      const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      char stat[512];
      const ssize_t got = ::read(fd, stat, sizeof stat);
      ::close(fd);
      if (got <= 0) continue;
      ProcessEntry e;
      e.pid = static_cast<pid_t>(pid);
      if (parse_stat(stat, static_cast<std::size_t>(got), e)) visit(e, context);
    }
  }
  ::close(dir);
}

void kill_descendants(pid_t root) noexcept {
  for (int pass = 0; pass < 2000; ++pass) {
    bool alive = false;
    for_each_process([&](const ProcessEntry& e) {
      // A zombie stays in the table until it is reaped; counting it would keep the loop going with
      // nothing left to kill.
      if (e.parent != root || e.state == 'Z' || e.state == 'X') return;
      ::kill(e.pid, SIGKILL);
      alive = true;
    });
    if (!alive) return;
    // Leaves the killed time to die and their children time to move to root. 2000 passes of 1 ms
    // come to about two seconds of sleep before giving up.
    timespec pause{0, 1000000};
    ::nanosleep(&pause, nullptr);
  }
}

bool is_subreaper() noexcept { return g_subreaper.load(); }
void set_subreaper() noexcept { g_subreaper.store(true); }

int reserve_own_slot() noexcept {
  for (int i = 0; i < kOwnSlots; ++i) {
    // Set anew each round, since a failed exchange overwrites it with the slot's value.
    pid_t expected = 0;
    if (g_own_slots[i].compare_exchange_strong(expected, kReserved)) return i;
  }
  return -1;
}

void set_own(int slot, pid_t pid) noexcept {
  if (slot >= 0) g_own_slots[slot].store(pid);
}

void release_own(int& slot) noexcept {
  if (slot >= 0) g_own_slots[slot].store(0);
  slot = -1;
}

// pid must be positive: 0 would match a free slot and -1 a reserved one.
bool is_own(pid_t pid) noexcept {
  for (const auto& s : g_own_slots)
    if (s.load() == pid) return true;
  return false;
}

std::mutex& adoption_mutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace fennowl::process::tree
