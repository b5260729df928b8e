/*
 * Checks ChatBubbleView, from its static text formatters to its behaviour as a live widget. The
 * formatter tests compare exact strings and need no bubble. The widget tests queue text with
 * enqueueBody or enqueueThinking, let the event loop turn so that it is written, and then read the
 * views. finalizeBody ends the message and may replace the streamed text with rendered Markdown,
 * at once or from a worker thread. The application palette is shared by the whole process, so
 * tests that change it save it first and restore it last.
 */
#include "chatui/chat_bubble_view.h"
#include "ui/clamped_label.h"
#include "chatui/chat_theme.h"
#include "chatui/elided_label.h"
#include "chatui/markdown_document.h"
#include "chatui/streaming_text_view.h"
#include "chatui/typing_indicator_view.h"

#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QImage>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>
#include <QThreadPool>
#include <QTextBlock>
#include <QTextBoundaryFinder>
#include <QTextDocument>
#include <QToolButton>
#include <gtest/gtest.h>
#include <limits>

using fennowl::app::ChatImage;
using fennowl::app::ChatStreamMetrics;
using fennowl::app::RouteTarget;
using fennowl::app::RoutingDecision;
using fennowl::app::ToolCall;
using fennowl::app::ToolResult;
using fennowl::app::chatui::ChatBubbleView;
using fennowl::app::chatui::TextRole;

