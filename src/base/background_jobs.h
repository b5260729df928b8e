// What commands leave running: the process groups of finished commands
// whose background jobs still run there, and, in a program that adopts the
// orphans below it, the reaping and the end of those. The children
// themselves are started and waited for in base/process.h.
#pragma once

#include "base/process.h"

namespace fennowl::process {

// --- what a command leaves running -----------------------------------------------
//
// A command may start a background job (`server &`) that outlives it and
// keeps its output pipes. The answer does not wait for it (the grace after
// the exit, base/process.h), and the job runs on, as in a terminal, until it
// ends or the program ends. No runtime is needed: any program (the desktop app's
// threads included) may use this. The pipes it keeps are read by the pipe
// drain (base/pipe_drain.h).

// Keeps the process group of `child` (a group leader, new_session, that has
// exited and was left unreaped by wait_leaving_group or by wait_blocking
// with RunLimits::keep_background_jobs) while a background job still runs
// in it: the unreaped leader keeps the group's id ours, so that the group is
// killed by end_background_jobs, by a termination signal (kill_children)
// or when the program exits. A group with nobody left in it is let go (its
// leader reaped) at once, and so are groups kept earlier whose jobs have all
// ended. A child still running is dropped (and so killed with its group).
void keep_background_jobs(Child child);

// Kills every group kept by keep_background_jobs and reaps their leaders,
// and in a subreaper (become_subreaper) every process it adopted. A program
// that ends calls it (the groups also go at exit).
void end_background_jobs();

// --- what leaves its group ---------------------------------------------------------
//
// A command started with new_session is a child subreaper: whatever it
// starts stays its descendant while it runs, even what leaves its group and
// session and whose parent ends (`setsid cmd &`, a double-forked daemon).
// Killing a running command with SIGKILL (its time-out, a RunStop, the
// drop) stops its group and kills everything below it first.
// Once a command has ended, what it left goes to the nearest subreaper
// above: with become_subreaper that is this program, whose end
// (end_background_jobs) and termination signals (kill_children) then kill
// it too. A process can leave only by clearing the subreaper mark of the
// command (prctl) before its parent ends.

// Makes this process adopt every orphan below it (prctl
// PR_SET_CHILD_SUBREAPER). For programs whose children are all commands
// that must not outlive it (the agent, the MCP server): what they adopt is
// reaped by reap_adopted and killed at their end.
void become_subreaper() noexcept;
// Reaps the adopted processes that have ended (not the children this
// process started itself). keep_background_jobs calls it.
void reap_adopted() noexcept;

}  // namespace fennowl::process
