/*
 * Walks the syntax tree of a whole line and gathers into one Rebound the names that may no longer
 * run their usual program. Assignments, declarations, for loops, function definitions and commands
 * are each checked, and command lines run as text are parsed and walked into the same result.
 * Whatever cannot be followed or read sets `all`, which makes Rebound::contains answer true for
 * any word.
 */
#include "rebound.h"

#include "commands.h"
#include "simple_command.h"
#include "syntax.h"
#include "text.h"
#include "walker.h"
#include "words.h"
#include "wrappers.h"

namespace tolk::walker {

using Args = std::vector<std::string>;

namespace {

// Variables that decide which program a name runs: PATH, and bash's tables
// of aliases and remembered programs (BASH_ALIASES[ls]=cat,
// BASH_CMDS[ls]=/bin/cat).
bool is_lookup_variable(std::string_view assigned) {
  // The tables match by prefix because the subscript is part of the text, as in BASH_CMDS[ls];
  // PATH must match whole.
  return assigned == "PATH" || starts_with(assigned, "BASH_ALIASES") || starts_with(assigned, "BASH_CMDS");
}

// Commands that give such a variable named among their arguments a value
// (read PATH, printf -v BASH_CMDS[ls], a nameref to any variable).
bool assigns_lookup_variable(std::string_view command, const Args& args) {
  const std::string_view w = commands::last_component(command);
  if (is_one_of(w, {"read", "mapfile", "readarray", "printf", "getopts", "declare", "typeset", "local", "export"})) {
    return std::any_of(args.begin(), args.end(), [](const std::string& a) { return is_lookup_variable(a); }) ||
           (is_one_of(w, {"declare", "typeset", "local"}) &&
            std::any_of(args.begin(), args.end(), [](const std::string& a) {
              // Matches n anywhere in an option, so combined flags such as -gn count as a nameref
              // too.
              return a.size() > 1 && a[0] == '-' && a.find('n') != std::string::npos;
            }));
  }
  return false;
}

void collect_rebound(TSNode n, std::string_view text, const Context& ctx, int depth, int code_depth, Rebound& out);

// Both counters grow here: code_depth limits text nested in text, while depth goes on from the
// caller so that the limit on tree depth spans the nested parses.
void collect_rebound_in_code(std::string_view code, const Context& ctx, int depth, int code_depth, Rebound& out) {
  if (code_depth >= kMaxCodeDepth) {
    out.all = true;
    return;
  }
  ParsedCode parsed(code);
  if (auto root = parsed.root()) collect_rebound(*root, code, ctx, depth + 1, code_depth + 1, out);
}

void collect_rebound(TSNode n, std::string_view text, const Context& ctx, int depth, int code_depth, Rebound& out) {
  // With `all` set, contains is already true for every word, so further names would not change its
  // answer.
  if (out.all) return;
  if (depth > kMaxDepth) {
    out.all = true;
    return;
  }
  const std::string_view k = ts_node_type(n);
  const std::string_view t = node_text(n, text);
  // Cutting at the first + or = leaves the bare target: PATH+=:/x gives PATH, and
  // BASH_CMDS[ls]=/bin/cat gives BASH_CMDS[ls].
  if (k == "variable_assignment" && is_lookup_variable(t.substr(0, t.find_first_of("+=")))) {
    out.all = true;  // any name may now run another program
  } else if (k == "declaration_command") {
    // declare -n: a name bound to another variable, PATH perhaps.
    for (TSNode c : children(n)) {
      const std::string_view option = node_text(c, text);
      if (ts_node_type(c) == std::string_view("word") && option.size() > 1 && option[0] == '-' &&
          option.find('n') != std::string_view::npos)
        out.all = true;
    }
  } else if (k == "for_statement") {
    TSNode var = ts_node_child_by_field_name(n, "variable", 8);
    if (!ts_node_is_null(var) && node_text(var, text) == "PATH") out.all = true;
  } else if (k == "function_definition") {
    TSNode name = ts_node_child_by_field_name(n, "name", 4);
    if (!ts_node_is_null(name)) {
      Unquoted u;
      // Quotes are removed before the name is stored, since contains compares plain text; a name
      // that cannot be resolved could be any name.
      if (unquote_node(name, text, ctx, WordMode::Argument, true, 0, u)) {
        if (u.text == "command_not_found_handle" || u.text == "command_not_found_handler") out.runs_unknown = true;
        out.names.push_back(u.text);
      } else {
        out.all = true;
      }
    }
  } else if (k == "command") {
    CommandParts parts = extract_command_parts(n, text, ctx);
    if (parts.name) {
      wrappers::Unwrapped u = wrappers::unwrap_command(*parts.name, parts.args);
      if (u.command) {
        if (assigns_lookup_variable(*u.command, u.args)) out.all = true;
        for (auto& r : commands::rebound_names(*u.command, u.args)) {
          out.names.push_back(r.name);
          // A hash entry is kept even without a path: rebound_call then reports ExecDynamic
          // instead of classifying a known program.
          if (r.path || commands::last_component(*u.command) == "hash") out.hashed.emplace_back(r.name, r.path);
        }
      }
      // Stays outside the u.command check because a wrapper can carry code of its own with no
      // command left.
      for (const auto& line : code_lines(u)) collect_rebound_in_code(line, ctx, depth, code_depth, out);
    }
  }
  // Descends whatever the node kind, so function bodies and assignments inside declarations are
  // checked too.
  for (TSNode c : children(n)) collect_rebound(c, text, ctx, depth + 1, code_depth, out);
}

}  // namespace

Rebound rebound_on_line(TSNode root, std::string_view text, const Context& ctx) {
  Rebound out;
  collect_rebound(root, text, ctx, 0, 0, out);
  return out;
}

}  // namespace tolk::walker
