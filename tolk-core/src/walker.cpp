#include "walker.h"

#include <tree_sitter/api.h>

#include <algorithm>

#include "commands.h"
#include "options.h"
#include "path_rules.h"
#include "paths.h"
#include "places.h"
#include "rebound.h"
#include "simple_command.h"
#include "syntax.h"
#include "text.h"
#include "words.h"
#include "wrappers.h"

namespace tolk::walker {

namespace {

// What commands earlier on the line did to the shell, as far as the paths of
// later commands depend on it. Every change merges in the state before it
// (the command may fail), so a state covers each way the line may have run.
struct ShellState {
  Locs cwd;                                                     // where the shell may stand
  std::optional<Locs> oldpwd;                                   // where "cd -" goes; nothing: unknown
  std::optional<std::vector<Locs>> stack = std::vector<Locs>{};  // what pushd saved on the line; nothing: unknown
  std::optional<Args> cdpath = Args{};                          // CDPATH entries (none: unset); nothing: unknown
};

ShellState merge_states(ShellState a, const ShellState& b) {
  a.cwd = merge_locs(std::move(a.cwd), b.cwd);
  if (a.oldpwd && b.oldpwd) {
    a.oldpwd = merge_locs(std::move(*a.oldpwd), *b.oldpwd);
  } else {
    a.oldpwd.reset();
  }
  if (a.stack && b.stack && a.stack->size() == b.stack->size()) {
    for (std::size_t i = 0; i < a.stack->size(); ++i) (*a.stack)[i] = merge_locs(std::move((*a.stack)[i]), (*b.stack)[i]);
  } else {
    a.stack.reset();
  }
  if (a.cdpath && b.cdpath) {
    for (const auto& e : *b.cdpath) {
      if (std::find(a.cdpath->begin(), a.cdpath->end(), e) == a.cdpath->end()) a.cdpath->push_back(e);
    }
  } else {
    a.cdpath.reset();
  }
  return a;
}

// CDPATH as a value sets it: its entries, or nothing when only run time
// knows them.
std::optional<Args> cdpath_value(std::optional<TSNode> value, std::string_view text, const Context& ctx) {
  if (!value) return Args{""};
  Unquoted u;
  if (!unquote_node(*value, text, ctx, WordMode::Argument, true, 0, u)) return std::nullopt;
  Args entries;
  std::size_t start = 0;
  while (true) {
    std::size_t colon = u.text.find(':', start);
    entries.push_back(u.text.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return entries;
}

// One "NAME=value" (or "NAME+=value") node.
struct Assignment {
  std::string_view name;
  std::optional<TSNode> value;
  bool appends = false;
};

Assignment read_assignment(TSNode n, std::string_view text) {
  Assignment a;
  for (TSNode c : children(n)) {
    std::string_view k = kind(c);
    if (k == "variable_name") {
      a.name = node_text(c, text);
    } else if (!ts_node_is_named(c)) {
      a.appends = a.appends || k == "+=";
    } else {
      a.value = c;
    }
  }
  return a;
}

// What an assignment changes for cd: CDPATH (an appended value is not
// followed), OLDPWD (where "cd -" goes: from then on unknown).
void assign(TSNode n, std::string_view text, const Context& ctx, std::optional<Args>& cdpath,
            std::optional<Locs>& oldpwd) {
  Assignment a = read_assignment(n, text);
  if (a.name == "CDPATH") cdpath = a.appends ? std::nullopt : cdpath_value(a.value, text, ctx);
  if (a.name == "OLDPWD") oldpwd.reset();
}

// Whether the line may give PWD a value of its own (an assignment, read,
// declare, a loop variable, ...): the name stands somewhere other than in a
// reference to it. Otherwise PWD is wherever the shell stands.
bool may_set_pwd(std::string_view text) {
  for (std::size_t at = text.find("PWD"); at != std::string_view::npos; at = text.find("PWD", at + 1)) {
    const bool reference = (at >= 1 && text[at - 1] == '$') || (at >= 2 && text.substr(at - 2, 2) == "${");
    if (!reference) return true;
  }
  return false;
}

class Walker {
 public:
  Walker(std::string_view text, const Context& ctx, Line line)
      : text_(text), ctx_(ctx), line_(line), pwd_followed_(!may_set_pwd(text)) {
    state_.cwd = start_locs(ctx);
  }
  void start_in(Locs cwd) { state_.cwd = std::move(cwd); }

  CapabilitySet walk(TSNode n, int depth);
  CapabilitySet command(TSNode n, int depth);
  CapabilitySet pipeline(TSNode n, int depth);
  CapabilitySet redirect(TSNode n, int depth);
  CapabilitySet substitutions(TSNode n, int depth);
  CapabilitySet document_stdin(TSNode statement, int depth);
  CapabilitySet assigned_code(TSNode assignment, int depth);

 private:
  CapabilitySet list(TSNode n, int depth);
  CapabilitySet redirected_statement(TSNode n, int depth);
  CapabilitySet in_subshell(TSNode n, int depth);
  CapabilitySet repeated(TSNode n, int depth);
  CapabilitySet children_in_order(TSNode n, int depth);
  bool changes_folder(TSNode n, int depth);
  Locs standing_in(Locs locs) const;
  Locs cd_targets(const std::string& word, const std::optional<Args>& cdpath) const;
  void change_folder(std::string_view name, const Args& args, const std::optional<Args>& cdpath,
                     const std::optional<Locs>& oldpwd);
  Context here() const;

  std::string_view text_;
  const Context& ctx_;
  Line line_;
  bool pwd_followed_;
  ShellState state_;
  // The state after the node just walked when it succeeded, where that says
  // more than `state_` (after a cd): what a following "&&" continues from.
  std::optional<ShellState> if_ok_;
};

std::optional<TSNode> find_command(TSNode n, int depth) {
  if (depth > kMaxDepth) return std::nullopt;
  if (kind(n) == "command") return n;
  for (TSNode c : children(n)) {
    if (auto found = find_command(c, depth + 1)) return found;
  }
  return std::nullopt;
}

// Standard input of the command comes from a heredoc or herestring among
// these redirect nodes.
bool has_document_stdin(const std::vector<TSNode>& nodes, std::string_view text) {
  for (TSNode r : nodes) {
    if (!is_document_redirect(kind(r))) continue;
    bool stdin_fd = true;
    for (TSNode c : children(r)) {
      if (kind(c) == "file_descriptor") stdin_fd = node_text(c, text) == "0";
    }
    if (stdin_fd) return true;
  }
  return false;
}

bool is_folder_command(std::string_view name) { return is_one_of(name, {"cd", "pushd", "popd"}); }

CapabilitySet Walker::walk(TSNode n, int depth) {
  if (depth > kMaxDepth) return too_deep();
  std::string_view k = kind(n);
  if (k == "command") return command(n, depth);
  if (k == "list") return list(n, depth);
  if (k == "redirected_statement") return redirected_statement(n, depth);
  CapabilitySet set;
  if (ts_node_is_error(n) || k == "ERROR") {
    // Unreadable, but the commands the parser still recognised inside it
    // are reported too.
    set.insert(Capability::ExecDynamic);
    for (TSNode c : children(n)) {
      if (ts_node_is_named(c)) set |= walk(c, depth + 1);
    }
  } else if (k == "pipeline") {
    // Every stage runs in a subshell of its own.
    for (TSNode c : children(n)) set |= in_subshell(c, depth + 1);
    set |= pipeline(n, depth);
  } else if (k == "subshell" || is_substitution(k)) {
    set |= in_subshell(n, depth);
  } else if (k == "variable_assignment") {
    set |= substitutions(n, depth);
    set |= assigned_code(n, depth);
    assign(n, text_, ctx_, state_.cdpath, state_.oldpwd);
  } else if (k == "unset_command") {
    for (TSNode c : children(n)) {
      if (node_text(c, text_) == "CDPATH") state_.cdpath = Args{};
    }
    set |= children_in_order(n, depth);
  } else if (is_redirect(k)) {
    set |= redirect(n, depth);
  } else if (k == "for_statement" || k == "c_style_for_statement" || k == "while_statement" ||
             k == "function_definition") {
    set |= repeated(n, depth);
  } else {
    set |= children_in_order(n, depth);
  }
  if_ok_.reset();
  return set;
}

CapabilitySet Walker::children_in_order(TSNode n, int depth) {
  CapabilitySet set;
  for (TSNode c : children(n)) {
    if (ts_node_is_named(c) || ts_node_is_error(c)) set |= walk(c, depth + 1);
  }
  return set;
}

// A subshell (also a pipeline stage or a substitution): what it changes in
// the shell is gone when it ends.
CapabilitySet Walker::in_subshell(TSNode n, int depth) {
  ShellState saved = state_;
  CapabilitySet set = kind(n) == "subshell" || is_substitution(kind(n)) ? children_in_order(n, depth) : walk(n, depth);
  state_ = std::move(saved);
  if_ok_.reset();
  return set;
}

// A loop body or a function body may run any number of times: when it
// moves the shell, a later round (or call) may start anywhere.
CapabilitySet Walker::repeated(TSNode n, int depth) {
  if (changes_folder(n, depth)) {
    ShellState anywhere = state_;
    anywhere.cwd = Locs{Loc{}};
    anywhere.oldpwd.reset();
    anywhere.stack.reset();
    state_ = merge_states(std::move(state_), anywhere);
  }
  return children_in_order(n, depth);
}

// A cd, pushd or popd below `n` that moves the shell running `n` (one in a
// subshell, a substitution or a pipeline stage does not).
bool Walker::changes_folder(TSNode n, int depth) {
  if (depth > kMaxDepth) return true;
  std::string_view k = kind(n);
  if (k == "subshell" || k == "pipeline" || is_substitution(k)) return false;
  if (k == "command") {
    CommandParts parts = extract_command_parts(n, text_, ctx_);
    if (parts.name) {
      wrappers::Unwrapped u = wrappers::unwrap_command(*parts.name, parts.args);
      if (u.command && is_folder_command(commands::last_component(*u.command))) return true;
    }
  }
  for (TSNode c : children(n)) {
    if (ts_node_is_named(c) && changes_folder(c, depth + 1)) return true;
  }
  return false;
}

// "a && b" continues where a succeeded; "a || b" and every other separator
// from wherever a may have left the shell.
CapabilitySet Walker::list(TSNode n, int depth) {
  CapabilitySet set;
  bool last_and = false;
  for (TSNode c : children(n)) {
    if (!ts_node_is_named(c) && !ts_node_is_error(c)) {
      last_and = kind(c) == "&&";
      if (last_and && if_ok_) state_ = *if_ok_;
      if_ok_.reset();
      continue;
    }
    set |= walk(c, depth + 1);
  }
  if (!last_and) if_ok_.reset();
  return set;
}

// File redirects are opened before the command runs, from where the shell
// stood before it (a cd in the body does not move them). The grammar also
// hangs a redirect of the last command of a list on the whole list, which
// then runs after the commands before it: wherever those left the shell.
CapabilitySet Walker::redirected_statement(TSNode n, int depth) {
  CapabilitySet set;
  ShellState before = state_;
  std::optional<ShellState> body_ok;
  std::string_view body_kind;
  bool continues = false;  // a heredoc carries the rest of the line
  std::vector<TSNode> kids = children(n);
  for (TSNode c : kids) {
    if (is_redirect(kind(c)) || (!ts_node_is_named(c) && !ts_node_is_error(c))) continue;
    body_kind = kind(c);
    set |= walk(c, depth + 1);
    body_ok = if_ok_;
  }
  ShellState opened_from = body_kind == "command" ? before : merge_states(before, state_);
  for (TSNode c : kids) {
    std::string_view k = kind(c);
    if (k == "file_redirect" || k == "herestring_redirect") {
      ShellState after = std::move(state_);
      state_ = opened_from;
      set |= redirect(c, depth + 1);
      state_ = std::move(after);
    } else if (is_redirect(k)) {
      continues = true;
      set |= redirect(c, depth + 1);
    }
  }
  set |= document_stdin(n, depth);
  if_ok_ = continues ? std::nullopt : body_ok;
  return set;
}

// Every command or process substitution below `n`, wherever it sits in a
// word (quoted, concatenated, in an assignment or a parameter operation).
CapabilitySet Walker::substitutions(TSNode n, int depth) {
  if (depth > kMaxDepth) return too_deep();
  CapabilitySet set;
  for (TSNode c : children(n)) {
    std::string_view k = kind(c);
    if (is_substitution(k) || ts_node_is_error(c)) {
      set |= walk(c, depth + 1);
    } else if (ts_node_is_named(c)) {
      set |= substitutions(c, depth + 1);
    }
  }
  return set;
}

// The context of a command where the shell stands now: PWD is the working
// folder and OLDPWD the one before it, where each is one known folder.
Context Walker::here() const {
  Context c = ctx_;
  c.vars.erase("PWD");
  c.vars.erase("OLDPWD");
  auto one = [](const Locs& locs) -> std::optional<std::string> {
    if (locs.size() == 1 && locs.front().path) return locs.front().path;
    return std::nullopt;
  };
  if (!pwd_followed_) return c;
  if (auto pwd = one(state_.cwd)) c.vars["PWD"] = *pwd;
  if (state_.oldpwd) {
    if (auto old = one(*state_.oldpwd)) c.vars["OLDPWD"] = *old;
  }
  return c;
}

CapabilitySet Walker::command(TSNode n, int depth) {
  if (depth > kMaxDepth) return too_deep();
  CapabilitySet set;
  const Context here = this->here();
  CommandParts parts = extract_command_parts(n, text_, here);
  std::vector<TSNode> kids = children(n);
  if (!parts.name) {
    set.insert(Capability::ExecDynamic);
  } else {
    set |= classify_words_at(*parts.name, parts.args, here, state_.cwd, has_document_stdin(kids, text_), depth + 1,
                             line_);
  }
  // Assignments before the command word hold for it alone.
  std::optional<Args> cdpath = state_.cdpath;
  std::optional<Locs> oldpwd = state_.oldpwd;
  for (TSNode c : kids) {
    std::string_view k = kind(c);
    if (is_redirect(k)) {
      set |= redirect(c, depth + 1);
    } else if (is_substitution(k) || ts_node_is_error(c)) {
      set |= walk(c, depth + 1);
    } else if (ts_node_is_named(c)) {
      set |= substitutions(c, depth + 1);
      if (k == "variable_assignment") {
        set |= assigned_code(c, depth + 1);
        assign(c, text_, here, cdpath, oldpwd);
      }
    }
  }
  if_ok_.reset();
  if (parts.name) {
    wrappers::Unwrapped u = wrappers::unwrap_command(*parts.name, parts.args);
    if (u.command && is_folder_command(commands::last_component(*u.command))) {
      change_folder(commands::last_component(*u.command), u.args, cdpath, oldpwd);
    }
  }
  return set;
}

// Standing in a folder: relative words below it count as outside unless it
// lies inside the project.
Locs Walker::standing_in(Locs locs) const {
  Locs out;
  for (Loc& l : locs) {
    l.left = !l.path || !paths::is_inside_repo(*l.path, ctx_);
    add_loc(out, std::move(l));
  }
  return out;
}

// Where "cd word" may go. Only a literal word names one folder; a relative
// name that does not start with "." is looked up in CDPATH first.
Locs Walker::cd_targets(const std::string& word, const std::optional<Args>& cdpath) const {
  if (word.find_first_of("*?[") != std::string::npos) return Locs{Loc{}};
  bool searched = !word.empty() && word[0] != '/' && word != "." && word != ".." && !starts_with(word, "./") &&
                  !starts_with(word, "../");
  Locs out;
  if (searched) {
    if (!cdpath) return Locs{Loc{}};
    for (const auto& entry : *cdpath) {
      out = merge_locs(std::move(out), resolve_in(entry.empty() ? word : entry + "/" + word, ctx_, state_.cwd));
    }
  }
  out = merge_locs(std::move(out), resolve_in(word, ctx_, state_.cwd));
  return standing_in(std::move(out));
}

void Walker::change_folder(std::string_view name, const Args& args, const std::optional<Args>& cdpath,
                           const std::optional<Locs>& oldpwd) {
  ShellState ok = state_;  // the state when the command succeeds
  const Locs anywhere{Loc{}};
  Options o = parse_options(args);
  bool rotates = std::any_of(args.begin(), args.end(), [](const std::string& a) {
    return a.size() > 1 && (a[0] == '+' || a[0] == '-') && a[1] >= '0' && a[1] <= '9';
  });
  if (name == "cd") {
    // "cd -" goes back; without a folder, cd goes home.
    bool back = std::find(args.begin(), args.end(), "-") != args.end() && o.operands.empty();
    if (back) {
      ok.cwd = oldpwd.value_or(anywhere);
    } else if (o.operands.empty()) {
      ok.cwd = standing_in(resolve_in("~", ctx_, state_.cwd));
    } else {
      ok.cwd = cd_targets(o.operands.front(), cdpath);
    }
    ok.oldpwd = state_.cwd;
  } else if (name == "pushd") {
    if (o.flag('n') || rotates || o.operands.size() > 1) {
      // Only the stack changes, or it rotates: not followed.
      if (!o.flag('n')) ok.cwd = anywhere;
      ok.stack.reset();
    } else if (o.operands.empty()) {
      // Swaps the folder with the top of the stack.
      if (ok.stack && !ok.stack->empty()) {
        std::swap(ok.cwd, ok.stack->back());
      } else {
        ok.cwd = anywhere;
        ok.stack.reset();
      }
    } else {
      ok.cwd = cd_targets(o.operands.front(), cdpath);
      if (ok.stack) ok.stack->push_back(state_.cwd);
    }
    ok.oldpwd = state_.cwd;
  } else {  // popd
    if (o.flag('n') || rotates || !o.operands.empty()) {
      if (!o.flag('n')) ok.cwd = anywhere;
      ok.stack.reset();
    } else if (ok.stack && !ok.stack->empty()) {
      ok.cwd = std::move(ok.stack->back());
      ok.stack->pop_back();
    } else {
      ok.cwd = anywhere;  // a folder pushed before this line
      ok.stack.reset();
    }
    ok.oldpwd = state_.cwd;
  }
  state_ = merge_states(state_, ok);
  if_ok_ = std::move(ok);
}

// A variable whose value a program runs as a command line (PAGER,
// GIT_SSH_COMMAND, LESSOPEN, ...): the value is checked as one. PS4 is
// expanded at each traced command: its substitutions run.
CapabilitySet Walker::assigned_code(TSNode assignment, int depth) {
  const Assignment a = read_assignment(assignment, text_);
  if (commands::is_code_source_variable(a.name)) return CapabilitySet{Capability::ExecDynamic};
  if (!commands::is_command_variable(a.name) || !a.value) return {};
  Unquoted u;
  if (!unquote_node(*a.value, text_, here(), WordMode::Argument, true, depth + 1, u)) {
    return CapabilitySet{Capability::ExecDynamic};
  }
  std::string_view code = u.text;
  if (a.name == "PS4" && code.find("$(") == std::string_view::npos && code.find('`') == std::string_view::npos) {
    return {};
  }
  while (!code.empty() && code.front() == '|') code.remove_prefix(1);  // LESSOPEN="|filter %s"
  return classify_code(code, here(), state_.cwd, line_, depth);
}

CapabilitySet Walker::document_stdin(TSNode statement, int depth) {
  std::vector<TSNode> kids = children(statement);
  if (!has_document_stdin(kids, text_)) return {};
  std::optional<TSNode> target;
  for (TSNode c : kids) {
    std::string_view k = kind(c);
    if (!ts_node_is_named(c) || is_redirect(k)) continue;
    if (k == "command") {
      target = c;
    } else if (k == "pipeline") {
      // The redirect belongs to the last stage.
      std::optional<TSNode> last;
      for (TSNode s : children(c)) {
        if (ts_node_is_named(s)) last = s;
      }
      if (last) target = find_command(*last, depth + 1);
    }
    break;
  }
  if (!target) return {};
  CommandParts parts = extract_command_parts(*target, text_, ctx_);
  if (!parts.name) return {};
  wrappers::Unwrapped u = wrappers::unwrap_command(*parts.name, parts.args);
  if (!u.command) return {};
  return stdin_script_caps(commands::last_component(*u.command), u.args);
}

CapabilitySet Walker::pipeline(TSNode n, int depth) {
  CapabilitySet set;
  std::vector<TSNode> kids = children(n);
  // Inside a heredoc redirect the grammar nests the rest of the line as a
  // pipeline that begins with "|": its first stage is already a later one.
  bool continuation = !kids.empty() && !ts_node_is_named(kids.front()) &&
                      (kind(kids.front()) == "|" || kind(kids.front()) == "|&");
  bool first = !continuation;
  for (TSNode c : kids) {
    if (!ts_node_is_named(c)) continue;
    std::optional<TSNode> stage = find_command(c, depth + 1);
    if (!stage) continue;
    if (first) {
      first = false;
      continue;
    }
    CommandParts parts = extract_command_parts(*stage, text_, ctx_);
    if (!parts.name) continue;
    wrappers::Unwrapped u = wrappers::unwrap_command(*parts.name, parts.args);
    if (!u.command) continue;
    // A shell or an interpreter that reads its program from the pipe.
    if (commands::is_shell(*u.command) && commands::shell_reads_stdin(u.args)) set.insert(Capability::PipeToShell);
    if (commands::reads_program_from_stdin(*u.command, u.args)) set.insert(Capability::PipeToShell);
  }
  return set;
}

CapabilitySet Walker::redirect(TSNode n, int depth) {
  if (depth > kMaxDepth) return too_deep();
  std::string_view k = kind(n);
  CapabilitySet set;
  std::vector<TSNode> kids = children(n);
  if (k == "heredoc_redirect") {
    // The grammar nests the rest of the line here (pipes, lists, further
    // redirects), and the body's substitutions run when the word is unquoted.
    for (TSNode c : kids) {
      std::string_view ck = kind(c);
      if (ck == "heredoc_start" || ck == "heredoc_end" || ck == "file_descriptor") continue;
      if (is_redirect(ck)) {
        set |= redirect(c, depth + 1);
      } else if (ts_node_is_named(c) || ts_node_is_error(c)) {
        set |= walk(c, depth + 1);
      }
    }
    return set;
  }
  if (k == "herestring_redirect") {
    for (TSNode c : kids) {
      if (ts_node_is_named(c) || ts_node_is_error(c)) set |= walk(c, depth + 1);
    }
    return set;
  }
  if (kids.empty()) return set;
  set |= substitutions(n, depth + 1);
  TSNode target = kids.back();
  std::size_t start = ts_node_start_byte(n);
  std::size_t target_start = ts_node_start_byte(target);
  std::string_view op =
      target_start > start ? text_.substr(start, std::min(target_start, text_.size()) - start) : std::string_view();
  while (!op.empty() && (op.front() == ' ' || op.front() == '\t' || op.front() == '\n')) op.remove_prefix(1);
  while (!op.empty() && (op.back() == ' ' || op.back() == '\t' || op.back() == '\n')) op.remove_suffix(1);
  bool writes = op.find('>') != std::string_view::npos;
  bool reads = op.find('<') != std::string_view::npos && op.find("<<") == std::string_view::npos;

  // The target is read as bash reads a word; one whose value is only known
  // at run time (unknown variable, substitution) cannot be placed.
  const Context here = this->here();
  PathRules rules{here, state_.cwd, set};
  Unquoted u;
  if (!unquote_node(target, text_, here, WordMode::Argument, true, depth + 1, u)) {
    if (writes) set.insert(Capability::WriteOutsideRepo);
    if (writes || reads) set.insert(Capability::ExecDynamic);
    rules.secret_read(node_text(target, text_));
    return set;
  }
  for (const Loc& l : rules.resolve(u.text)) {
    if (l.path && paths::is_dev_null(*l.path)) continue;
    bool secret = rules.secret(l);
    if (writes) {
      bool inside = l.path && rules.counts_inside(l, false);
      set.insert(inside ? Capability::WriteInsideRepo : Capability::WriteOutsideRepo);
      if (secret) set.insert(Capability::ReadSecretPath);
    } else if (reads && secret) {
      set.insert(Capability::ReadSecretPath);
    }
  }
  return set;
}

}  // namespace

CapabilitySet classify_code(std::string_view code, const Context& ctx, const Locs& cwd, const Line& line, int depth) {
  if (line.code_depth >= kMaxCodeDepth || depth > kMaxDepth) return too_deep();
  ParsedCode parsed(code);
  auto root = parsed.root();
  if (!root) return too_deep();
  Walker walker(code, ctx, Line{line.rebound, line.code_depth + 1});
  walker.start_in(cwd);
  CapabilitySet set = walker.walk(*root, depth + 1);
  if (ts_node_has_error(*root)) set.insert(Capability::ExecDynamic);
  return set;
}

CapabilitySet walk_node(const TSNode& node, std::string_view text, const Context& ctx, int depth) {
  const Rebound rebound = rebound_on_line(node, text, ctx);
  CapabilitySet set = Walker(text, ctx, Line{&rebound, 0}).walk(node, depth);
  if (rebound.runs_unknown) set.insert(Capability::ExecDynamic);
  return set;
}

CapabilitySet classify_command_node(const TSNode& node, std::string_view text, const Context& ctx, int depth) {
  const Rebound rebound = rebound_on_line(node, text, ctx);
  CapabilitySet set = Walker(text, ctx, Line{&rebound, 0}).command(node, depth);
  if (rebound.runs_unknown) set.insert(Capability::ExecDynamic);
  return set;
}

CapabilitySet classify_pipeline(const TSNode& node, std::string_view text, const Context& ctx, int depth) {
  return Walker(text, ctx, Line{}).pipeline(node, depth);
}

CapabilitySet classify_redirect(const TSNode& node, std::string_view text, const Context& ctx, int depth) {
  return Walker(text, ctx, Line{}).redirect(node, depth);
}

std::optional<TSNode> find_command_node(const TSNode& node) { return find_command(node, 0); }

}  // namespace tolk::walker
