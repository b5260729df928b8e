// The chat tools' side of the boundary a model's commands run in (the
// agent's own, from command_boundary.h): which files the file tools refuse,
// and how a shell or search command of the tools is prepared.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "tools/chat_tools.h"

namespace fennowl::app::tool_boundary {

// Whether `path` (absolute, as the tools resolve it) is a secret the file
// tools refuse: the secret rule the command classifier and the agent's file
// tools share (tolk::is_secret_path: a secret's name such
// as .env or credentials.json anywhere, or a place of the home folder that
// holds credentials, histories or our own records) applied to the path as
// given and to the file it leads to through symbolic links. `cwd` is the
// chat's working folder. Only what the system would open counts: the path
// is cut at a NUL character.
// Files under /proc of a process (its environ, mem, maps, fd, cwd, root...)
// count as secrets too: the kernel boundary closes them to commands, and the
// tools run in the app, outside it.
bool isSecretPath(const std::string& path, const std::string& cwd);

// Whether `path` lies in a process's folder of /proc (/proc/PID,
// /proc/self, /proc/thread-self) or in /proc/PID's other names.
bool isProcessFile(std::string_view path);

// isSecretPath while the checks are on. The tools ask before they look at
// the path at all, so that the answer does not even tell whether it exists.
bool refusesSecret(CommandChecks checks, const std::string& path, const std::string& cwd);

// The error result's text for a refused secret.
std::string secretRefusal(const std::string& path);

// The most the file tools read of one file.
inline constexpr std::size_t kMaxReadBytes = std::size_t{64} << 20;

// Reads the file at `path` (absolute) for the file tools, judging the file
// actually opened, not the name, by the rule of every file put into a
// request (file_rule::judge): it is opened first (without waiting: a FIFO
// or a terminal never blocks), then it must be a regular file of at most
// kMaxReadBytes and, with the checks on, neither a secret by its real path
// (/proc/self/fd/N, so a link swapped meanwhile changes nothing) nor
// another name of a closed file. Either the bytes (true) or the error
// result's text (false) go to `out`. `refuses`, when given, is asked about
// the real path of the file opened before anything is read (whatever the
// checks): the browser keeps a page to its own folder so.
bool readFile(const std::string& path, const std::string& cwd, CommandChecks checks, std::string& out,
              const std::function<bool(const std::string& real)>& refuses = {});

}  // namespace fennowl::app::tool_boundary
