// Images of the setup window in both appearances.
#include <gtest/gtest.h>

#include <QPushButton>

#include "core/model_selection.h"
#include "fake_services.h"
#include "setup/model_card_view.h"
#include "setup/onboarding_window.h"
#include "setup_scene.h"
#include "test_support.h"
#include "ui/screenshots.h"

namespace fennowl::app {
namespace {

// Builds setup windows over fake supervisors and downloads, brings them into a chosen state and
// hands them to grabInBothAppearances, which takes a callback that makes the window and returns
// its widget. The callback returns a bare pointer, so the owning unique_ptr lives outside it and
// keeps the widget alive after the callback ends. Two of the tests use that same window afterwards
// to check what the pictures show. The fakes are declared before the windows that point to them,
// so they are destroyed later.
TEST(Screenshots, SetupWindow) {
  testing::SetupScene scene;
  std::unique_ptr<OnboardingWindowController> window;
  testing::grabInBothAppearances("setup", [&] {
    window = std::make_unique<OnboardingWindowController>(scene.services(scene.manifest));
    // One download under way.
    window->handleDownload("qwen3.5-9b-mtp-q4");
    // The download must be started first, as this reports through the downloader made for it.
    // 1288490189 of 5046586573 bytes is 1.2 of 4.7 GiB, so the bar stands at about 26%.
    scene.downloads.last("qwen3.5-9b-mtp-q4")->progress(1288490189, 5046586573);
    // Tall enough to show every part without scrolling.
    window->window()->resize(520, 1000);
    return window->window();
  });
}

// A first start with the shipped manifest: no model can be downloaded, so
// every card says where its file goes. At the window's own size and at its
// minimum size.
TEST(Screenshots, SetupWindowNothingDownloadable) {
  test::TempDir home;
  fakes::FakeModelServerSupervisor server;
  fakes::FakeProxySupervisor proxy;
  fakes::FakeModelDownloaderFactory downloads;

  auto big = fakes::makeModel("qwen3.6-35b-a3b-mtp-q4", "Qwen3.6 35B A3B MTP", 32);
  big.filename = "Qwen3.6-35B-A3B-Q4_K_M.gguf";
  big.size_bytes = 22548578304;
  big.runtime_ram_gb = 24;
  auto mid = fakes::makeModel("qwen3.5-9b-mtp-q4", "Qwen3.5 9B MTP", 16);
  mid.filename = "Qwen3.5-9B-Q4_K_M.gguf";
  mid.size_bytes = 5046586573;
  mid.runtime_ram_gb = 9;
  auto small = fakes::makeModel("qwen3.5-4b-mtp-iq4xs", "Qwen3.5 4B MTP", 8);
  small.filename = "Qwen3.5-4B-IQ4_XS.gguf";
  small.size_bytes = 2576980378;
  // The loop goes over pointers so that it changes the three models themselves. It has to run
  // before the manifest below, which takes copies of them.
  for (auto* m : {&big, &mid, &small}) {
    m->url = "TODO";
    m->sha256 = "TODO";
    m->app_support_subdir = "Fennowl/Models";
  }
  // The manifest's default is the 9B model, while recommendedModelId below answers with the 35B
  // one, so the two roles fall on different cards.
  const ModelManifest manifest{1, {big, mid, small}, mid.id};

  for (const QSize size : {QSize(520, 1100), QSize(460, 420)}) {
    std::unique_ptr<OnboardingWindowController> window;
    const QString name = size.width() == 460 ? "setup-not-downloadable-minimum" : "setup-not-downloadable";
    testing::grabInBothAppearances(name, [&] {
      SetupServices s;
      s.server = &server;
      s.proxy = &proxy;
      s.manifest = manifest;
      s.ramGB = 36;
      s.chipName = "AMD Ryzen 7 7840U w/ Radeon 780M Graphics";
      s.modelOnDisk = [](const ModelDefinition&) { return false; };
      s.modelFilePlace = [](const ModelDefinition& m) -> std::optional<std::string> {
        return "/home/alice/Library/Application Support/" + m.app_support_subdir + "/" + m.filename;
      };
      s.recommendedModelId = [](const ModelManifest&, std::int64_t) {
        return std::optional<std::string>("qwen3.6-35b-a3b-mtp-q4");
      };
      s.makeDownloader = downloads.factory();
      s.installer = MCPInstaller(home / ".claude.json", "/Apps/Fennowl.app/Contents/MacOS/fennowl-mcp");
      window = std::make_unique<OnboardingWindowController>(std::move(s));
      window->window()->resize(size);
      return window->window();
    });
    // What was drawn: no card offers a download; each says where its file
    // goes.
    QWidget* w = window->window();
    for (const auto* m : {&big, &mid, &small}) {
      SCOPED_TRACE(m->id + " at " + name.toStdString());
      auto* card = w->findChild<ModelCardView*>(QString::fromStdString("model-card-" + m->id));
      ASSERT_NE(card, nullptr);
      EXPECT_EQ(card->currentAction(), Trailing::comingSoon());
      // isVisibleTo asks whether the widget would show if the window did, so a card scrolled out
      // of sight at 460 by 420 still counts as visible.
      EXPECT_FALSE(card->findChild<QPushButton*>(QString::fromStdString("model-action-" + m->id))->isVisibleTo(w));
      EXPECT_TRUE(card->filePlaceView()->isVisibleTo(w));
      EXPECT_EQ(card->filePlaceView()->path().toStdString(),
                "/home/alice/Library/Application Support/Fennowl/Models/" + m->filename);
      EXPECT_EQ(card->filePlaceCaption()->text(), "Place the model file here, then restart Fennowl:");
    }
  }
}

// The user chose a file that could not load while another of theirs ran:
// the chosen file's card says why, and the file that runs again has a card
// of its own.
TEST(Screenshots, SetupWindowAFileRunsInPlaceOfTheChosenOne) {
  testing::SetupScene scene;
  test::TempDir home;
  // Writes the lowest `bytes` bytes of v, least significant first: le(4096, 4) gives 00 10 00 00.
  const auto le = [](std::uint64_t v, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
    return out;
  };
  const auto str = [&](const std::string& t) { return le(t.size(), 8) + t; };
  // A GGUF header of version 3 with no tensors and two metadata entries: a string (type 8) and a
  // 32-bit unsigned number (type 4).
  std::string gguf = "GGUF" + le(3, 4) + le(0, 8) + le(2, 8) + str("general.architecture") + le(8, 4) + str("llama") +
                     str("llama.context_length") + le(4, 4) + le(4096, 4);
  gguf.resize(17440416, '\0');
  const std::string good = (home / "tiny.gguf").string();
  const std::string broken = (home / "tiny-trunc.gguf").string();
  test::write_file(good, gguf);
  // The cut at 8 MiB leaves the header whole, so the file still begins like a model.
  test::write_file(broken, gguf.substr(0, 8 * 1024 * 1024));
  scene.server.setInstances({
      {userModelId(broken), "tiny-trunc.gguf", 8787,
       ServerState::failed("The model file is corrupted or incomplete.\nllama-server exited with code 1")},
      {userModelId(good), "tiny.gguf", 8787, ServerState::running()},
  });
  scene.server.setPrimaryModelId(userModelId(good));
  scene.server.setState(ServerState::running());
  std::unique_ptr<OnboardingWindowController> window;
  testing::grabInBothAppearances("setup-file-runs-in-place", [&] {
    SetupServices s = scene.services(scene.manifest);
    s.userModelFile = [broken] { return std::optional(broken); };
    window = std::make_unique<OnboardingWindowController>(std::move(s));
    window->window()->resize(520, 1100);
    return window->window();
  });
  EXPECT_TRUE(window->runningModelCard()->isVisibleTo(window->window()));
  // 17440416 bytes are 16.6 MiB, and 4096 tokens at 64 KiB each add 256 MiB.
  EXPECT_EQ(window->runningModelCard()->ramLabel()->text(),
            QStringLiteral("Uses about 272.6 MB of RAM. Recommended on 2 GB+ RAM computers."));
}

}  // namespace
}  // namespace fennowl::app
