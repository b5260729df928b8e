/*
 * Works out from the text of a sed or awk script, without running it, which files it reads and
 * writes, which commands it names and what only run time can tell. The scripts found in a
 * command's arguments are read one at a time and their effects merged. Both readers make one
 * forward pass, with a cursor and an Effects value filled on the way. The sed reader stops at the
 * first command it cannot parse, while the awk reader steps over what it does not recognise and
 * keeps a few flags to tell what a slash or an angle bracket means.
 */
#include "programs.h"

#include <algorithm>
#include <initializer_list>

#include "commands.h"
#include "text.h"

namespace tolk::programs {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || is_digit(c); }

// The program's own output, not a file.
bool is_own_output(std::string_view f) { return is_one_of(f, {"/dev/stdout", "/dev/stderr", "-"}); }

// Reads a sed script command by command (GNU syntax).
class SedReader {
 public:
  explicit SedReader(std::string_view s) : s_(s) {}

  Effects read() {
    while (true) {
      while (i_ < s_.size() && (is_blank(s_[i_]) || s_[i_] == '\n' || s_[i_] == ';')) ++i_;
      if (i_ >= s_.size()) break;
      // Addresses come before the command letter: in `2,5w out` addresses() leaves the cursor on
      // the w. When either step fails, the effects gathered so far are still returned, with
      // runs_unknown added.
      if (!addresses() || !command()) {
        e_.runs_unknown = true;  // not readable as sed: may be anything
        break;
      }
    }
    return e_;
  }

