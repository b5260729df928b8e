#include <atomic>
#include "agent_cli/tui_input.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include "base/env.h"
#include "base/utf8_text.h"

namespace fennowl::tui {
namespace {

using A = InputAction;

std::vector<skills::SkillDef> some_skills() {
  return {{"review", "Review the diff", "/skills/review.md"}, {"Help", "", "/skills/Help.md"}};
}

TEST(ParseInput, Table) {
  struct Case {
    std::optional<std::string_view> line;
    InputAction want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, A::Eof{}},
      {"", A::Empty{}},
      {"   \t ", A::Empty{}},
      {"\u3000", A::Empty{}},  // Unicode white space
      {"  hello world  ", A::Message{"hello world"}},
      {"what is a/b?", A::Message{"what is a/b?"}},
      {"/help", A::Help{}},
      {"/help me", A::Help{}},
      {"/clear all", A::Clear{}},
      {"/dump", A::Dump{std::nullopt}},
      {"/dump out.json", A::Dump{"out.json"}},
      {"/dump  out.json", A::Dump{" out.json"}},  // everything after the first space
      {"/cd", A::CdShow{}},
      {"/cd ../src", A::Cd{"../src"}},
      {"/cd ", A::CdShow{}},  // trimmed first
      {"/model", A::Model{""}},
      {"/model L", A::Model{"L"}},
      {"/review", A::Skill{"review", std::nullopt}},
      {"/review src/lib", A::Skill{"review", "src/lib"}},
      {"/reviewx", A::UnknownCommand{"reviewx"}},
      {"/Review", A::UnknownCommand{"Review"}},
      {"/Help", A::Skill{"Help", std::nullopt}},  // only because a skill has that name
      {"/", A::UnknownCommand{""}},
      {"/ x", A::UnknownCommand{""}},
      {"/help\tme", A::UnknownCommand{"help\tme"}},  // only U+0020 splits
  };
  const auto skills = some_skills();
  for (const auto& c : cases)
    EXPECT_EQ(parse_input(c.line, skills), c.want) << (c.line ? std::string(*c.line) : "<none>");
  EXPECT_EQ(parse_input("/Help", {}), A(A::UnknownCommand{"Help"}));
}

TEST(Texts, HelpExact) {
  const std::string base =
      "Commands:\n"
      "  /help            Show this help\n"
      "  /clear           Clear conversation\n"
      "  /dump [file]     Dump conversation as JSON\n"
      "  /cd <path>       Change working directory\n"
      "  /cd              Show current directory\n"
      "  /model <alias>   Switch model (S=small, M=medium, L=large, XL=extra-large)\n"
      "  /model           Show available models\n"
      "  Ctrl-C           Quit\n";
  EXPECT_EQ(help_text({}), base);
  EXPECT_EQ(help_text(some_skills()), base + "\nSkills:\n  /review  Review the diff\n  /Help\n");

  testing::internal::CaptureStdout();
  print_help({});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), base);
}

TEST(Texts, PromptAndRedraw) {
  EXPECT_EQ(prompt_text("Qwen 7B", true), "\x1b[1m\x1b[34mCV (Qwen 7B) >\x1b[0m ");
  EXPECT_EQ(prompt_text("Qwen 7B", false), "CV (Qwen 7B) > ");

  // Captured standard output is no terminal: the prompt is plain text.
  testing::internal::CaptureStdout();
  print_prompt("m");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nCV (m) > ");

  // The columns (not bytes, not characters) after the cursor are stepped
  // back over: a wide character takes two, a combining mark none.
  EXPECT_EQ(input_line_text("P> ", "abc", 3), "\r\x1b[2KP> abc");
  EXPECT_EQ(input_line_text("P> ", "a\u00e9\u4e2dz", 1), "\r\x1b[2KP> a\u00e9\u4e2dz\x1b[4D");
  EXPECT_EQ(input_line_text("P> ", "ae\u0301\uff21", 1), "\r\x1b[2KP> ae\u0301\uff21\x1b[3D");
  EXPECT_EQ(input_line_text("P> ", "", 0), "\r\x1b[2KP> ");
}

