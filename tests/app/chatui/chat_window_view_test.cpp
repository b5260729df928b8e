#include "chatui/chat_bubble_view.h"
#include "chatui/chat_theme.h"
#include "chatui/chat_drawer_view.h"
#include "chatui/chat_input_text_view.h"
#include "chatui/chat_welcome_view.h"
#include "chatui/chat_window_view.h"
#include "chatui/elided_label.h"
#include "chatui/lazy_text_layout.h"
#include "chatui/routing_dial_view.h"
#include "chatui/streaming_text_view.h"
#include "ui/style.h"

#include <QApplication>
#include <QBuffer>
#include <QCheckBox>
#include <QClipboard>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QScrollArea>
#include <QScreen>
#include <QScrollBar>
#include <QSet>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QVBoxLayout>
#include <gtest/gtest.h>

using namespace fennowl::app;
using namespace fennowl::app::chatui;

namespace {

class ChatWindowLayout : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = QApplication::palette(); }
  void TearDown() override { QApplication::setPalette(saved_); }
  QPalette saved_;
};

void settle() {
  for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
}

// The i-th message of a finished conversation: user and assistant in turn.
ChatBubbleView* finishedMessage(int i, const QString& text) {
  auto* b = new ChatBubbleView(i % 2 ? ChatBubbleView::Role::assistant : ChatBubbleView::Role::user);
  b->enqueueBody(text);
  b->finalizeBody();
  return b;
}

TEST_F(ChatWindowLayout, SizesAfterResize) {
  ListDrawerSource sessions;
  ChatWindowView view(&sessions);
  view.show();
  for (QSize size : {QSize(1200, 800), view.minimumSize(), QSize(960, 640)}) {
    view.resize(size);
    settle();
    EXPECT_EQ(view.drawerView()->width(), 260) << size.width();
    EXPECT_EQ(view.drawerView()->height(), size.height());
    EXPECT_EQ(view.separator()->width(), 1);
    EXPECT_EQ(view.separator()->x(), 260);
    EXPECT_EQ(view.rightPane()->x(), 261);
    EXPECT_EQ(view.rightPane()->width(), size.width() - 261);
    // The composer: input 64 to 200 high, inset 20 from both sides and the
    // bottom of the pane.
    int inputH = view.inputTextView()->height();
    EXPECT_GE(inputH, 64);
    EXPECT_LE(inputH, 200);
    QRect row = view.inputRow()->geometry();
    QPoint rowInPane = view.inputRow()->mapTo(view.rightPane(), QPoint(0, 0));
    EXPECT_EQ(rowInPane.x(), 20);
    EXPECT_EQ(rowInPane.x() + row.width(), view.rightPane()->width() - 20);
    EXPECT_EQ(rowInPane.y() + row.height(), view.rightPane()->height() - 20);
    EXPECT_GE(view.sendButton()->width(), 72);
    // The welcome view covers the pane below the status banner.
    QPoint welcomeInPane = view.welcomeView()->mapTo(view.rightPane(), QPoint(0, 0));
    EXPECT_EQ(welcomeInPane.x(), 0);
    EXPECT_EQ(view.welcomeView()->width(), view.rightPane()->width());
    EXPECT_EQ(welcomeInPane.y() + view.welcomeView()->height(), view.rightPane()->height());
  }
  EXPECT_TRUE(view.stopButton()->isHidden());
  EXPECT_GE(view.stopButton()->minimumWidth(), 72);
  EXPECT_TRUE(view.statusBanner()->isHidden());
  EXPECT_TRUE(view.folderMissingBanner()->isHidden());
  EXPECT_TRUE(view.imagePreviewStack()->isHidden());
  EXPECT_EQ(view.imagePreviewStack()->maximumHeight(), 80);
  EXPECT_EQ(view.routingDial()->mode(), RoutingMode::allLocal);
  EXPECT_EQ(view.inputTextView()->objectName(), QStringLiteral("chat-input"));
  EXPECT_EQ(view.sendButton()->objectName(), QStringLiteral("chat-send"));
  EXPECT_EQ(view.stopButton()->objectName(), QStringLiteral("chat-stop"));
  EXPECT_EQ(view.folderLabel()->objectName(), QStringLiteral("chat-folder-label"));
}

TEST_F(ChatWindowLayout, InputGrowsWithinItsLimits) {
  ListDrawerSource sessions;
  ChatWindowView view(&sessions);
  view.show();
  settle();
  EXPECT_EQ(view.inputTextView()->height(), 64);
  view.inputTextView()->setPlainText(QString(3, QLatin1Char('\n')) + QStringLiteral("x"));
  settle();
  int fourLines = view.inputTextView()->height();
  EXPECT_GT(fourLines, 64);
  view.inputTextView()->setPlainText(QString(200, QLatin1Char('\n')));
  settle();
  EXPECT_EQ(view.inputTextView()->height(), 200);
  view.inputTextView()->clear();
  settle();
  EXPECT_EQ(view.inputTextView()->height(), 64);
}

