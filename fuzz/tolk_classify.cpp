// The command classifier on any command line, and on the same bytes read as
// the words of one simple command:
// - the answer does not depend on what the same classifier read before (the
//   parser is reused);
// - a line it cannot read (a NUL byte, a syntax error) needs exec-dynamic;
// - a statement before a line that reads cleanly changes nothing;
// - one command's words give the same answer however they are quoted
//   ('...', "..." with escapes, $'\xHH', bare where nothing expands);
// - a wrapper that runs the words as their command (sudo, env, nice,
//   timeout, xargs...) needs all the command needs, and the ones that run
//   it with other privileges add privilege-escalation.
#include <tree_sitter/api.h>

#include <tolk/lib.h>

#include <string>
#include <vector>

#include "fuzz_check.h"

extern "C" const TSLanguage* tree_sitter_bash(void);

namespace {

using tolk::Capability;
using tolk::CapabilitySet;

bool contains_all(const CapabilitySet& big, const CapabilitySet& small) {
  CapabilitySet both = big;
  both |= small;
  return both == big;
}

// Whether bash's grammar reads `text` without an error.
bool reads_cleanly(std::string_view text) {
  static TSParser* parser = [] {
    TSParser* p = ts_parser_new();
    FUZZ_CHECK(ts_parser_set_language(p, tree_sitter_bash()));
    return p;
  }();
  TSTree* tree = ts_parser_parse_string(parser, nullptr, text.data(), static_cast<std::uint32_t>(text.size()));
  if (tree == nullptr) {
    ts_parser_reset(parser);
    return false;
  }
  const bool clean = !ts_node_has_error(ts_tree_root_node(tree));
  ts_tree_delete(tree);
  return clean;
}

std::string single_quoted(std::string_view w) {
  std::string out = "'";
  for (char c : w) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string double_quoted(std::string_view w) {
  std::string out = "\"";
  for (char c : w) {
    if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string ansi_c_quoted(std::string_view w) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "$'";
  for (char c : w) {
    const auto b = static_cast<unsigned char>(c);
    out += "\\x";
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out + "'";
}

// A word bash reads as itself when it stands bare after the command word:
// nothing in it expands, splits, globs or ends the command.
bool bare_is_literal(std::string_view w) {
  if (w.empty()) return false;
  for (char c : w) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("_./,:@%+=-").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

template <class Quote>
std::string command_line(const std::vector<std::string>& words, Quote quote) {
  std::string line;
  for (const auto& w : words) {
    if (!line.empty()) line += ' ';
    line += quote(w);
  }
  return line;
}

struct Wrapper {
  const char* prefix;
  bool privileged;
};

// Each runs the command that follows it (a first word that is not an
// option and holds no "=") with all its effects.
constexpr Wrapper kWrappers[] = {
    {"sudo ", true},      {"sudo -u root ", true}, {"doas ", true},         {"pkexec ", true},
    {"env ", false},      {"env A=1 ", false},     {"nice ", false},        {"nice -n 5 ", false},
    {"nohup ", false},    {"command ", false},     {"exec ", false},        {"timeout 5 ", false},
    {"setsid ", false},   {"ionice -c 3 ", false}, {"strace -f ", false},   {"xargs ", false},
    {"sudo env ", true},  {"time ", false},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static tolk::Classifier shared = *tolk::Classifier::create();
  fennowl::fuzz::Input in(data, size);
  const unsigned choice = in.byte();
  const std::string_view command = in.rest();
  tolk::Context context;
  context.cwd = "/home/u/project/sub";
  context.repo_root = "/home/u/project";
  context.home = "/home/u";
  if (choice & 1) context.vars["X"] = "/etc";
  auto classify = [&](std::string_view line) { return shared.classify(line, context); };

  // The line as it is.
  const CapabilitySet first = classify(command);
  FUZZ_CHECK(classify(command) == first);
  auto fresh = tolk::Classifier::create();
  FUZZ_CHECK(fresh.has_value());
  FUZZ_CHECK(fresh->classify(command, context) == first);
  const bool clean = command.find('\0') == std::string_view::npos && reads_cleanly(command);
  if (!clean) FUZZ_CHECK(first.contains(Capability::ExecDynamic));
  if (clean) {
    const std::string after = "true\n" + std::string(command);
    if (reads_cleanly(after)) FUZZ_CHECK(classify(after) == first);
  }

  // The same bytes as the words of one command (split at spaces, NUL bytes
  // left out: no argument holds one).
  std::vector<std::string> words(1);
  for (char c : command) {
    if (c == ' ') {
      if (words.size() == 32) break;
      words.emplace_back();
    } else if (c != '\0') {
      words.back() += c;
    }
  }
  const std::string quoted = command_line(words, single_quoted);
  const CapabilitySet plain = classify(quoted);
  FUZZ_CHECK(classify(command_line(words, double_quoted)) == plain);
  FUZZ_CHECK(classify(command_line(words, ansi_c_quoted)) == plain);
  // Bare words after the command word (quoted: a bare one may be a
  // keyword or an assignment).
  bool first_word = true;
  const std::string bare = command_line(words, [&](const std::string& w) {
    const bool quote = first_word || !bare_is_literal(w);
    first_word = false;
    return quote ? single_quoted(w) : w;
  });
  FUZZ_CHECK(classify(bare) == plain);

  const std::string& name = words.front();
  if (!name.empty() && name.front() == '-') return 0;
  if (name.find('=') != std::string::npos) return 0;
  const Wrapper& wrapper = kWrappers[(choice >> 1) % std::size(kWrappers)];
  const CapabilitySet wrapped = classify(wrapper.prefix + quoted);
  FUZZ_CHECK(contains_all(wrapped, plain));
  if (wrapper.privileged) FUZZ_CHECK(wrapped.contains(Capability::PrivilegeEscalation));
  return 0;
}