namespace {

using Role = ChatBubbleView::Role;

// Queued text is written when the event loop runs, so a test calls this between queueing text and
// reading the view.
void runEventLoopTurn() { QCoreApplication::processEvents(); }

QString bodyText(const ChatBubbleView& b) { return b.bodyTextView()->plainText(); }

// The colour role of the body's first character.
int bodyRoleAt(const ChatBubbleView& b, int position) {
  QTextCursor c(b.bodyTextView()->textDocument());
  // charFormat() describes the character before the cursor, so the cursor is set one past the
  // character asked for: position 0 needs cursor position 1.
  c.setPosition(position + 1);
  return c.charFormat().intProperty(fennowl::app::chatui::foregroundRoleProperty);
}

TEST(BubbleFormatStats, Table) {
  struct Case {
    // The initialisers below run: prompt tokens, completion tokens, whether the completion count
    // is an estimate, seconds to first token, tokens per second, whether the numbers are final.
    ChatStreamMetrics m;
    const char* expected;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // A tilde marks an estimated count. A rate of zero or infinity is shown as n/a, like a missing
  // one. The time to first token is shown in milliseconds below one second and in seconds from
  // there on; the unit is chosen before rounding, so 0.9996 reads "1000 ms" while 1.0 reads "1.00
  // s". A missing prompt count reads n/a while streaming and is left out once the numbers are
  // final.
  const std::vector<Case> cases = {
      {{1532, 212, true, 0.64, 41.72, false}, "41.7 tok/s   prompt 1532   completion ~212   TTFT 640 ms  (streaming)"},
      {{std::nullopt, 0, true, std::nullopt, std::nullopt, false},
       "n/a tok/s   prompt n/a   completion ~0   TTFT n/a  (streaming)"},
      {{10, 5, false, 0.9996, 0.0, true}, "n/a tok/s   prompt 10   completion 5   TTFT 1000 ms"},
      {{10, 5, false, 1.0, inf, true}, "n/a tok/s   prompt 10   completion 5   TTFT 1.00 s"},
      {{10, 5, false, 2.345, 12.0, true}, "12.0 tok/s   prompt 10   completion 5   TTFT 2.35 s"},
      // An answer that ended before its prompt was counted (stopped, cut
      // off) says nothing of it.
      {{std::nullopt, 7, true, 0.2, 30.0, true}, "30.0 tok/s   completion ~7   TTFT 200 ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(ChatBubbleView::formatStats(c.m).toStdString(), c.expected);
}

TEST(BubbleRoutingLine, Table) {
  RoutingDecision local;
  local.label = "easy";
  // Shown with two decimals, so 0.876 becomes 0.88.
  local.confidence = 0.876;
  local.port = 8787;
  local.modelName = "Qwen";
  // The copy keeps the label and confidence of the first decision, which shows that it is the
  // fallback reason that takes them off the line.
  RoutingDecision localNoThink = local;
  localNoThink.disableThinking = true;
  localNoThink.fallbackReason = "no key";
  // No model name is set, so the line has to use the general words "local model".
  RoutingDecision noVerdict;
  noVerdict.label = "XL_local";
  noVerdict.port = 8787;
  noVerdict.fallbackReason = "classifier binary not found";
  // No confidence is set for the cloud decisions, so their label stands without a number in
  // brackets. The two differ in target and model, and the target picks the symbol in front of the
  // name.
  RoutingDecision flash;
  flash.target = RouteTarget::cloudFlash;
  flash.label = "hard";
  flash.modelName = "qwen3.6-flash";
  RoutingDecision frontier = flash;
  frontier.target = RouteTarget::cloudFrontier;
  frontier.modelName = "qwen3.8-max-preview";
  struct Case {
    RoutingDecision d;
    const char* expected;
  };
  for (const auto& c : std::vector<Case>{
           {local, "\u2192 Qwen  \u00B7  easy (0.88)  \u00B7  :8787"},
           // A fallback: the model and why it answers, not a label that is
           // no verdict.
           {localNoThink, "\u2192 Qwen  \u00B7  :8787  \u00B7  no-think  \u00B7  fallback: no key"},
           {noVerdict, "\u2192 local model  \u00B7  :8787  \u00B7  fallback: classifier binary not found"},
           {flash, "\u2192 \u26A1 qwen3.6-flash  \u00B7  hard"},
           {frontier, "\u2192 \U0001F680 qwen3.8-max-preview  \u00B7  hard"},
       }) {
    EXPECT_EQ(ChatBubbleView::routingLine(c.d).toStdString(), c.expected);
  }
}

TEST(BubbleToolLines, TruncationAndResultMatching) {
  std::vector<ToolCall> calls = {{"1", "read_file", R"({"path":"a"})"}, {"2", "bash", R"({"command":"ls"})"}};
  // 500 characters is the longest result shown whole. One more and it is cut to 497 plus three
  // dots, which makes 500 again.
  std::string exactly500(500, 'x');
  std::string over(501, 'y');
  EXPECT_EQ(ChatBubbleView::toolCallText({calls[0]}, std::vector<ToolResult>{{exactly500, true}}).toStdString(),
            "\n\U0001F527 read_file(path: a)\n  \u2705 " + exactly500 + "\n");
  EXPECT_EQ(ChatBubbleView::toolCallText({calls[0]}, std::vector<ToolResult>{{over, false}}).toStdString(),
            "\n\U0001F527 read_file(path: a)\n  \u274C " + std::string(497, 'y') + "...\n");
  // Characters are user-perceived: 501 flags (two code points each) are cut
  // after 497 of them.
  std::string flags;
  for (int i = 0; i < 501; ++i) flags += "\U0001F1EB\U0001F1F7";
  QString cut = ChatBubbleView::toolCallText({calls[0]}, std::vector<ToolResult>{{flags, true}});
  EXPECT_TRUE(cut.endsWith(QStringLiteral("...\n")));
  // The part after the check mark is 497 flags, three dots and the closing line break. Each flag
  // takes four UTF-16 units, so a cut counted in QChars would keep far fewer flags.
  EXPECT_EQ(fennowl::app::chatui::graphemeCount(cut.section(QStringLiteral("\u2705 "), 1)), 497 + 3 + 1);
  // Two calls, one result: only the first gets a result line; extra results
  // are ignored.
  EXPECT_EQ(ChatBubbleView::toolCallText(calls, std::vector<ToolResult>{{"ok", true}}).toStdString(),
            "\n\U0001F527 read_file(path: a)\n  \u2705 ok\n\n\U0001F527 bash(command: ls)\n");
  EXPECT_EQ(ChatBubbleView::toolCallText({calls[1]}, std::vector<ToolResult>{{"a", true}, {"b", true}}).count(u'\u2705'),
            1);
  // With no result list at all, the call's own line is still written and no result line follows.
  EXPECT_EQ(ChatBubbleView::toolCallText({calls[1]}, std::nullopt).toStdString(),
            "\n\U0001F527 bash(command: ls)\n");
  // The lines of several calls are each call's lines (the window writes
  // them so, made as each tool finishes).
  const std::vector<ToolResult> two = {{over, false}, {"ok", true}};
  EXPECT_EQ(ChatBubbleView::toolCallText(calls, two),
            ChatBubbleView::toolCallText({calls[0]}, std::vector<ToolResult>{two[0]}) +
                ChatBubbleView::toolCallText({calls[1]}, std::vector<ToolResult>{two[1]}));
}

// A call's arguments read as the model meant them: a string's text itself
// (its line breaks and quotes as they are), other values as written, in the
// order of their keys (as the chat's file keeps them), and
// arguments that are not a well-formed object as they came, in time linear
// in their length whatever their nesting.
TEST(BubbleToolLines, ArgumentsReadAsText) {
  struct Case {
    std::string arguments;
    std::string shown;
  };
  // A well-formed object with 200000 nested arrays. A reader that called itself for each level
  // could run out of stack here. The expected text drops the five characters before the value and
  // the closing brace, hence substr(5, size - 6) below.
  const std::string deep = "{\"a\":" + std::string(200000, '[') + std::string(200000, ']') + "}";
  // Keys come out sorted, so content stands before path although path was written first. Nested
  // values keep their own spacing, and a bracket inside a string does not end the array around it.
  // A surrogate pair becomes one character, while a lone surrogate becomes U+FFFD. Text after the
  // object, an open string or an unknown escape makes the whole input appear as it came, with no
  // part of it decoded.
  const std::vector<Case> cases = {
      {R"({"command":"cu\\\nrl -s \"x\""})", "command: cu\\\nrl -s \"x\""},
      {R"({"path":"a.txt","content":"line 1\nline 2\ttab","timeout":5})",
       "content: line 1\nline 2\ttab, path: a.txt, timeout: 5"},
      {R"( { "js" : "1/2" , "n" : [1, {"b": "]"}] , "t":true , "z":null } )", "js: 1/2, n: [1, {\"b\": \"]\"}], t: true, z: null"},
      {R"({"s":"\u00e9\ud83d\ude00\ud800"})", "s: \u00e9\U0001F600\uFFFD"},
      {"{}", ""},
      {R"({"a":1} trailing)", R"({"a":1} trailing)"},
      {R"({"a":"open)", R"({"a":"open)"},
      {R"({"a":"bad \x escape"})", R"({"a":"bad \x escape"})"},
      {"[1,2]", "[1,2]"},
      {"not json", "not json"},
      {"", ""},
      {deep, std::string("a: ") + deep.substr(5, deep.size() - 6)},
      {"{\"a\":" + std::string(100000, '['), "{\"a\":" + std::string(100000, '[')},
  };
  // The message shows just the first 80 characters of the input, since the nested cases are
  // hundreds of thousands long.
  for (const auto& c : cases)
    EXPECT_EQ(ChatBubbleView::readableArguments(c.arguments).toStdString(), c.shown) << c.arguments.substr(0, 80);
  // The whole line uses the same reading: in the JSON the two escapes stand for a backslash and a
  // line break, and both reach the line as they are.
  EXPECT_EQ(ChatBubbleView::toolCallLine({"1", "bash", R"({"command":"ls \\\n -l"})"}).toStdString(),
            "\n\U0001F527 bash(command: ls \\\n -l)\n");
}

// Long outputs are cut where the whole output would be cut, whatever lies
// near the part read first: clusters that run across it, fewer than 501
// characters in many bytes, bytes that are not UTF-8.
TEST(BubbleToolLines, LongOutputsAreCutAsAWhole) {
  // The plain way to get the answer, used as the reference: convert the whole output, list where
  // each character ends, and cut if there are more than 500. ends[496] is the end of the 497th
  // character.
  auto expected = [](const std::string& output) {
    const QString text = QString::fromStdString(output);
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    std::vector<qsizetype> ends;
    for (qsizetype b = finder.toNextBoundary(); b != -1; b = finder.toNextBoundary()) ends.push_back(b);
    return ends.size() <= 500 ? text : text.left(ends[496]) + QStringLiteral("...");
  };
  auto repeat = [](const std::string& piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
  };
  const std::string accent = "e" + repeat("\u0301", 30);  // one character in 61 bytes
  // The rows put the cut where bytes, code points and characters disagree. 300 accented letters
  // are 18300 bytes yet stay whole, while 600 of them are cut. 499 letters plus one long cluster
  // make exactly 500 characters and stay whole; a single "c" more makes 501 and moves the cut back
  // to 497. The lone 0xC3 bytes each begin a sequence that is not completed, so they test the
  // conversion as well as the count.
  const std::vector<std::string> outputs = {
      std::string(20000, 'x'),
      repeat(accent, 300),  // 18 kB, 300 characters: shown whole
      repeat(accent, 600),
      std::string(400, 'a') + "b" + repeat("\u0301", 5000) + std::string(200, 'c'),  // one cluster across the head
      std::string(8191, 'a') + "\U0001F468\u200D\U0001F469\u200D\U0001F467" + std::string(10, 'z'),
      std::string(499, 'a') + "b" + repeat("\u0301", 4000),        // 500 characters
      std::string(499, 'a') + "b" + repeat("\u0301", 4000) + "c",  // 501 characters
      std::string(300, 'a') + repeat("\xC3", 8000) + std::string(300, 'b'),            // not UTF-8
      repeat("\U0001F1EB\U0001F1F7", 3000),
  };
  const ToolCall call{"1", "read", "{}"};
  // The arguments "{}" have no keys, so the brackets after the name are empty.
  const QString prefix = QStringLiteral("\n\U0001F527 read()\n  \u2705 ");
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const QString line = ChatBubbleView::toolCallText({call}, std::vector<ToolResult>{{outputs[i], true}});
    EXPECT_EQ(line, prefix + expected(outputs[i]) + QLatin1Char('\n')) << "output " << i;
  }
}

TEST(Bubble, ManyPiecesInOneTurnAreWrittenInOneFlush) {
  ChatBubbleView b(Role::assistant);
  QString expected;
  for (int i = 0; i < 1000; ++i) {
    QString piece = QStringLiteral("tok%1 ").arg(i);
    expected += piece;
    b.enqueueBody(piece);
  }
  b.enqueueBody(QString());  // ignored
  // Nothing is shown yet, because enqueueBody only queues until the event loop runs.
  EXPECT_EQ(bodyText(b), QString());
  runEventLoopTurn();
  // Checked apart from the text, because writing each of the 1000 pieces on its own would give the
  // same text at a far higher cost.
  EXPECT_EQ(b.flushCount(), 1);
  EXPECT_EQ(bodyText(b), expected);
  EXPECT_EQ(b.rawBodySource(), expected);
  // The first written body text ends the waiting state: the indicator is both hidden and stopped.
  EXPECT_TRUE(b.typingIndicator()->isHidden());
  EXPECT_FALSE(b.typingIndicator()->isAnimating());
}

TEST(Bubble, ThinkingSectionCountsAndCollapses) {
  ChatBubbleView b(Role::assistant);
  // Ending a reasoning phase that had no text must not bring up an empty section.
  b.finalizeThinking();
  EXPECT_TRUE(b.thinkingToggle()->isHidden());

  b.enqueueThinking(QString(1000, QLatin1Char('a')));
  b.enqueueBody(QStringLiteral("answer"));
  runEventLoopTurn();
  EXPECT_FALSE(b.thinkingToggle()->isHidden());
  // The expanded title carries no count; the count appears when the section is collapsed.
  EXPECT_EQ(b.thinkingToggle()->text(), QStringLiteral("\u25BC Thinking"));
  EXPECT_EQ(b.thinkingTextView()->plainText().size(), 1000);

  // Collapsed while reasoning still streams: counted, not shown.
  b.toggleThinking();
  EXPECT_EQ(b.thinkingToggle()->text(), QStringLiteral("\u25B6 Thinking (1000 chars)"));
  EXPECT_TRUE(b.thinkingTextView()->isHidden());
  // The flag is two code points but counts as one character, so the total becomes 1000 + 1 + 233 =
  // 1234.
  b.enqueueThinking(QStringLiteral("\U0001F1EB\U0001F1F7") + QString(233, QLatin1Char('b')));
  runEventLoopTurn();
  EXPECT_EQ(b.thinkingCharCount(), 1234);
  // The total has already gone up, but the title keeps the number it was given at the moment of
  // collapsing.
  EXPECT_EQ(b.thinkingToggle()->text(), QStringLiteral("\u25B6 Thinking (1000 chars)"));
  EXPECT_EQ(b.thinkingTextView()->plainText().size(), 1000);

  // Expanded again: only what arrives while expanded is shown.
  b.toggleThinking();
  b.enqueueThinking(QStringLiteral("c"));
  runEventLoopTurn();
  EXPECT_EQ(b.thinkingTextView()->plainText(), QString(1000, QLatin1Char('a')) + QStringLiteral("c"));

  // Ending the reasoning collapses the section and writes the title anew, now with everything
  // counted: 1234 + 1 = 1235.
  b.finalizeThinking();
  EXPECT_TRUE(b.thinkingCollapsed());
  EXPECT_EQ(b.thinkingToggle()->text(), QStringLiteral("\u25B6 Thinking (1235 chars)"));
}

TEST(Bubble, NoThinkRouteIgnoresReasoning) {
  ChatBubbleView b(Role::assistant);
  RoutingDecision d;
  d.modelName = "m";
  d.label = "l";
  d.disableThinking = true;
  // Comes before any reasoning is queued, since it is this decision that tells the bubble to
  // ignore it.
  b.showRouting(d);
  EXPECT_FALSE(b.routingLabel()->isHidden());
  EXPECT_TRUE(b.routingLabel()->text().endsWith(QStringLiteral("  \u00B7  no-think")));
  b.enqueueThinking(QStringLiteral("hmm"));
  runEventLoopTurn();
  b.finalizeThinking();
  // The count is zero, so the reasoning was dropped and not merely hidden.
  EXPECT_EQ(b.thinkingCharCount(), 0);
  EXPECT_TRUE(b.thinkingToggle()->isHidden());

  // A user bubble given the same decision keeps its routing line hidden.
  ChatBubbleView user(Role::user);
  user.showRouting(d);
  EXPECT_TRUE(user.routingLabel()->isHidden());
}

TEST(Bubble, FinalBodyIsMarkdownUnlessToolsNotesOrErrors) {
  {
    // No event loop turn comes between queueing and finalizing in this block, so finalizeBody must
    // itself take in the text still queued.
    ChatBubbleView b(Role::assistant);
    b.enqueueBody(QStringLiteral("# Title\n**bold**"));
    b.markEmptyResponse();  // there is text: nothing changes
    b.finalizeThinking();
    b.finalizeBody();
    // The view now holds the rendered text without its marks, while rawBodySource keeps the
    // Markdown as it was written.
    EXPECT_EQ(bodyText(b), QStringLiteral("Title\nbold"));
    EXPECT_EQ(b.rawBodySource(), QStringLiteral("# Title\n**bold**"));
  }
  {
    ChatBubbleView b(Role::assistant);
    b.enqueueBody(QStringLiteral("**x**"));
    b.showToolCalls({{"1", "bash", "{}"}}, std::vector<ToolResult>{{"done", true}});
    // A tool result does not end the answer, so the indicator stays until finalizeBody.
    EXPECT_FALSE(b.typingIndicator()->isHidden());
    b.finalizeBody();
    EXPECT_TRUE(b.typingIndicator()->isHidden());
    // The asterisks stay: once tool lines are in the body, all of it is left as plain text,
    // including what came before them.
    EXPECT_EQ(bodyText(b), QStringLiteral("**x**\n\U0001F527 bash()\n  \u2705 done\n"));
    EXPECT_FALSE(b.markdownEnabled());
  }
  {
    ChatBubbleView b(Role::assistant);
    b.markInterrupted(QStringLiteral("stopped"));
    b.finalizeBody();
    // With no text before it the note stands alone; in the next block it follows the partial
    // answer after an empty line.
    EXPECT_EQ(bodyText(b), QStringLiteral("[stopped]"));
    EXPECT_EQ(bodyRoleAt(b, 0), static_cast<int>(TextRole::textQuiet));
  }
  {
    ChatBubbleView b(Role::assistant);
    b.enqueueBody(QStringLiteral("**half**"));
    runEventLoopTurn();
    b.markInterrupted(QStringLiteral("stopped"));
    b.finalizeBody();
    EXPECT_EQ(bodyText(b), QStringLiteral("**half**\n\n[stopped]"));
  }
  {
    ChatBubbleView b(Role::assistant);
    b.markEmptyResponse();
    b.finalizeBody();
    EXPECT_EQ(bodyText(b), QStringLiteral("(no response)"));
  }
  {
    ChatBubbleView b(Role::assistant);
    b.enqueueBody(QStringLiteral("partial"));
    b.updateStats({});
    EXPECT_FALSE(b.statsLabel()->isHidden());
    // The partial text is still queued at this point. The error must take its place, so that
    // finalizeBody does not add it afterwards, and the statistics shown just before must go as
    // well.
    b.showError(QStringLiteral("Server error"));
    b.finalizeBody();
    EXPECT_EQ(bodyText(b), QStringLiteral("Server error"));
    EXPECT_EQ(bodyRoleAt(b, 0), static_cast<int>(TextRole::diagFail));
    EXPECT_TRUE(b.statsLabel()->isHidden());
  }
  {
    // What a user typed is shown as typed, so finalizing does not render it.
    ChatBubbleView user(Role::user);
    user.enqueueBody(QStringLiteral("**not markdown**"));
    user.finalizeBody();
    EXPECT_EQ(bodyText(user), QStringLiteral("**not markdown**"));
  }
}

TEST(Bubble, CopyPutsMarkdownSourceOnClipboardAndResetsTitle) {
  ChatBubbleView b(Role::assistant);
  // An empty body leaves the button's title as it is, so no copy is reported that did not happen.
  b.copyBody();  // nothing to copy
  EXPECT_EQ(b.copyButton()->text(), QStringLiteral("Copy"));
  b.enqueueBody(QStringLiteral("**bold** text"));
  b.finalizeBody();
  b.copyBody();
  // The clipboard gets the source with its asterisks, although the view shows the rendered text by
  // now.
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("**bold** text"));
  EXPECT_EQ(b.copyButton()->text(), QStringLiteral("Copied!"));
  // The title goes back by itself after a delay. The macro keeps the event loop running and checks
  // again and again, so the test need not know how long that delay is.
  QTRY_COMPARE_WITH_TIMEOUT(b.copyButton()->text(), QStringLiteral("Copy"), 10000);
}

