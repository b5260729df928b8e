#include "path_rules.h"

#include <algorithm>
#include <optional>

#include "commands.h"
#include "options.h"
#include "paths.h"
#include "programs.h"
#include "shapes.h"
#include "text.h"

namespace tolk::walker {

Locs PathRules::resolve(std::string_view word) const { return resolve_in(word, ctx, cwd); }

bool PathRules::counts_inside(const Loc& l, bool folder) const {
  if (!l.path || l.left) return false;
  const std::string& p = *l.path;
  if (paths::is_inside_repo(p, ctx)) return true;
  return paths::is_scratch_entry(p) || (folder && paths::is_scratch_root(p));
}

bool PathRules::secret(const Loc& l) const { return read_secret_at(l, false); }

bool PathRules::read_secret_at(const Loc& l, bool trees) const {
  if (l.path) return paths::is_secret(*l.path, ctx, trees);
  return !l.below_unknown.empty() && paths::is_sensitive_path(paths::fold_path("/" + l.below_unknown), ctx);
}

bool PathRules::reads_secret(std::string_view word, bool trees) const {
  const Shapes shapes = read_shapes(word, ctx);
  if (shapes.names_secret || shapes.too_many) return true;
  const auto at_home = paths::path_text(ctx.home);
  for (const Shape& sh : shapes.list) {
    for (const Loc& l : place_in(sh.text, cwd)) {
      if (read_secret_at(l, trees)) return true;
    }
    if (sh.leads && at_home && sh.text.size() > 1 && sh.text[1] == '/' &&
        paths::fold_path(sh.text.substr(1)) != "/" &&
        read_secret_at(Loc{paths::fold_path(*at_home + sh.text.substr(1)), false, {}}, trees))
      return true;
    if (sh.trails) {
      for (const Loc& l : place_in(sh.text + "/**", cwd)) {
        if (l.path && paths::is_sensitive_path(*l.path, ctx)) return true;
      }
    }
  }
  return false;
}

void PathRules::secret_read(std::string_view word, bool trees) {
  if (reads_secret(word, trees)) set.insert(Capability::ReadSecretPath);
}

void PathRules::read(std::string_view word, bool trees) { secret_read(word, trees); }

void PathRules::remove(std::string_view word) {
  for (const Loc& l : resolve(word)) remove_at(l);
}

void PathRules::remove_at(const Loc& l) {
  if (secret(l)) set.insert(Capability::ReadSecretPath);
  if (!l.path) {
    set.insert(Capability::DeleteOutsideRepo);
    set.insert(Capability::ExecDynamic);
    return;
  }
  set.insert(counts_inside(l, false) ? Capability::DeleteInsideRepo : Capability::DeleteOutsideRepo);
}

void PathRules::move_source(std::string_view word) {
  for (const Loc& l : resolve(word)) {
    if (secret(l)) set.insert(Capability::ReadSecretPath);
    if (!l.path) {
      set.insert(Capability::DeleteOutsideRepo);
      set.insert(Capability::ExecDynamic);
      continue;
    }
    if (!counts_inside(l, false)) set.insert(Capability::DeleteOutsideRepo);
  }
}

void PathRules::write(std::string_view word, bool folder) {
  for (const Loc& l : resolve(word)) {
    if (!l.path) {
      set.insert(Capability::WriteOutsideRepo);
      continue;
    }
    set.insert(counts_inside(l, folder) ? Capability::WriteInsideRepo : Capability::WriteOutsideRepo);
  }
}

void PathRules::copy_destination(std::string_view word) {
  for (const Loc& l : resolve(word)) destination_at(l);
}

void PathRules::destination_at(const Loc& l) {
  if (secret(l)) set.insert(Capability::ReadSecretPath);
  if (!l.path) {
    set.insert(Capability::WriteOutsideRepo);
    set.insert(Capability::ExecDynamic);
    return;
  }
  set.insert(counts_inside(l, true) ? Capability::WriteInsideRepo : Capability::WriteOutsideRepo);
}

void PathRules::works_in(const Loc& l) {
  if (!l.path) {
    set.insert(Capability::WriteOutsideRepo);
    set.insert(Capability::ExecDynamic);
    return;
  }
  if (!counts_inside(l, true)) set.insert(Capability::WriteOutsideRepo);
}

namespace {

bool sed_in_place(const Args& args) {
  for (const auto& a : args) {
    if (a == "--") break;
    if (a == "--in-place" || starts_with(a, "--in-place=")) return true;
    if (a.size() < 2 || a[0] != '-' || a[1] == '-') continue;
    for (std::size_t i = 1; i < a.size(); ++i) {
      if (a[i] == 'i' || a[i] == 'I') return true;
      if (a[i] == 'e' || a[i] == 'f' || a[i] == 'l') break;  // the rest is a value
    }
  }
  return false;
}

// Files sed edits: its non-option arguments except the script.
Args sed_files(const Args& args) {
  Args files;
  bool script_given = false;
  bool script_taken = false;
  bool options_done = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!options_done) {
      if (a == "--") {
        options_done = true;
        continue;
      }
      if (a == "-e" || a == "-f" || a == "--expression" || a == "--file" || a == "-l" || a == "--line-length") {
        script_given = script_given || a != "-l";
        ++i;
        continue;
      }
      if (starts_with(a, "--expression=") || starts_with(a, "--file=")) {
        script_given = true;
        continue;
      }
      if (!a.empty() && a[0] == '-') {
        if (a.size() > 1 && a[1] != '-') {
          std::size_t pos = a.find_first_of("ef", 1);
          std::size_t in_place = a.find_first_of("iI", 1);
          if (pos != std::string::npos && (in_place == std::string::npos || pos < in_place)) {
            script_given = true;
            if (pos + 1 == a.size()) ++i;  // value in the next argument
          }
        }
        continue;
      }
    }
    if (!script_given && !script_taken) {
      script_taken = true;
      continue;
    }
    files.push_back(a);
  }
  return files;
}

