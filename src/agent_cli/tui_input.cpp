/*
 * Reads lines typed at a terminal and sorts them into commands and messages. While a line is read
 * the terminal is in raw mode: a state machine decodes its bytes into keys, an editor applies each
 * key to a UTF-8 line and returns the bytes that update the display, and a poll loop joins the two
 * until the line is submitted or input ends. Undecoded bytes and unused keys outlive a call, so
 * typing ahead is not lost. Raw mode and bracketed paste are switched off again on each way out.
 */
#include "agent_cli/tui_input.h"

#include "agent/settings.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <mutex>

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "base/env.h"
#include "base/utf8_text.h"

namespace fennowl::tui {

// ---------------------------------------------------------------------------
// parse_input

InputAction parse_input(std::optional<std::string_view> line, const std::vector<skills::SkillDef>& skills) {
  // A missing line means the end of input and is kept apart from a blank one.
  if (!line) return InputAction::Eof{};
  const std::string_view text = utf8_text::trim(*line);
  if (text.empty()) return InputAction::Empty{};
  if (text.front() != '/') return InputAction::Message{std::string(text)};

  const std::string_view rest = text.substr(1);
  // Only the first space splits: "/cd my dir" gives the name "cd" and the argument "my dir". With
  // no space, substr up to npos takes the whole text as the name.
  const auto space = rest.find(' ');
  const std::string name(rest.substr(0, space));
  std::optional<std::string> argument;
  if (space != std::string_view::npos) argument = std::string(rest.substr(space + 1));

  // Built-in names are tested before the skills, so a skill called "help" cannot be reached by its
  // name.
  if (name == "cd") {
    if (!argument) return InputAction::CdShow{};
    return InputAction::Cd{std::move(*argument)};
  }
  if (name == "help") return InputAction::Help{};
  if (name == "dump") return InputAction::Dump{std::move(argument)};
  if (name == "clear") return InputAction::Clear{};
  // An empty alias stands for no argument.
  if (name == "model") return InputAction::Model{argument.value_or("")};
  for (const auto& skill : skills)
    if (skill.name == name) return InputAction::Skill{name, std::move(argument)};
  return InputAction::UnknownCommand{name};
}

// ---------------------------------------------------------------------------
// Texts

std::string help_text(const std::vector<skills::SkillDef>& skills) {
  std::string out =
      "Commands:\n"
      "  /help            Show this help\n"
      "  /clear           Clear conversation\n"
      "  /dump [file]     Dump conversation as JSON\n"
      "  /cd <path>       Change working directory\n"
      "  /cd              Show current directory\n"
      "  /model <alias>   Switch model (S=small, M=medium, L=large, XL=extra-large)\n"
      "  /model           Show available models\n"
      "  Ctrl-C           Quit\n";
  if (!skills.empty()) {
    out += "\nSkills:\n";
    for (const auto& s : skills) {
      if (s.description.empty()) out += fmt::format("  /{}\n", s.name);
      else out += fmt::format("  /{}  {}\n", s.name, s.description);
    }
  }
  return out;
}

void print_help(const std::vector<skills::SkillDef>& skills) {
  const std::string text = help_text(skills);
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Flushed because Terminal writes to the descriptor directly; text left in the stdio buffer
  // could otherwise appear after later output.
  std::fflush(stdout);
}

// Output that goes to a file or a pipe gets no escape sequences.
bool color_enabled() { return !settings::process().no_color() && ::isatty(STDOUT_FILENO) == 1; }

std::string prompt_text(std::string_view model_name, bool color) {
  // Bold and blue for the prompt, with a reset before the last space so that typed text looks
  // normal.
  if (color) return fmt::format("\x1b[1m\x1b[34mCV ({}) >\x1b[0m ", model_name);
  return fmt::format("CV ({}) > ", model_name);
}

void print_prompt(std::string_view model_name) {
  const std::string text = "\n" + prompt_text(model_name, color_enabled());
  std::fwrite(text.data(), 1, text.size(), stdout);
  // The prompt does not end in a line break, so a line-buffered stdout would hold it back without
  // this.
  std::fflush(stdout);
}

namespace {

// UTF-8 continuation bytes have the form 10xxxxxx, that is 0x80 to 0xBF.
bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The terminal columns a character takes: two for wide and full-width
// characters (CJK, most emoji), none for combining marks and format
// characters, one otherwise.
std::size_t char_columns(char32_t c) {
  const auto cp = static_cast<UChar32>(c);
  const auto category = u_charType(cp);
  if (category == U_NON_SPACING_MARK || category == U_ENCLOSING_MARK || category == U_FORMAT_CHAR) return 0;
  // Characters of ambiguous width count as one column.
  const auto width = u_getIntPropertyValue(cp, UCHAR_EAST_ASIAN_WIDTH);
  return width == U_EA_WIDE || width == U_EA_FULLWIDTH ? 2 : 1;
}

// The columns the (valid UTF-8) text takes on the terminal (a line break or
// a tab one, as input_line_text shows them).
std::size_t columns_in(std::string_view s) {
  std::size_t n = 0;
  for (const char32_t c : utf8_text::to_code_points(s)) n += char_columns(c);
  return n;
}

// The cursor moves `n` columns left (negative) or right; nothing for 0.
std::string cursor_move(std::ptrdiff_t n) {
  // Terminals read a count of 0 as 1, so no movement must mean no sequence. Otherwise -3 gives ESC
  // [3D and 2 gives ESC [2C.
  if (n == 0) return {};
  return fmt::format("\x1b[{}{}", n < 0 ? -n : n, n < 0 ? 'D' : 'C');
}

// Steps back over continuation bytes to the start of the character before i. In "aé", three bytes
// long, 3 leads to 1 and 1 to 0.
std::size_t prev_boundary(const std::string& s, std::size_t i) {
  if (i == 0) return 0;
  --i;
  while (i > 0 && is_continuation(static_cast<unsigned char>(s[i]))) --i;
  return i;
}

// The counterpart of prev_boundary: in "aé", 1 leads to 3. At or past the end it returns the size.
std::size_t next_boundary(const std::string& s, std::size_t i) {
  if (i >= s.size()) return s.size();
  ++i;
  while (i < s.size() && is_continuation(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

}  // namespace

std::string input_line_text(std::string_view prompt, std::string_view line, std::size_t cursor) {
  // Goes to the first column and erases the row, after which prompt and line are written anew and
  // the cursor is moved back over what follows it. With "日b" after the cursor that is three
  // columns.
  std::string out = "\r\x1b[2K";
  out += prompt;
  for (const char c : line) {
    // A real line break would move the display to another row, which the erase above does not
    // reach.
    if (c == '\n') out += "\u21B5";
    else if (c == '\t') out += ' ';
    else out += c;
  }
  // Columns, not characters: a wide character takes two.
  out += cursor_move(-static_cast<std::ptrdiff_t>(columns_in(line.substr(std::min(cursor, line.size())))));
  return out;
}

// ---------------------------------------------------------------------------
// KeyDecoder

std::vector<Key> KeyDecoder::feed(std::string_view bytes) {
  // The state lives in the decoder, so a sequence may be split between two calls.
  std::vector<Key> out;
  for (char c : bytes) feed(static_cast<unsigned char>(c), out);
  return out;
}

// To be called when a poll has passed without input. Only such a pause tells a lone Escape key
// from the start of a sequence; other unfinished sequences are dropped without a key.
void KeyDecoder::timeout(std::vector<Key>& out) {
  if (state_ == State::Paste) {
    // A slow link may pause within a paste; a terminal that never ends one
    // must not hold the keys for ever.
    if (++paste_idle_ >= kPasteIdlePolls) finish_paste(out);
    return;
  }
  if (state_ == State::Esc) out.push_back(Key{KeyCode::Escape});
  state_ = State::Ground;
  pending_.clear();
  alt_ = false;
}

namespace {
constexpr std::string_view kPasteEnd = "\x1b[201~";
}  // namespace

// paste_marked_ counts how many bytes of the end mark have matched; they are held back until the
// mark is complete or fails. For ESC [ 2 x, the three held bytes go to paste_keep, which drops the
// ESC, and "[2x" remains.
void KeyDecoder::paste_byte(unsigned char b, std::vector<Key>& out) {
  paste_idle_ = 0;
  if (b == static_cast<unsigned char>(kPasteEnd[paste_marked_])) {
    if (++paste_marked_ == kPasteEnd.size()) finish_paste(out);
    return;
  }
  // Not the end mark after all: what matched of it is text (its first byte,
  // ESC, occurs in it only there).
  for (std::size_t i = 0; i < paste_marked_; ++i) paste_keep(static_cast<unsigned char>(kPasteEnd[i]));
  paste_marked_ = 0;
  // The byte that broke the match may itself begin the mark, so ESC ESC [201~ still ends the
  // paste.
  if (b == 0x1B) {
    paste_marked_ = 1;
    return;
  }
  paste_keep(b);
}

// Turns CR, LF and CR LF into one line feed each: "a\r\n\nb" is kept as "a\n\nb".
void KeyDecoder::paste_keep(unsigned char b) {
  const bool cr = b == '\r';
  if (b == '\n' && paste_cr_) {
    paste_cr_ = false;  // CR LF: one line break, kept at the CR
    return;
  }
  paste_cr_ = cr;
  // Bytes past the limit are dropped but still consumed, so the end mark is found and the rest is
  // not taken for typed keys.
  if (paste_.size() >= kMaxPasteBytes) return;
  if (cr || b == '\n') paste_ += '\n';
  else if (b == '\t' || (b >= 0x20 && b != 0x7F)) paste_ += static_cast<char>(b);
  // Other control characters (an ESC of the text among them) are dropped.
}

// Reached through the end mark or the idle limit. In the second case a partly matched mark is
// discarded with the rest of the state.
void KeyDecoder::finish_paste(std::vector<Key>& out) {
  Key key{KeyCode::Paste};
  // A paste cut inside a character, or not UTF-8 at all, reads as text.
  key.text = utf8_text::is_valid(paste_) ? std::move(paste_) : utf8_text::to_lossy(paste_);
  if (key.text.size() > kMaxPasteBytes) {
    // The cut character's replacement made it longer: back to the bound,
    // at a character.
    std::size_t cut = kMaxPasteBytes;
    while (cut > 0 && is_continuation(static_cast<unsigned char>(key.text[cut]))) --cut;
    key.text.resize(cut);
  }
  // A moved-from string has no specified content, so it is cleared before the next paste.
  paste_.clear();
  paste_marked_ = 0;
  paste_cr_ = false;
  paste_idle_ = 0;
  state_ = State::Ground;
  if (!key.text.empty()) out.push_back(std::move(key));
}

void KeyDecoder::feed(unsigned char b, std::vector<Key>& out) {
  switch (state_) {
    case State::Paste:
      paste_byte(b, out);
      return;
    case State::Ground:
      ground(b, false, out);
      return;
    case State::Esc:
      // Ground is the default for what follows; the branches, and ground() itself, may set another
      // state after it.
      state_ = State::Ground;
      if (b == '[') {
        state_ = State::Csi;
        pending_.clear();
      } else if (b == 'O') {
        state_ = State::Ss3;
      } else if (b == 0x1B) {
        // The first ESC was a key of its own, while the second may still open a sequence.
        out.push_back(Key{KeyCode::Escape});
        state_ = State::Esc;
      } else {
        // ESC directly before another byte means Alt: ESC b is Alt+b.
        ground(b, true, out);
      }
      return;
    case State::Csi:
      if (pending_.empty() && b == '[') {
        state_ = State::CsiBracket;
      } else if (b >= 0x40 && b <= 0x7E) {
        // Must come before finish_csi, which switches to the Paste state when a paste begins; set
        // afterwards, it would undo that.
        state_ = State::Ground;
        finish_csi(b, out);
      } else if (b >= 0x20 && b <= 0x3F && pending_.size() < 32) {
        pending_ += static_cast<char>(b);
      } else {
        // Not a sequence after all: drop what was collected.
        state_ = State::Ground;
        pending_.clear();
        if (b == 0x1B) state_ = State::Esc;
      }
      return;
    case State::Ss3:
      state_ = State::Ground;
      switch (b) {
        case 'A': out.push_back(Key{KeyCode::Up}); break;
        case 'B': out.push_back(Key{KeyCode::Down}); break;
        case 'C': out.push_back(Key{KeyCode::Right}); break;
        case 'D': out.push_back(Key{KeyCode::Left}); break;
        case 'H': out.push_back(Key{KeyCode::Home}); break;
        case 'F': out.push_back(Key{KeyCode::End}); break;
        case 'M': out.push_back(Key{KeyCode::Enter}); break;  // keypad Enter
        // P to S are F1 to F4: 'R' gives 1 + 2 = 3.
        case 'P': case 'Q': case 'R': case 'S':
          out.push_back(Key{KeyCode::Function, static_cast<char32_t>(1 + b - 'P')});
          break;
        default: break;
      }
      return;
    case State::CsiBracket:
      state_ = State::Ground;
      // The Linux console sends F1 to F5 as ESC [[A to ESC [[E.
      if (b >= 'A' && b <= 'E') out.push_back(Key{KeyCode::Function, static_cast<char32_t>(1 + b - 'A')});
      return;
    case State::Utf8:
      if (!is_continuation(b)) {
        // A broken sequence: drop it and read this byte afresh.
        state_ = State::Ground;
        pending_.clear();
        ground(b, false, out);
        return;
      }
      pending_ += static_cast<char>(b);
      // utf8_need_ counts the continuation bytes still due; the character is decoded when it
      // reaches 0.
      if (--utf8_need_ > 0) return;
      state_ = State::Ground;
      if (auto c = utf8_text::single_code_point(pending_)) out.push_back(Key{KeyCode::Char, *c, false, alt_});
      pending_.clear();
      return;
  }
}

// The order of the tests matters: Enter, Backspace and Tab are control bytes too and would
// otherwise come out as Ctrl+M, Ctrl+J, Ctrl+H and Ctrl+I.
void KeyDecoder::ground(unsigned char b, bool alt, std::vector<Key>& out) {
  auto key = [&](KeyCode code, char32_t ch = 0, bool ctrl = false) { out.push_back(Key{code, ch, ctrl, alt}); };
  if (b == 0x1B) {
    state_ = State::Esc;
  } else if (b == '\r' || b == '\n') {
    key(KeyCode::Enter);
  } else if (b == 0x7F || b == 0x08) {
    key(KeyCode::Backspace);
  } else if (b == '\t') {
    key(KeyCode::Tab);
  } else if (b == 0x00) {
    // Ctrl+Space arrives as a zero byte.
    key(KeyCode::Char, U' ', true);
  } else if (b < 0x1B) {
    // Byte 0x03 becomes 'a' + 2, which is Ctrl+C.
    key(KeyCode::Char, static_cast<char32_t>('a' + b - 1), true);
  } else if (b < 0x20) {
    // 0x1C to 0x1F become Ctrl+4 to Ctrl+7.
    key(KeyCode::Char, static_cast<char32_t>('4' + b - 0x1C), true);
  } else if (b < 0x80) {
    key(KeyCode::Char, b);
  } else if (b >= 0xC2 && b <= 0xF4) {
    state_ = State::Utf8;
    pending_.assign(1, static_cast<char>(b));
    // The lead byte tells how many bytes follow: 0xE2 needs two. alt_ keeps the modifier until
    // they have arrived.
    utf8_need_ = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : 1;
    alt_ = alt;
  }
  // Other bytes (stray continuation bytes, 0xC0, 0xC1, 0xF5..0xFF) are dropped.
}

void KeyDecoder::finish_csi(unsigned char final, std::vector<Key>& out) {
  std::string params;
  // The swap also leaves pending_ empty for the next sequence.
  params.swap(pending_);
  // Private sequences (mouse "<", kitty ">", "?" replies) carry no keys here.
  if (params.find_first_of("<>?=") == 0) return;

  std::vector<int> nums;
  {
    // -1 marks an omitted number: ";5" gives -1 and 5. The push after the loop means nums has at
    // least one entry, so nums[0] below is valid.
    int cur = -1;
    for (char c : params) {
      if (c >= '0' && c <= '9') {
        cur = (cur < 0 ? 0 : cur) * 10 + (c - '0');
        // The cap keeps a long run of digits from overflowing the int.
        if (cur > 100000) cur = 100000;
      } else if (c == ';') {
        nums.push_back(cur);
        cur = -1;
      } else {
        return;  // intermediates or sub-parameters: not a key we know
      }
    }
    nums.push_back(cur);
  }
  Key k;
  // The second number is 1 plus a bit mask of modifiers: in "1;5C" the 5 leaves 4, which is Ctrl
  // with Right, and a 6 would be Ctrl and Shift.
  if (nums.size() >= 2 && nums[1] > 1) {
    const int m = nums[1] - 1;
    k.shift = m & 1;
    k.alt = m & 2;
    k.ctrl = m & 4;
  }
  auto emit = [&](KeyCode code, char32_t ch = 0) {
    k.code = code;
    k.ch = ch;
    out.push_back(k);
  };
  switch (final) {
    case 'A': return emit(KeyCode::Up);
    case 'B': return emit(KeyCode::Down);
    case 'C': return emit(KeyCode::Right);
    case 'D': return emit(KeyCode::Left);
    case 'H': return emit(KeyCode::Home);
    case 'F': return emit(KeyCode::End);
    case 'Z': k.shift = true; return emit(KeyCode::BackTab);
    case 'P': case 'Q': case 'R': case 'S': return emit(KeyCode::Function, static_cast<char32_t>(1 + final - 'P'));
    case '~':
      switch (nums[0]) {
        case 1: case 7: return emit(KeyCode::Home);
        case 2: return emit(KeyCode::Insert);
        case 3: return emit(KeyCode::Delete);
        case 4: case 8: return emit(KeyCode::End);
        case 5: return emit(KeyCode::PageUp);
        case 6: return emit(KeyCode::PageDown);
        // The codes skip 16 and 22, hence three offsets: 15 is F5, 17 is F6, 21 is F10 and 23 is
        // F11.
        case 11: case 12: case 13: case 14: case 15: return emit(KeyCode::Function, static_cast<char32_t>(nums[0] - 10));
        case 17: case 18: case 19: case 20: case 21: return emit(KeyCode::Function, static_cast<char32_t>(nums[0] - 11));
        case 23: case 24: return emit(KeyCode::Function, static_cast<char32_t>(nums[0] - 12));
        case 200:
          // A bracketed paste begins: its bytes are text up to the end mark.
          state_ = State::Paste;
          paste_.clear();
          paste_marked_ = 0;
          paste_cr_ = false;
          paste_idle_ = 0;
          return;
        default: return;  // a stray end mark and the like
      }
    default: return;  // focus reports, cursor reports, ...
  }
}

// ---------------------------------------------------------------------------
// LineEditor

EditStep LineEditor::apply(const Key& key) {
  // cursor_ is a byte offset that stays at the start of a character or the end of the line. Edits
  // redraw the whole row, while cursor keys send only a relative move.
  EditStep step;
  switch (key.code) {
    case KeyCode::Enter:
      step.outcome = EditOutcome::Submit;
      break;
    case KeyCode::Char:
      // Raw mode turns off the terminal's signal keys, so Ctrl+C and Ctrl+Z come in as plain keys
      // and get their meaning here.
      if (key.ctrl && !key.alt && !key.shift && key.ch == U'c') {
        step.outcome = EditOutcome::Eof;
      } else if (key.ctrl && !key.alt && !key.shift && key.ch == U'z') {
        step.outcome = EditOutcome::Suspend;
      } else if (key.ctrl) {
        // Any other control key (Ctrl+A, Ctrl+Q, ...) has no use here: it
        // leaves the line as it is rather than typing its letter.
      } else {
        // Alt is not looked at, so Alt+b types a "b".
        std::string bytes;
        utf8_text::append(bytes, key.ch);
        line_.insert(cursor_, bytes);
        cursor_ += bytes.size();
        step.output = redraw();
      }
      break;
    case KeyCode::Paste: {
      // As much of the paste as the line can hold, cut at a character.
      std::string_view text = key.text;
      // The inner minimum keeps the subtraction from wrapping when the line is already over the
      // limit.
      const std::size_t room = kMaxLineBytes - std::min(kMaxLineBytes, line_.size());
      if (text.size() > room) {
        // With room for 2 bytes and the text "aé", the cut falls inside the second character and
        // moves back to 1, leaving "a".
        std::size_t cut = room;
        while (cut > 0 && is_continuation(static_cast<unsigned char>(text[cut]))) --cut;
        text = text.substr(0, cut);
      }
      if (!text.empty()) {
        line_.insert(cursor_, text);
        cursor_ += text.size();
        step.output = redraw();
      }
      break;
    }
    case KeyCode::Backspace:
      if (cursor_ > 0) {
        const std::size_t start = prev_boundary(line_, cursor_);
        line_.erase(start, cursor_ - start);
        cursor_ = start;
        step.output = redraw();
      }
      break;
    case KeyCode::Left:
      if (cursor_ > 0) {
        const std::size_t start = prev_boundary(line_, cursor_);
        // Measured before cursor_ changes, and in columns: passing "日" moves the cursor by two. A
        // combining mark has no width, so cursor_ changes but nothing is sent.
        step.output = cursor_move(-static_cast<std::ptrdiff_t>(columns_in(std::string_view(line_).substr(start, cursor_ - start))));
        cursor_ = start;
      }
      break;
    case KeyCode::Right:
      if (cursor_ < line_.size()) {
        const std::size_t end = next_boundary(line_, cursor_);
        step.output = cursor_move(static_cast<std::ptrdiff_t>(columns_in(std::string_view(line_).substr(cursor_, end - cursor_))));
        cursor_ = end;
      }
      break;
    case KeyCode::Home:
      if (cursor_ > 0) {
        step.output = cursor_move(-static_cast<std::ptrdiff_t>(columns_in(std::string_view(line_).substr(0, cursor_))));
        cursor_ = 0;
      }
      break;
    case KeyCode::End:
      if (cursor_ < line_.size()) {
        step.output = cursor_move(static_cast<std::ptrdiff_t>(columns_in(std::string_view(line_).substr(cursor_))));
        cursor_ = line_.size();
      }
      break;
    case KeyCode::Delete:
      if (cursor_ < line_.size()) {
        // Removes the character after the cursor, all its bytes at once; cursor_ itself stays.
        line_.erase(cursor_, next_boundary(line_, cursor_) - cursor_);
        step.output = redraw();
      }
      break;
    default:
      break;  // Up, Down, Insert, Tab, Escape, function keys
  }
  return step;
}

// ---------------------------------------------------------------------------
// Terminal

namespace {

// Raw mode on a terminal until destroyed (or `leave`).
class RawMode {
 public:
  static std::optional<RawMode> enable(int fd) {
    termios saved{};
    if (tcgetattr(fd, &saved) != 0) return std::nullopt;
    termios raw = saved;
    // Without ICRNL Enter arrives as CR, and without IXON Ctrl+S and Ctrl+Q reach the program
    // instead of pausing the output.
    raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    // With output processing off, a line feed no longer returns to the first column, so text
    // written in raw mode needs "\r\n".
    raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    raw.c_cflag |= CS8;
    // A read waits for at least one byte and has no timer of its own; the pauses are timed by
    // poll.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &raw) != 0) return std::nullopt;
    return RawMode(fd, saved);
  }
  // The source is switched off, or its destructor would end raw mode while the new object still
  // relies on it.
  RawMode(RawMode&& o) noexcept : fd_(o.fd_), saved_(o.saved_), on_(o.on_) { o.on_ = false; }
  RawMode& operator=(RawMode&&) = delete;
  RawMode(const RawMode&) = delete;
  ~RawMode() { leave(); }

  void leave() {
    if (on_) tcsetattr(fd_, TCSANOW, &saved_);
    on_ = false;
  }
  // Back into raw mode after a stop; a failure is ignored.
  void reenter() {
    if (auto again = enable(fd_)) {
      // The temporary guard must not restore the terminal when it goes out of scope. saved_ still
      // holds the settings from before the first entry.
      again->on_ = false;
      on_ = true;
    }
  }

 private:
  RawMode(int fd, termios saved) : fd_(fd), saved_(saved), on_(true) {}
  int fd_;
  termios saved_;
  bool on_;
};

}  // namespace

// A write may take only part of the bytes, so the loop goes on with the rest and repeats a call
// that a signal interrupted.
void Terminal::write_out(std::string_view bytes) const {
  while (!bytes.empty()) {
    const ssize_t n = ::write(out_fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // output errors are ignored
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool can_suspend() {
  struct sigaction current{};
  // With SIGTSTP ignored, sending it would not stop the process.
  if (::sigaction(SIGTSTP, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) return false;
  // Equal ids mean the process is in the session leader's own group, as when it was started
  // without a job-control shell, and no shell is there to continue it.
  return ::getpgrp() != ::getsid(0);
}

std::optional<std::string> Terminal::read_input(const std::function<std::string()>& model_name) {
  auto raw = RawMode::enable(in_fd_);
  // Input that is not a terminal gives the same result as the end of input.
  if (!raw) return std::nullopt;
  // Pastes come bracketed while the line is read, and typed as keys again
  // once it is left (before the line is acted on, at the end, and while
  // the process is stopped).
  write_out(kBracketedPasteOn);
  // Declared after raw and so destroyed before it. The flag makes leave() harmless when called
  // again, as the destructor does after an explicit call.
  struct PasteOff {
    const Terminal& terminal;
    bool on = true;
    void leave() {
      if (on) terminal.write_out(kBracketedPasteOff);
      on = false;
    }
    ~PasteOff() { leave(); }
  } paste_mode{*this};
  LineEditor editor([&] { return prompt_text(model_name(), color_enabled()); });

  for (;;) {
    // Keys behind an Enter stay in pending_ and are used by the next call. Each key is removed
    // before it is applied, so the Enter itself is not seen again.
    while (!pending_.empty()) {
      const Key key = pending_.front();
      pending_.pop_front();
      EditStep step = editor.apply(key);
      write_out(step.output);
      switch (step.outcome) {
        case EditOutcome::Continue:
          break;
        case EditOutcome::Submit:
          // Both modes end before the line break is written, so that the terminal's normal output
          // processing applies to it.
          paste_mode.leave();
          raw->leave();
          write_out("\n");
          return editor.line();
        case EditOutcome::Eof:
          paste_mode.leave();
          raw->leave();
          write_out("\n");
          return std::nullopt;
        case EditOutcome::Suspend:
          if (!can_suspend()) {
            // Still in raw mode: each line ends with its own carriage return.
            const std::string_view words = kNoSuspendNotice.substr(1, kNoSuspendNotice.size() - 2);
            write_out("\r\n" + std::string(words) + "\r\n" + editor.redraw());
            break;
          }
          // The shell gets the terminal back in its earlier state before the process stops.
          // Afterwards both modes are set again and the row is redrawn, since other output may
          // have replaced it.
          paste_mode.leave();
          raw->leave();
          write_out(kSuspendNotice);
          ::kill(::getpid(), SIGTSTP);  // returns once we are continued
          raw->reenter();
          write_out(kBracketedPasteOn);
          // leave() cleared the flag; without this, bracketed paste would stay on after the line
          // is read.
          paste_mode.on = true;
          write_out(editor.redraw());
          break;
      }
    }

    pollfd p{in_fd_, POLLIN, 0};
    // The 100 ms are also the decoder's clock: one quiet poll settles a lone ESC, and
    // kPasteIdlePolls of them in a row end an unfinished paste.
    const int n = ::poll(&p, 1, 100);
    std::vector<Key> keys;
    if (n == 0) {
      decoder_.timeout(keys);
    } else if (n < 0) {
      // An interrupted poll is simply repeated and does not count as a pause for the decoder.
      if (errno != EINTR && errno != EAGAIN && errno != ENOMEM) break;  // the descriptor is unusable
      continue;
    } else {
      char buf[256];
      const ssize_t r = ::read(in_fd_, buf, sizeof buf);
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (r <= 0) break;  // the terminal hung up: end of input
      // The whole buffer is decoded, even past an Enter, and the surplus keys wait in pending_.
      for (ssize_t i = 0; i < r; ++i) decoder_.feed(static_cast<unsigned char>(buf[i]), keys);
    }
    pending_.insert(pending_.end(), keys.begin(), keys.end());
  }
  paste_mode.leave();
  raw->leave();
  write_out("\n");
  return std::nullopt;
}

// One Terminal serves the whole process, which is what carries surplus keys from one call to the
// next. The lock is held for the entire read, so a second caller waits until the first has its
// line.
std::optional<std::string> read_input(const std::function<std::string()>& model_name) {
  static std::mutex mu;
  static Terminal terminal(STDIN_FILENO, STDOUT_FILENO);
  std::lock_guard lk(mu);
  return terminal.read_input(model_name);
}

}  // namespace fennowl::tui
