// The setup window wired to the real downloader and model selection, against
// a local file server.
#include <gtest/gtest.h>

#include <QTest>
#include <fstream>

#include "core/model_selection.h"
#include "fake_services.h"
#include "hw.h"
#include "services/range_server.h"
#include "setup/window_wiring.h"
#include "test_support.h"
#include "ui/fake_shell_services.h"

namespace fennowl::app {
namespace {

namespace fs = std::filesystem;

// Runs the setup window as makeSetupWindow wires it, with a temporary home, settings held in
// memory and a fake shell, so that a press on a card downloads over HTTP from a local server. Each
// test starts the file server, writes a bundle whose manifest points to it, and only then calls
// make(), which opens that bundle. The outcome is read from the card, the settings, the shell's
// log lines and its calls to the server supervisor.
class SetupDownload : public ::testing::Test {
 protected:
  // The override is global to the process, so TearDown takes it back for the tests that follow.
  // The header text checked below depends on the 16.
  void SetUp() override { hw::set_machine_ram_gb_for_testing(16); }
  void TearDown() override { hw::set_machine_ram_gb_for_testing(std::nullopt); }

  // A bundle whose manifest offers the 9B model from `url`.
  void writeBundle(const std::string& url, const std::string& sha256, std::int64_t size) {
    // An ofstream creates no folders, so Resources must exist before the manifest is written.
    fs::create_directories(bundle / "Contents" / "Resources" / "Models");
    fs::create_directories(bundle / "Contents" / "MacOS");
    std::ofstream(bundle / "Contents" / "Resources" / "model-manifest.json")
        << R"({"version": 1, "default_model": "qwen3.5-9b-mtp-q4", "models": [
          {"id": "qwen3.5-9b-mtp-q4", "name": "Qwen3.5 9B MTP", "filename": "qwen9.gguf", "quant": "Q4_K_M",
           "size_bytes": )"
        << size << R"(, "sha256": ")" << sha256 << R"(", "url": ")" << url
        << R"(", "min_ram_gb": 8, "app_support_subdir": "Fennowl/Models", "ctx_size": 8192, "n_gpu_layers": 99}]})";
  }

  // The reference points into `window`: a second call destroys the earlier controller. The cast
  // throws if the wiring returns another type.
  OnboardingWindowController& make() {
    AppWindowEnvironment env;
    env.home = home.path().string();
    env.bundle = Bundle(bundle);
    env.defaults = defaults;
    env.download.home = home.path().string();
    env.download.environment = std::map<std::string, std::string>{};
    window = makeSetupWindow(shell, env);
    return dynamic_cast<OnboardingWindowController&>(*window);
  }

  // The order of these members matters: bundle is built from home, and window, declared last, is
  // destroyed first, while the shell and the settings still exist.
  test::TempDir home;
  fs::path bundle = home / "Fennowl.app";
  std::shared_ptr<InMemoryDefaults> defaults = std::make_shared<InMemoryDefaults>();
  testing::FakeShellServices shell;
  std::unique_ptr<SetupWindow> window;
};

TEST_F(SetupDownload, DownloadsVerifiesAndLoadsTheModel) {
  test::RangeServer server("fennowl-model-bytes-", 3'000'000);
  const fs::path expected = home / "expected.bin";
  // sha256Hex reads a file, so the served bytes are written out once to get the checksum the
  // manifest must carry.
  std::ofstream(expected, std::ios::binary) << server.slice(0, server.size());
  writeBundle(server.url("/qwen9.gguf"), *ModelDownloadManager::sha256Hex(expected), server.size());
  fs::remove(expected);

  OnboardingWindowController& setup = make();
  EXPECT_EQ(setup.window()->objectName(), "setupWindow");
  EXPECT_EQ(setup.headerLabel()->text().toStdString(),
            hw::cpu_model_name().value_or("Apple Silicon") + ". 16 GB RAM.");
  ASSERT_EQ(setup.cardIds(), std::vector<std::string>{"qwen3.5-9b-mtp-q4"});
  ModelCardView* card = setup.card("qwen3.5-9b-mtp-q4");
  EXPECT_EQ(card->currentAction(), Trailing::download(true)) << "the recommended model";
  EXPECT_FALSE(setup.serverRow()->actionButton()->isEnabled());

  card->actionButton()->click();
  EXPECT_EQ(setup.downloadingModelId(), "qwen3.5-9b-mtp-q4");
  // The macro keeps the event loop running while it waits. The id is cleared after a failure too,
  // so the checks below tell which way it ended.
  QTRY_VERIFY_WITH_TIMEOUT(!setup.downloadingModelId().has_value(), 30000);

  const fs::path file = home / "Library" / "Application Support" / "Fennowl" / "Models" / "qwen9.gguf";
  EXPECT_EQ(fs::file_size(file), 3'000'000u);
  // The finished download is loaded without another press: it becomes the choice, and the servers
  // are stopped and started once.
  EXPECT_EQ(overrideModelId(*defaults), "qwen3.5-9b-mtp-q4");
  EXPECT_EQ(shell.servers_.stopAllCalls(), 1);
  EXPECT_EQ(shell.servers_.startCalls().size(), 1u);
  EXPECT_EQ(shell.loggedLines, (std::vector<std::string>{"model_download_start model=qwen3.5-9b-mtp-q4",
                                                    "model_download_complete model=qwen3.5-9b-mtp-q4",
                                                    "model_load model=qwen3.5-9b-mtp-q4"}));
  EXPECT_EQ(card->currentAction(), Trailing::load());
  EXPECT_EQ(card->statusNoteLabel()->text(), "DOWNLOADED");
  EXPECT_TRUE(setup.serverRow()->actionButton()->isEnabled());
}

TEST_F(SetupDownload, AChecksumMismatchShowsOnTheCard) {
  test::RangeServer server("other-bytes-", 100'000);
  // A digest of the right length that does not match, with the true size, so that the checksum is
  // what fails.
  writeBundle(server.url("/qwen9.gguf"), std::string(64, 'a'), server.size());
  OnboardingWindowController& setup = make();
  setup.card("qwen3.5-9b-mtp-q4")->actionClicked();
  QTRY_VERIFY_WITH_TIMEOUT(!setup.downloadingModelId().has_value(), 30000);
  ModelCardView* card = setup.card("qwen3.5-9b-mtp-q4");
  EXPECT_FALSE(card->errorLabel()->isHidden());
  EXPECT_FALSE(card->errorLabel()->text().isEmpty());
  EXPECT_EQ(card->currentAction(), Trailing::download(true));
  // Guards the index below, and shows that no load was logged after the failure.
  ASSERT_EQ(shell.loggedLines.size(), 2u);
  EXPECT_TRUE(shell.loggedLines[1].starts_with("model_download_failed error=")) << shell.loggedLines[1];
  EXPECT_EQ(shell.servers_.stopAllCalls(), 0);
  EXPECT_FALSE(overrideModelId(*defaults).has_value());
}

}  // namespace
}  // namespace fennowl::app