 private:
  void blanks() {
    while (i_ < s_.size() && is_blank(s_[i_])) ++i_;
  }
  // Only a newline ends the text, so a semicolon belongs to the file name: `w a;p` writes to a
  // file called "a;p".
  std::string rest_of_line() {
    blanks();
    std::size_t end = std::min(s_.find('\n', i_), s_.size());
    std::string out(s_.substr(i_, end - i_));
    i_ = end;
    return out;
  }
  // Up to the delimiter `d` (the opening one already read).
  bool delimited(char d) {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      // A backslash takes the next character with it, so an escaped delimiter does not close the
      // part: in `s/a\/b/c/` the first call stops after the slash that follows b.
      if (c == '\\') {
        i_ += 2;
        continue;
      }
      ++i_;
      if (c == d) return true;
    }
    return false;
  }
  bool regex_address() {
    char d = '/';
    // An address may choose its own delimiter after a backslash: `\,^/home,p` runs from comma to
    // comma, and the slash is ordinary text.
    if (s_[i_] == '\\') {
      if (i_ + 1 >= s_.size()) return false;
      d = s_[i_ + 1];
      i_ += 2;
    } else {
      ++i_;
    }
    if (!delimited(d)) return false;
    while (i_ < s_.size() && (s_[i_] == 'I' || s_[i_] == 'M')) ++i_;
    return true;
  }
  // One address; `second` allows +N and ~N.
  bool address(bool second, bool& found) {
    // The result and `found` answer different questions. False means malformed text; true with
    // `found` unset means no address stands here and the cursor has not moved.
    found = i_ < s_.size();
    if (!found) return true;
    const char c = s_[i_];
    if (is_digit(c) || (second && (c == '+' || c == '~'))) {
      ++i_;
      while (i_ < s_.size() && (is_digit(s_[i_]) || s_[i_] == '~')) ++i_;
      return true;
    }
    if (c == '$') {
      ++i_;
      return true;
    }
    if (c == '/' || c == '\\') return regex_address();
    found = false;
    return true;
  }
  bool addresses() {
    bool found = false;
    if (!address(false, found)) return false;
    if (found) {
      blanks();
      if (i_ < s_.size() && s_[i_] == ',') {
        ++i_;
        blanks();
        // After a comma the second address is required, so `3,p` makes the script unreadable.
        if (!address(true, found) || !found) return false;
      }
    }
    blanks();
    while (i_ < s_.size() && s_[i_] == '!') {
      ++i_;
      blanks();
    }
    return true;
  }
  // Text of a, i and c: to the end of a line not ending in a backslash.
  void text_lines() {
    // A semicolon is part of the text here. When the first line ends in a backslash, that
    // backslash swallows the newline and the next line is text too.
    while (i_ < s_.size()) {
      const char c = s_[i_++];
      if (c == '\\') {
        ++i_;
      } else if (c == '\n') {
        return;
      }
    }
  }
  void label() {
    blanks();
    while (i_ < s_.size() && s_[i_] != '\n' && s_[i_] != ';') ++i_;
  }
  bool command() {
    if (i_ >= s_.size()) return false;
    const char c = s_[i_++];
    switch (c) {
      // A brace counts as a complete command, so the contents of a block are read by the same loop
      // in read() and no nesting is kept.
      case '{':
      case '}':
        return true;
      case '#':
        i_ = std::min(s_.find('\n', i_), s_.size());
        return true;
      case 'a':
      case 'i':
      case 'c':
        text_lines();
        return true;
      case ':':
      case 'b':
      case 't':
      case 'T':
      case 'v':
        label();
        return true;
      case 'r':
      case 'R':
        e_.reads.push_back(rest_of_line());
        return true;
      case 'w':
      case 'W':
        e_.writes.push_back(rest_of_line());
        return true;
      case 'e': {
        // Runs the command written after it, or the pattern space.
        e_.runs_unknown = true;
        // A bare `e` runs the pattern space, which leaves nothing to record beyond the flag; `e
        // date` also adds "date" to the code.
        std::string line = rest_of_line();
        if (!line.empty()) e_.code.push_back(std::move(line));
        return true;
      }
      case 's': {
        if (i_ >= s_.size() || s_[i_] == '\n' || s_[i_] == '\\') return false;
        const char d = s_[i_++];
        if (!delimited(d) || !delimited(d)) return false;
        // In `s/a/b/2gw out` the loop passes 2 and g, then w takes the rest of the line as its
        // file. Any character that is no flag stays unread, so a ";" or "}" is left for read().
        while (i_ < s_.size()) {
          const char f = s_[i_];
          if (f == 'e') e_.runs_unknown = true;  // runs the pattern space
          if (f == 'w') {
            ++i_;
            e_.writes.push_back(rest_of_line());
            break;
          }
          if (!is_digit(f) && !is_one_of(std::string_view(&f, 1), {"g", "p", "i", "I", "m", "M", "e"})) break;
          ++i_;
        }
        return true;
      }
      case 'y': {
        if (i_ >= s_.size() || s_[i_] == '\n' || s_[i_] == '\\') return false;
        const char d = s_[i_++];
        return delimited(d) && delimited(d);
      }
      case 'l':
      case 'L':
      case 'q':
      case 'Q':
        // The optional number must be consumed here: left behind, the 5 of `q5` would be taken for
        // the address of a next command, and the script for unreadable.
        blanks();
        while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
        return true;
      default:
        // These commands take no argument. Any other letter is refused, which makes read() report
        // runs_unknown.
        return std::string_view("Fz=dDgGhHnNpPx").find(c) != std::string_view::npos;
    }
  }

  // A view, not a copy: the script text must outlive the reader.
  std::string_view s_;
  std::size_t i_ = 0;
  Effects e_;
};

// Reads an awk program token by token: strings and regular expressions are
// skipped, print and printf statements are followed to their redirects,
// getline to the file it reads.
class AwkReader {
 public:
  explicit AwkReader(std::string_view p) : p_(p) {}

  Effects read() {
    while (i_ < p_.size()) step();
    return e_;
  }

