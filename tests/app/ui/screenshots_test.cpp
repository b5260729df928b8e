// PNGs of the shell's windows in the light and the dark appearance, written
// to FENNOWL_SCREENSHOT_DIR when it is set (./dev screenshots); otherwise the
// images are only checked not to be blank.
#include <QApplication>
#include <QImage>
#include <QLineEdit>
#include <QUrl>
#include <cstdlib>
#include <gtest/gtest.h>

#include "fake_shell_services.h"
#include "test_support.h"
#include "ui/app_delegate.h"
#include "ui/cloud_settings_window.h"
#include "ui/style.h"
#include "ui/terminal_view.h"
#include "ui/terminal_window.h"

namespace fennowl::app {
namespace {

// More than one colour in the image.
bool isBlank(const QImage& img) {
  const QRgb first = img.pixel(0, 0);
  for (int y = 0; y < img.height(); y += 3)
    for (int x = 0; x < img.width(); x += 3)
      if (img.pixel(x, y) != first) return false;
  return true;
}

class Screenshots : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = QApplication::palette(); }
  void TearDown() override { QApplication::setPalette(saved_); }

  // Grabs `window` in both appearances.
  void shoot(QWidget* window, const std::string& name) {
    for (auto a : {style::Appearance::light, style::Appearance::dark}) {
      QApplication::setPalette(style::paletteFor(a));
      QCoreApplication::processEvents();
      window->show();
      QCoreApplication::processEvents();
      const QImage img = window->grab().toImage();
      EXPECT_FALSE(img.isNull()) << name;
      EXPECT_FALSE(isBlank(img)) << name;
      if (const char* dir = std::getenv("FENNOWL_SCREENSHOT_DIR"); dir != nullptr && *dir != '\0') {
        const std::string file =
            std::string(dir) + "/" + name + (a == style::Appearance::dark ? "-dark.png" : "-light.png");
        EXPECT_TRUE(img.save(QString::fromStdString(file))) << file;
      }
    }
    window->hide();
  }

  QPalette saved_;
  fennowl::test::TempDir home_;
};

std::unique_ptr<AppDelegate> makeDelegate(testing::FakeShellServices& services, const std::string& home) {
  return std::make_unique<AppDelegate>(services, stubWindowFactory(), testing::quietDelegateOptions(home));
}

TEST_F(Screenshots, ShellWindows) {
  testing::FakeShellServices services;
  services.models = std::vector<ManifestModelOnDisk>{};
  auto delegate = makeDelegate(services, home_.path().string());
  delegate->applicationDidFinishLaunching();
  services.servers_.pushPrimary({"q", "Test Model", 8787, LlamaServerState::starting()});
  delegate->showAboutPanel();
  delegate->showChatWindow();
  delegate->showCompanionWindow();
  shoot(delegate->aboutPanel(), "about-panel");
  shoot(delegate->setupWindow()->widget(), "setup-stub");
  shoot(delegate->chatWindow()->widget(), "chat-stub");
  shoot(delegate->companionWindow()->widget(), "companion-stub");
}

TEST_F(Screenshots, CloudSettingsWindow) {
  InMemoryDefaults defaults;
  auto store = std::make_shared<EnvFileCloudStore>(AppSupportEnv(home_.path() / ".env"), defaults);
  store->setCloudAPIKey("sk-ant-example");
  CloudSettingsWindowController window(store);
  window.allLocalCheckbox()->click();
  shoot(&window, "cloud-settings");
  window.cloudChatKeyField()->setText("sk-chat-example");
  window.saveClicked();
  shoot(&window, "cloud-settings-saved");
}

TEST_F(Screenshots, TerminalWindow) {
  TerminalWindowController window(home_.path(), 8787, home_.path() / "no-agent");
  window.terminalView()->feed(
      "\033[2J\033[H\033[1mfennowl-agent\033[0m  \033[32mconnected\033[0m to http://127.0.0.1:8787\r\n"
      "\r\n\033[36m> \033[0mlist the files in this folder\r\n"
      "\033[33mrunning\033[0m ls -la\r\n"
      "\033[7m reverse \033[0m \033[4munderlined\033[0m \033[38;2;255;128;0mtruecolor\033[0m "
      "\033[48;5;24m 256-colour background \033[0m\r\n\033[36m> \033[0m");
  window.resize(900, 600);
  shoot(&window, "terminal");
}

// The terminal narrowed to 500 px and widened again: its lines wrap anew
// and come back together.
TEST_F(Screenshots, TerminalNarrowedAndWidened) {
  TerminalWindowController window(home_.path(), 8787, home_.path() / "no-agent");
  window.resize(900, 400);
  window.show();
  QCoreApplication::processEvents();
  window.terminalView()->feed(
      "\033[2J\033[H\033[1mfennowl-agent\033[0m  a long answer line that runs well past the width of a narrowed "
      "window, \033[32mgreen in the middle\033[0m, and ends here.\r\n"
      "short line\r\n\033[36m> \033[0mfirst pasted line\u21b5second pasted line");
  window.resize(500, 400);
  shoot(&window, "terminal-narrow");
  window.resize(900, 400);
  shoot(&window, "terminal-widened");
}

}  // namespace
}  // namespace fennowl::app
