// The secrets of a project folder on disk, for the covers of a confined
// command (base/mount_cover): every file (or folder, or link to one in the
// project) whose name is a secret's by the command check's own rule
// (tolk::is_secret_path), wherever it lies in the project.
//
// The walk is bounded (entries read and time per call, folders remembered)
// and kept between calls: a folder whose identity and times are unchanged
// is not read again, so a later call costs one stat per folder. A folder it
// could not read (past a bound, or refused) is listed once in `unwalked`;
// the command check still stands there.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "base/mount_cover.h"

namespace fennowl::project_secrets {

struct Limits {
  // Folder entries read per call (a folder unchanged since costs none): no
  // folder is begun past it, one begun is read to its end or to
  // `folder_entries`.
  std::size_t entries = 100000;
  std::size_t folder_entries = 100000;
  std::chrono::milliseconds time{500};
  // Folders remembered per project.
  std::size_t folders = 100000;
  std::size_t depth = 64;
};

struct Found {
  // Absolute, links resolved.
  std::vector<mount_cover::Covers::Place> places;
  // Folders not read this time (past a bound, or unreadable) and not
  // reported by an earlier call.
  std::vector<std::string> newly_unwalked;
};

// Fails silently: a project that cannot be opened has nothing listed.
Found find(const std::filesystem::path& project, const Limits& limits = {});

}  // namespace fennowl::project_secrets