 private:
  // Consumes one token and sets the flags for the next. In `a / b` the slash follows an operand
  // and divides; in `$0 ~ /b/` it follows an operator and opens a regular expression.
  void step() {
    const char c = p_[i_];
    // A continued line does not end the statement, so the flags stay as they are and a print may
    // have its redirect on the next line.
    if (c == '\\' && i_ + 1 < p_.size() && p_[i_ + 1] == '\n') {
      i_ += 2;
    } else if (is_blank(c) || c == '\r') {
      ++i_;
    } else if (c == '\n' || c == ';' || c == '{' || c == '}') {
      ++i_;
      end_statement();
    } else if (c == '#') {
      i_ = std::min(p_.find('\n', i_), p_.size());
    } else if (c == '"') {
      string_literal();
      operand();
    } else if (c == '/' && !after_operand_) {
      regex_literal();
      operand();
    } else if (is_name_start(c)) {
      word();
    } else if (is_digit(c) || c == '.') {
      while (i_ < p_.size() && (is_name_char(p_[i_]) || p_[i_] == '.')) ++i_;
      operand();
    } else if (c == '@') {
      directive();
    } else if (c == '$') {
      ++i_;
      after_operand_ = false;
    } else if (c == '[') {
      ++i_;
      ++brackets_;
      after_operand_ = false;
    } else if (c == ']') {
      ++i_;
      if (brackets_ > 0) --brackets_;
      operand();
    } else if (c == '(') {
      ++i_;
      ++parens_;
      after_operand_ = false;
      if (brackets_ == 0) getline_ = false;
    } else if (c == ')') {
      ++i_;
      if (parens_ > 0) --parens_;
      operand();
      getline_ = false;
    } else if (c == '|') {
      if (i_ + 1 < p_.size() && p_[i_ + 1] == '|') {
        i_ += 2;
      } else {
        e_.runs_unknown = true;  // a pipe to or from a command (|& a coprocess)
        ++i_;
      }
      after_operand_ = false;
      getline_ = false;
    } else if (c == '<') {
      ++i_;
      if (i_ < p_.size() && p_[i_] == '=') {
        ++i_;
      } else {
        target(false, getline_);
      }
      after_operand_ = false;
      getline_ = false;
    } else if (c == '>') {
      ++i_;
      if (i_ < p_.size() && p_[i_] == '=') {
        ++i_;
      } else {
        // A ">" redirects only at the parenthesis depth where the print began. In `print (a > b) >
        // "out"` the first stands at depth 1 against a print_parens_ of 0 and compares; the second
        // is back at depth 0 and names the file.
        const bool redirect = in_print_ && parens_ == print_parens_;
        if (redirect && i_ < p_.size() && p_[i_] == '>') ++i_;
        if (redirect) target(true, true);
      }
      after_operand_ = false;
      getline_ = false;
    } else {
      ++i_;
      after_operand_ = false;
      // Operators inside brackets leave getline_ set, because getline may fill an array element:
      // in `getline a[n+1] < "f"` the plus must not make the "<" look like a comparison.
      if (brackets_ == 0) getline_ = false;
    }
  }

  void operand() { after_operand_ = true; }
  // Without this reset, the ">" in `print x; y > 1` would pass for the redirect of the earlier
  // print.
  void end_statement() {
    in_print_ = false;
    getline_ = false;
    after_operand_ = false;
  }

  // Returns the text between the quotes; an escape other than \n and \t gives its second
  // character. An unterminated string leaves the cursor one past the end, so bounds must be tested
  // with "<" or ">=", not by equality.
  std::string string_literal() {
    std::string out;
    ++i_;
    while (i_ < p_.size() && p_[i_] != '"') {
      if (p_[i_] == '\\' && i_ + 1 < p_.size()) {
        const char n = p_[i_ + 1];
        out += n == 'n' ? '\n' : n == 't' ? '\t' : n;
        i_ += 2;
        continue;
      }
      out += p_[i_++];
    }
    ++i_;
    return out;
  }

  void regex_literal() {
    ++i_;
    bool in_class = false;
    // A slash within brackets does not close the expression, so `/[/]x/` ends at its last slash.
    // Stopping at a newline keeps a division mistaken for a regular expression from swallowing the
    // lines below.
    while (i_ < p_.size()) {
      const char c = p_[i_++];
      if (c == '\\') {
        ++i_;
      } else if (c == '[') {
        in_class = true;
      } else if (c == ']') {
        in_class = false;
      } else if (c == '/' && !in_class) {
        return;
      } else if (c == '\n') {
        return;
      }
    }
  }