TEST(Bubble, UserImagesNeedValidBase64AndImageData) {
  // Three times as wide as high and wider than a thumbnail, so that the scaling below can be seen
  // in both directions.
  QImage img(300, 100, QImage::Format_RGB32);
  img.fill(Qt::red);
  QByteArray png;
  QBuffer buf(&png);
  buf.open(QIODevice::WriteOnly);
  img.save(&buf, "PNG");

  ChatBubbleView user(Role::user);
  user.enqueueBody(QStringLiteral("look"));
  user.addImage({"not base64!", "image/png"});
  // A valid image except for one line break put into its Base64 text after ten characters; the
  // decoding is strict and refuses it.
  user.addImage({png.toBase64().toStdString().insert(10, "\n"), "image/png"});
  // This one decodes without trouble, but the bytes are not an image, so it is refused at the
  // later step.
  user.addImage({QByteArray("not an image").toBase64().toStdString(), "image/png"});
  EXPECT_EQ(user.imageCount(), 0);
  EXPECT_TRUE(user.imageStackView()->isHidden());
  user.addImage({png.toBase64().toStdString(), "image/png"});
  EXPECT_EQ(user.imageCount(), 1);
  EXPECT_FALSE(user.imageStackView()->isHidden());
  auto* thumb = user.imageStackView()->findChild<QWidget*>();
  ASSERT_NE(thumb, nullptr);
  EXPECT_EQ(thumb->width(), 200);
  // Scaled from 300 to 200 wide, the height of 100 becomes 66.7; the tolerance leaves the rounding
  // open.
  EXPECT_NEAR(thumb->height(), 67, 1);

  ChatBubbleView assistant(Role::assistant);
  assistant.addImage({png.toBase64().toStdString(), "image/png"});
  EXPECT_EQ(assistant.imageCount(), 0);
}

