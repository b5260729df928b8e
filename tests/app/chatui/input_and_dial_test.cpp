/*
 * Checks the chat input and the routing dial through the events a user would cause: keys,
 * clipboard pastes, file drops, tool tips and clicks. The input reports through callbacks that a
 * fixture counts, and sorts what arrives: images go to the image callback, while text goes into
 * the editor as plain text. The dial reports mode changes through a signal, and the tests separate
 * silent changes from announced ones. Tests that paste set the clipboard first, because it is
 * shared by the whole process.
 */
#include "chatui/chat_input_text_view.h"
#include "chatui/mime_images.h"
#include "chatui/routing_dial_view.h"

#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QHelpEvent>
#include <QMimeData>
#include <QTest>
#include <QToolButton>
#include <QToolTip>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUrl>
#include <gtest/gtest.h>

using fennowl::app::ChatImage;
using fennowl::app::RoutingMode;
using fennowl::app::chatui::ChatInputTextView;
using fennowl::app::chatui::RoutingDialView;

namespace {

// Counts what the view reports. The callbacks capture this, so a fixture has to stay where it was
// built. Setting allow to false makes the view refuse to submit.
struct InputFixture {
  ChatInputTextView view;
  int submits = 0;
  bool allow = true;
  std::vector<ChatImage> images;
  int pastes = 0;
  InputFixture() {
    view.onSubmit = [this] { ++submits; };
    view.canSubmit = [this] { return allow; };
    view.onImagePaste = [this](std::vector<ChatImage> got) {
      ++pastes;
      images = std::move(got);
    };
  }
};

// Width and height differ, so a mix-up of the two would show once the image is decoded again.
QImage redImage() {
  QImage img(4, 3, QImage::Format_RGB32);
  img.fill(Qt::red);
  return img;
}

TEST(InputTextView, ReturnKeys) {
  struct Case {
    const char* name;
    Qt::Key key;
    Qt::KeyboardModifiers mods;
    int submits;
    const char* text;
  };
  // Only the main Return key without modifiers submits, and the text then stays "ab", as the view
  // does not clear itself. Qt reports the keypad key as Key_Enter, a different key, which breaks
  // the line with or without the keypad flag.
  const std::vector<Case> cases = {
      {"Return sends", Qt::Key_Return, Qt::NoModifier, 1, "ab"},
      {"Shift+Return", Qt::Key_Return, Qt::ShiftModifier, 0, "ab\n"},
      {"Ctrl+Return", Qt::Key_Return, Qt::ControlModifier, 0, "ab\n"},
      {"Alt+Return", Qt::Key_Return, Qt::AltModifier, 0, "ab\n"},
      {"Meta+Return", Qt::Key_Return, Qt::MetaModifier, 0, "ab\n"},
      {"keypad Enter", Qt::Key_Enter, Qt::KeypadModifier, 0, "ab\n"},
      {"Enter without keypad flag", Qt::Key_Enter, Qt::NoModifier, 0, "ab\n"},
  };
  for (const auto& c : cases) {
    InputFixture f;
    f.view.setPlainText(QStringLiteral("ab"));
    // setPlainText leaves the cursor at the start; without this move the line break would land
    // before "ab".
    f.view.moveCursor(QTextCursor::End);
    QTest::keyClick(&f.view, c.key, c.mods);
    EXPECT_EQ(f.submits, c.submits) << c.name;
    EXPECT_EQ(f.view.toPlainText().toStdString(), c.text) << c.name;
  }
}

TEST(InputTextView, ReturnIsSwallowedWhenSubmitIsRefusedOrAbsent) {
  InputFixture f;
  f.allow = false;
  f.view.setPlainText(QStringLiteral("x"));
  QTest::keyClick(&f.view, Qt::Key_Return);
  EXPECT_EQ(f.submits, 0);
  EXPECT_EQ(f.view.toPlainText(), QStringLiteral("x"));

  // With no callbacks set at all, Return must still neither crash nor insert a line break.
  ChatInputTextView bare;
  bare.setPlainText(QStringLiteral("y"));
  QTest::keyClick(&bare, Qt::Key_Return);
  EXPECT_EQ(bare.toPlainText(), QStringLiteral("y"));
}

TEST(InputTextView, PastedImagesBecomeAttachmentsAndTextStaysText) {
  InputFixture f;
  // The clipboard takes ownership of the object passed to setMimeData, so it is allocated with new
  // and not deleted here. It offers both an image and text: the image wins and the text is
  // dropped.
  auto* withImage = new QMimeData;
  withImage->setImageData(redImage());
  withImage->setText(QStringLiteral("also text"));
  QGuiApplication::clipboard()->setMimeData(withImage);
  EXPECT_TRUE(f.view.canPaste());
  f.view.paste();
  EXPECT_EQ(f.pastes, 1);
  ASSERT_EQ(f.images.size(), 1u);
  EXPECT_EQ(f.images[0].mimeType, "image/png");
  QImage back = QImage::fromData(QByteArray::fromBase64(QByteArray::fromStdString(f.images[0].base64Data)), "PNG");
  EXPECT_EQ(back.size(), QSize(4, 3));
  EXPECT_EQ(f.view.toPlainText(), QString());

  QGuiApplication::clipboard()->setText(QStringLiteral("plain"));
  f.view.paste();
  // The count stays at 1 from the first paste, so plain text did not reach the image callback.
  EXPECT_EQ(f.pastes, 1);
  EXPECT_EQ(f.view.toPlainText(), QStringLiteral("plain"));
}

// Ctrl+V with nothing to paste (an empty clipboard, data without any
// format) leaves the input as it was; the program goes on.
TEST(InputTextView, PastingNothingLeavesTheInputAsItWas) {
  InputFixture f;
  f.view.setPlainText(QStringLiteral("kept"));
  f.view.moveCursor(QTextCursor::End);
  // Two kinds of nothing: a cleared clipboard, and one holding a data object that offers no
  // formats.
  QGuiApplication::clipboard()->clear();
  QTest::keyClick(&f.view, Qt::Key_V, Qt::ControlModifier);
  QGuiApplication::clipboard()->setMimeData(new QMimeData);
  QTest::keyClick(&f.view, Qt::Key_V, Qt::ControlModifier);
  f.view.paste();
  EXPECT_EQ(f.view.toPlainText(), QStringLiteral("kept"));
  EXPECT_EQ(f.pastes, 0);
}

// Pasted text reads back as it was pasted, whatever its size: every line
// end a line feed (a Windows line end is one too), no-break spaces and tabs
// kept, nothing of how the view holds its lines; the paste is one step to
// undo, and it replaces the selection.
TEST(InputTextView, PastedTextReadsBackAsPasted) {
  QString many;
  for (int i = 0; i < 3000; ++i) {
    many += QStringLiteral("line %1\u00A0\tend").arg(i);
    many += i % 7 == 0 ? QStringLiteral("\n\n") : QStringLiteral("\n");
  }
  QString manyWindows = many;
  manyWindows.replace(QStringLiteral("\n"), QStringLiteral("\r\n"));
  struct Case {
    const char* name;
    QString pasted;
    QString read;
  };
  const std::vector<Case> cases = {
      {"a few lines", QStringLiteral("a\u00A0b\n\n  c\t\n"), QStringLiteral("a\u00A0b\n\n  c\t\n")},
      {"thousands of lines", many, many},
      {"thousands of Windows lines", manyWindows, many},
      {"lines without text", QString(2500, QLatin1Char('\n')), QString(2500, QLatin1Char('\n'))},
  };
  for (const auto& c : cases) {
    InputFixture f;
    f.view.setPlainText(QStringLiteral("before  after"));
    QTextCursor cursor = f.view.textCursor();
    // "before  after" has spaces at 6 and 7. Selecting from 7 to 8 takes the second one, so the
    // paste must replace it and leave "before " in front.
    cursor.setPosition(7);
    cursor.setPosition(8, QTextCursor::KeepAnchor);
    f.view.setTextCursor(cursor);
    QGuiApplication::clipboard()->setText(c.pasted);
    f.view.paste();
    const QString expected = QStringLiteral("before ") + c.read + QStringLiteral("after");
    // Read with text() because Qt's toPlainText() turns no-break spaces into ordinary ones, which
    // would hide their loss.
    EXPECT_EQ(f.view.text(), expected) << c.name;
    // Counted in the text as read, not as pasted: a Windows line end is two characters on the
    // clipboard but one position here. The first case has 10 characters, so the cursor ends at 17.
    EXPECT_EQ(f.view.textCursor().position(), 7 + c.read.size()) << c.name;
    // A single undo has to remove the whole paste and also bring back the replaced space.
    f.view.undo();
    EXPECT_EQ(f.view.text(), QStringLiteral("before  after")) << c.name;
    f.view.redo();
    EXPECT_EQ(f.view.text(), expected) << c.name;
  }
}

// A pasted word too long to wrap at word boundaries in time wraps anywhere;
// once the text is too short to hold one, words wrap at boundaries again.
TEST(InputTextView, AVeryLongWordWrapsAnywhereWhileItCanBeThere) {
  InputFixture f;
  const QTextOption::WrapMode words = f.view.wordWrapMode();
  // 48,000 characters, more than the long word below has, yet the wrap mode stays: length alone
  // does not switch it, a word without breaks does.
  QGuiApplication::clipboard()->setText(QStringLiteral("short words ").repeated(4000));
  f.view.paste();
  EXPECT_EQ(f.view.wordWrapMode(), words);
  QGuiApplication::clipboard()->setText(QStringLiteral("x").repeated(40000));
  f.view.paste();
  EXPECT_EQ(f.view.wordWrapMode(), QTextOption::WrapAnywhere);
  f.view.undo();
  // What remains is the 48,000 characters of short words. The mode goes back only when the text is
  // too short to hold such a word, as after clear().
  EXPECT_EQ(f.view.wordWrapMode(), QTextOption::WrapAnywhere);  // still a long text
  f.view.clear();
  EXPECT_EQ(f.view.wordWrapMode(), words);
}

// Text goes in as plain text, even when Markdown or HTML is offered first.
TEST(InputTextView, OfferedMarkupGoesInAsPlainText) {
  InputFixture f;
  auto* markdown = new QMimeData;
  // Markdown is the only format on offer, and its marks must come through as typed.
  markdown->setData(QStringLiteral("text/markdown"), QByteArray("# Title\n\n**bold** `code`"));
  QGuiApplication::clipboard()->setMimeData(markdown);
  f.view.paste();
  EXPECT_EQ(f.view.text(), QStringLiteral("# Title\n\n**bold** `code`"));

  f.view.clear();
  auto* html = new QMimeData;
  html->setHtml(QStringLiteral("<b>bold</b>"));
  // The text differs from what the HTML would give, so the result shows which of the two was used.
  html->setText(QStringLiteral("<b>bold</b> as text"));
  QGuiApplication::clipboard()->setMimeData(html);
  f.view.paste();
  EXPECT_EQ(f.view.text(), QStringLiteral("<b>bold</b> as text"));
}

TEST(InputTextView, DroppedImageFilesAttachOnlyImages) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  // The extension is in upper case to check that image files are recognised regardless of case.
  QString png = dir.filePath(QStringLiteral("shot.PNG"));
  QString jpg = dir.filePath(QStringLiteral("photo.jpg"));
  QString txt = dir.filePath(QStringLiteral("notes.txt"));
  ASSERT_TRUE(redImage().save(png, "PNG"));
  ASSERT_TRUE(redImage().save(jpg, "JPG"));
  QFile t(txt);
  ASSERT_TRUE(t.open(QIODevice::WriteOnly));
  t.write("hello");
  t.close();