// The input is as tall as its text wrapped at its width: two more lines
// make it two lines taller, a narrower window makes a long paragraph
// taller, a wider one shorter again; a paragraph far longer than the input
// shows makes it as tall as it gets.
TEST_F(ChatWindowLayout, InputHeightFollowsTheWrappedText) {
  ListDrawerSource sessions;
  ChatWindowView view(&sessions);
  view.resize(1200, 800);
  view.show();
  settle();
  ChatInputTextView* input = view.inputTextView();
  const int line = QFontMetrics(input->font()).lineSpacing();
  input->setPlainText(QStringLiteral("1\n2\n3\n4\n5"));
  settle();
  const int fiveLines = input->height();
  input->setPlainText(QStringLiteral("1\n2\n3\n4\n5\n6\n7"));
  settle();
  EXPECT_NEAR(input->height() - fiveLines, 2 * line, 2);

  input->setPlainText(QStringLiteral("word ").repeated(60));
  settle();
  const int wide = input->height();
  EXPECT_GT(wide, 64);
  EXPECT_LT(wide, 200);
  view.resize(view.minimumSize());
  settle();
  EXPECT_GT(input->height(), wide);
  view.resize(1200, 800);
  settle();
  EXPECT_EQ(input->height(), wide);

  QGuiApplication::clipboard()->setText(QString(1 << 20, QLatin1Char('x')));
  input->clear();
  input->paste();
  settle();
  EXPECT_EQ(input->height(), 200);
  EXPECT_EQ(input->text().size(), 1 << 20);
}

TEST_F(ChatWindowLayout, StatusBannerLooksAndOverlayOrder) {
  ListDrawerSource sessions;
  ChatWindowView view(&sessions);
  view.show();
  settle();
  struct Case {
    StatusBannerLook look;
    const char* message;
    const char* text;
    const char* toolTip = "";
  };
  for (const auto& c : std::vector<Case>{
           {StatusBannerLook::serverNotRunning, "",
            "\u25CF Local model is not running. Open \u201CSetup & Models\u201D (Ctrl+4) to choose and start a model."},
           {StatusBannerLook::serverStarting, "", "\u25D0 Local model is starting up\u2026"},
           {StatusBannerLook::serverStarting, "Restarting after a crash (was killed by signal 9 (SIGKILL)), attempt 1 of 3",
            "\u25D0 Local model: Restarting after a crash (was killed by signal 9 (SIGKILL)), attempt 1 of 3\u2026"},
           {StatusBannerLook::serverFailed, "port busy",
            "\u25CF Local model failed: port busy. Open \u201CSetup & Models\u201D (Ctrl+4) to try again."},
           // The reason in words; the server's own lines only as the tool tip.
           {StatusBannerLook::serverFailed,
            "The model file is corrupted or incomplete.\nllama-server exited with code 1 before it was ready: x",
            "\u25CF Local model failed: The model file is corrupted or incomplete. Open \u201CSetup & Models\u201D "
            "(Ctrl+4) to try again.",
            "The model file is corrupted or incomplete.\nllama-server exited with code 1 before it was ready: x"},
           {StatusBannerLook::compacting, "", "\u25D0 Compacting context\u2026"},
       }) {
    view.showStatusBanner(c.look, QString::fromUtf8(c.message));
    settle();
    EXPECT_EQ(view.statusBanner()->text().toStdString(), c.text);
    EXPECT_EQ(view.statusBanner()->toolTip().toStdString(), c.toolTip);
    EXPECT_FALSE(view.statusBanner()->isHidden());
    // The welcome view starts at the banner's bottom.
    int bannerBottom = view.statusBanner()->mapTo(view.rightPane(), QPoint(0, view.statusBanner()->height())).y();
    EXPECT_EQ(view.welcomeView()->mapTo(view.rightPane(), QPoint(0, 0)).y(), bannerBottom);
  }
  view.hideStatusBanner();
  EXPECT_TRUE(view.statusBanner()->isHidden());
  EXPECT_TRUE(view.statusBanner()->text().isEmpty());

  // The folder label and its banner lie above the welcome view.
  QWidget* lower = view.welcomeView()->parentWidget();
  auto children = lower->children();
  auto index = [&](QObject* o) { return children.indexOf(o); };
  EXPECT_GT(index(view.folderLabel()), index(view.welcomeView()));
  EXPECT_GT(index(view.folderMissingBanner()), index(view.welcomeView()));
  EXPECT_GT(index(view.welcomeView()), index(view.scrollView()));
  EXPECT_GT(index(view.welcomeView()), index(view.inputRow()));
}

TEST_F(ChatWindowLayout, DropOnMessagesGoesToTheCallback) {
  ListDrawerSource sessions;
  ChatWindowView view(&sessions);
  int calls = 0;
  view.dropView()->onDropImages = [&](const QMimeData* data) {
    ++calls;
    return data->hasImage();
  };
  QMimeData png;
  QImage img(2, 2, QImage::Format_RGB32);
  img.fill(Qt::blue);
  png.setImageData(img);
  QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &png, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(view.dropView(), &enter);
  EXPECT_TRUE(enter.isAccepted());
  QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &png, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(view.dropView(), &drop);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(drop.isAccepted());
}