TEST(Bubble, PendingFlushOfDeletedBubbleDoesNothing) {
  auto* b = new ChatBubbleView(Role::assistant);
  b->enqueueBody(QStringLiteral("x"));
  // The flush for the queued text is still outstanding here. The event loop turn that follows is
  // where it would run, and a flush that still held a plain pointer to the bubble would then use
  // freed memory.
  delete b;
  runEventLoopTurn();  // must not touch the deleted bubble
  SUCCEED();
}

// A long answer on screen is rendered on a worker thread: the streamed text
// stays until the rendering replaces it, and the rendering is exactly the
// one made at once (text, formats, height). A change of the body meanwhile,
// or the bubble's end, drops it.
QString longMarkdownAnswer() {
  QString out;
  // Goes past the length limit by at least 100 characters, so the answer is long enough for the
  // worker thread. The number in each part makes the parts differ, so blocks that were swapped or
  // lost would show up in a comparison.
  for (int i = 0; out.size() < ChatBubbleView::offThreadMarkdownLength + 100; ++i) {
    out += QStringLiteral("## Part %1\n\nSome **bold** and `code`.\n- a point\n\n```\nx = %1\n```\n").arg(i);
  }
  return out;
}

// A bubble on screen in `host` whose answer has streamed in.
ChatBubbleView* streamedAnswer(QWidget& host, const QString& answer) {
  // The host is the parent and deletes the bubble with itself, so callers need not delete it.
  auto* b = new ChatBubbleView(Role::assistant, &host);
  host.resize(600, 400);
  b->resize(600, 400);
  // The bubble has to be on screen before the answer is finalized; one that was not shown is
  // rendered at once.
  host.show();
  QCoreApplication::processEvents();
  b->enqueueBody(answer);
  runEventLoopTurn();
  return b;
}

