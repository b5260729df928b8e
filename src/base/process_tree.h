// What the child-process code and the reaper of what commands leave behind
// share (process.cpp, background_jobs.cpp): the one reader of the process
// table (/proc/<pid>/stat), the killing of a whole tree, and the list of
// the children this process started itself. Everything here is
// async-signal-safe unless it says otherwise.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <type_traits>
#include <utility>

namespace fennowl::process::tree {

// One line of the process table.
struct ProcessEntry {
  pid_t pid = 0;
  pid_t parent = 0;
  pid_t group = 0;
  char state = 0;  // 'R', 'S', 'Z', ...
};

// Calls `visit(entry, context)` for every process in /proc. System calls
// only, no allocation. Each stat line is read up to a bound (a longer one is
// skipped), in time linear in its length.
void for_each_process(void (*visit)(const ProcessEntry&, void*), void* context) noexcept;

template <class F>
void for_each_process(F&& f) noexcept {
  for_each_process([](const ProcessEntry& e, void* c) { (*static_cast<std::remove_reference_t<F>*>(c))(e); },
                   const_cast<void*>(static_cast<const void*>(&f)));
}

// Kills every descendant of `root`, a child subreaper that is stopped or is
// this process: its children are killed, theirs come to it when they die,
// and so on until none is left (bounded).
void kill_descendants(pid_t root) noexcept;

// This process adopts what its commands leave behind (become_subreaper).
bool is_subreaper() noexcept;
void set_subreaper() noexcept;

// --- the children this process started and has not reaped ---------------------
//
// The reaper of adopted processes leaves these alone. A slot is taken before
// the child is started, so that a child that cannot be listed is never
// started.

// Number of children that can be listed at once.
inline constexpr int kOwnSlots = 1024;

// A free slot, or -1 when all are taken.
int reserve_own_slot() noexcept;
// Fills a reserved slot.
void set_own(int slot, pid_t pid) noexcept;
// Frees a slot (reserved or filled); -1 does nothing. Sets `slot` to -1.
void release_own(int& slot) noexcept;
bool is_own(pid_t pid) noexcept;

// Held from the start of a child until it is listed, and by the reaper of
// adopted processes while it reaps: a child just started is never taken for
// an adopted one. Not async-signal-safe.
std::mutex& adoption_mutex();

}  // namespace fennowl::process::tree