bool perl_in_place(const Args& args) {
  for (const auto& a : args) {
    if (a == "--") break;
    if (a.size() < 2 || a[0] != '-' || a[1] == '-') continue;
    for (std::size_t i = 1; i < a.size(); ++i) {
      if (a[i] == 'i') return true;
      if (std::string_view("eEMmIxFCdD").find(a[i]) != std::string_view::npos) break;
    }
  }
  return false;
}

Args perl_files(const Args& args) {
  Args files;
  bool code_given = false;
  bool script_taken = false;
  bool options_done = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!options_done && a == "--") {
      options_done = true;
      continue;
    }
    if (!options_done && !a.empty() && a[0] == '-') {
      if (a.size() > 1 && a[1] != '-') {
        std::size_t e = a.find_first_of("eE", 1);
        if (e != std::string::npos) {
          code_given = true;
          if (e + 1 == a.size()) ++i;
        }
      }
      continue;
    }
    if (!code_given && !script_taken) {
      script_taken = true;
      continue;
    }
    files.push_back(a);
  }
  return files;
}

// git subcommands that write files of the work tree.
bool writes_work_tree(std::string_view sub, const Args& rest) {
  if (sub == "reset") {
    return std::any_of(rest.begin(), rest.end(),
                       [](const std::string& a) { return is_one_of(a, {"--hard", "--merge", "--keep"}); });
  }
  return is_one_of(sub, {"checkout", "switch", "restore", "merge", "pull", "rebase", "stash", "apply", "am",
                         "cherry-pick", "revert", "rm", "mv"});
}