TEST_F(ChatWindowLayout, BubblesStackAndScrollToTheEnd) {
  ListDrawerSource sessions;
  ChatWindowView view(&sessions);
  view.welcomeView()->hide();
  view.show();
  for (int i = 0; i < 20; ++i) {
    auto* b = finishedMessage(i, QStringLiteral("message %1\nsecond line").arg(i));
    view.addBubble(b);
  }
  EXPECT_EQ(view.bubbles().size(), 20u);
  view.scrollToBottom();
  QScrollBar* bar = view.scrollView()->verticalScrollBar();
  EXPECT_GT(bar->maximum(), 0);
  EXPECT_EQ(bar->value(), bar->maximum());
  // Bubbles fill the list's width less its 32-pixel insets.
  EXPECT_EQ(view.bubbles()[0]->width(), view.dropView()->width() - 64);
  view.removeAllBubbles();
  EXPECT_TRUE(view.bubbles().empty());
}

// A long conversation makes the newest bubbles at once, scrolled to the end;
// scrolling up makes the older ones above them without moving what is on
// screen, down to the oldest.
TEST_F(ChatWindowLayout, ALongListMakesOlderBubblesAsItIsScrolledUp) {
  ListDrawerSource sessions;
  ChatWindowView view(&sessions);
  view.welcomeView()->hide();
  view.resize(960, 640);
  view.show();
  settle();
  const int total = 300;
  int made = 0;
  std::vector<ChatWindowView::BubbleMaker> makers;
  for (int i = 0; i < total; ++i) {
    makers.push_back([i, &made] {
      ++made;
      return finishedMessage(i, QStringLiteral("message %1\nsecond line").arg(i));
    });
  }
  view.setLazyBubbles(std::move(makers));
  view.scrollToBottom();
  settle();
  auto text = [](ChatBubbleView* b) {
    b->flushPending();
    return b->bodyTextView()->toPlainText();
  };
  QScrollBar* bar = view.scrollView()->verticalScrollBar();
  auto bubbles = view.bubbles();
  ASSERT_FALSE(bubbles.empty());
  EXPECT_LT(bubbles.size(), static_cast<std::size_t>(total));
  EXPECT_EQ(static_cast<std::size_t>(made), bubbles.size());
  EXPECT_EQ(view.pendingBubbleCount() + bubbles.size(), static_cast<std::size_t>(total));
  EXPECT_TRUE(text(bubbles.back()).startsWith(QStringLiteral("message 299")));
  EXPECT_EQ(bar->value(), bar->maximum());
  // What is made reaches a viewport above what is on screen.
  EXPECT_GE(bar->value(), view.scrollView()->viewport()->height());

  // At the top, older bubbles are made; the bubble that was on screen stays
  // where it was.
  ChatBubbleView* firstBefore = bubbles.front();
  const int firstBeforeY = firstBefore->mapTo(view.scrollView()->viewport(), QPoint(0, 0)).y();
  bar->setValue(0);
  const int firstAtTopY = firstBefore->mapTo(view.scrollView()->viewport(), QPoint(0, 0)).y();
  settle();
  EXPECT_GT(view.bubbles().size(), bubbles.size());
  EXPECT_EQ(firstBefore->mapTo(view.scrollView()->viewport(), QPoint(0, 0)).y(), firstAtTopY);
  EXPECT_NE(firstAtTopY, firstBeforeY);
  for (int turn = 0; turn < total && view.pendingBubbleCount() > 0; ++turn) {
    bar->setValue(0);
    settle();
  }
  EXPECT_EQ(view.pendingBubbleCount(), 0u);
  bubbles = view.bubbles();
  ASSERT_EQ(bubbles.size(), static_cast<std::size_t>(total));
  EXPECT_EQ(made, total);
  EXPECT_TRUE(text(bubbles.front()).startsWith(QStringLiteral("message 0\n")));
  EXPECT_TRUE(text(bubbles[150]).startsWith(QStringLiteral("message 150\n")));
  // Made late, a bubble still has the list's width.
  EXPECT_EQ(bubbles.front()->width(), view.dropView()->width() - 64);

  // Emptying the list drops the messages not made yet; making them all at
  // once works while the list is hidden too.
  std::vector<ChatWindowView::BubbleMaker> again;
  for (int i = 0; i < 100; ++i)
    again.push_back([i] {
      auto* b = new ChatBubbleView(ChatBubbleView::Role::user);
      b->enqueueBody(QStringLiteral("again %1").arg(i));
      b->finalizeBody();
      return b;
    });
  view.hide();
  view.setLazyBubbles(std::move(again));
  EXPECT_GT(view.pendingBubbleCount(), 0u);
  view.materializeAllBubbles();
  EXPECT_EQ(view.pendingBubbleCount(), 0u);
  ASSERT_EQ(view.bubbles().size(), 100u);
  EXPECT_EQ(text(view.bubbles().front()), QStringLiteral("again 0"));
  view.removeAllBubbles();
  EXPECT_TRUE(view.bubbles().empty());
  EXPECT_EQ(view.pendingBubbleCount(), 0u);
}