void waitForWorkers() {
  // The order matters: first the workers finish, then the event loop delivers what they have
  // queued for the main thread. The other way round, a late result could still be waiting when the
  // test checks.
  QThreadPool::globalInstance()->waitForDone();
  QCoreApplication::processEvents();
}

TEST(Bubble, LongAnswerIsRenderedOffTheMainThread) {
  const QString answer = longMarkdownAnswer();
  QWidget host;
  ChatBubbleView* b = streamedAnswer(host, answer);
  // Counted before the rendering starts, as the number to compare with at the end.
  const auto documents = b->bodyTextView()->findChildren<QTextDocument*>().size();
  // Connected before finalizeBody, so that no replacement can be missed.
  QSignalSpy replaced(b, &ChatBubbleView::bodyReplaced);
  b->finalizeBody();
  EXPECT_TRUE(b->markdownPending());
  EXPECT_EQ(bodyText(*b), answer);  // still the streamed text
  QTRY_VERIFY_WITH_TIMEOUT(!b->markdownPending(), 10000);
  EXPECT_EQ(replaced.count(), 1);

  const int width = b->bodyTextView()->lineWrapColumnOrWidth();
  // The same text rendered directly, with the palette and font of the view. It is also given the
  // view's width, as the heights can be compared only when the lines wrap alike.
  auto reference = fennowl::app::chatui::markdownDocument(answer, b->palette(), b->bodyTextView()->font());
  reference->setTextWidth(width);
  EXPECT_EQ(bodyText(*b), reference->toPlainText());
  // The document's height is a fraction while the widget's is a whole number, rounded up so that
  // the last line is not clipped.
  EXPECT_EQ(b->bodyTextView()->heightForWidth(width), static_cast<int>(std::ceil(reference->size().height())));
  // Walks both documents in step. The texts were compared above, so a difference found here lies
  // in the formats. The checks are ASSERTs because after one mismatch the remaining pairs would
  // say little, and y must be valid before its formats are read.
  for (QTextBlock x = reference->begin(), y = b->bodyTextView()->document()->begin(); x.isValid();
       x = x.next(), y = y.next()) {
    ASSERT_TRUE(y.isValid());
    ASSERT_EQ(x.blockFormat(), y.blockFormat()) << x.blockNumber();
    // (An empty line's block has no fragment: its iterator is at its end.)
    ASSERT_EQ(x.begin().atEnd(), y.begin().atEnd()) << x.blockNumber();
    if (!x.begin().atEnd()) {
      ASSERT_EQ(x.begin().fragment().charFormat(), y.begin().fragment().charFormat()) << x.blockNumber();
    }
  }
  // The streamed document was replaced, not kept alongside.
  EXPECT_EQ(b->bodyTextView()->findChildren<QTextDocument*>().size(), documents);
  EXPECT_EQ(b->rawBodySource(), answer);
}

