// The path rules: what a command's file arguments make it do (read a secret,
// write or delete inside or outside the project), as each path-taking
// command reads its words.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "places.h"
#include "tolk/capability.h"
#include "tolk/context.h"

namespace tolk::walker {

// The rules for the places a command's words name, from the folders in
// `cwd`; each adds what it finds to `set`.
struct PathRules {
  const Context& ctx;
  const Locs& cwd;
  CapabilitySet& set;

  Locs resolve(std::string_view word) const;

  // Inside the repository, or scratch. A scratch folder itself, or a pattern
  // among its entries, is shared with other programs: only a named entry
  // below it is scratch, except where it is a `folder` that gets new entries
  // (a copy's destination).
  bool counts_inside(const Loc& l, bool folder) const;
  // A file name such as ".env" is secret wherever its folder lies; a
  // credential folder of the home folder is secret itself too.
  bool secret(const Loc& l) const;
  // Secret to a command that reads it: with `trees` (the command reads the
  // whole tree below a folder) also a folder above a secret location.
  bool read_secret_at(const Loc& l, bool trees) const;

  // Whether a command that reads what `word` names reads a secret. Each
  // shape of the word counts: a part only run time knows stands for any
  // name in its place (as "*" does). One that begins the word may be any
  // folder, so the rest counts below the home folder too; one that ends it
  // may go on into folders below.
  bool reads_secret(std::string_view word, bool trees) const;

  void secret_read(std::string_view word, bool trees = false);
  // A file argument of a command that reads it.
  void read(std::string_view word, bool trees = false);
  void remove(std::string_view word);
  void remove_at(const Loc& l);
  // A file moved away is gone from where it was; a move that starts inside
  // stays a write (of its destination) only.
  void move_source(std::string_view word);
  void write(std::string_view word, bool folder = false);
  void copy_destination(std::string_view word);
  // A folder (or file) that receives what a command copies or unpacks.
  void destination_at(const Loc& l);
  // A program that works in the folder (git's work tree, make -C): what it
  // writes there matters when that folder lies outside.
  void works_in(const Loc& l);
};

// The path rules of command `name` (a wrapper's command, its last
// component) given these arguments.
void apply_path_rules(std::string_view name, const std::vector<std::string>& args, const Context& ctx,
                      const Locs& cwd, CapabilitySet& set);

// The words of a command that may name a file it reads: its operands and
// the values of its options, also the pieces of each ("name=@file",
// SRC:DST).
std::vector<std::string> read_args(const std::vector<std::string>& args);
// Commands that never read a file's contents (ls, echo, test, ...).
bool never_reads(std::string_view name);

// What a sed or awk script on the command line reads, writes and runs.
void program_rules(std::string_view name, const std::vector<std::string>& args, const Context& ctx, const Locs& cwd,
                   CapabilitySet& set);

}  // namespace tolk::walker