  void word() {
    const std::size_t start = i_;
    while (i_ < p_.size() && is_name_char(p_[i_])) ++i_;
    const std::string_view w = p_.substr(start, i_ - start);
    if (w == "print" || w == "printf") {
      in_print_ = true;
      print_parens_ = parens_;
      after_operand_ = false;
      return;
    }
    if (w == "system") e_.runs_unknown = true;
    // The files awk reads come from ARGV: a program that touches it may
    // read a file whose name only run time knows.
    if (w == "ARGV" || w == "ARGC") e_.runs_unknown = true;
    if (w == "getline") {
      getline_ = true;
      after_operand_ = false;
      return;
    }
    // These words are not values, so a slash after them opens a regular expression, as in `return
    // /x/`.
    if (is_one_of(w, {"return", "in", "else", "do", "case", "delete"})) {
      after_operand_ = false;
      return;
    }
    operand();
  }

  // @include "file", @load "extension" (gawk).
  void directive() {
    ++i_;
    const std::size_t start = i_;
    while (i_ < p_.size() && is_name_char(p_[i_])) ++i_;
    const std::string_view w = p_.substr(start, i_ - start);
    if (w == "load") e_.runs_unknown = true;
    if (w == "include") target(false, true);
  }

  // The file after "<" (getline) or ">"/">>" (print): a string literal
  // alone names it; anything else only run time knows. A "<" that is no
  // getline's is a comparison, unless a string stands after it (counted as
  // a read: a string compared is rare, a file missed is not).
  void target(bool writes, bool certain) {
    while (i_ < p_.size() && is_blank(p_[i_])) ++i_;
    if (i_ < p_.size() && p_[i_] == '"') {
      std::string name = string_literal();
      std::size_t k = i_;
      while (k < p_.size() && is_blank(p_[k])) ++k;
      // In `print > "out" i` the name goes on after the literal, so it is not alone: "out" is
      // still recorded as a write, and unknown_file and unknown_write are set as well.
      const bool alone = k >= p_.size() || std::string_view(")};\n|>").find(p_[k]) != std::string_view::npos;
      if (!alone && certain) {
        e_.unknown_file = true;
        e_.unknown_write = e_.unknown_write || writes;
      }
      if (is_own_output(name)) return;
      (writes ? e_.writes : e_.reads).push_back(std::move(name));
      operand();
      return;
    }
    // The expression is not consumed, so step() goes on to scan it and still sees a system call
    // inside. A plain comparison such as `a < b` leaves no trace.
    if (certain) {
      e_.unknown_file = true;
      e_.unknown_write = e_.unknown_write || writes;
    }
  }

  std::string_view p_;
  std::size_t i_ = 0;
  bool after_operand_ = false;  // a "/" here divides
  bool in_print_ = false;
  int print_parens_ = 0;
  int parens_ = 0;
  int brackets_ = 0;
  bool getline_ = false;  // a "<" here names getline's file
  Effects e_;
};

}  // namespace

void Effects::merge(const Effects& other) {
  // The lists are appended with their duplicates, and a flag once set stays set.
  reads.insert(reads.end(), other.reads.begin(), other.reads.end());
  writes.insert(writes.end(), other.writes.begin(), other.writes.end());
  code.insert(code.end(), other.code.begin(), other.code.end());
  runs_unknown = runs_unknown || other.runs_unknown;
  unknown_file = unknown_file || other.unknown_file;
  unknown_write = unknown_write || other.unknown_write;
}

Effects sed_script(std::string_view script) {
  Effects e = SedReader(script).read();
  // AwkReader drops such names in target(); for sed it happens here, and for writes only, so a "-"
  // after `r` stays among the reads.
  std::erase_if(e.writes, [](const std::string& f) { return is_own_output(f); });
  return e;
}

Effects awk_program(std::string_view program) { return AwkReader(program).read(); }

Effects inline_program_effects(std::string_view name, const std::vector<std::string>& args) {
  Effects out;
  const std::string_view w = commands::last_component(name);
  const bool sed = w == "sed" || w == "gsed";
  // Any name but sed and gsed gets the awk reader, so callers must pass only sed and awk programs.
  // A fresh reader for each script keeps flags from carrying over.
  for (const auto& text : commands::inline_scripts(name, args)) out.merge(sed ? sed_script(text) : awk_program(text));
  return out;
}

}  // namespace tolk::programs
