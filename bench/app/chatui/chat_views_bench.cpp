// The chat window's views under load, on the offscreen platform:
//  - streaming 10,000 tokens, one per event-loop turn, into the last bubble
//    of a 300-message conversation: main-thread time per token (mean, p99,
//    longest turn);
//  - the final Markdown rendering of a 100 KB answer, and of 1 MB answers
//    shaped to make a renderer slow;
//  - building the message list of a 1,000-message conversation: every bubble
//    at once, and the newest only (older ones made as the list is scrolled
//    up), then scrolled to its top.
#include "bench_support.h"
#include "chatui/chat_bubble_view.h"
#include "chatui/chat_drawer_view.h"
#include "chatui/chat_welcome_view.h"
#include "chatui/chat_window_view.h"
#include "chatui/lazy_text_layout.h"
#include "chatui/markdown_document.h"
#include "chatui/markdown_runs.h"
#include "chatui/streaming_text_view.h"

#include <QApplication>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextDocument>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <thread>
#include <vector>

using namespace fennowl::app::chatui;
using Clock = std::chrono::steady_clock;

namespace {

double msSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

QString markdownAnswer(int approxBytes) {
  const QString block = QStringLiteral(
      "## Step\n\nThis paragraph has **bold**, *italic*, `code` and a [link](https://example.com/x).\n"
      "- first point with snake_case_name\n- second point ~~old~~ new\n  1) nested\n\n"
      "```cpp\nint main() {\n  return 0;\n}\n```\n> quoted line\n\n---\n");
  QString out;
  while (out.size() < approxBytes) out += block;
  return out;
}

void settle() {
  for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
}

ChatBubbleView* makeMessage(int i) {
  auto* b = new ChatBubbleView(i % 2 ? ChatBubbleView::Role::assistant : ChatBubbleView::Role::user);
  b->enqueueBody(i % 2 ? markdownAnswer(600) : QStringLiteral("Question %1: how do I do this in a portable way?").arg(i));
  b->finalizeThinking();
  b->finalizeBody();
  return b;
}

// The chat window's view as the benchmarks show it: 1100 × 800, the
// welcome view hidden.
void showWindow(ChatWindowView* view) {
  view->welcomeView()->hide();
  view->resize(1100, 800);
  view->show();
}

void BM_StreamTokensUnder300Messages(benchmark::State& state) {
  for (auto _ : state) {
    ListDrawerSource sessions;
    ChatWindowView view(&sessions);
    showWindow(&view);
    for (int i = 0; i < 300; ++i) view.addBubble(makeMessage(i), false);
    view.scrollToBottom();
    auto* bubble = new ChatBubbleView(ChatBubbleView::Role::assistant);
    view.addBubble(bubble);
    settle();

    const int tokens = 10000;
    std::vector<double> turns;
    turns.reserve(tokens);
    QScrollBar* bar = view.scrollView()->verticalScrollBar();
    double scrollTotal = 0;
    int scrollTurns = 0;
    for (int i = 0; i < tokens; ++i) {
      const int before = bar->value();
      auto t0 = Clock::now();
      bubble->enqueueBody(i % 40 == 39 ? QStringLiteral("\n") : QStringLiteral("tok%1 ").arg(i % 100));
      view.throttledScrollToBottom();
      QCoreApplication::processEvents();  // one event-loop turn: flush, layout, scroll, paint
      turns.push_back(msSince(t0));
      if (bar->value() != before) {
        scrollTotal += turns.back();
        ++scrollTurns;
      }
    }
    double total = 0;
    for (double t : turns) total += t;
    std::vector<double> sorted = turns;
    std::sort(sorted.begin(), sorted.end());
    state.counters["mean_ms_per_token"] = total / tokens;
    // The turns where a new line scrolled the list, and the others.
    state.counters["scroll_turns"] = scrollTurns;
    state.counters["final_scroll"] = bar->value();
    state.counters["mean_ms_scroll_turn"] = scrollTurns > 0 ? scrollTotal / scrollTurns : 0;
    state.counters["mean_ms_other_turn"] = (total - scrollTotal) / std::max(1, tokens - scrollTurns);
    state.counters["median_ms"] = sorted[static_cast<std::size_t>(tokens / 2)];
    state.counters["p90_ms"] = sorted[static_cast<std::size_t>(tokens * 0.9)];
    state.counters["p99_ms"] = sorted[static_cast<std::size_t>(tokens * 0.99)];
    state.counters["max_turn_ms"] = sorted.back();
    state.counters["turns_over_16ms"] =
        static_cast<double>(std::count_if(turns.begin(), turns.end(), [](double t) { return t > 16; }));
  }
}
BENCHMARK(BM_StreamTokensUnder300Messages)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_FinalizeMarkdown100KB(benchmark::State& state) {
  const QString answer = markdownAnswer(100 * 1024);
  ListDrawerSource sessions;
  ChatWindowView view(&sessions);
  showWindow(&view);
  settle();
  double mainTotal = 0, shownTotal = 0, mainMax = 0;
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The answer has streamed into a bubble of the list.
    auto* bubble = new ChatBubbleView(ChatBubbleView::Role::assistant);
    view.addBubble(bubble);
    settle();
    bubble->enqueueBody(answer);
    settle();
    const int width = bubble->bodyTextView()->width();
    state.ResumeTiming();
    // The main thread's part: the call, then (the rendering made on a worker
    // thread) the turn that shows it, lays it out and measures it. The
    // event-loop turns in between are the window's own.
    auto t0 = Clock::now();
    bubble->finalizeBody();
    double mainMs = msSince(t0);
    while (bubble->markdownPending()) {
      auto t1 = Clock::now();
      QCoreApplication::processEvents();
      if (!bubble->markdownPending()) {
        mainMs += msSince(t1);
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    }
    // The height at the bubble's width: the document is laid out.
    auto t2 = Clock::now();
    benchmark::DoNotOptimize(bubble->bodyTextView()->heightForWidth(width));
    mainMs += msSince(t2);
    const double shownMs = msSince(t0);
    state.SetIterationTime(mainMs / 1000.0);
    mainTotal += mainMs;
    shownTotal += shownMs;
    mainMax = std::max(mainMax, mainMs);
    ++n;
    state.PauseTiming();
    view.removeAllBubbles();
    settle();
    state.ResumeTiming();
  }
  state.counters["source_bytes"] = static_cast<double>(answer.size());
  // Time reported: main-thread time per answer. Also: its worst, and the
  // time until the rendering is on screen.
  state.counters["main_thread_ms"] = mainTotal / n;
  state.counters["main_thread_max_ms"] = mainMax;
  state.counters["until_shown_ms"] = shownTotal / n;
}
BENCHMARK(BM_FinalizeMarkdown100KB)->Unit(benchmark::kMillisecond)->Iterations(10)->UseManualTime();

// The parts of that: the run model alone, and the runs into a document.
void BM_MarkdownParts100KB(benchmark::State& state) {
  const QString answer = markdownAnswer(100 * 1024);
  const std::u16string_view source(reinterpret_cast<const char16_t*>(answer.utf16()), answer.size());
  double runsMs = 0, insertMs = 0, layoutMs = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto runs = fennowl::app::markdown::render(source);
    runsMs += msSince(t0);
    QTextDocument doc;
    doc.setDocumentMargin(0);
    t0 = Clock::now();
    QTextCursor cursor(&doc);
    insertStyledText(cursor, runs, QApplication::palette());
    insertMs += msSince(t0);
    t0 = Clock::now();
    doc.setTextWidth(760);
    benchmark::DoNotOptimize(doc.size());
    layoutMs += msSince(t0);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["runs_ms"] = runsMs / n;
  state.counters["insert_ms"] = insertMs / n;
  state.counters["layout_ms"] = layoutMs / n;
}
BENCHMARK(BM_MarkdownParts100KB)->Unit(benchmark::kMillisecond)->Iterations(10);

// Answers shaped to make a renderer slow: a fenced block of one long line
// and many empty ones, and single lines of one inline construct repeated
// (italics, code spans, bold, links) or of unclosed brackets, and many
// one-character lines; an answer of every construct (the 100 KB answer's
// text, repeated); lines of 25 italic words. Argument 0
// picks the shape, argument 1 the size in KiB. Times: the run model, the
// document built from it, and its layout at a bubble's width; peak_mib is
// the growth of the resident set's peak over the text's own size.
//
// At 1 MiB (2 MiB as UTF-16), run model / document / layout, peak, on the
// loaded 8-core development machine (several runs, typical):
//   shape        before                          after
//   code_block   16 / 1,039 / 1,066 ms, 285 MiB  25 / 30 / 350 ms, 50 MiB
//   italics      112 / 465 / 625 ms, 74 MiB      7 / 3 / 120 ms, 35 MiB
//   code_spans   119 / 492 / 629 ms, 72 MiB      3 / 3 / 117 ms, 34 MiB
//   bold         155 / 378 / 551 ms, 151 MiB     4 / 3 / 102 ms, 34 MiB
//   links        154 / 332 / 516 ms, 146 MiB     4 / 3 / 106 ms, 34 MiB
//   brackets     14 / 13 / 230 ms, 46 MiB        8 / 7 / 145 ms, 34 MiB
//   lines        (not measured)                  180 / 1,800 / 1,900 ms, 430 MiB
//   answer       (not measured)                  35-60 / 250 / 410 ms, 79 MiB
//   italic_lines (not measured)                  55 / 240 / 370 ms, 55 MiB
// A long code block is held in paragraphs of many lines; a line of more
// than 10,000 style runs, and every line past 200,000 runs in all, show as
// written. In a document of 1,000 paragraph breaks or more, lines outside a
// code block share paragraphs too. A document of 128 K characters or 8,000
// paragraphs is laid out as a bubble lays it out (LazyTextLayout): measured,
// and only its last two screens (what the bubble shows first) shaped; one
// paragraph of a megabyte (italics ... brackets) is still shaped whole.
// (A peak measured right after a larger one reads low: run a shape alone
// for its peak.)
QString hostileAnswer(int shape, int kib) {
  const qsizetype n = static_cast<qsizetype>(kib) * 1024;
  auto repeated = [n](const QString& piece) {
    QString out;
    out.reserve(n + piece.size());
    while (out.size() < n) out += piece;
    return out;
  };
  switch (shape) {
    case 0: return QStringLiteral("```\n") + QString(n / 2, QLatin1Char('x')) + QString(n / 2, QLatin1Char('\n')) +
                   QStringLiteral("```");
    case 1: return repeated(QStringLiteral("_a_ "));
    case 2: return repeated(QStringLiteral("`a` "));
    case 3: return repeated(QStringLiteral("**a** "));
    case 4: return repeated(QStringLiteral("[a](b) "));
    case 5: return QString(n, QLatin1Char('['));
    case 6: return repeated(QStringLiteral("a\n"));
    case 7: return markdownAnswer(static_cast<int>(n));
    case 9: return repeated(QStringLiteral("- item\n"));
    default: return repeated(QStringLiteral("_a_ ").repeated(25) + QLatin1Char('\n'));
  }
}

using fennowl::app::bench::peakKiB;
using fennowl::app::bench::resetPeak;

void BM_MarkdownHostile(benchmark::State& state) {
  static const char* const names[] = {"code_block", "italics", "code_spans", "bold", "links", "brackets", "lines", "answer", "italic_lines", "list_items"};
  const int shape = static_cast<int>(state.range(0));
  const QString answer = hostileAnswer(shape, static_cast<int>(state.range(1)));
  const std::u16string_view source(reinterpret_cast<const char16_t*>(answer.utf16()), answer.size());
  state.SetLabel(names[shape]);
  double runsMs = 0, documentMs = 0, layoutMs = 0;
  long peak = 0;
  int blocks = 0;
  for (auto _ : state) {
    resetPeak();
    const long base = fennowl::app::bench::rssKiB(::getpid());
    auto t0 = Clock::now();
    auto runs = fennowl::app::markdown::render(source);
    runsMs += msSince(t0);
    t0 = Clock::now();
    QTextDocument doc;
    doc.setDocumentMargin(0);
    QTextCursor cursor(&doc);
    insertStyledText(cursor, runs, QApplication::palette());
    documentMs += msSince(t0);
    // Laid out as a bubble lays it out: a very long document lays out the
    // screen it shows (its end), the rest is measured.
    t0 = Clock::now();
    LazyTextLayout::installIfSuited(&doc);
    doc.setTextWidth(760);
    const QSizeF size = doc.size();
    if (auto* lazy = qobject_cast<LazyTextLayout*>(doc.documentLayout())) {
      lazy->layoutRange(size.height() - 1600, size.height(), size.height());
    }
    benchmark::DoNotOptimize(doc.size());
    layoutMs += msSince(t0);
    blocks = doc.blockCount();
    peak = std::max(peak, peakKiB() - base);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["runs_ms"] = runsMs / n;
  state.counters["document_ms"] = documentMs / n;
  state.counters["layout_ms"] = layoutMs / n;
  state.counters["peak_mib"] = static_cast<double>(peak) / 1024;
  state.counters["blocks"] = blocks;
  state.counters["text_mib"] = static_cast<double>(answer.size()) * 2 / (1024 * 1024);
}
BENCHMARK(BM_MarkdownHostile)
    ->ArgsProduct({{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {16, 64, 512, 1024}})
    ->ArgNames({"shape", "kib"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

void BM_BuildList1000Messages(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    ListDrawerSource sessions;
    auto* view = new ChatWindowView(&sessions);
    showWindow(view);
    settle();
    state.ResumeTiming();
    auto t0 = Clock::now();
    std::vector<ChatBubbleView*> bubbles;
    for (int i = 0; i < 1000; ++i) bubbles.push_back(makeMessage(i));
    state.counters["make_ms"] = msSince(t0);
    t0 = Clock::now();
    for (auto* b : bubbles) view->addBubble(b, false);
    state.counters["add_ms"] = msSince(t0);
    t0 = Clock::now();
    view->scrollToBottom();
    QCoreApplication::processEvents();
    state.counters["layout_ms"] = msSince(t0);
    state.PauseTiming();
    delete view;
    state.ResumeTiming();
  }
}
BENCHMARK(BM_BuildList1000Messages)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_BuildLazyList1000Messages(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    ListDrawerSource sessions;
    auto* view = new ChatWindowView(&sessions);
    showWindow(view);
    settle();
    state.ResumeTiming();
    auto t0 = Clock::now();
    std::vector<ChatWindowView::BubbleMaker> makers;
    for (int i = 0; i < 1000; ++i) makers.push_back([i] { return makeMessage(i); });
    view->setLazyBubbles(std::move(makers));
    view->scrollToBottom();
    QCoreApplication::processEvents();
    state.counters["build_ms"] = msSince(t0);
    state.counters["bubbles_made"] = static_cast<double>(view->bubbles().size());
    // Scrolling up a viewport at a time, one event-loop turn each, to the
    // oldest message: the longest turn.
    state.PauseTiming();
    QScrollBar* bar = view->scrollView()->verticalScrollBar();
    double longest = 0, fillTotal = 0, firstFills = 0;
    int turns = 0, fillTurns = 0;
    while (view->pendingBubbleCount() > 0 || bar->value() > 0) {
      const std::size_t pending = view->pendingBubbleCount();
      const auto t1 = Clock::now();
      bar->setValue(bar->value() - bar->pageStep());
      QCoreApplication::processEvents();
      const double ms = msSince(t1);
      longest = std::max(longest, ms);
      ++turns;
      if (view->pendingBubbleCount() != pending) {
        fillTotal += ms;
        if (++fillTurns <= 10) firstFills += ms;
      }
    }
    state.counters["scroll_up_turns"] = turns;
    state.counters["max_scroll_turn_ms"] = longest;
    // The turns that made older bubbles: all, and the first ten (a short
    // list above them).
    state.counters["fill_turns"] = fillTurns;
    state.counters["mean_fill_turn_ms"] = fillTurns > 0 ? fillTotal / fillTurns : 0;
    state.counters["mean_first10_fill_turn_ms"] = fillTurns > 0 ? firstFills / std::min(fillTurns, 10) : 0;
    delete view;
    state.ResumeTiming();
  }
}
BENCHMARK(BM_BuildLazyList1000Messages)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  fennowl::app::bench::useOffscreenPlatformByDefault();
  return fennowl::app::bench::runBenchmarks<QApplication>(argc, argv);
}
