// Input side of the interactive terminal: what a typed line means, the help
// text, the prompt, and a small raw-mode line editor.
//
// The editor has three layers:
//   - `KeyDecoder`, a pure state machine from terminal bytes to keys;
//   - `LineEditor`, a pure state machine from keys to the line, the cursor
//     and the bytes to write back;
//   - `Terminal` / `read_input`, the thin tty part (termios raw mode, poll with
//     a 100 ms time-out, SIGTSTP).
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "agent/skills.h"

namespace fennowl::tui {

// ---------------------------------------------------------------------------
// Meaning of one input line

struct InputAction {
  struct Eof {
    friend bool operator==(const Eof&, const Eof&) = default;
  };
  struct Clear {
    friend bool operator==(const Clear&, const Clear&) = default;
  };
  struct Help {
    friend bool operator==(const Help&, const Help&) = default;
  };
  struct Dump {
    std::optional<std::string> argument;
    friend bool operator==(const Dump&, const Dump&) = default;
  };
  struct Cd {
    std::string path;
    friend bool operator==(const Cd&, const Cd&) = default;
  };
  struct CdShow {
    friend bool operator==(const CdShow&, const CdShow&) = default;
  };
  struct Skill {
    std::string name;
    std::optional<std::string> arguments;
    friend bool operator==(const Skill&, const Skill&) = default;
  };
  struct UnknownCommand {
    std::string name;
    friend bool operator==(const UnknownCommand&, const UnknownCommand&) = default;
  };
  struct Message {
    std::string text;
    friend bool operator==(const Message&, const Message&) = default;
  };
  struct Model {
    std::string alias;  // empty: list the models
    friend bool operator==(const Model&, const Model&) = default;
  };
  struct Empty {
    friend bool operator==(const Empty&, const Empty&) = default;
  };

  using Value = std::variant<Eof, Clear, Help, Dump, Cd, CdShow, Skill, UnknownCommand, Message, Model, Empty>;
  Value value;

  template <class T, class = std::enable_if_t<std::is_constructible_v<Value, T&&>>>
  InputAction(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: implicit by design

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  friend bool operator==(const InputAction&, const InputAction&) = default;
};

// The meaning of `line` (none: input ended) given the discovered skills.
InputAction parse_input(std::optional<std::string_view> line, const std::vector<skills::SkillDef>& skills);

// ---------------------------------------------------------------------------
// Texts

// The help text, with a "Skills:" section when there are skills.
std::string help_text(const std::vector<skills::SkillDef>& skills);
void print_help(const std::vector<skills::SkillDef>& skills);

// False when NO_COLOR is set (to anything, even empty). Read on every call.
bool color_enabled();

// "CV ({model}) > ", bold blue up to the ">" when `color`.
std::string prompt_text(std::string_view model_name, bool color);

// Prints "\n" and the prompt (colour as the environment says) on standard
// output and flushes it.
void print_prompt(std::string_view model_name);

// The bytes that redraw the prompt line: carriage return, clear line, the
// prompt, the line (a line break in it shown as "↵", a tab as a space: one
// row), and a move back over the columns of the characters after the
// cursor.
std::string input_line_text(std::string_view prompt, std::string_view line, std::size_t cursor);

// What the terminal shows before the program stops itself on Ctrl-Z.
inline constexpr std::string_view kSuspendNotice =
    "\nFennowl is receiving SIGTSTP now. Depending on your shell, use bg to continue in the background or fg to "
    "resume.\n";
// What it shows instead where nothing could resume it (no job-control shell
// started it, or SIGTSTP is ignored): Ctrl-Z then leaves the line as it is.
inline constexpr std::string_view kNoSuspendNotice =
    "\nCtrl-Z does nothing here: Fennowl was not started by a shell with job control, so it cannot be suspended "
    "and resumed.\n";

// Whether stopping this process on Ctrl-Z makes sense: SIGTSTP is not
// ignored, and the process runs in a process group of its own apart from its
// session leader's, as a job-control shell starts its jobs. A session leader
// (a program started straight under a pseudo-terminal, as the desktop app's
// terminal window does) has nobody to continue it; the kernel does not even
// stop its orphaned process group.
bool can_suspend();

// ---------------------------------------------------------------------------
// Keys

enum class KeyCode {
  Char,
  Enter,
  Backspace,
  Left,
  Right,
  Up,
  Down,
  Home,
  End,
  Delete,
  Insert,
  PageUp,
  PageDown,
  Tab,
  BackTab,
  Escape,
  Function,
  Paste,  // a bracketed paste: its text, one piece of the line
};

struct Key {
  KeyCode code = KeyCode::Char;
  char32_t ch = 0;   // the character of Char, the number of Function
  bool ctrl = false;
  bool alt = false;
  bool shift = false;
  std::string text{};  // the text of Paste
  friend bool operator==(const Key&, const Key&) = default;
};

// What the terminal is told around reading a line: bracketed paste on, so
// that a paste comes as text between ESC[200~ and ESC[201~ rather than as
// typed keys (its line breaks would press Enter), and off again before the
// line is acted on and at the end.
inline constexpr std::string_view kBracketedPasteOn = "\x1b[?2004h";
inline constexpr std::string_view kBracketedPasteOff = "\x1b[?2004l";
// The most of one paste kept (bytes); the rest is dropped.
inline constexpr std::size_t kMaxPasteBytes = 64 * 1024;
// The longest line the editor holds (bytes): a paste takes what fits.
inline constexpr std::size_t kMaxLineBytes = 256 * 1024;
// Polls without a byte (of 100 ms each) after which an unfinished paste ends.
inline constexpr int kPasteIdlePolls = 20;

// Terminal input bytes to keys: UTF-8 characters, control characters as
// Ctrl + letter, ESC-prefixed characters as Alt, and the CSI / SS3 sequences
// of the common terminals (arrows, Home, End, Delete, function keys, with
// modifiers). A bracketed paste is one Paste key whose text has its line
// breaks as "\n" (CR LF and CR too), its tabs, and no other control
// characters or ill-formed UTF-8, cut at kMaxPasteBytes. Sequences it does
// not know (focus, mouse, ...) give no key. Linear in the bytes fed.
class KeyDecoder {
 public:
  void feed(unsigned char byte, std::vector<Key>& out);
  std::vector<Key> feed(std::string_view bytes);
  // No byte came for a while: a pending lone ESC is the Escape key; a paste
  // whose end mark has not come in kPasteIdlePolls such calls ends as it is.
  void timeout(std::vector<Key>& out);

