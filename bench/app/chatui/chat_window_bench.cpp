// The chat window's behaviour under load, on the offscreen platform, in a
// temporary home against the fake chat server:
//  - a turn of 20 tool rounds, each reading a 1 MB file: the main thread's
//    CPU time per round (the window's own work: request bodies, stream
//    events, bubbles, session lines);
//  - a switch to a session of 2,000 messages;
//  - constructing the window with 500 session files on disk;
//  - a message of about a megabyte (short lines, list items, one fenced code
//    block): pasted into the input, sent (until the user's bubble is shown)
//    and a switch to a stored chat holding it as question and answer; the
//    time of each until the window has painted again, and the growth of the
//    resident set's peak.
#include "bench_support.h"
#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QWindow>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "base/paths.h"
#include "chat/console.h"
#include "chatui/chat_window_controller.h"
#include "chatui/chat_input_text_view.h"
#include "chatui/chat_window_view.h"
#include "fake_services.h"
#include "fakes/fake_chat_server.h"
#include "test_support.h"

using namespace fennowl::app;
using namespace fennowl::app::chatui;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace sse = fennowl::fakes::sse;

namespace {

double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double threadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

struct Home {
  fennowl::test::TempDir dir;
  QByteArray old = qgetenv("HOME");
  Home() {
    qputenv("HOME", QByteArray::fromStdString(dir.path().string()));
    fennowl::paths::set_home_override_for_testing(dir.path().string());
    setConsoleSink([](const std::string&) {});
  }
  ~Home() {
    setConsoleSink(nullptr);
    fennowl::paths::clear_home_override_for_testing();
    qputenv("HOME", old);
  }
};

std::unique_ptr<ChatWindowController> makeController(fakes::FakeModelServerSupervisor& servers) {
  ChatWindowEnvironment env;
  env.servers = &servers;
  env.manifest = [] { return std::optional<ModelManifest>(ModelManifest{}); };
  auto c = std::make_unique<ChatWindowController>(std::move(env));
  c->view()->resize(960, 640);
  c->view()->show();
  return c;
}

void wait(const std::function<bool()>& done) {
  // Blocks between events: the main thread's CPU time is the window's work.
  while (!done()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

// Lets a window just shown be exposed and painted.
void settleWindow(ChatWindowController& c) {
  QWindow* w = c.view()->windowHandle();
  for (int i = 0; i < 1000 && !(w && w->isExposed()); ++i) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    w = c.view()->windowHandle();
  }
  QCoreApplication::sendPostedEvents();
  QCoreApplication::processEvents();
}

void BM_TwentyToolRoundsReading1MB(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Home home;
    fennowl::fakes::FakeChatServer server;
    server.set_record_bodies(false);
    fakes::FakeModelServerSupervisor servers;
    servers.setInstances({{"m", "Model", server.port(), ServerState::running()}});
    servers.setPrimaryModelId("m");
    auto c = makeController(servers);
    const fs::path wd = c->sessionStore().activeSession->workingDirectory;
    std::string line(99, 'x');
    line += '\n';
    std::string big;
    while (big.size() < 1024 * 1024) big += line;
    fennowl::test::write_file(wd / "big.txt", big);
    for (int i = 0; i < 20; ++i)
      server.push_sse({sse::content("Reading."), sse::tool_call(0, "c" + std::to_string(i), "read", R"({"path":"big.txt"})"),
                       sse::finish("tool_calls"), sse::done()});
    server.push_sse({sse::content("Done."), sse::finish("stop"), sse::done()});
    // The new window's first exposure and paint are not the rounds' work.
    settleWindow(*c);
    state.ResumeTiming();
    const auto t0 = Clock::now();
    const double cpu0 = threadCpuMs();
    c->sendPrompt(QStringLiteral("Read big.txt twenty times"));
    wait([&] { return !c->isStreaming(); });
    // What the end of the turn left to do (the last layout and paint) is the
    // window's work too.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    const double cpu = threadCpuMs() - cpu0;
    state.counters["wall_ms"] = msSince(t0);
    state.counters["main_cpu_ms_per_round"] = cpu / 21.0;
    state.counters["rounds"] = static_cast<double>(c->conversation().size());
    state.PauseTiming();
    c.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_TwentyToolRoundsReading1MB)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SwitchTo2000MessageSession(benchmark::State& state) {
  Home home;
  {
    ChatSession big;
    for (int i = 0; i < 2000; ++i) {
      ChatMessage m = i % 2 ? ChatMessage::assistant("Answer " + std::to_string(i) + ": " + std::string(200, 'a'))
                            : ChatMessage::user("Question " + std::to_string(i));
      big.persistMessage(m);
    }
    ChatSession small;
    small.persistMessage(ChatMessage::user("hello"));
  }
  fakes::FakeModelServerSupervisor servers;
  for (auto _ : state) {
    state.PauseTiming();
    auto c = makeController(servers);
    std::string target;
    for (const auto& s : c->sessionStore().sessions)
      if (s != c->sessionStore().activeSession) target = s->id;
    // Start from the other one.
    if (c->sessionStore().activeSession->conversation.size() > 10) {
      c->drawerDidSelectSession(target);
      for (const auto& s : c->sessionStore().sessions)
        if (s != c->sessionStore().activeSession) target = s->id;
    }
    QCoreApplication::processEvents();
    state.ResumeTiming();
    const auto t0 = Clock::now();
    c->drawerDidSelectSession(target);
    QCoreApplication::processEvents();
    state.counters["switch_ms"] = msSince(t0);
    // The bubbles made for it (the rest are made as the list is scrolled up).
    state.counters["bubbles_made"] = static_cast<double>(c->view()->bubbles().size());
    // Its parts: loading the file, and drawing the list again.
    state.PauseTiming();
    auto t1 = Clock::now();
    c->rebuildMessageList();
    QCoreApplication::processEvents();
    state.counters["rebuild_ms"] = msSince(t1);
    t1 = Clock::now();
    auto loaded = ChatSessionPersistence::loadConversation(*c->sessionStore().activeSession->fileURL);
    state.counters["load_ms"] = msSince(t1);
    state.ResumeTiming();
    state.counters["messages"] = static_cast<double>(c->conversation().size());
    state.PauseTiming();
    c.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SwitchTo2000MessageSession)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_StartWith500Sessions(benchmark::State& state) {
  Home home;
  for (int i = 0; i < 500; ++i) {
    ChatSession s;
    s.persistMessage(ChatMessage::user("Question number " + std::to_string(i)));
    s.persistMessage(ChatMessage::assistant("An answer of moderate length for session " + std::to_string(i)));
  }
  fakes::FakeModelServerSupervisor servers;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto c = makeController(servers);
    QCoreApplication::processEvents();
    state.counters["start_ms"] = msSince(t0);
    state.counters["sessions"] = static_cast<double>(c->sessionStore().sessions.size());
    state.PauseTiming();
    c.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartWith500Sessions)->Unit(benchmark::kMillisecond)->Iterations(3);

// A message of about `kib` KiB: shape 0 short lines, 1 list items, 2 one
// fenced code block of 100-character lines, 3 one line without a blank
// (minified data).
std::string bigMessage(int shape, int kib) {
  const std::size_t n = static_cast<std::size_t>(kib) * 1024;
  const std::string piece = shape == 0   ? "a\n"
                            : shape == 1 ? "- item\n"
                            : shape == 2 ? std::string(99, 'x') + "\n"
                                         : std::string("{\"key\":12345},");
  std::string out = shape == 2 ? "```\n" : "";
  while (out.size() < n) out += piece;
  if (shape == 2) out += "```";
  return out;
}

using fennowl::app::bench::peakKiB;
using fennowl::app::bench::resetPeak;

// Runs the event loop until nothing is left to do: the window has laid out
// and painted what the step changed.
void drain() {
  for (int i = 0; i < 5; ++i) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
  }
}

// The step `run`, then the event loop until the window has painted again:
// its time, and into `peakMiB` the growth of the resident set's peak over
// what it was before.
double timedStep(const std::function<void()>& run, double& peakMiB) {
  drain();
  resetPeak();
  const long base = fennowl::app::bench::rssKiB(::getpid());
  const auto t0 = Clock::now();
  run();
  drain();
  const double ms = msSince(t0);
  peakMiB = static_cast<double>(peakKiB() - base) / 1024;
  return ms;
}

// Two chats: one holding `message` from the user and the same as the answer,
// and a small one.
void storeBigMessageChat(const std::string& message) {
  ChatSession stored;
  stored.persistMessage(ChatMessage::user(message));
  stored.persistMessage(ChatMessage::assistant(message));
  ChatSession small;
  small.persistMessage(ChatMessage::user("hello"));
}

// Shows the small chat of storeBigMessageChat; returns the other one's id.
std::string showSmallChat(ChatWindowController& c) {
  auto other = [&] {
    for (const auto& s : c.sessionStore().sessions)
      if (s != c.sessionStore().activeSession) return s->id;
    return std::string();
  };
  if (c.conversation().size() > 1) {
    c.drawerDidSelectSession(other());
    settleWindow(c);
  }
  return other();
}

void BM_BigMessageInTheWindow(benchmark::State& state) {
  static const char* const names[] = {"lines", "list_items", "code_block"};
  const int shape = static_cast<int>(state.range(0));
  const std::string message = bigMessage(shape, static_cast<int>(state.range(1)));
  const QString text = QString::fromStdString(message);
  state.SetLabel(names[shape]);
  Home home;
  storeBigMessageChat(message);
  fennowl::fakes::FakeChatServer server;
  server.set_record_bodies(false);
  fakes::FakeModelServerSupervisor servers;
  servers.setInstances({{"m", "Model", server.port(), ServerState::running()}});
  servers.setPrimaryModelId("m");
  for (auto _ : state) {
    state.PauseTiming();
    server.push_sse({sse::content("Fine."), sse::finish("stop"), sse::done()});
    auto c = makeController(servers);
    settleWindow(*c);
    // Paste and send in the small chat; then switch to the stored one.
    const std::string storedId = showSmallChat(*c);
    QGuiApplication::clipboard()->setText(text);
    drain();
    state.ResumeTiming();
    double peak = 0;
    state.counters["paste_ms"] = timedStep([&] { c->view()->inputTextView()->paste(); }, peak);
    state.counters["paste_peak_mib"] = peak;
    state.counters["send_ms"] = timedStep([&] { c->sendTapped(); }, peak);
    state.counters["send_peak_mib"] = peak;
    state.counters["bubbles"] = static_cast<double>(c->view()->bubbles().size());
    wait([&] { return !c->isStreaming(); });
    state.counters["switch_ms"] = timedStep([&] { c->drawerDidSelectSession(storedId); }, peak);
    state.counters["switch_peak_mib"] = peak;
    state.counters["text_mib"] = static_cast<double>(message.size()) / (1024 * 1024);
    state.PauseTiming();
    c.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_BigMessageInTheWindow)
    ->ArgsProduct({{0, 1, 2}, {512, 1024}})
    ->ArgNames({"shape", "kib"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// The input alone: a message of about a megabyte pasted, then a key typed
// at its end; the time of each until the window has painted again, and the
// growth of the resident set's peak.
void BM_PasteAndTypeInTheInput(benchmark::State& state) {
  static const char* const names[] = {"lines", "list_items", "code_block", "one_line"};
  const int shape = static_cast<int>(state.range(0));
  const QString text = QString::fromStdString(bigMessage(shape, static_cast<int>(state.range(1))));
  state.SetLabel(names[shape]);
  Home home;
  fakes::FakeModelServerSupervisor servers;
  for (auto _ : state) {
    state.PauseTiming();
    auto c = makeController(servers);
    settleWindow(*c);
    ChatInputTextView* input = c->view()->inputTextView();
    input->setFocus();
    QGuiApplication::clipboard()->setText(text);
    drain();
    state.ResumeTiming();
    double peak = 0;
    state.counters["paste_ms"] = timedStep([&] { input->paste(); }, peak);
    state.counters["paste_peak_mib"] = peak;
    state.counters["type_ms"] = timedStep(
        [&] {
          QKeyEvent press(QEvent::KeyPress, Qt::Key_Z, Qt::NoModifier, QStringLiteral("z"));
          QCoreApplication::sendEvent(input, &press);
        },
        peak);
    state.counters["type_peak_mib"] = peak;
    state.counters["text_mib"] = static_cast<double>(text.size()) / (1024 * 1024);
    state.PauseTiming();
    c.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PasteAndTypeInTheInput)
    ->ArgsProduct({{0, 1, 2, 3}, {512, 1024}})
    ->ArgNames({"shape", "kib"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// The switch alone, to a chat holding a big message from the user and the
// same as the answer, for the sizes whose paste takes too long to measure
// the switch after it: the time until the window has painted it, its
// memory, and how it scrolls (up a page at a time, ten times, the longest
// turn).
void BM_SwitchToABigMessage(benchmark::State& state) {
  static const char* const names[] = {"lines", "list_items", "code_block"};
  const int shape = static_cast<int>(state.range(0));
  const std::string message = bigMessage(shape, static_cast<int>(state.range(1)));
  state.SetLabel(names[shape]);
  Home home;
  storeBigMessageChat(message);
  fakes::FakeModelServerSupervisor servers;
  for (auto _ : state) {
    state.PauseTiming();
    auto c = makeController(servers);
    settleWindow(*c);
    const std::string storedId = showSmallChat(*c);
    state.ResumeTiming();
    double peak = 0;
    state.counters["switch_ms"] = timedStep([&] { c->drawerDidSelectSession(storedId); }, peak);
    state.counters["switch_peak_mib"] = peak;
    state.PauseTiming();
    QScrollBar* bar = c->view()->scrollView()->verticalScrollBar();
    double longest = 0;
    for (int i = 0; i < 10; ++i) {
      const auto t0 = Clock::now();
      bar->setValue(bar->value() - bar->pageStep());
      drain();
      longest = std::max(longest, msSince(t0));
    }
    state.counters["max_scroll_turn_ms"] = longest;
    state.counters["text_mib"] = static_cast<double>(message.size()) / (1024 * 1024);
    c.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SwitchToABigMessage)
    ->ArgsProduct({{0, 1, 2}, {512, 1024}})
    ->ArgNames({"shape", "kib"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  fennowl::app::bench::useOffscreenPlatformByDefault();
  return fennowl::app::bench::runBenchmarks<QApplication>(argc, argv);
}
