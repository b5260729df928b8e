/*
 * Checks the bytes that agent events turn into on a terminal, at three levels. The first tests
 * feed event lists through render_event with one OutputState and compare the returned text, so
 * line breaks, indents and the debug model line are shown to depend on what came before. The drain
 * tests then put events on a channel, run drain_until_complete against a captured file and look at
 * spinner frames, the erase sequence and where reading stops. The last test drives the same
 * rendering through copied sinks, which have to share their state.
 */
#include "agent_cli/tui_render.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include "event_printing.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

namespace fennowl::tui {
namespace {

using namespace agent;
using namespace std::chrono_literals;
namespace asio = boost::asio;

// The model name goes in as a callback that returns the captured copy, so it stays valid after
// this function returns. By default the callback yields nullopt.
RenderSettings settings(bool color, bool debug = false, std::optional<std::string> model = std::nullopt) {
  RenderSettings s;
  s.color = color;
  s.debug = debug;
  s.model_name = [model] { return model; };
  return s;
}

// Renders a sequence with one state; returns the text and whether the last
// event completed the turn.
std::string render(const std::vector<AgentEvent>& events, RenderSettings s, bool* complete = nullptr) {
  // Each call starts with fresh state, so one table row cannot affect the next.
  OutputState st(std::move(s));
  std::string out;
  bool done = false;
  // The flag is overwritten on each pass, so an earlier Done does not count if other events follow
  // it. An empty list leaves it false.
  for (const auto& ev : events) done = render_event(ev, st, out);
  if (complete != nullptr) *complete = done;
  return out;
}

// The empty capability list is deliberate input: its heading must still be printed, with nothing
// after the colon.
classifier::ClassificationOutput typo_classification() {
  return {{"intent", {{"typo", 0.75F}, {"bugfix", 0.5F}}}, {"capability", {}}, {"difficulty", {{"trivial", 0.8F}}}};
}

TEST(RenderEvent, SingleEvents) {
  struct Case {
    AgentEvent ev;
    const char* colored;
    const char* plain;
  };
  // Sizes are divided by 1024, so 1536 bytes show as 1.5 KiB. The value 3.25 is exact in binary
  // and a tie at one decimal, so it rounds to the even digit, 3.2. Turning colour off drops the
  // dim and yellow codes but keeps "\r\x1b[K", which is needed to rewrite the progress line. A
  // failed tool gets an "x" before its output, a carriage return before a newline is dropped, and
  // a final newline adds no empty row.
  const Case cases[] = {
      {Text{"hi"}, "\n  hi", "\n  hi"},
      {Thinking{"hmm"}, "\n\x1b[2mhmm\x1b[0m", "\nhmm"},
      {ToolProgress{std::nullopt, 1536}, "\r\x1b[K  \x1b[2mtool call … 1.5 KiB\x1b[0m", "\r\x1b[K  tool call … 1.5 KiB"},
      {ToolProgress{"write_file", 0}, "\r\x1b[K  \x1b[2mwrite_file … 0.0 KiB\x1b[0m", "\r\x1b[K  write_file … 0.0 KiB"},
      {ToolStart{"bash", "ls -la"}, "\n  bash ls -la\n", "\n  bash ls -la\n"},
      {ToolDone{"a\r\nb\n", false}, "  | x a\n  | x b\n", "  | x a\n  | x b\n"},
      {ToolDone{"one\n\nthree", true}, "  | one\n  | \n  | three\n", "  | one\n  | \n  | three\n"},
      {ToolDone{"", true}, "", ""},
      {TokenRate{12.5}, "", ""},
      {ContextUsage{100, 4096}, "", ""},
      {Warning{"careful"}, "\x1b[33m⚠ careful\x1b[0m\n", "⚠ careful\n"},
      {Warning{"routing is off", true}, "\x1b[2mrouting is off\x1b[0m\n", "routing is off\n"},
      {Done{}, "", ""},
      {ServerRestarted{2}, "\x1b[33m⚠ llama-server restarted (2/3). Retrying...\x1b[0m\n",
       "⚠ llama-server restarted (2/3). Retrying...\n"},
      {UserPrompt{"p"}, "", ""},
      {Plan{{"a"}}, "", ""},
      {Diagnosis{"d"}, "", ""},
      {StepStart{"dns", "DNS Resolution"}, "", ""},
      {StepComplete{"dns", "s", "d", StepStatus::Fail}, "", ""},
      {MemoryWarning{120, 2048.4, std::nullopt},
       "\x1b[33m⚠ Memory pressure: pageout_rate=120/s, swap=2048 MB\x1b[0m\n",
       "⚠ Memory pressure: pageout_rate=120/s, swap=2048 MB\n"},
      {MemoryWarning{7, 0.6, 3.25}, "\x1b[33m⚠ Memory pressure: pageout_rate=7/s, swap=1 MB tok/s: 3.2\x1b[0m\n",
       "⚠ Memory pressure: pageout_rate=7/s, swap=1 MB tok/s: 3.2\n"},
      {ModelSwap{"Big", "Small", "memory pressure"}, "Switched Big → Small — memory pressure\n",
       "Switched Big → Small — memory pressure\n"},
      {PromotionAvailable{"Big"}, "System pressure has eased. You can switch back to Big.\n",
       "System pressure has eased. You can switch back to Big.\n"},
      {CommandOutput{"Models:\n  S"}, "Models:\n  S\n", "Models:\n  S\n"},
      {Classification{router::RoutingDecision::standard("why"), typo_classification(), 1500},
       "\x1b[2mClassification:\n  intent: typo=0.750 bugfix=0.500\n  capability:\n  difficulty: trivial=0.800\n"
       "\x1b[0m\x1b[2mRoute: Standard: why\x1b[0m\n",
       "Classification:\n  intent: typo=0.750 bugfix=0.500\n  capability:\n  difficulty: trivial=0.800\n"
       "Route: Standard: why\n"},
      {ModelSwitch{"Small", "trivial typo"}, "\x1b[2mSwitching to Small\x1b[0m\n", "Switching to Small\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render({c.ev}, settings(true)), c.colored) << kind_name(c.ev);
    EXPECT_EQ(render({c.ev}, settings(false)), c.plain) << kind_name(c.ev);
  }
}

// Debug output adds what the normal form leaves out: the classification time in microseconds and
// the reason for a model switch.
TEST(RenderEvent, DebugForms) {
  const auto dbg = settings(false, true);
  EXPECT_EQ(render({Classification{router::RoutingDecision::fast_path("trivial typo"), typo_classification(), 42}},
                   dbg),
            "[DEBUG] classify (42 us): intent=typo=0.750 capability= difficulty=trivial=0.800\n"
            "[DEBUG] route: FastPath: trivial typo\n");
  EXPECT_EQ(render({ModelSwitch{"Small", "fast path"}}, dbg), "[DEBUG] switching to: Small (fast path)\n");
}

TEST(RenderEvent, Sequences) {
  struct Case {
    const char* name;
    std::vector<AgentEvent> events;
    const char* plain;
  };
  // Progress and answer text leave their line open, and the next event has to close it. After
  // progress, ToolStart therefore gives two newlines, one to close the line and one of its own,
  // while Done adds a newline only when something is open. 256 and 768 bytes are 0.25 and 0.75
  // KiB, ties that round to 0.2 and 0.8.
  const Case cases[] = {
      {"two texts share one indent", {Text{"Hello"}, Text{" world"}}, "\n  Hello world"},
      {"reasoning then answer", {Thinking{"a"}, Thinking{"b"}, Text{"c"}}, "\nab\n\n  c"},
      {"answer then reasoning then answer", {Text{"a"}, Thinking{"b"}, Text{"c"}}, "\n  a\nb\n\n  c"},
      {"progress rewritten in place then tool start",
       {ToolProgress{"bash", 256}, ToolProgress{"bash", 768}, ToolStart{"bash", "make"}},
       "\r\x1b[K  bash … 0.2 KiB\r\x1b[K  bash … 0.8 KiB\n\n  bash make\n"},
      {"answer closed by progress", {Text{"x"}, ToolProgress{std::nullopt, 1024}},
       "\n  x\n\r\x1b[K  tool call … 1.0 KiB"},
      {"done after open progress", {ToolProgress{"bash", 2048}, Done{}}, "\r\x1b[K  bash … 2.0 KiB\n"},
      {"done after answer", {Text{"ok"}, Done{}}, "\n  ok\n"},
      {"done with nothing open", {ToolStart{"bash", "true"}, ToolDone{"", true}, Done{}}, "\n  bash true\n"},
      {"a warning is a line of its own after the answer", {Text{"a"}, Warning{"w"}, Text{"b"}, Done{}},
       "\n  a\n⚠ w\n\n  b\n"},
      {"and after thinking", {Thinking{"t"}, Warning{"w"}, Done{}}, "\nt\n⚠ w\n"},
  };
  for (const auto& c : cases) {
    bool complete = false;
    EXPECT_EQ(render(c.events, settings(false), &complete), c.plain) << c.name;
    // Completion must be reported exactly for the rows whose last event is Done.
    EXPECT_EQ(complete, std::holds_alternative<Done>(c.events.back())) << c.name;
  }
}

TEST(RenderEvent, DebugModelLineOncePerTurn) {
  // Two turns in one state: the tool start does not trigger the model line, the first thinking
  // does, the answer after it does not repeat it, and Done makes it due again for "b".
  const std::vector<AgentEvent> turn = {ToolStart{"bash", "x"}, Thinking{"t"}, Text{"a"}, Done{},
                                        Text{"b"}, Done{}};
  EXPECT_EQ(render(turn, settings(false, true, "Qwen 7B")),
            "\n  bash x\n[DEBUG] model: Qwen 7B\n\nt\n\n  a\n[DEBUG] model: Qwen 7B\n\n  b\n");
  // No line without debug, and none for an empty name.
  EXPECT_EQ(render({Text{"a"}}, settings(false, false, "Qwen 7B")), "\n  a");
  EXPECT_EQ(render({Text{"a"}}, settings(false, true, "")), "\n  a");
  EXPECT_EQ(render({Text{"a"}}, settings(false, true, std::nullopt)), "\n  a");
}

// ---- the drain and the printing sink ----

using test::CapturedFile;

TEST(DrainUntilComplete, StopsAtDoneAndLeavesLaterEventsQueued) {
  rt::Runtime runtime(2, 1);
  auto [tx, rx] = make_event_channel();
  // Everything is queued before the drain starts, so the result does not depend on thread timing.
  for (AgentEvent ev : std::vector<AgentEvent>{TokenRate{3}, StepStart{"dns", "DNS"}, Text{"hi"}, Done{}, Text{"next"}})
    ASSERT_TRUE(tx.try_send(std::move(ev)));
  // With a 10 s spinner interval no frame comes due, yet the erase sequence is still expected.
  CapturedFile f;
  runtime.block_on(drain_until_complete(rx, f.get(), settings(false), 10s));
  // Invisible events keep the spinner; the first visible one erases it.
  EXPECT_EQ(f.text(), "\r \r\n  hi\n");
  EXPECT_EQ(rx.try_receive(), AgentEvent(Text{"next"}));
}

// Spinner frames ("\r" and a character) written to `f` so far, read with
// pread so that the writer's file position is left alone.
std::size_t frames_in(std::FILE* f) {
  const int fd = ::fileno(f);
  struct stat st {};
  // Zero frames on failure just makes the caller poll again.
  if (::fstat(fd, &st) != 0) return 0;
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  ssize_t n = ::pread(fd, text.data(), text.size(), 0);
  // A failed pread returns -1, which would become an enormous size if cast unchecked; a short read
  // drops the unfilled tail.
  text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  // A frame holds one "\r", so the count equals the frames as long as the erase sequence, which
  // holds two, has not been written.
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\r'));
}

TEST(DrainUntilComplete, SpinnerTurnsUntilSomethingVisibleArrives) {
  rt::Runtime runtime(2, 1);
  auto [tx, rx] = make_event_channel();
  CapturedFile f;
  // The producer goes by the frames written, not by the clock: five frames,
  // an invisible event, five more frames, then something visible.
  std::thread producer([sender = tx, file = f.get()] {
    // The polling is bounded, so a spinner that stalls leads to failed assertions instead of a
    // hang.
    auto wait_for_frames = [file](std::size_t n) {
      for (int i = 0; i < 10000 && frames_in(file) < n; ++i) std::this_thread::sleep_for(1ms);
    };
    wait_for_frames(5);
    sender(TokenRate{1});  // does not stop the spinner
    wait_for_frames(10);
    sender(Warning{"w"});
    sender(Done{});
  });
  runtime.block_on(drain_until_complete(rx, f.get(), settings(false), 5ms));
  // Joining has to wait until the drain has returned, since the producer waits for frames that
  // only the drain writes.
  producer.join();
  const std::string out = f.text();
  // Ten frames of two bytes plus the three bytes of "\r \r" make 23.
  ASSERT_GE(out.size(), 2U * 10 + 3);  // at least ten frames
  const std::string frames = "|/-\\";
  std::size_t i = 0;
  // No frame character is a space, so "\r " marks the start of the erase. Byte 8 begins frame 4,
  // which is "|" again; the invisible event must not restart this cycle.
  for (; i + 1 < out.size() && out[i] == '\r' && out[i + 1] != ' '; i += 2)
    EXPECT_EQ(out[i + 1], frames[(i / 2) % 4]) << "frame " << i / 2;
  EXPECT_GE(i / 2, 10U);
  EXPECT_EQ(out.substr(i), "\r \r⚠ w\n");
}

// The sender is moved into the thread rather than copied, because one left in this scope would
// keep the channel open and the drain would never return.
TEST(DrainUntilComplete, ReturnsWhenTheChannelEnds) {
  rt::Runtime runtime(2, 1);
  auto [tx, rx] = make_event_channel();
  tx.try_send(Text{"partial"});
  std::thread closer([sender = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    auto gone = std::move(sender);  // last sender goes: the channel ends
  });
  CapturedFile f;
  runtime.block_on(drain_until_complete(rx, f.get(), settings(false), 10s));
  closer.join();
  EXPECT_EQ(f.text(), "\r \r\n  partial");  // no Done: open lines stay open
}

TEST(PrintingSink, CopiesShareOneStateAndWriteThrough) {
  CapturedFile f;
  EventSink sink = printing_sink(f.get(), settings(false));
  // With separate states the copy would begin its own answer, giving "\n  a\n  b" instead of "\n
  // ab".
  EventSink copy = sink;
  sink(Text{"a"});
  copy(Text{"b"});  // same answer line: no second indent
  sink(Done{});
  // Unlike the drain, the sink writes no spinner erase before the text.
  EXPECT_EQ(f.text(), "\n  ab\n");
}

}  // namespace
}  // namespace fennowl::tui
