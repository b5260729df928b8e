/*
 * Checks how a model's data and the current situation become the texts and controls of its card.
 * cardState takes a CardModel and a CardContext and returns the finished card, so the tests build
 * both inputs, change a property or two and compare fields, without any window. The remaining
 * tests cover the small functions for names, download progress and status lines, and the memory
 * estimate for a model file. Sizes are shown in units of 2^30 bytes, though labelled GB.
 */
#include "setup/model_card_state.h"

#include <gtest/gtest.h>

namespace fennowl::app {
namespace {

// The common starting point: downloadable, not bundled and not on disk, with 16 GB recommended and
// 9 GB in use. It is returned by value, so a test can change its copy freely.
CardModel model9b() {
  return CardModel{"qwen3.5-9b-mtp-q4", "Qwen3.5 9B MTP", 5046586573, 16, 9, false, true, false, std::nullopt,
                   "/home/u/Library/Application Support/Fennowl/Models/Qwen3.5-9B-Q4_K_M.gguf"};
}

TEST(ModelCardState, FillsTheLeftColumn) {
  CardContext ctx;
  ctx.ramGB = 36;
  ctx.recommendedId = "qwen3.5-9b-mtp-q4";
  ctx.error = "Checksum mismatch";
  const auto s = cardState(model9b(), ctx);
  EXPECT_EQ(s.id, "qwen3.5-9b-mtp-q4");
  EXPECT_EQ(s.title, "Qwen3.5 9B");
  // 5046586573 / 2^30 is just about 4.7; in units of 10^9 it would read 5.0.
  EXPECT_EQ(s.sizeLine, "4.7 GB download.");
  EXPECT_EQ(s.ramLine, "Uses about 9 GB of RAM. Recommended on 16 GB+ RAM computers.");
  EXPECT_TRUE(s.ramFits);
  EXPECT_TRUE(s.recommended);
  EXPECT_EQ(s.recommendedNote, "Best for your 36 GB computer");
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(s.error, "Checksum mismatch");
  // The flag passed to download is whether this model is the recommended one.
  EXPECT_EQ(s.trailing, Trailing::download(true));

  auto m = model9b();
  // Without a figure for memory in use, the first sentence of the line is dropped, not filled with
  // a zero. The 48 GB needed is more than the context's 36, so ramFits turns false.
  m.runtimeRamGB.reset();
  m.minRamGB = 48;
  ctx.recommendedId = "other";
  const auto t = cardState(m, ctx);
  EXPECT_EQ(t.ramLine, "Recommended on 48 GB+ RAM computers.");
  EXPECT_FALSE(t.ramFits);
  EXPECT_FALSE(t.recommended);
  EXPECT_EQ(t.recommendedNote, "Best for your 36 GB computer") << "always set; shown only when recommended";
}

TEST(ModelCardState, AFileOnDiskIsNotOfferedAsADownload) {
  auto m = model9b();
  m.onDisk = true;
  // 2362232012 / 2^30 gives 2.2, clearly apart from the manifest's 4.7, so the test can tell which
  // size was used.
  m.bytesOnDisk = 2362232012;  // placed by hand: its own size
  EXPECT_EQ(cardState(m, CardContext{}).sizeLine, "2.2 GB on disk.");
  m.bytesOnDisk.reset();  // size unreadable: the manifest's
  EXPECT_EQ(cardState(m, CardContext{}).sizeLine, "4.7 GB on disk.");
  m.onDisk = false;
  EXPECT_EQ(cardState(m, CardContext{}).sizeLine, "4.7 GB download.");
}

TEST(ModelCardState, TheFirstMatchingRowDecidesTheTrailingArea) {
  struct Case {
    const char* what;
    CardModel model;
    CardContext ctx;
    std::optional<std::string> note;
    Trailing trailing;
    bool enabled;
  };
  // Builds a context with 16 GB, exactly what the sample model recommends, and lets the caller
  // change the rest.
  const auto with = [](auto change) {
    CardContext c;
    c.ramGB = 16;
    change(c);
    return c;
  };
  auto onDisk = model9b();
  onDisk.onDisk = true;
  auto bundledOnDisk = onDisk;
  bundledOnDisk.bundled = true;
  auto notDownloadable = model9b();
  notDownloadable.downloadable = false;
  // Several rows meet more than one condition to fix the order. The first is on disk, running and
  // downloading, and the download wins. A failed instance falls through to the file on disk, which
  // can be loaded again. A model that cannot be downloaded stays "coming soon" even when
  // recommended. While another model downloads, the load button is still shown but the card is
  // disabled.
  const std::vector<Case> cases{
      {"downloading this", onDisk, with([](CardContext& c) {
         c.downloadingModelId = "qwen3.5-9b-mtp-q4";
         c.downloadProgressFraction = 0.25;
         c.downloadProgressLabel = "1.2 / 4.7 GB (25%)";
         c.instanceState = ServerState::running();
       }),
       std::nullopt, Trailing::downloading(0.25, "1.2 / 4.7 GB (25%)"), false},
      {"verifying this", model9b(), with([](CardContext& c) {
         c.downloadingModelId = "qwen3.5-9b-mtp-q4";
         c.downloadVerifying = true;
       }),
       std::nullopt, Trailing::verifying(), false},
      {"running", onDisk, with([](CardContext& c) { c.instanceState = ServerState::running(); }), "Downloaded",
       Trailing::active(), true},
      {"running bundled", bundledOnDisk, with([](CardContext& c) { c.instanceState = ServerState::running(); }),
       "Bundled", Trailing::active(), true},
      {"starting", model9b(), with([](CardContext& c) { c.instanceState = ServerState::starting(); }), "Starting...",
       Trailing::starting(), true},
      {"failed instance, file on disk", onDisk,
       with([](CardContext& c) { c.instanceState = ServerState::failed("boom"); }), "Downloaded", Trailing::load(),
       true},
      {"on disk while another downloads", onDisk, with([](CardContext& c) { c.downloadingModelId = "other"; }),
       "Downloaded", Trailing::load(), false},
      {"not downloadable", notDownloadable, with([](CardContext& c) { c.recommendedId = "qwen3.5-9b-mtp-q4"; }),
       std::nullopt, Trailing::comingSoon(), true},
      {"recommended", model9b(), with([](CardContext& c) { c.recommendedId = "qwen3.5-9b-mtp-q4"; }), std::nullopt,
       Trailing::download(true), true},
      {"another is recommended", model9b(), with([](CardContext& c) { c.recommendedId = "x"; }), std::nullopt,
       Trailing::download(false), true},
      {"none recommended", model9b(), with([](CardContext&) {}), std::nullopt, Trailing::download(false), true},
  };
  for (const auto& c : cases) {
    const auto s = cardState(c.model, c.ctx);
    EXPECT_EQ(s.statusNote, c.note) << c.what;
    EXPECT_EQ(s.trailing, c.trailing) << c.what;
    EXPECT_EQ(s.enabled, c.enabled) << c.what;
    // Only a model that cannot be downloaded says where its file goes.
    if (c.trailing == Trailing::comingSoon())
      EXPECT_EQ(s.filePlace, c.model.filePlace) << c.what;
    else
      EXPECT_EQ(s.filePlace, std::nullopt) << c.what;
  }
  auto nowhere = notDownloadable;
  nowhere.filePlace.reset();
  EXPECT_EQ(cardState(nowhere, with([](CardContext&) {})).filePlace, std::nullopt) << "no home folder";
}

TEST(ModelCardState, Texts) {
  // The word is dropped from the end of a name, in capitals only: "MTP Model" and "Model mtp"
  // stay. Outer spaces go and inner runs become one, and a name of just that word comes out empty.
  EXPECT_EQ(displayName("Model 9B MTP"), "Model 9B");
  EXPECT_EQ(displayName("  Model   9B  "), "Model 9B");
  EXPECT_EQ(displayName("MTP Model"), "MTP Model");
  EXPECT_EQ(displayName("Model mtp"), "Model mtp");
  EXPECT_EQ(displayName("MTP"), "");

  // The share is about 25.53%, so the label cuts the fraction off; rounding would show 26%. A
  // download thus does not read 100% before it is complete.
  EXPECT_EQ(downloadProgressLabel(1288490189, 5046586573), "1.2 / 4.7 GB (25%)");
  EXPECT_EQ(downloadFraction(1288490189, 5046586573), 1288490189.0 / 5046586573.0);
  // A total of zero or less gives a fraction of 0 and avoids the division.
  EXPECT_EQ(downloadProgressLabel(1288490189, 0), "1.2 / 0.0 GB (0%)");
  EXPECT_EQ(downloadFraction(5, -1), 0.0);
  EXPECT_EQ(downloadProgressLabel(10, 10), "0.0 / 0.0 GB (100%)");

  EXPECT_EQ(proxyDetailLine(ServerState::notRunning()), "Not running (port 8800)");
  EXPECT_EQ(proxyDetailLine(ServerState::starting()), "Starting on port 8800\xE2\x80\xA6");
  EXPECT_EQ(proxyDetailLine(ServerState::running()), "Healthy on port 8800");
  // The failure's own text, "x" here, does not appear in the line.
  EXPECT_EQ(proxyDetailLine(ServerState::failed("x")), "Not healthy on port 8800");

  EXPECT_EQ(machineContextLine("AMD Ryzen 7 7840U w/ Radeon 780M Graphics", 32),
            "AMD Ryzen 7 7840U w/ Radeon 780M Graphics. 32 GB RAM.");
  // An empty processor name falls back to a general one, so the line never starts with a full
  // stop.
  EXPECT_EQ(machineContextLine("", 8), "Apple Silicon. 8 GB RAM.");
}

// A file without a manifest entry is estimated the way the manifest's own
// entries read: its file and its context's cache in use, as much again
// (at most 8 GB) recommended. The shipped entries' sizes and contexts give
// their own numbers back.
TEST(ModelCardState, AModelFilesMemoryReadsLikeTheManifests) {
  struct Case {
    std::int64_t bytes;
    std::uint32_t context;
    std::int64_t runtimeGB, minRamGB;
  };
  // The recommended memory is the use plus the smaller of the use and 8: 8 + 8 = 16, 4 + 4 = 8, 2
  // + 2 = 4, but 102 + 8 = 110. In the last row the file takes 100 GB, so a context of 32768 adds
  // about 2. A negative size counts as zero.
  const Case cases[] = {
      {5700000000, 32768, 8, 16},  // the 9B entry
      {2400000000, 16384, 4, 8},   // the 4B entry
      {900000000, 8192, 2, 4},     // the 0.8B entry
      {0, 0, 0, 0},
      {-5, 0, 0, 0},
      {std::int64_t{100} << 30, 32768, 102, 110},  // the headroom stops at 8 GB
  };
  for (const Case& c : cases) {
    const RamNeed need = modelFileRamNeed(c.bytes, c.context);
    EXPECT_EQ(need.runtimeGB, c.runtimeGB) << c.bytes;
    EXPECT_EQ(need.minRamGB, c.minRamGB) << c.bytes;
    // The bound is inclusive: a need of 16 fits a 16 GB computer and not one with 15.
    EXPECT_TRUE(need.fits(c.minRamGB));
    EXPECT_FALSE(need.fits(c.minRamGB - 1));
  }
}

}  // namespace
}  // namespace fennowl::app