  InputFixture f;
  // Lives on the stack because drag and drop events only point to their data; it must outlive both
  // events below.
  QMimeData drop;
  drop.setUrls({QUrl::fromLocalFile(txt), QUrl::fromLocalFile(png), QUrl::fromLocalFile(jpg)});
  // A drag of files is accepted when one of them is an image.
  EXPECT_TRUE(fennowl::app::chatui::hasImageContent(&drop));
  QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &drop, Qt::LeftButton, Qt::NoModifier);
  // Drag events go to the viewport, the child widget that receives them in a Qt scroll area.
  QCoreApplication::sendEvent(f.view.viewport(), &enter);
  EXPECT_TRUE(enter.isAccepted());
  QDropEvent dropEvent(QPointF(5, 5), Qt::CopyAction, &drop, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(f.view.viewport(), &dropEvent);
  // Two of the three files: the text file is skipped without spoiling the drop, and the images
  // keep their order. No path is inserted as text either.
  ASSERT_EQ(f.images.size(), 2u);
  EXPECT_EQ(f.images[0].mimeType, "image/png");
  EXPECT_EQ(f.images[1].mimeType, "image/jpeg");
  EXPECT_EQ(f.view.toPlainText(), QString());

  QMimeData textOnly;
  textOnly.setUrls({QUrl::fromLocalFile(txt)});
  EXPECT_FALSE(fennowl::app::chatui::hasImageContent(&textOnly));
  EXPECT_TRUE(fennowl::app::chatui::imagesFromMimeData(&textOnly).empty());
}

