// The app's own files and folders are the user's alone: they hold keys,
// prompts, paths and logs. These helpers make new ones owner-only and bring
// ones an earlier version left open to others back to owner-only.
#pragma once

#include <filesystem>

#include "base/error.h"

namespace fennowl::app {

// Creates `dir` (and missing parents) 0700; an existing folder of ours that
// others may read or enter becomes 0700. Every folder the app makes for
// itself (settings, logs, models, chats' project folders, the terminal's
// working folder) is made this way. The operating system's message when
// `dir` could not be made.
Status ensureOwnerOnlyFolder(const std::filesystem::path& dir);

// An existing file of ours that others may read becomes 0600 (nothing
// happens to a missing file, a link or somebody else's file).
void makeOwnerOnly(const std::filesystem::path& file);

// open(2) of `file` with `flags` | O_CLOEXEC | O_NOFOLLOW and, when it is
// created, mode 0600; a file that was there already open to others is made
// 0600 too. -1 (errno set) on failure.
int openOwnerOnly(const std::filesystem::path& file, int flags);

}  // namespace fennowl::app
