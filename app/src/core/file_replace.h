// Replacing a whole file the user owns (~/.claude.json, the app-support
// .env) so that a failure at any step leaves the old file whole: the new
// bytes go to a temporary file in the same folder, which is flushed and then
// renamed over the old one.
//
// A symbolic link is written through: the file at the end of the chain is
// replaced and the link keeps pointing at it (dotfiles kept in a repository
// stay there).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

namespace fennowl::app {

// The file a chain of symbolic links ends at (the path itself when it is no
// link). A dangling link gives the path it points at.
std::filesystem::path resolveLinks(std::filesystem::path path);

// Replaces the file `path` leads to (links followed) with `bytes`. An
// existing file keeps its mode, limited to `keptModeBits`, and, where
// allowed, its owner; a new one gets `newFileMode`. A file the user may not
// write is refused, as writing it in place would be. 0 on success, else the
// errno of the step that failed (nothing changed then).
int replaceFile(const std::filesystem::path& path, std::string_view bytes, mode_t newFileMode = 0600,
                mode_t keptModeBits = 07777);

}  // namespace fennowl::app