// ---------------------------------------------------------------------------
// Screenshots

QString pngBase64(int w, int h) {
  QImage img(w, h, QImage::Format_RGB32);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) img.setPixelColor(x, y, QColor::fromHsv((x * 2 + y) % 360, 160, 230));
  QByteArray bytes;
  QBuffer buf(&bytes);
  buf.open(QIODevice::WriteOnly);
  img.save(&buf, "PNG");
  return QString::fromLatin1(bytes.toBase64());
}

void fillConversation(ChatWindowView& view) {
  auto* user = new ChatBubbleView(ChatBubbleView::Role::user);
  user->enqueueBody(QStringLiteral("Write a function that reverses a string, and explain it."));
  user->addImage({pngBase64(160, 90).toStdString(), "image/png"});
  user->finalizeBody();
  view.addBubble(user);

  auto* answer = new ChatBubbleView(ChatBubbleView::Role::assistant);
  RoutingDecision local;
  local.label = "code";
  local.confidence = 0.93;
  local.port = 8787;
  local.modelName = "Qwen3-Coder-30B";
  answer->showRouting(local);
  answer->enqueueThinking(QStringLiteral("The user wants a reversal. Characters, not bytes, matter here."));
  answer->enqueueBody(QStringLiteral(
      "## Reversing a string\n\nHere is a **simple** version with `std::reverse`:\n\n```cpp\n#include <algorithm>\n"
      "std::string reversed(std::string s) {\n  std::reverse(s.begin(), s.end());\n  return s;\n}\n```\n\n"
      "- works on *bytes*, not characters\n- runs in ~~quadratic~~ linear time\n  - nested point\n1) copy\n2) "
      "reverse\n\n> Note: see [the reference](https://en.cppreference.com/w/cpp/algorithm/reverse).\n\n---\nDone."));
  answer->finalizeThinking();
  answer->updateStats({1532, 212, true, 0.64, 41.72, true});
  answer->finalizeBody();
  view.addBubble(answer);

  auto* tools = new ChatBubbleView(ChatBubbleView::Role::assistant);
  RoutingDecision cloud;
  cloud.target = RouteTarget::cloudFlash;
  cloud.label = "hard";
  cloud.modelName = "qwen3.6-flash";
  cloud.fallbackReason = "classifier unavailable";
  tools->showRouting(cloud);
  tools->enqueueBody(QStringLiteral("Let me look at the project first."));
  tools->showToolCalls({{"1", "bash", R"({"command":"ls -la"})"}, {"2", "read_file", R"({"path":"main.cpp"})"}},
                       std::vector<ToolResult>{{"total 8\nmain.cpp\nREADME.md", true},
                                               {"Error: file not found: main.cpp", false}});
  tools->updateStats({std::nullopt, 18, true, 1.25, 12.5, false});
  view.addBubble(tools);
}

void fillDrawer(ListDrawerSource& sessions) {
  const char* names[][2] = {{"Reverse a string", "strings"},
                            {"Minesweeper", "minesweeper"},
                            {"Fix the flaky test", "fennowl"},
                            {"Old experiment", "scratch"}};
  for (int i = 0; i < 4; ++i) {
    DrawerSession s;
    s.id = QUuid::createUuid();
    s.name = QString::fromUtf8(names[i][0]);
    s.displayName = s.name;
    s.folderName = QString::fromUtf8(names[i][1]);
    s.archived = i == 3;
    sessions.sessions.push_back(s);
  }
  sessions.active = sessions.sessions[0].id;
}

bool looksDrawn(const QImage& image) {
  QSet<QRgb> colours;
  for (int y = 0; y < image.height(); y += 7)
    for (int x = 0; x < image.width(); x += 7) colours.insert(image.pixel(x, y));
  return colours.size() > 8;
}

void saveOrCheck(QWidget& w, const QString& name) {
  settle();
  QImage image = w.grab().toImage();
  EXPECT_TRUE(looksDrawn(image)) << name.toStdString();
  QByteArray dir = qgetenv("FENNOWL_SCREENSHOT_DIR");
  if (!dir.isEmpty()) {
    QDir().mkpath(QString::fromLocal8Bit(dir));
    EXPECT_TRUE(image.save(QDir(QString::fromLocal8Bit(dir)).filePath(name + QStringLiteral(".png"))));
  }
}

struct Appearance {
  const char* name;
  QPalette palette;
};

std::vector<Appearance> appearances() {
  return {{"light", style::lightPalette()}, {"dark", style::darkPalette()}};
}

class Screenshots : public ChatWindowLayout {};