Key ch(char32_t c, bool ctrl = false, bool alt = false) { return Key{KeyCode::Char, c, ctrl, alt}; }
Key k(KeyCode code) { return Key{code}; }
Key mod(KeyCode code, bool shift, bool alt, bool ctrl) { return Key{code, 0, ctrl, alt, shift}; }
Key paste(std::string text) { return Key{KeyCode::Paste, 0, false, false, false, std::move(text)}; }

TEST(KeyDecoder, Table) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<Key> want;
  };
  const std::vector<Case> cases = {
      {"letters", "aZ 1", {ch('a'), ch('Z'), ch(' '), ch('1')}},
      {"enter CR and LF", "\r\n", {k(KeyCode::Enter), k(KeyCode::Enter)}},
      {"backspace DEL and BS", "\x7f\x08", {k(KeyCode::Backspace), k(KeyCode::Backspace)}},
      {"tab", "\t", {k(KeyCode::Tab)}},
      {"ctrl-c", "\x03", {ch('c', true)}},
      {"ctrl-d", "\x04", {ch('d', true)}},
      {"ctrl-z", "\x1a", {ch('z', true)}},
      {"ctrl-a", "\x01", {ch('a', true)}},
      {"utf-8", "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80", {ch(U'\u00e9'), ch(U'\u4e2d'), ch(U'\U0001F600')}},
      {"broken utf-8 is dropped", "\xc3x\xff\x80y", {ch('x'), ch('y')}},
      {"arrows", "\x1b[A\x1b[B\x1b[C\x1b[D", {k(KeyCode::Up), k(KeyCode::Down), k(KeyCode::Right), k(KeyCode::Left)}},
      {"application arrows", "\x1bOD\x1bOC", {k(KeyCode::Left), k(KeyCode::Right)}},
      {"home end", "\x1b[H\x1b[F\x1b[1~\x1b[4~\x1bOH\x1bOF\x1b[7~\x1b[8~",
       {k(KeyCode::Home), k(KeyCode::End), k(KeyCode::Home), k(KeyCode::End), k(KeyCode::Home), k(KeyCode::End),
        k(KeyCode::Home), k(KeyCode::End)}},
      {"delete insert pages", "\x1b[3~\x1b[2~\x1b[5~\x1b[6~",
       {k(KeyCode::Delete), k(KeyCode::Insert), k(KeyCode::PageUp), k(KeyCode::PageDown)}},
      {"function keys", "\x1bOP\x1b[15~\x1b[24~\x1b[[A",
       {Key{KeyCode::Function, 1}, Key{KeyCode::Function, 5}, Key{KeyCode::Function, 12},
        Key{KeyCode::Function, 1}}},
      {"ctrl-left", "\x1b[1;5D", {mod(KeyCode::Left, false, false, true)}},
      {"shift-alt-right", "\x1b[1;4C", {mod(KeyCode::Right, true, true, false)}},
      {"alt-letter", "\x1b" "b", {ch('b', false, true)}},
      {"alt-ctrl-c", "\x1b\x03", {ch('c', true, true)}},
      {"focus and mouse give nothing", "\x1b[I\x1b[O\x1b[<0;3;4M", {}},
      // A bracketed paste is text: its line breaks are no Enter, its tabs
      // stay, its other controls (an ESC too) go, and a near-miss of the end
      // mark is text.
      {"bracketed paste", "\x1b[200~hi\r\nthere\rthird\nfourth\x1b[201~", {paste("hi\nthere\nthird\nfourth")}},
      {"paste keeps tabs, drops controls", "\x1b[200~a\tb\x1b[31mc\x03\x7f\x1b[201~", {paste("a\tb[31mc")}},
      {"paste with a near end mark", "\x1b[200~x\x1b[201y\x1b[20\x1b[201~", {paste("x[201y[20")}},
      {"keys after a paste", "\x1b[200~p\x1b[201~\rq", {paste("p"), k(KeyCode::Enter), ch('q')}},
      {"empty paste and a stray end mark give nothing", "\x1b[200~\x1b[201~\x1b[201~", {}},
      {"text after a sequence", "\x1b[Dxy", {k(KeyCode::Left), ch('x'), ch('y')}},
  };
  for (const auto& c : cases) {
    KeyDecoder d;
    EXPECT_EQ(d.feed(c.bytes), c.want) << c.name;
  }
}