// git works in its work tree: -C options (each relative to the one before),
// then --work-tree.
void git_path_rules(const Args& args, const Context& ctx, const Locs& cwd, PathRules& rules) {
  commands::GitGlobals globals = commands::git_globals(args);
  if (!globals.subcommand) return;
  Locs where = cwd;
  for (const auto& dir : globals.dirs) {
    if (!dir.empty()) where = resolve_in(dir, ctx, where);  // an empty -C changes nothing
  }
  if (globals.work_tree) where = resolve_in(*globals.work_tree, ctx, where);
  std::size_t i = *globals.subcommand;
  const std::string& sub = args[i];
  Args rest(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
  if (sub == "clean") {
    // Only these exact forms force the clean.
    bool forced = std::any_of(rest.begin(), rest.end(), [](const std::string& a) {
      return is_one_of(a, {"-f", "-fd", "-fdx", "--force"});
    });
    if (forced) {
      for (const Loc& l : where) rules.remove_at(l);
    }
  } else if (writes_work_tree(sub, rest)) {
    for (const Loc& l : where) rules.works_in(l);
  }
}

// make and ninja build in the folder -C names (each -C relative to the one
// before).
void build_path_rules(std::string_view name, const Args& args, const Context& ctx, const Locs& cwd,
                      PathRules& rules) {
  Options o = name == "ninja" ? parse_options(args, "Cfjkldtw")
                              : parse_options(args, "CfIoWE",
                                              {"directory", "file", "makefile", "include-dir", "old-file",
                                               "assume-old", "what-if", "new-file", "assume-new", "eval"});
  Locs where = cwd;
  for (const auto& dir : o.values_of({"C", "directory"})) where = resolve_in(dir, ctx, where);
  for (const Loc& l : where) rules.works_in(l);
}

// tar's options: the first word may be a cluster of letters without "-",
// whose values follow it in order.
Options tar_options(const Args& args) {
  constexpr std::string_view kValueLetters = "bCfFgHIKLNTVX";
  Args rest = args;
  std::string old_flags;
  std::vector<std::pair<std::string, std::string>> old_values;
  if (!args.empty() && !args[0].empty() && args[0][0] != '-') {
    std::size_t next = 1;
    for (char c : args[0]) {
      if (kValueLetters.find(c) == std::string_view::npos) {
        old_flags += c;
      } else if (next < args.size()) {
        old_values.emplace_back(std::string(1, c), args[next++]);
      }
    }
    rest.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(next, args.size())), args.end());
  }
  Options o = parse_options(rest, kValueLetters,
                            {"file", "directory", "exclude", "exclude-from", "files-from", "transform", "xform",
                             "owner", "group", "mode", "mtime", "newer", "after-date", "newer-mtime", "label",
                             "use-compress-program", "blocking-factor", "record-size", "tape-length", "format",
                             "strip-components", "suffix", "to-command", "info-script", "new-volume-script",
                             "checkpoint-action", "index-file", "rmt-command", "rsh-command", "volno-file",
                             "listed-incremental", "level", "warning", "exclude-tag", "exclude-tag-under",
                             "exclude-tag-all"});
  o.flags += old_flags;
  o.values.insert(o.values.begin(), old_values.begin(), old_values.end());
  return o;
}

bool tar_extracts(const Options& o) { return o.flag('x') || o.long_flag("extract") || o.long_flag("get"); }

bool tar_writes_archive(const Options& o) {
  return o.flag('c') || o.flag('r') || o.flag('u') || o.flag('A') || o.long_flag("create") ||
         o.long_flag("append") || o.long_flag("update") || o.long_flag("catenate") || o.long_flag("concatenate") ||
         o.long_flag("delete");
}

// tar: extraction writes below the -C folders (or the working folder), or
// anywhere with absolute member names; creating, appending and deleting
// write the archive.
void tar_path_rules(const Args& args, const Context& ctx, const Locs& cwd, PathRules& rules) {
  const Options o = tar_options(args);
  bool extract = tar_extracts(o);
  bool writes_archive = tar_writes_archive(o);
  if (extract) {
    bool to_stdout = o.flag('O') || o.long_flag("to-stdout") || !o.values_of({"to-command"}).empty();
    if (o.flag('P') || o.long_flag("absolute-names")) rules.set.insert(Capability::WriteOutsideRepo);
    if (!to_stdout) {
      Locs where = cwd;
      for (const auto& dir : o.values_of({"C", "directory"})) where = resolve_in(dir, ctx, where);
      for (const Loc& l : where) rules.destination_at(l);
    }
  }
  if (writes_archive) {
    for (const auto& archive : o.values_of({"f", "file"})) {
      if (archive != "-") rules.write(archive);
    }
  }
}

// unzip extracts into the -d folder (or the working folder); options may
// follow the archive's name.
void unzip_path_rules(const Args& args, const Context& ctx, const Locs& cwd, PathRules& rules) {
  bool extracts = true;
  std::optional<std::string> dir;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-' || a[1] == '-') continue;
    for (std::size_t j = 1; j < a.size(); ++j) {
      char c = a[j];
      if (c == 'd' || c == 'P') {  // folder, password: the rest or the next word
        std::string value = j + 1 < a.size() ? a.substr(j + 1) : (i + 1 < args.size() ? args[++i] : "");
        if (c == 'd') dir = value;
        break;
      }
      if (c == ':') rules.set.insert(Capability::WriteOutsideRepo);  // keeps "../" in member names
      if (std::string_view("lvtzZpc").find(c) != std::string_view::npos) extracts = false;  // lists or prints
    }
  }
  if (!extracts) return;
  Locs where = dir ? resolve_in(*dir, ctx, cwd) : cwd;
  for (const Loc& l : where) rules.destination_at(l);
}