// Banners and the notice about unchecked tools are read in both appearances
// (WCAG AA against the window and the text fields' background), and a long
// banner wraps instead of running past the window's edge.
TEST_F(ChatWindowLayout, BannersAndNoticesAreReadableAndWrap) {
  const QString restart = QStringLiteral(
      "Restarting after a crash (was killed by signal 9 (SIGKILL)), attempt 1 of 3, with a few more words to wrap");
  for (const auto& a : appearances()) {
    SCOPED_TRACE(a.name);
    QApplication::setPalette(a.palette);
    ListDrawerSource sessions;
    ChatWindowView view(&sessions);
    view.resize(view.minimumSize());
    view.show();
    view.setToolChecksOffNoticeShown(true);
    const auto readable = [&](QLabel* label) {
      const QColor text = label->palette().color(QPalette::WindowText);
      for (const QColor bg : {view.palette().color(QPalette::Window), view.palette().color(QPalette::Base)})
        EXPECT_GE(style::contrastRatio(text, bg), 4.5) << label->text().toStdString() << " " << text.name().toStdString()
                                                       << " on " << bg.name().toStdString();
    };
    readable(view.toolChecksOffNotice());
    for (const StatusBannerLook look : {StatusBannerLook::serverNotRunning, StatusBannerLook::serverStarting,
                                        StatusBannerLook::serverFailed, StatusBannerLook::notice}) {
      view.showStatusBanner(look, QStringLiteral("\u25D0 Nothing to compact yet: this chat has 2 messages"));
      readable(view.statusBanner());
    }
    view.showStatusBanner(StatusBannerLook::serverStarting, restart);
    settle();
    QLabel* banner = view.statusBanner();
    EXPECT_TRUE(banner->wordWrap());
    EXPECT_TRUE(banner->text().contains(restart));
    EXPECT_LE(banner->mapTo(&view, banner->rect().topRight()).x(), view.width());
    EXPECT_GT(banner->height(), 2 * banner->fontMetrics().height() - 2) << "wrapped onto more lines";
  }
}

TEST_F(Screenshots, ChatWindowConversation) {
  for (const auto& a : appearances()) {
    QApplication::setPalette(a.palette);
    ListDrawerSource sessions;
    fillDrawer(sessions);
    ChatWindowView view(&sessions);
    view.welcomeView()->hide();
    view.folderLabel()->setText(QStringLiteral("~/Library/Application Support/Fennowl/projects/strings"));
    view.inputTextView()->setPlainText(QStringLiteral("Now make it handle UTF-8 properly"));
    view.resize(1100, 900);
    view.show();
    fillConversation(view);
    view.routingDial()->setMode(RoutingMode::smart);
    view.scrollToBottom();
    view.scrollView()->verticalScrollBar()->setValue(0);
    saveOrCheck(view, QStringLiteral("chat-window-%1").arg(QLatin1String(a.name)));
  }
}

TEST_F(Screenshots, ChatWindowWelcomeAndBanners) {
  for (const auto& a : appearances()) {
    QApplication::setPalette(a.palette);
    ListDrawerSource sessions;
    fillDrawer(sessions);
    sessions.showArchivedFlag = true;
    ChatWindowView view(&sessions);
    view.drawerView()->showArchivedButton()->setChecked(true);
    view.resize(960, 640);
    view.show();
    saveOrCheck(view, QStringLiteral("chat-welcome-%1").arg(QLatin1String(a.name)));
    struct Look {
      StatusBannerLook look;
      const char* name;
    };
    for (const auto& look : std::vector<Look>{{StatusBannerLook::serverNotRunning, "not-running"},
                                              {StatusBannerLook::serverStarting, "starting"},
                                              {StatusBannerLook::serverFailed, "failed"},
                                              {StatusBannerLook::compacting, "compacting"}}) {
      view.showStatusBanner(look.look, QStringLiteral("No model fits this machine's RAM"));
      saveOrCheck(view, QStringLiteral("chat-banner-%1-%2").arg(QLatin1String(look.name), QLatin1String(a.name)));
    }
    view.hideStatusBanner();
    view.folderMissingBanner()->setText(
        QStringLiteral("Session not found on disk\nSend a message to start fresh in this directory."));
    view.folderMissingBanner()->show();
    view.folderLabel()->setText(QStringLiteral("/home/me/gone"));
    view.drawerView()->rows()[1]->beginRename();
    saveOrCheck(view, QStringLiteral("chat-folder-missing-%1").arg(QLatin1String(a.name)));
  }
}