TEST(KeyDecoder, SequencesSplitAcrossReadsAndLoneEscape) {
  KeyDecoder d;
  EXPECT_TRUE(d.feed("\x1b").empty());
  EXPECT_TRUE(d.feed("[").empty());
  EXPECT_EQ(d.feed("D"), std::vector<Key>{k(KeyCode::Left)});
  EXPECT_TRUE(d.feed("\xe4\xb8").empty());
  EXPECT_EQ(d.feed("\xad"), std::vector<Key>{ch(U'\u4e2d')});

  // A lone ESC becomes Escape once input pauses; what follows is plain.
  EXPECT_TRUE(d.feed("\x1b").empty());
  std::vector<Key> out;
  d.timeout(out);
  EXPECT_EQ(out, std::vector<Key>{k(KeyCode::Escape)});
  EXPECT_EQ(d.feed("a"), std::vector<Key>{ch('a')});
}

// A paste is bounded however much comes, cut so that it stays UTF-8, split
// across reads as it comes, and ended by a pause when its end mark never
// comes.
TEST(KeyDecoder, PastesAreBoundedSplitAndEndedByAPause) {
  {
    KeyDecoder d;
    std::vector<Key> out;
    d.feed(static_cast<unsigned char>(0x1b), out);
    for (char c : std::string_view("[200~")) d.feed(static_cast<unsigned char>(c), out);
    // Two-byte characters from an odd offset: the cut falls inside one.
    const std::string big = "x" + [] {
      std::string s;
      for (int i = 0; i < 600 * 1024; ++i) s += "\xc3\xa9";
      return s;
    }();
    for (std::size_t at = 0; at < big.size(); at += 4096) {
      std::vector<Key> keys = d.feed(std::string_view(big).substr(at, 4096));
      EXPECT_TRUE(keys.empty());
    }
    const auto keys = d.feed("\x1b[2");
    EXPECT_TRUE(keys.empty());
    out = d.feed("01~z");
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].code, KeyCode::Paste);
    EXPECT_LE(out[0].text.size(), kMaxPasteBytes);
    EXPECT_GE(out[0].text.size(), kMaxPasteBytes - 3);
    EXPECT_TRUE(utf8_text::is_valid(out[0].text));
    EXPECT_EQ(out[1], ch('z'));
  }
  {
    KeyDecoder d;
    EXPECT_TRUE(d.feed("\x1b[200~never ended\r").empty());
    std::vector<Key> out;
    for (int i = 0; i < kPasteIdlePolls - 1; ++i) d.timeout(out);
    EXPECT_TRUE(out.empty()) << "a pause within a paste";
    EXPECT_TRUE(d.feed("!").empty());
    for (int i = 0; i < kPasteIdlePolls; ++i) d.timeout(out);
    EXPECT_EQ(out, std::vector<Key>{paste("never ended\n!")});
    EXPECT_EQ(d.feed("\r"), std::vector<Key>{k(KeyCode::Enter)});
  }
}

// Runs `bytes` through a decoder and an editor.
struct Edited {
  std::string line;
  std::size_t cursor;
  std::string output;
  EditOutcome outcome = EditOutcome::Continue;
};
Edited edit(const std::string& bytes) {
  LineEditor ed([] { return std::string("P> "); });
  KeyDecoder d;
  Edited r;
  for (const auto& key : d.feed(bytes)) {
    auto step = ed.apply(key);
    r.output += step.output;
    r.outcome = step.outcome;
    if (step.outcome != EditOutcome::Continue) break;
  }
  r.line = ed.line();
  r.cursor = ed.cursor();
  return r;
}