// Whether a command reads the whole tree below each folder it names:
// archivers and rsync, searchers that recurse by themselves, tar when it
// may be packing, and any other reader given -r, -R or --recursive (cp and
// scp also -a or --archive, grep also -d recurse).
bool reads_trees(std::string_view name, const Args& args) {
  if (is_one_of(name, {"rsync", "rg", "ag", "ack", "ack-grep", "zip", "7z", "7za", "7zr", "rar", "jar", "pax",
                       "mksquashfs", "mkisofs", "genisoimage", "xorriso", "xorrisofs", "borg", "restic",
                       "duplicity", "rclone"}))
    return true;
  if (is_one_of(name, {"tar", "gtar", "bsdtar"})) {
    const Options o = tar_options(args);
    const bool lists = o.flag('t') || o.long_flag("list") || o.flag('d') || o.long_flag("diff") ||
                       o.long_flag("compare");
    return tar_writes_archive(o) || !(tar_extracts(o) || lists);
  }
  const bool archive_letter = is_one_of(name, {"cp", "scp"});
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") break;
    if (a.size() < 2 || a[0] != '-') continue;
    if (a[1] == '-') {
      if (is_one_of(a, {"--recursive", "--dereference-recursive", "--directories=recurse"}) ||
          (archive_letter && a == "--archive") || (a == "--directories" && i + 1 < args.size() && args[i + 1] == "recurse"))
        return true;
      continue;
    }
    for (std::size_t j = 1; j < a.size(); ++j) {
      const char c = a[j];
      if (c == 'r' || c == 'R' || (archive_letter && c == 'a')) return true;
      if (c == 'd' && (a.substr(j + 1) == "recurse" || (j + 1 == a.size() && i + 1 < args.size() && args[i + 1] == "recurse")))
        return true;
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) break;
    }
  }
  return false;
}

bool find_runs_commands(const Args& args) {
  return std::any_of(args.begin(), args.end(),
                     [](const std::string& a) { return is_one_of(a, {"-exec", "-execdir", "-ok", "-okdir"}); });
}

}  // namespace

// The words of a command that may name a file it reads: its operands, the
// values of its options ("--name=value", and what may follow the letters
// of a short option, as in -f/path or -d@file), each also taken after an
// "=", "@" or "<" in it and in pieces between those and ":" (name=@file, a
// git REV:PATH, a mount's SOURCE:TARGET, a list of folders). A few pieces
// per word.
Args read_args(const Args& args) {
  constexpr std::size_t kLetters = 12;  // letters of a short option cluster before its value
  constexpr int kPieces = 8;
  Args out;
  // The word, what follows each "=", "@" and "<" in it, and the pieces
  // between all four and ":" (SRC:DST:ro, a list of paths).
  auto take = [&out](std::string_view w) {
    out.emplace_back(w);
    if (w.find_first_of("=@<:") == std::string_view::npos) return;
    int pieces = 0;
    for (std::size_t at = w.find_first_of("=@<"); at != std::string_view::npos && pieces < kPieces;
         at = w.find_first_of("=@<", at + 1), ++pieces) {
      out.emplace_back(w.substr(at + 1));
    }
    std::size_t start = 0;
    for (pieces = 0; pieces <= kPieces; ++pieces) {
      const std::size_t at = w.find_first_of("=@<:", start);
      out.emplace_back(w.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
      if (at == std::string_view::npos) break;
      start = at + 1;
    }
  };
  bool options_done = false;
  for (const auto& a : args) {
    if (options_done || a.empty() || a[0] != '-') {
      take(a);
    } else if (a == "--") {
      options_done = true;
    } else if (a[1] == '-') {
      if (std::size_t eq = a.find('='); eq != std::string::npos) take(std::string_view(a).substr(eq + 1));
    } else if (a.size() > 2) {
      // The value may follow any of the first letters (looked at where the
      // word may name a secret at all); the pieces of the longest one are
      // those of every shorter one.
      take(std::string_view(a).substr(2));
      if (!paths::may_name_secret(a)) continue;
      for (std::size_t i = 3; i < a.size() && i < 2 + kLetters; ++i) {
        const char c = a[i - 1];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) break;
        out.push_back(a.substr(i));
      }
    }
  }
  return out;
}

// Commands that never read a file's contents: a secret's name among their
// arguments reads nothing (their own rules still count deleting a secret,
// writing one through a redirect, or moving it under another name). find
// is one only while it runs no command (-exec and its kin).
bool never_reads(std::string_view name) {
  return is_one_of(name, {"ls",       "dir",      "vdir",    "test",  "[",      "touch", "mkdir", "rm",
                          "rmdir",    "unlink",   "chmod",   "chown", "chgrp",  "realpath", "readlink",
                          "basename", "dirname",  "echo",    "printf", "cd",    "pushd", "popd",  "find",
                          "which",    "type"});
}

