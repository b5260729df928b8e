// Containment of tool paths in the project folder, and the file access the
// file tools share.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace fennowl::tools {

// Resolves a path as the model gave it against the project folder and
// returns where it really leads: absolute, with symbolic links followed
// (also a dangling one, to where a write through it would land) and "." and
// ".." applied, also in the part that does not exist yet. Fails with
// "Path {} is outside project directory" (the path as given) when that place
// is not at or below the project folder, or with the operating system's
// message when a path cannot be canonicalised.
Result<std::filesystem::path> resolve_path(std::string_view given, const std::filesystem::path& project);

// True when `path` is `root` or below it, compared component by component.
bool path_within(const std::filesystem::path& path, const std::filesystem::path& root);

// Reads a whole file, refusing to follow a symbolic link in the last
// component (the path is meant to be one `resolve_path` returned). The error
// message is the operating system's.
Result<std::string> read_whole_file(const std::filesystem::path& path);

// Creates or truncates the file and writes `content`, with the same rule on
// symbolic links as `read_whole_file`.
Status write_whole_file(const std::filesystem::path& path, std::string_view content);

// The operating system's message for an errno value.
std::string os_message(int errnum);

}  // namespace fennowl::tools