TEST(Bubble, OffThreadRenderingGivesWayToLaterChanges) {
  const QString answer = longMarkdownAnswer();
  const QPalette saved = QApplication::palette();
  // Starts from a known light palette, so that the later switch to dark is a real change whatever
  // the system uses.
  QApplication::setPalette(fennowl::app::style::lightPalette());
  // Gives each block a bubble whose rendering has been started and not yet applied, which is the
  // state that the later change has to meet.
  auto start = [&](QWidget& host) {
    ChatBubbleView* b = streamedAnswer(host, answer);
    b->finalizeBody();
    EXPECT_TRUE(b->markdownPending());
    return b;
  };
  {
    // An error shown meanwhile stays.
    QWidget host;
    ChatBubbleView* b = start(host);
    QSignalSpy replaced(b, &ChatBubbleView::bodyReplaced);
    b->showError(QStringLiteral("Server error"));
    // Gives the outdated rendering time to finish and arrive; without this wait the checks below
    // could pass just because it was late.
    waitForWorkers();
    EXPECT_FALSE(b->markdownPending());
    EXPECT_EQ(bodyText(*b), QStringLiteral("Server error"));
    EXPECT_EQ(replaced.count(), 0);
  }
  {
    // The bubble is gone before its rendering is.
    QWidget host;
    ChatBubbleView* b = start(host);
    // Deleting the bubble also takes it out of its host, so the host does not delete it again. The
    // wait that follows lets the rendering end with no bubble left to receive it.
    delete b;
    waitForWorkers();
  }
  {
    // The appearance changed meanwhile: the rendering takes the new colours.
    QWidget host;
    ChatBubbleView* b = start(host);
    QApplication::setPalette(fennowl::app::style::darkPalette());
    QCoreApplication::processEvents();
    QTRY_VERIFY_WITH_TIMEOUT(!b->markdownPending(), 10000);
    QTextCursor c(b->bodyTextView()->document());
    c.setPosition(c.document()->findBlockByNumber(2).position() + 1);  // "Some ..."
    EXPECT_EQ(c.charFormat().foreground().color(), fennowl::app::chatui::resolve(TextRole::textPrimary, b->palette()));
    // A second check that does not rely on resolve(): text on a dark background must itself be
    // light.
    EXPECT_GT(c.charFormat().foreground().color().lightness(), 128);
  }
  {
    // A bubble not on screen yet (a message loaded with its conversation) is
    // rendered at once.
    ChatBubbleView b(Role::assistant);
    b.enqueueBody(answer);
    b.finalizeBody();
    // This bubble was never shown, so the rendered text is in place as soon as finalizeBody
    // returns, with no event loop turn needed.
    EXPECT_FALSE(b.markdownPending());
    EXPECT_NE(bodyText(b), answer);
    EXPECT_TRUE(bodyText(b).startsWith(QStringLiteral("Part 0\n")));
  }
  // Restored after the blocks, when their widgets are gone, so that later tests start from the
  // palette they expect.
  QApplication::setPalette(saved);
}