// At the window's minimum size: the welcome view under the status banner,
// then a conversation with a long route line and a long code line.
TEST_F(Screenshots, ChatWindowAtItsMinimumSize) {
  for (const auto& a : appearances()) {
    QApplication::setPalette(a.palette);
    ListDrawerSource sessions;
    fillDrawer(sessions);
    ChatWindowView view(&sessions);
    view.resize(view.minimumSize());
    view.show();
    view.showStatusBanner(StatusBannerLook::serverNotRunning, QString());
    saveOrCheck(view, QStringLiteral("chat-minimum-welcome-%1").arg(QLatin1String(a.name)));

    view.hideStatusBanner();
    view.welcomeView()->hide();
    view.folderLabel()->setText(QStringLiteral("~/Library/Application Support/Fennowl/projects/strings"));
    auto* answer = new ChatBubbleView(ChatBubbleView::Role::assistant);
    RoutingDecision smart;
    smart.label = "local-conv";
    smart.port = 8787;
    smart.modelName = "Qwen3.5 9B";
    smart.fallbackReason = "classifier produced no verdict (exit 1)";
    answer->showRouting(smart);
    answer->enqueueBody(QStringLiteral(
        "Run this:\n\n```sh\ncmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "
        "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON && ninja -C build\n```\n\nThen start it."));
    answer->updateStats({812, 41, false, 0.31, 38.2, true});
    answer->finalizeBody();
    view.addBubble(answer);
    view.scrollToBottom();
    saveOrCheck(view, QStringLiteral("chat-minimum-conversation-%1").arg(QLatin1String(a.name)));
  }
}

}  // namespace