TEST(RoutingDial, CallbacksOnlyOnRealChanges) {
  RoutingDialView dial(RoutingMode::allLocal);
  QSignalSpy spy(&dial, &RoutingDialView::modeChanged);
  EXPECT_EQ(dial.objectName(), QString());
  EXPECT_EQ(dial.segmented()->objectName(), QStringLiteral("routing-segmented"));
  EXPECT_EQ(dial.segment(0)->text(), QStringLiteral("LOCAL"));
  EXPECT_EQ(dial.segment(3)->text(), QStringLiteral("RPLI"));
  // Each segment says what its mode does, in one line, as a tool tip that shows.
  dial.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dial));
  for (int i = 0; i < 4; ++i) {
    QToolButton* segment = dial.segment(i);
    EXPECT_FALSE(segment->toolTip().isEmpty()) << i;
    EXPECT_FALSE(segment->toolTip().contains(QLatin1Char('\n'))) << i;
    const QPoint at = segment->rect().center();
    // A help event takes the position twice, in the widget's own and in global coordinates.
    // Sending it directly avoids waiting for the hover delay.
    QHelpEvent help(QEvent::ToolTip, at, segment->mapToGlobal(at));
    QCoreApplication::sendEvent(segment, &help);
    EXPECT_TRUE(QToolTip::isVisible()) << i;
    EXPECT_EQ(QToolTip::text(), segment->toolTip()) << i;
    QToolTip::hideText();
  }

  // Clicking the selected segment: no call.
  QTest::mouseClick(dial.segment(0), Qt::LeftButton);
  EXPECT_EQ(spy.count(), 0);
  // Clicking SMART: one call, value "SMART".
  QTest::mouseClick(dial.segment(1), Qt::LeftButton);
  ASSERT_EQ(spy.count(), 1);
  // The signal carries the enum value, while the accessibility value is the segment's label; the
  // two can differ in wording, as allAPI shows "CLOUD".
  EXPECT_EQ(spy.at(0).at(0).value<RoutingMode>(), RoutingMode::smart);
  EXPECT_EQ(dial.accessibilityValue(), QStringLiteral("SMART"));

  // Silent set: selection and value change, no call.
  dial.setMode(RoutingMode::allAPI);
  EXPECT_EQ(spy.count(), 1);
  EXPECT_TRUE(dial.segment(2)->isChecked());
  EXPECT_EQ(dial.accessibilityValue(), QStringLiteral("CLOUD"));
  // Loud set of another mode: one call.
  dial.setModeLoudly(RoutingMode::rpli);
  EXPECT_EQ(spy.count(), 2);
  // Even the announcing setter stays quiet when the mode is already set, so the count remains 2.
  dial.setModeLoudly(RoutingMode::rpli);
  EXPECT_EQ(spy.count(), 2);

  // Indices outside 0-3 change nothing.
  dial.segmentChanged(-1);
  // With four segments, -1 and 4 are the nearest indices outside either end.
  dial.segmentChanged(4);
  EXPECT_EQ(dial.mode(), RoutingMode::rpli);
  EXPECT_EQ(spy.count(), 2);
}

}  // namespace