TEST(LineEditor, KeysTable) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string line;
    std::size_t cursor;
    EditOutcome outcome;
  };
  const std::vector<Case> cases = {
      {"typing", "abc", "abc", 3, EditOutcome::Continue},
      {"enter submits untrimmed", "  hi  \r", "  hi  ", 6, EditOutcome::Submit},
      // A control key without a use leaves the line alone: no stray letters.
      {"ctrl-d inserts nothing", "a\x04", "a", 1, EditOutcome::Continue},
      {"other ctrl keys insert nothing", "ab\x11\x01\x15\x0c\x17\x05\x1c", "ab", 2, EditOutcome::Continue},
      {"alt letter inserts it", "\x1b" "f", "f", 1, EditOutcome::Continue},
      {"ctrl-c ends input", "abc\x03", "abc", 3, EditOutcome::Eof},
      {"alt-ctrl-c is not ctrl-c", "\x1b\x03", "", 0, EditOutcome::Continue},
      {"ctrl-z suspends", "ab\x1a", "ab", 2, EditOutcome::Suspend},
      {"insert in the middle", "ac\x1b[Db", "abc", 2, EditOutcome::Continue},
      {"backspace", "abc\x7f", "ab", 2, EditOutcome::Continue},
      {"backspace in the middle", "abc\x1b[D\x7f", "ac", 1, EditOutcome::Continue},
      {"backspace at 0 does nothing", "ab\x1b[D\x1b[D\x7f", "ab", 0, EditOutcome::Continue},
      {"left at 0 does nothing", "a\x1b[D\x1b[D", "a", 0, EditOutcome::Continue},
      {"right at the end does nothing", "a\x1b[C", "a", 1, EditOutcome::Continue},
      {"multibyte moves by characters", "\xc3\xa9\xe4\xb8\xad\x1b[D\x1b[D\x1b[C", "\u00e9\u4e2d", 2,
       EditOutcome::Continue},
      {"multibyte backspace", "x\xe4\xb8\xad\x7f", "x", 1, EditOutcome::Continue},
      {"ignored keys", "ab\x1b[A\x1b[B\x1b[2~\t\x1bOP", "ab", 2, EditOutcome::Continue},
      // Home, End and Delete in each form terminals send them.
      {"home then type", "bc\x1b[Ha", "abc", 1, EditOutcome::Continue},
      {"home as ESC[1~, ESC[7~ and ESC O H", "ab\x1b[1~x\x1b[C\x1b[7~y\x1bOHz", "zyxab", 1, EditOutcome::Continue},
      {"end after home", "ab\x1b[H\x1b[Fc", "abc", 3, EditOutcome::Continue},
      {"end as ESC[4~, ESC[8~ and ESC O F", "ab\x1b[D\x1b[D\x1b[4~c\x1b[H\x1b[8~d\x1b[H\x1bOFe", "abcde", 5,
       EditOutcome::Continue},
      {"end then backspace empties a wide line", "\xe6\x97\xa5 \xe6\x97\xa5\x1b[D\x1b[D\x1b[F\x7f\x7f\x7f", "", 0,
       EditOutcome::Continue},
      {"delete removes at the cursor", "abc\x1b[D\x1b[D\x1b[3~", "ac", 1, EditOutcome::Continue},
      {"delete a wide character", "a\xe6\x97\xa5\x1b[H\x1b[C\x1b[3~", "a", 1, EditOutcome::Continue},
      {"delete at the end does nothing", "ab\x1b[3~", "ab", 2, EditOutcome::Continue},
      {"home and end on an empty line", "\x1b[H\x1b[F", "", 0, EditOutcome::Continue},
      // A paste goes in at the cursor, line breaks and all, unsent.
      {"a two-line paste is not submitted", "\x1b[200~one\r\ntwo\x1b[201~", "one\ntwo", 7, EditOutcome::Continue},
      {"a paste in the middle", "ad\x1b[D\x1b[200~b\nc\x1b[201~", "ab\ncd", 4, EditOutcome::Continue},
      {"enter after a paste submits it all", "\x1b[200~x\ny\x1b[201~\r", "x\ny", 3, EditOutcome::Submit},
  };
  for (const auto& c : cases) {
    auto r = edit(c.bytes);
    EXPECT_EQ(r.line, c.line) << c.name;
    EXPECT_EQ(r.cursor, c.cursor) << c.name;
    EXPECT_EQ(r.outcome, c.outcome) << c.name;
  }
}

