// Running one outside program for a chat tool, blocking the calling thread:
// both output pipes drained together, standard input /dev/null, a process
// group of its own, an optional deadline at which the whole group is killed.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fennowl::app::tool_process {

struct Request {
  std::string program;  // an absolute path
  std::vector<std::string> args;  // after argv[0]
  std::string cwd;
  // Replaces this process's environment when set ("NAME=value" each).
  std::optional<std::vector<std::string>> env;
  // Killed (SIGKILL to its group) once this has passed.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // How long output is still collected after the program exited while
  // something it started in the background holds the pipes; none: until
  // both pipes close.
  std::optional<std::chrono::milliseconds> afterExit;
  // Most bytes kept of each stream; beyond it the oldest bytes are dropped
  // (and their line feeds counted). 0: everything.
  std::size_t keepBytes = 0;
};

struct Stream {
  std::string data;  // the newest bytes
  std::uint64_t droppedBytes = 0;
  std::uint64_t droppedNewlines = 0;
};

struct Result {
  bool started = false;
  std::string startError;  // the system's description when not started
  bool timedOut = false;
  bool exited = false;  // ended by exit() rather than by a signal
  int status = 0;       // the exit code, or the signal number
  Stream out;
  Stream err;
};

Result run(const Request& request);

}  // namespace fennowl::app::tool_process