 private:
  enum class State { Ground, Esc, Csi, Ss3, CsiBracket, Utf8, Paste };
  void ground(unsigned char byte, bool alt, std::vector<Key>& out);
  void finish_csi(unsigned char final, std::vector<Key>& out);
  void paste_byte(unsigned char byte, std::vector<Key>& out);
  void paste_keep(unsigned char byte);
  void finish_paste(std::vector<Key>& out);

  State state_ = State::Ground;
  std::string pending_;  // CSI parameters, or the UTF-8 bytes so far
  std::size_t utf8_need_ = 0;
  bool alt_ = false;  // the character being decoded came after an ESC
  std::string paste_;            // the paste so far
  std::size_t paste_marked_ = 0;  // bytes of the end mark matched so far
  bool paste_cr_ = false;        // the last byte kept was a CR
  int paste_idle_ = 0;
};

// ---------------------------------------------------------------------------
// Line editor

enum class EditOutcome { Continue, Submit, Eof, Suspend };

struct EditStep {
  EditOutcome outcome = EditOutcome::Continue;
  std::string output;  // bytes for the terminal (raw mode)
};

// The line (UTF-8) and a cursor that always sits on a character boundary.
// Left and Right step over one character, Home and End go to the line's
// ends, Delete removes the character at the cursor; the terminal cursor
// moves by columns (two for a wide character). A paste goes in at the cursor
// as text, its line breaks kept in the line (shown as "↵") rather than
// submitting it; the line holds at most kMaxLineBytes. No history, no
// completion.
class LineEditor {
 public:
  // `prompt` gives the prompt text (without its leading "\n") for redraws.
  explicit LineEditor(std::function<std::string()> prompt) : prompt_(std::move(prompt)) {}

  EditStep apply(const Key& key);
  std::string redraw() const { return input_line_text(prompt_(), line_, cursor_); }

  const std::string& line() const { return line_; }
  std::size_t cursor() const { return cursor_; }

 private:
  std::function<std::string()> prompt_;
  std::string line_;
  std::size_t cursor_ = 0;
};

// ---------------------------------------------------------------------------
// Terminal

// Reads lines from a terminal in raw mode. Keys typed after Enter (for
// example a pasted block) are kept for the next line.
class Terminal {
 public:
  Terminal(int in_fd, int out_fd) : in_fd_(in_fd), out_fd_(out_fd) {}

  // One line as typed (untrimmed), or none at end of input: Ctrl-C, raw mode
  // unavailable (input is not a terminal), or the terminal hung up. Blocking.
  // `model_name` is read for every redraw of the prompt.
  std::optional<std::string> read_input(const std::function<std::string()>& model_name);

 private:
  void write_out(std::string_view bytes) const;

  int in_fd_;
  int out_fd_;
  KeyDecoder decoder_;
  std::deque<Key> pending_;
};

// `Terminal::read_input` on standard input and output.
std::optional<std::string> read_input(const std::function<std::string()>& model_name);

}  // namespace fennowl::tui