TEST(LineEditor, TerminalOutput) {
  // Each insert redraws the whole line and puts the terminal cursor right
  // after the new character.
  EXPECT_EQ(edit("ac\x1b[Db").output,
            "\r\x1b[2KP> a" "\r\x1b[2KP> ac" "\x1b[1D" "\r\x1b[2KP> abc\x1b[1D");
  EXPECT_EQ(edit("ab\x1b[C\x1b[D\x1b[D\x1b[D\x1b[C").output,
            "\r\x1b[2KP> a" "\r\x1b[2KP> ab" "\x1b[1D" "\x1b[1D" "\x1b[1C");
  EXPECT_EQ(edit("ab\x1b[D\x7f").output, "\r\x1b[2KP> a" "\r\x1b[2KP> ab" "\x1b[1D" "\r\x1b[2KP> b\x1b[1D");
  // Home and End move the terminal cursor by columns; a wide character
  // takes two, also for Left and Right.
  EXPECT_EQ(edit("a\xe6\x97\xa5" "b\x1b[H").output.substr(edit("a\xe6\x97\xa5" "b").output.size()), "\x1b[4D");
  EXPECT_EQ(edit("a\xe6\x97\xa5" "b\x1b[H\x1b[F").output.substr(edit("a\xe6\x97\xa5" "b").output.size()),
            "\x1b[4D\x1b[4C");
  EXPECT_EQ(edit("\xe6\x97\xa5\x1b[D\x1b[C").output.substr(edit("\xe6\x97\xa5").output.size()), "\x1b[2D\x1b[2C");
  EXPECT_EQ(edit("ab\x1b[H\x1b[3~").output.substr(edit("ab\x1b[H").output.size()), "\r\x1b[2KP> b\x1b[1D");
  // A pasted line break shows as one column on the prompt's row, the
  // cursor counted over it.
  EXPECT_EQ(edit("\x1b[200~a\nb\tc\x1b[201~\x1b[D\x1b[D\x1b[D").output,
            "\r\x1b[2KP> a\u21B5b c" "\x1b[1D\x1b[1D\x1b[1D");
  // Keys that change nothing write nothing.
  EXPECT_EQ(edit("\x7f\x1b[D\x1b[C\x1b[A\x1b[H\x1b[F\x1b[3~").output, "");
  EXPECT_EQ(edit("x\r").output, "\r\x1b[2KP> x");
}

// ---------------------------------------------------------------------------
// On a pseudo-terminal