namespace {

// Text written before a bubble has its width is laid out when the bubble
// joins the list, with its formats and paragraph styles intact.
TEST_F(ChatWindowLayout, TextWrittenBeforeTheWidthKeepsItsFormats) {
  ListDrawerSource sessions;
  ChatWindowView view(&sessions);
  view.welcomeView()->hide();
  view.show();
  settle();
  auto* b = new ChatBubbleView(ChatBubbleView::Role::assistant);
  b->enqueueBody(QStringLiteral("```\ncode\n```\n**bold** text"));
  b->finalizeBody();
  view.addBubble(b);
  settle();
  QTextDocument* doc = b->bodyTextView()->document();
  EXPECT_EQ(doc->toPlainText(), QStringLiteral("code\nbold text"));
  EXPECT_EQ(b->bodyTextView()->textDocument(), doc);
  EXPECT_EQ(doc->firstBlock().blockFormat().leftMargin(), 10);
  QTextCursor c(doc);
  c.setPosition(1);
  EXPECT_EQ(c.charFormat().intProperty(foregroundRoleProperty), static_cast<int>(TextRole::textPrimary));
  EXPECT_TRUE(c.charFormat().hasProperty(backgroundRoleProperty));
  EXPECT_GT(b->bodyTextView()->height(), 20);
  // Streaming into a bubble that has its width writes into its document.
  auto* live = new ChatBubbleView(ChatBubbleView::Role::assistant);
  view.addBubble(live);
  settle();
  live->enqueueBody(QStringLiteral("live"));
  settle();
  EXPECT_EQ(live->bodyTextView()->document()->toPlainText(), QStringLiteral("live"));
}

// Streaming into the last bubble of a list taller than the window scrolls
// the list by moving what is on screen and painting only what changed: what
// the window shows must stay what a fresh rendering of it shows (the growing
// bubble's rounded bottom, the lines below the text, the scroll bar), in light
// and dark, also when the thinking section collapses and once the answer is
// finished.
TEST_F(ChatWindowLayout, StreamingIntoALongListShowsWhatAFreshRenderingShows) {
  for (const bool dark : {false, true}) {
    QApplication::setPalette(dark ? style::darkPalette() : style::lightPalette());
    ListDrawerSource sessions;
    ChatWindowView view(&sessions);
    view.welcomeView()->hide();
    view.resize(900, 600);
    view.show();
    for (int i = 0; i < 12; ++i) {
      auto* b = finishedMessage(i, QStringLiteral("message %1\n\n- a point\n- another point").arg(i));
      view.addBubble(b, false);
    }
    view.scrollToBottom();
    auto* bubble = new ChatBubbleView(ChatBubbleView::Role::assistant);
    view.addBubble(bubble);
    settle();
    QScrollBar* bar = view.scrollView()->verticalScrollBar();
    for (int i = 0; i < 30; ++i) {
      bubble->enqueueThinking(QStringLiteral("thought %1 ").arg(i));
      view.throttledScrollToBottom();
      QCoreApplication::processEvents();
    }
    const auto onScreen = [&] {
      return view.screen()->grabWindow(view.winId()).toImage().convertToFormat(QImage::Format_RGB32);
    };
    const auto fresh = [&] { return view.grab().toImage().convertToFormat(QImage::Format_RGB32); };
    int scrolled = 0;
    for (int i = 0; i < 400; ++i) {
      const int before = bar->value();
      bubble->enqueueBody(i % 9 == 8 ? QStringLiteral("\n") : QStringLiteral("word%1 ").arg(i));
      view.throttledScrollToBottom();
      QCoreApplication::processEvents();
      if (bar->value() != before) ++scrolled;
      if (i % 23 == 0) {
        ASSERT_EQ(onScreen(), fresh()) << "after piece " << i << (dark ? " (dark)" : " (light)");
      }
    }
    EXPECT_GT(scrolled, 20);
    EXPECT_EQ(bar->value(), bar->maximum());
    ASSERT_EQ(onScreen(), fresh());
    // The thinking section collapses (the bubble shrinks), then the answer
    // becomes its Markdown rendering.
    bubble->finalizeThinking();
    view.scrollToBottom();
    settle();
    EXPECT_TRUE(bubble->thinkingCollapsed());
    ASSERT_EQ(onScreen(), fresh());
    bubble->finalizeBody();
    view.scrollToBottom();
    settle();
    EXPECT_FALSE(bubble->bodyTextView()->isLive());
    EXPECT_EQ(onScreen(), fresh());
  }
}


// A long answer's Markdown arrives from a worker thread after the answer
// ended: a list that showed its end still shows it, as a fresh rendering.
TEST_F(ChatWindowLayout, ALateMarkdownRenderingKeepsTheListAtItsEnd) {
  ListDrawerSource sessions;
  ChatWindowView view(&sessions);
  view.welcomeView()->hide();
  view.resize(900, 600);
  view.show();
  for (int i = 0; i < 6; ++i) {
    auto* b = finishedMessage(i, QStringLiteral("message %1").arg(i));
    view.addBubble(b, false);
  }
  auto* bubble = new ChatBubbleView(ChatBubbleView::Role::assistant);
  view.addBubble(bubble);
  settle();
  QString answer;
  for (int i = 0; answer.size() < ChatBubbleView::offThreadMarkdownLength + 100; ++i) {
    // Rendered, the answer is taller than streamed: the list grows.
    answer += QStringLiteral("# Heading %1\n").arg(i);
  }
  bubble->enqueueBody(answer);
  view.throttledScrollToBottom();
  settle();
  QScrollBar* bar = view.scrollView()->verticalScrollBar();
  const int streamedEnd = bar->maximum();
  EXPECT_EQ(bar->value(), streamedEnd);
  bubble->finalizeBody();
  view.scrollToBottom();
  ASSERT_TRUE(bubble->markdownPending());
  QTRY_VERIFY_WITH_TIMEOUT(!bubble->markdownPending(), 10000);
  settle();
  EXPECT_GT(bar->maximum(), streamedEnd);
  EXPECT_EQ(bar->value(), bar->maximum());
  const QImage onScreen = view.screen()->grabWindow(view.winId()).toImage().convertToFormat(QImage::Format_RGB32);
  EXPECT_EQ(onScreen, view.grab().toImage().convertToFormat(QImage::Format_RGB32));
}

// The list skips laying out messages that already sit in place; wherever it
// does, they must sit where a full layout of the list puts them: after the
// last message grows, after a message above it changes height, after one is
// hidden and after a notice heads the list.
TEST_F(ChatWindowLayout, BubblesSitWhereAFullLayoutPutsThem) {
  ListDrawerSource sessions;
  ChatWindowView view(&sessions);
  view.welcomeView()->hide();
  view.resize(900, 600);
  view.show();
  std::vector<ChatBubbleView*> made;
  for (int i = 0; i < 10; ++i) {
    auto* b = finishedMessage(i, QStringLiteral("message %1\nsecond line").arg(i));
    view.addBubble(b, false);
    made.push_back(b);
  }
  view.scrollToBottom();
  auto* last = new ChatBubbleView(ChatBubbleView::Role::assistant);
  view.addBubble(last);
  settle();
  // A full layout puts the list's widgets one below the other, a spacing
  // apart, from the top inset down, each at the list's inner width and a
  // message at its height for that width.
  const auto expectFullLayoutAgrees = [&](const char* step) {
    view.scrollToBottom();
    settle();
    QVBoxLayout* stack = view.messagesStack();
    const QMargins m = stack->contentsMargins();
    const int width = view.dropView()->width() - m.left() - m.right();
    int y = m.top();
    int shown = 0;
    for (int i = 0; i < stack->count(); ++i) {
      QWidget* w = stack->itemAt(i)->widget();
      if (w == nullptr || w->isHidden()) continue;
      if (shown++ > 0) y += stack->spacing();
      EXPECT_EQ(w->geometry().topLeft(), QPoint(m.left(), y)) << step << ", item " << i;
      EXPECT_EQ(w->width(), width) << step << ", item " << i;
      if (w->hasHeightForWidth()) {
        EXPECT_EQ(w->height(), w->heightForWidth(width)) << step << ", item " << i;
      }
      y += w->height();
    }
    EXPECT_GE(view.dropView()->height(), y + m.bottom()) << step;
  };
  for (int i = 0; i < 60; ++i) {
    last->enqueueBody(i % 7 == 6 ? QStringLiteral("\n") : QStringLiteral("word%1 ").arg(i));
    view.throttledScrollToBottom();
    QCoreApplication::processEvents();
  }
  expectFullLayoutAgrees("the last message grew");
  made[4]->showError(QStringLiteral("an error"));
  last->enqueueBody(QStringLiteral("\nmore"));
  view.throttledScrollToBottom();
  QCoreApplication::processEvents();
  expectFullLayoutAgrees("a message above it grew");
  made[6]->hide();
  last->enqueueBody(QStringLiteral("\nmore"));
  view.throttledScrollToBottom();
  QCoreApplication::processEvents();
  expectFullLayoutAgrees("a message was hidden");
  auto* notice = new QLabel(QStringLiteral("notice"), view.dropView());
  view.messagesStack()->insertWidget(0, notice);
  last->enqueueBody(QStringLiteral("\nmore"));
  view.throttledScrollToBottom();
  QCoreApplication::processEvents();
  expectFullLayoutAgrees("a notice heads the list");
}

}  // namespace

