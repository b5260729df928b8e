// Images of the setup window in both appearances.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <functional>
#include <set>

#include "fake_services.h"
#include "setup/onboarding_window.h"
#include "test_support.h"

namespace fennowl::app {
namespace {

// Grabs the window that `make` builds in each appearance and writes the
// images when FENNOWL_SCREENSHOT_DIR is set; otherwise checks they are not
// blank.
void grabInBothAppearances(const QString& name, const std::function<QWidget*()>& make) {
  const QPalette saved = QApplication::palette();
  const char* dir = std::getenv("FENNOWL_SCREENSHOT_DIR");
  for (const auto appearance : {style::Appearance::light, style::Appearance::dark}) {
    QApplication::setPalette(style::paletteFor(appearance));
    QWidget* w = make();
    w->show();
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    const QImage image = w->grab().toImage();
    w->hide();
    std::set<QRgb> colours;
    for (int y = 0; y < image.height(); y += 7)
      for (int x = 0; x < image.width(); x += 7) colours.insert(image.pixel(x, y));
    EXPECT_GT(colours.size(), 4u) << name.toStdString();
    if (dir != nullptr) {
      QDir().mkpath(dir);
      const QString suffix = appearance == style::Appearance::dark ? "-dark.png" : "-light.png";
      EXPECT_TRUE(image.save(QString(dir) + "/" + name + suffix));
    }
  }
  QApplication::setPalette(saved);
}

TEST(Screenshots, SetupWindow) {
  test::TempDir home;
  fakes::FakeModelServerSupervisor server;
  fakes::FakeProxySupervisor proxy;
  fakes::FakeModelDownloaderFactory downloads;
  proxy.setState(ServerState::failed("address already in use"));

  auto big = fakes::makeModel("qwen3.6-35b-a3b-mtp-q4", "Qwen3.6 35B A3B MTP", 32);
  big.size_bytes = 22548578304;
  big.runtime_ram_gb = 24;
  auto mid = fakes::makeModel("qwen3.5-9b-mtp-q4", "Qwen3.5 9B MTP", 16);
  mid.size_bytes = 5046586573;
  mid.runtime_ram_gb = 9;
  auto small = fakes::makeModel("qwen3.5-4b-mtp-iq4xs", "Qwen3.5 4B MTP", 8);
  small.size_bytes = 2576980378;
  small.url = "TODO";
  const ModelManifest manifest{1, {big, mid, small}, mid.id};

  std::unique_ptr<OnboardingWindowController> window;
  grabInBothAppearances("setup", [&] {
    SetupServices s;
    s.server = &server;
    s.proxy = &proxy;
    s.manifest = manifest;
    s.ramGB = 36;
    s.chipName = "AMD Ryzen 7 7840U w/ Radeon 780M Graphics";
    s.modelOnDisk = [](const ModelDefinition&) { return false; };
    s.recommendedModelId = [](const ModelManifest&, std::int64_t) {
      return std::optional<std::string>("qwen3.6-35b-a3b-mtp-q4");
    };
    s.makeDownloader = downloads.factory();
    s.installer = MCPInstaller(home / ".claude.json", "/Apps/Fennowl.app/Contents/MacOS/fennowl-mcp");
    window = std::make_unique<OnboardingWindowController>(std::move(s));
    // One download under way.
    window->handleDownload("qwen3.5-9b-mtp-q4");
    downloads.last("qwen3.5-9b-mtp-q4")->progress(1288490189, 5046586573);
    // Tall enough to show every part without scrolling.
    window->window()->resize(520, 1000);
    return window->window();
  });
}

}  // namespace
}  // namespace fennowl::app