class Pty : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    env::set_overlay("NO_COLOR", "1");
  }
  void TearDown() override {
    env::clear_overlay_for_testing();
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
  }
  void type(const std::string& s) const { ASSERT_EQ(write(master_, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  // What the program wrote to the terminal so far.
  std::string screen() const {
    std::string out;
    char buf[1024];
    pollfd p{master_, POLLIN, 0};
    while (poll(&p, 1, 50) > 0) {
      const ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  // Reads one line on another thread, typing `keys` once raw mode is on (so
  // the line discipline never sees them).
  std::optional<std::string> read_typed(Terminal& term, const std::string& keys) {
    std::optional<std::string> line;
    std::thread reader([&] { line = term.read_input([] { return std::string("M"); }); });
    for (int i = 0; i < 500 && canonical(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    type(keys);
    reader.join();
    return line;
  }
  bool canonical() const {
    termios t{};
    tcgetattr(slave_, &t);
    return (t.c_lflag & ICANON) && (t.c_lflag & ECHO) && (t.c_lflag & ISIG);
  }
  int master_ = -1, slave_ = -1;
};

std::string model() { return "M"; }

TEST_F(Pty, ReadsALineEditedInTheMiddleAndRestoresTheTerminal) {
  Terminal term(slave_, slave_);
  auto line = read_typed(term, "ac\x1b[Db\x04" "d\r");  // Ctrl-D changes nothing
  EXPECT_EQ(line, "abdc");
  EXPECT_TRUE(canonical());
  const auto out = screen();
  EXPECT_NE(out.find("\r\x1b[2KCV (M) > abdc\x1b[1D"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("\n") || out.ends_with("\r\n")) << out;
}

// The line editor asks for bracketed paste while it reads and turns it
// off before the line is acted on; a pasted block is one prompt.
TEST_F(Pty, BracketedPasteIsOnWhileReadingAndAPasteIsOnePrompt) {
  Terminal term(slave_, slave_);
  EXPECT_EQ(read_typed(term, "x\x1b[200~first\rsecond\r\x1b[201~y\r"), "xfirst\nsecond\ny");
  const auto out = screen();
  const auto on = out.find("\x1b[?2004h");
  const auto off = out.find("\x1b[?2004l");
  ASSERT_NE(on, std::string::npos) << out;
  ASSERT_NE(off, std::string::npos) << out;
  EXPECT_LT(on, out.find("xfirst\u21B5second\u21B5y")) << out;
  EXPECT_GT(off, out.find("xfirst\u21B5second\u21B5y")) << out;
  EXPECT_EQ(out.find("\x1b[?2004h", on + 1), std::string::npos) << out;
  // Ctrl-C turns it off as well.
  EXPECT_EQ(read_typed(term, "\x03"), std::nullopt);
  const auto out2 = screen();
  EXPECT_LT(out2.find("\x1b[?2004h"), out2.find("\x1b[?2004l")) << out2;
}

// A paste can fill the line only up to its bound.
TEST(LineEditor, PastesFillTheLineOnlyToItsBound) {
  LineEditor ed([] { return std::string("P> "); });
  const Key big = paste(std::string(kMaxPasteBytes, 'a'));
  for (std::size_t i = 0; i < kMaxLineBytes / kMaxPasteBytes + 2; ++i) (void)ed.apply(big);
  EXPECT_EQ(ed.line().size(), kMaxLineBytes);
  EXPECT_EQ(ed.apply(paste("b")).output, "");
  EXPECT_EQ(ed.line().size(), kMaxLineBytes);
}

TEST_F(Pty, KeysAfterEnterWaitForTheNextLine) {
  Terminal term(slave_, slave_);
  EXPECT_EQ(read_typed(term, "one\rtwo\r"), "one");
  EXPECT_EQ(term.read_input(model), "two");
}

TEST_F(Pty, CtrlCEndsInput) {
  Terminal term(slave_, slave_);
  EXPECT_EQ(read_typed(term, "abc\x03"), std::nullopt);
  EXPECT_TRUE(canonical());
}

// Ctrl-Z stops the program only where a job-control shell can continue it:
// with SIGTSTP caught (a stand-in for the shell's stop and continue) in a job
// of its own it is sent and the line comes back; with SIGTSTP ignored nothing
// could stop it, and it says so in words instead of the shell's hint.
TEST_F(Pty, CtrlZStopsOnlyWhereItCanBeResumed) {
  static std::atomic<int> stops{0};
  struct Case {
    const char* name;
    void (*handler)(int);
    bool suspends;
  };
  const Case cases[] = {
      {"caught", [](int) { ++stops; }, true},
      {"ignored", SIG_IGN, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.suspends && ::getpgrp() == ::getsid(0)) {
      // Started as a session leader's job (no job-control shell above):
      // the stop path cannot run here.
      continue;
    }
    stops = 0;
    struct sigaction act{}, old{};
    act.sa_handler = c.handler;
    sigaction(SIGTSTP, &act, &old);
    EXPECT_EQ(can_suspend(), c.suspends);
    Terminal term(slave_, slave_);
    auto line = read_typed(term, "ab\x1az\r");
    sigaction(SIGTSTP, &old, nullptr);
    EXPECT_EQ(line, "abz");
    EXPECT_EQ(stops.load(), c.suspends ? 1 : 0);
    const auto out = screen();
    // Both notices end in the terminal as "\r\n" lines.
    const std::string_view notice = c.suspends ? kSuspendNotice : kNoSuspendNotice;
    std::string shown = "\r\n" + std::string(notice.substr(1, notice.size() - 2)) + "\r\n";
    const auto at = out.find(shown);
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_EQ(out.find(c.suspends ? kNoSuspendNotice.substr(1, 20) : kSuspendNotice.substr(1, 20)), std::string::npos);
    EXPECT_NE(out.find("\r\x1b[2KCV (M) > ab", at), std::string::npos) << out;
    EXPECT_TRUE(canonical());
  }
}

TEST_F(Pty, HangupEndsInput) {
  Terminal term(slave_, slave_);
  std::optional<std::string> line = "not read";
  std::thread reader([&] { line = term.read_input(model); });
  for (int i = 0; i < 500 && canonical(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  type("abc");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  close(master_);
  master_ = -1;
  reader.join();
  EXPECT_EQ(line, std::nullopt);
}

TEST(Terminal, NotATerminalIsEndOfInput) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "hi\r", 3), 3);
  Terminal term(fds[0], fds[1]);
  EXPECT_EQ(term.read_input(model), std::nullopt);
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace fennowl::tui
