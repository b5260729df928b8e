// Folders: private creation and listing that goes on past bad entries.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

namespace fennowl::folders {

// Creates `dir` and its missing parents; the folders it creates get `mode`
// (0700 for the programs' own data and log folders), existing ones are left
// as they are. Fails with the operating system's message alone.
Status create(const std::filesystem::path& dir, mode_t mode = 0700);

// The names of the entries of `dir` (without "." and ".."), in the order the
// folder lists them. An entry that cannot be read is skipped, not the end of
// the listing; a folder that cannot be opened gives an empty list.
std::vector<std::string> entry_names(const std::filesystem::path& dir);

}  // namespace fennowl::folders
