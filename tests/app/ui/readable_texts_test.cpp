// Every text of the shell's windows reads at 4.5:1 or more against what it
// is drawn on, in the light and the dark appearance: the About panel, the
// Cloud & Routing settings (hints, a saved note, empty fields' hints), the
// terminal window's menu bar, and the placeholders of the other windows.
#include <QApplication>
#include <QMenu>
#include <QMenuBar>
#include <QUrl>
#include <gtest/gtest.h>

#include "fake_shell_services.h"
#include "readable_texts.h"
#include "test_support.h"
#include "ui/app_delegate.h"
#include "ui/cloud_settings_window.h"
#include "ui/style.h"
#include "ui/terminal_view.h"
#include "ui/terminal_window.h"

namespace fennowl::app {
namespace {

using testing::inEachAppearance;
using testing::unreadableTexts;

std::vector<std::string> none() { return {}; }

TEST(ReadableTexts, ShellWindowsInBothAppearances) {
  fennowl::test::TempDir home;
  testing::FakeShellServices services;
  services.models = std::vector<ManifestModelOnDisk>{};
  AppDelegate delegate(services, stubWindowFactory(), testing::quietDelegateOptions(home.path().string()));
  delegate.applicationDidFinishLaunching();
  delegate.showAboutPanel();
  delegate.showChatWindow();
  delegate.showCompanionWindow();
  delegate.showTerminalWindow();
  inEachAppearance([&](const char* appearance) {
    SCOPED_TRACE(appearance);
    for (QWidget* w : {delegate.aboutPanel(), delegate.setupWindow()->widget(), delegate.chatWindow()->widget(),
                       delegate.companionWindow()->widget(), static_cast<QWidget*>(delegate.terminalWindow())}) {
      w->show();
      EXPECT_EQ(unreadableTexts(w), none()) << w->objectName().toStdString();
      EXPECT_FALSE(testing::shownTexts(w).empty()) << w->objectName().toStdString();
    }
    // The menus, as they open from the terminal window.
    auto* bar = delegate.terminalWindow()->findChild<QMenuBar*>(QStringLiteral("menuBar"));
    ASSERT_NE(bar, nullptr);
    std::size_t items = 0;
    for (QAction* m : bar->actions()) {
      QMenu* menu = m->menu();
      menu->popup(delegate.terminalWindow()->mapToGlobal(QPoint(20, 20)));
      EXPECT_EQ(unreadableTexts(menu), none()) << m->text().toStdString();
      items += testing::shownTexts(menu).size();
      menu->hide();
    }
    EXPECT_GE(items, 8u);
  });
}

TEST(ReadableTexts, CloudSettingsHintsAndNotes) {
  fennowl::test::TempDir home;
  InMemoryDefaults defaults;
  auto store = std::make_shared<EnvFileCloudStore>(AppSupportEnv(home.path() / ".env"), defaults);
  inEachAppearance([&](const char* appearance) {
    SCOPED_TRACE(appearance);
    // Made in the appearance, as the app makes it; both keys empty, so the
    // fields show their hints.
    CloudSettingsWindowController window(store);
    window.show();
    EXPECT_EQ(unreadableTexts(&window), none());
    // A note after each kind of save.
    window.saveButton()->click();
    EXPECT_EQ(window.statusLabel()->text(), QString::fromUtf8(CloudSettingsWindowController::kSavedText));
    EXPECT_EQ(unreadableTexts(&window), none());
    window.allLocalCheckbox()->click();
    EXPECT_EQ(unreadableTexts(&window), none());
  });
}

// The palettes' own pairs: text on the selection, links, hints in fields.
TEST(ReadableTexts, PalettePairs) {
  for (const QPalette& p : {style::lightPalette(), style::darkPalette()}) {
    for (const QColor& bg : style::textBackgrounds(p)) {
      for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::PlaceholderText, QPalette::Link,
                        QPalette::LinkVisited}) {
        EXPECT_GE(style::contrastRatio(p.color(role), bg), 4.5) << role << " on " << bg.name().toStdString();
      }
      for (const style::DynamicColor& c : {style::Colors::textSecondary, style::Colors::textQuiet}) {
        const QColor text = c.resolve(p);
        EXPECT_EQ(text.alpha(), 255);
        EXPECT_GE(style::contrastRatio(text, bg), 4.5) << text.name().toStdString() << " on " << bg.name().toStdString();
      }
    }
    EXPECT_GE(style::contrastRatio(p.color(QPalette::HighlightedText), p.color(QPalette::Highlight)), 4.5);
    // Still quieter than the label.
    EXPECT_LT(style::contrastRatio(style::Colors::textSecondary.resolve(p), p.color(QPalette::Window)),
              style::contrastRatio(p.color(QPalette::WindowText), p.color(QPalette::Window)));
  }
}

}  // namespace
}  // namespace fennowl::app
