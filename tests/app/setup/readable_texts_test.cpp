// Every text of the setup window reads at 4.5:1 or more against what it is
// drawn on, in the light and the dark appearance: the cards in each of their
// states (recommended, downloading, failed, not downloadable), the steps,
// the proxy's failure and the card of a model file too large for the
// computer.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "setup/onboarding_window.h"
#include "setup_scene.h"
#include "test_support.h"
#include "ui/readable_texts.h"

namespace fennowl::app {
namespace {

TEST(ReadableTexts, SetupWindowInBothAppearances) {
  testing::SetupScene scene;
  // The 4B model on disk: its card offers Load.
  ModelManifest manifest = scene.manifest;
  manifest.models[2].url = "https://example.com/4b.gguf";
  // The shipped manifest: nothing can be downloaded, each card says where
  // its file goes.
  ModelManifest placeholders = manifest;
  for (auto& m : placeholders.models) m.url = "TODO";
  const std::filesystem::path file = scene.home / "my-own-model.gguf";
  test::write_file(file, "GGUF");
  std::filesystem::resize_file(file, std::uintmax_t{60} << 30);  // sparse: too large for 36 GB

  const auto make = [&](const ModelManifest& m) {
    SetupServices s = scene.services(m);
    s.modelOnDisk = [](const ModelDefinition& d) { return d.id == "qwen3.5-4b-mtp-iq4xs"; };
    s.modelFilePlace = [](const ModelDefinition& d) -> std::optional<std::string> { return "/home/u/" + d.filename; };
    s.userModelFile = [&] { return std::optional(file.string()); };
    auto window = std::make_unique<OnboardingWindowController>(std::move(s));
    window->window()->resize(520, 1400);
    window->window()->show();
    return window;
  };
  testing::inEachAppearance([&](const char* appearance) {
    SCOPED_TRACE(appearance);
    auto window = make(manifest);
    window->handleDownload("qwen3.5-9b-mtp-q4");
    scene.downloads.last("qwen3.5-9b-mtp-q4")->progress(1288490189, 5046586573);
    EXPECT_FALSE(window->userModelCard()->ramLabel()->text().isEmpty());
    EXPECT_GE(testing::shownTexts(window->window()).size(), 25u);
    EXPECT_EQ(testing::unreadableTexts(window->window()), std::vector<std::string>{});
    // A failed download says why on its card.
    scene.downloads.last("qwen3.5-9b-mtp-q4")->fail("The download was cut off");
    EXPECT_EQ(testing::unreadableTexts(window->window()), std::vector<std::string>{});

    window = make(placeholders);
    EXPECT_EQ(testing::unreadableTexts(window->window()), std::vector<std::string>{});

    // Nothing under way: the recommended model's Download in the accent.
    window = make(manifest);
    EXPECT_EQ(testing::unreadableTexts(window->window()), std::vector<std::string>{});
  });
}

}  // namespace
}  // namespace fennowl::app