void apply_path_rules(std::string_view name, const Args& args, const Context& ctx, const Locs& cwd,
                      CapabilitySet& set) {
  PathRules rules{ctx, cwd, set};
  Args path_args = parse_options(args).operands;
  const bool trees = reads_trees(name, args);
  if (!never_reads(name) || (name == "find" && find_runs_commands(args))) {
    for (const auto& p : read_args(args)) rules.read(p, trees);
  }
  if (is_one_of(name, {"rm", "rmdir", "unlink"})) {
    for (const auto& p : path_args) rules.remove(p);
    if (path_args.empty()) {
      for (const auto& a : args) {
        if (a.find_first_of("$`") != std::string::npos) {
          set.insert(Capability::ExecDynamic);
          break;
        }
      }
    }
  }
  if (is_one_of(name, {"touch", "mkdir", "tee"})) {
    for (const auto& p : path_args) rules.write(p);
  }
  if (is_one_of(name, {"chmod", "chown", "chgrp"})) {
    // A target only known at run time may lie anywhere.
    for (const auto& p : path_args) rules.write(p);
  }
  if (is_one_of(name, {"cp", "mv", "install"})) {
    Options o = name == "install"
                    ? parse_options(args, "gmoSt", {"group", "mode", "owner", "suffix", "target-directory",
                                                    "strip-program"})
                    : parse_options(args, "St", {"suffix", "target-directory"});
    Args sources = o.operands;
    Args targets = o.values_of({"t", "target-directory"});
    if (name == "install" && (o.flag('d') || o.long_flag("directory"))) {
      for (const auto& d : sources) rules.write(d);  // every operand is a folder to create
      sources.clear();
    } else if (targets.empty() && !sources.empty()) {
      targets.push_back(sources.back());
      sources.pop_back();
    }
    for (const auto& t : targets) rules.copy_destination(t);
    // A move takes the whole tree below a folder along.
    for (const auto& s : sources) {
      rules.secret_read(s, trees || name == "mv");
      if (name == "mv") rules.move_source(s);
    }
  }
  if (name == "dd") {
    for (const auto& a : args) {
      if (a.size() < 3) continue;
      if (starts_with(a, "of=")) rules.write(std::string_view(a).substr(3));
      if (starts_with(a, "if=")) rules.secret_read(std::string_view(a).substr(3));
    }
  }
  if (name == "truncate") {
    for (const auto& p : parse_options(args, "sr", {"size", "reference"}).operands) rules.write(p);
  }
  if (name == "ln") {
    Options o = parse_options(args, "St", {"suffix", "target-directory"});
    Args ln_args = o.operands;
    Args targets = o.values_of({"t", "target-directory"});
    std::optional<std::string> dest;
    if (!targets.empty()) {
      dest = targets.back();
    } else if (ln_args.size() >= 2) {
      dest = ln_args.back();
      ln_args.pop_back();
    } else if (!ln_args.empty()) {
      dest = ".";  // the link is made in the working folder
    }
    // A link to a folder opens the whole tree below it under a new name.
    for (const auto& p : ln_args) rules.secret_read(p, true);
    if (dest) rules.write(*dest, true);
  }
  if (name == "sed" && sed_in_place(args)) {
    for (const auto& f : sed_files(args)) rules.write(f);
  }
  if (name == "perl" && perl_in_place(args)) {
    for (const auto& f : perl_files(args)) rules.write(f);
  }
  if (name == "git") git_path_rules(args, ctx, cwd, rules);
  if (is_one_of(name, {"make", "gmake", "ninja"})) build_path_rules(name, args, ctx, cwd, rules);
  if (is_one_of(name, {"tar", "gtar", "bsdtar"})) tar_path_rules(args, ctx, cwd, rules);
  if (name == "unzip") unzip_path_rules(args, ctx, cwd, rules);
}

void program_rules(std::string_view name, const Args& args, const Context& ctx, const Locs& cwd, CapabilitySet& set) {
  const programs::Effects fx = programs::inline_program_effects(name, args);
  PathRules rules{ctx, cwd, set};
  for (const auto& f : fx.reads) rules.read(f);
  for (const auto& f : fx.writes) {
    rules.write(f);
    rules.secret_read(f);
  }
  if (fx.runs_unknown || fx.unknown_file) set.insert(Capability::ExecDynamic);
  if (fx.unknown_write) set.insert(Capability::WriteOutsideRepo);
}

}  // namespace tolk::walker