namespace {

// A text of many lines, every seventh long enough to wrap.
QString longText(int lines) {
  QString out;
  for (int i = 0; i < lines; ++i) {
    out += i % 7 == 3 ? QStringLiteral("line %1 ").arg(i) + QStringLiteral("words that wrap ").repeated(12 + i % 9)
                      : QStringLiteral("line %1").arg(i);
    out += QLatin1Char('\n');
  }
  return out;
}

// Where the text at `position` of a bubble's body is on the list's screen.
int screenY(ChatWindowView& view, StreamingTextView* text, int position) {
  QTextCursor c(text->document());
  c.setPosition(position);
  return text->viewport()->mapTo(view.scrollView()->viewport(), text->cursorRect(c).topLeft()).y();
}

// A very long message is laid out where it is seen: the list shows its end,
// its height is its text's, and scrolling up keeps the text on screen
// where it was while the paragraphs that come into sight are laid out (and
// found taller or shorter than they were measured). Selecting, copying and
// more text streamed into it work across what was never laid out.
TEST_F(ChatWindowLayout, AVeryLongMessageIsLaidOutWhereItIsSeen) {
  ListDrawerSource sessions;
  ChatWindowView view(&sessions);
  view.welcomeView()->hide();
  view.resize(900, 600);
  view.show();
  const QString text = longText(30000);
  view.addBubble(finishedMessage(0, QStringLiteral("a question")), false);
  auto* answer = new ChatBubbleView(ChatBubbleView::Role::assistant);
  view.addBubble(answer, false);
  answer->enqueueBody(text);
  answer->flushPending();
  view.scrollToBottom();
  settle();
  StreamingTextView* body = answer->bodyTextView();
  auto* lazy = qobject_cast<LazyTextLayout*>(body->document()->documentLayout());
  ASSERT_NE(lazy, nullptr);
  EXPECT_LT(lazy->laidOutBlocks(), 40);
  QScrollBar* bar = view.scrollView()->verticalScrollBar();
  EXPECT_EQ(bar->value(), bar->maximum());
  EXPECT_EQ(body->height(), body->heightForWidth(body->width()));
  const int viewportHeight = view.scrollView()->viewport()->height();
  const int end = body->document()->characterCount() - 1;
  EXPECT_GT(screenY(view, body, end), viewportHeight / 2);
  EXPECT_LT(screenY(view, body, end), viewportHeight);

  // Scrolled up a page at a time: the text that was in the middle of the
  // screen moves down by exactly the page.
  for (int step = 0; step < 8; ++step) {
    const QPoint middle(200, viewportHeight / 2);
    const int at = body->cursorForPosition(body->viewport()->mapFrom(view.scrollView()->viewport(), middle)).position();
    const int before = screenY(view, body, at);
    bar->setValue(bar->value() - bar->pageStep());
    settle();
    EXPECT_EQ(screenY(view, body, at), before + bar->pageStep()) << step;
    EXPECT_EQ(body->height(), body->heightForWidth(body->width())) << step;
  }
  EXPECT_LT(lazy->laidOutBlocks(), 200);

  // A copy of everything reads back the text; so does the text of a
  // selection made from a point on screen to the end.
  body->selectAll();
  body->copy();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), text);
  const QTextCursor hit = body->cursorForPosition(body->viewport()->mapFrom(view.scrollView()->viewport(), QPoint(1, 5)));
  QTextCursor selection(body->document());
  selection.setPosition(body->document()->findBlock(hit.position()).position());
  selection.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
  body->setTextCursor(selection);
  body->copy();
  EXPECT_TRUE(text.endsWith(QGuiApplication::clipboard()->text()));
  EXPECT_GT(QGuiApplication::clipboard()->text().size(), 100);

  // More text streamed into it shows at the list's end.
  view.scrollToBottom();
  settle();
  answer->enqueueBody(QStringLiteral("the very end"));
  view.throttledScrollToBottom();
  settle();
  EXPECT_TRUE(body->plainText().endsWith(QStringLiteral("line 29999\nthe very end")));
  EXPECT_EQ(bar->value(), bar->maximum());
  const int last = body->document()->characterCount() - 1;
  EXPECT_LT(screenY(view, body, last), viewportHeight);
  EXPECT_GT(screenY(view, body, last), 0);
  EXPECT_EQ(body->height(), body->heightForWidth(body->width()));
}

}  // namespace