TEST(Bubble, BodyHeightFollowsText) {
  ChatBubbleView b(Role::assistant);
  b.resize(500, 100);
  b.show();
  // Taken while the body is empty, so this is the height of a single line.
  int one = b.bodyTextView()->heightForWidth(400);
  b.enqueueBody(QString(20, QLatin1Char('\n')));
  runEventLoopTurn();
  // 20 line breaks make 21 lines. Asking for more than ten times the height leaves room for
  // margins and spacing.
  EXPECT_GT(b.bodyTextView()->heightForWidth(400), one * 10);
  // An empty body must still have a height; with zero here the comparison above would prove very
  // little.
  EXPECT_GE(one, 1);
}

}  // namespace

namespace {

TEST(TypingIndicator, StartsAndStopsOnceAndRestsAtLowOpacity) {
  fennowl::app::chatui::TypingIndicatorView v;
  EXPECT_EQ(v.label()->text(), QStringLiteral("Thinking\u2026"));
  EXPECT_EQ(v.height(), 16);
  v.startAnimating();
  // The second call must change nothing: one hide() further down is enough to stop the animation.
  v.startAnimating();
  EXPECT_TRUE(v.isAnimating());
  v.show();
  // The dots rest at 0.3, so a value above 0.31 shows that the animation really runs and is not
  // just marked as running.
  QTRY_VERIFY_WITH_TIMEOUT(v.dotOpacity(0) > 0.31, 10000);
  v.hide();  // leaving the screen stops it
  EXPECT_FALSE(v.isAnimating());
  // All three dots go back to the resting value, wherever in the cycle the animation was stopped.
  for (int i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(v.dotOpacity(i), 0.3);
  // Stopping an indicator that has already stopped is allowed and leaves it stopped.
  v.stopAnimating();
  EXPECT_FALSE(v.isAnimating());
}

// Colours are kept by role and follow a switch between light and dark.
TEST(Bubble, TextColoursFollowTheAppearance) {
  const QPalette saved = QApplication::palette();
  QApplication::setPalette(fennowl::app::style::lightPalette());
  {
    // The inner scope ends the widgets before the saved palette is put back.
    QWidget host;
    auto* b = new ChatBubbleView(Role::assistant, &host);
    host.resize(600, 400);
    b->resize(600, 400);
    host.show();
    QCoreApplication::processEvents();
    b->enqueueBody(QStringLiteral("plain"));
    QCoreApplication::processEvents();
    // Makes a new cursor for each call, so it reads the format the document has at that moment.
    // Position 1 gives the format of the first character.
    auto colourAt = [&] {
      QTextCursor c(b->bodyTextView()->textDocument());
      c.setPosition(1);
      return c.charFormat().foreground().color();
    };
    const QColor light = colourAt();
    QApplication::setPalette(fennowl::app::style::darkPalette());
    // Lets the bubble handle the palette change before the colour is read again.
    QCoreApplication::processEvents();
    const QColor dark = colourAt();
    EXPECT_NE(light, dark);
    // Being different is not enough: on the dark palette the text must have become lighter, or it
    // could not be read.
    EXPECT_GT(dark.lightness(), light.lightness());
  }
  QApplication::setPalette(saved);
}

}  // namespace
