// The pipe drain: what a finished command's background jobs still print
// goes to a thread that reads it and drops it, so that a job never blocks on
// a full pipe or dies of SIGPIPE for a reader that went away. No runtime is
// needed: any program (the desktop app's threads included) may use it.
#pragma once

#include <cstddef>

namespace fennowl::process {

// Takes `fd`, the read end of a pipe a finished command's background jobs
// may still write to, and reads it on a thread of its own, dropping what
// comes, until every writer has closed it (the jobs ended) or the program
// ends; a job that prints is never killed by SIGPIPE for a reader that went
// away. Bounded: one buffer for every pipe, and at most kMaxDrainedPipes
// pipes (beyond them the oldest is closed). Wait calls and run_blocking do
// it themselves for the pipes they stop reading.
inline constexpr std::size_t kMaxDrainedPipes = 512;
void drain_in_background(int fd) noexcept;
// How many pipes are being drained now (for tests and diagnostics).
std::size_t drained_pipes();

}  // namespace fennowl::process
