// Model selection and model files on a temporary home and bundle.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/model_selection.h"
#include "fake_services.h"
#include "hw.h"
#include "test_support.h"

namespace fennowl::app {
namespace {

namespace fs = std::filesystem;
using fakes::makeModel;
using test::TempDir;

// The selector is built afresh for each call from the same home, bundle and defaults, so a test
// can add a file or change the stored choice between two calls and see the effect. RAM is passed
// in as a number, which keeps the results independent of the machine running the tests.
class ModelSelection : public ::testing::Test {
 protected:
  ModelSelection() : bundle_(tmp_.path() / "Fennowl.app") { fs::create_directories(bundle_.resources()); }
  ModelSelector selector(std::int64_t ram) const { return ModelSelector(home(), bundle_, defaults_, ram); }
  std::string home() const { return (tmp_.path() / "home").string(); }
  fs::path appSupport(const ModelDefinition& m) const {
    return fs::path(home()) / "Library/Application Support" / m.app_support_subdir;
  }
  // An empty `name` means the model's own filename; a given one places a variant such as
  // a-MTP.gguf. The few bytes written are enough, although makeModel() declares a size of 1000:
  // the lookups below find the file all the same.
  void putOnDisk(const ModelDefinition& m, std::string name = {}) {
    test::write_file(appSupport(m) / (name.empty() ? m.filename : name), "gguf");
  }
  void putInBundle(const ModelDefinition& m, std::string name = {}) {
    test::write_file(bundle_.resource("Models") / (name.empty() ? m.filename : name), "gguf");
  }
  // Leaving `autoSelect` out keeps the field unset, which the tests treat as eligible; only an
  // explicit false takes a model out of automatic selection.
  static ModelDefinition model(std::string id, std::int64_t minRam, std::optional<bool> autoSelect = std::nullopt) {
    auto m = makeModel(id, "Model " + id, minRam);
    m.auto_select = autoSelect;
    return m;
  }

  // Must stay ahead of bundle_, whose initializer uses tmp_.path(): members are constructed in
  // declaration order.
  TempDir tmp_;
  Bundle bundle_;
  InMemoryDefaults defaults_;
};

// Files are added from the lowest priority to the highest, so each new one has to displace the
// previous answer: bundle variant, bundle file, app-support variant, app-support file. In another
// order a step could pass without proving anything.
TEST_F(ModelSelection, FindModelFileOrderAndMtpVariant) {
  auto m = model("a", 8);
  EXPECT_FALSE(selector(16).findModelFile(m));
  putInBundle(m, "a-MTP.gguf");
  EXPECT_EQ(selector(16).findModelFile(m), bundle_.resource("Models") / "a-MTP.gguf");
  putInBundle(m);
  EXPECT_EQ(selector(16).findModelFile(m), bundle_.resource("Models") / "a.gguf");
  putOnDisk(m, "a-MTP.gguf");  // any app-support candidate beats the bundle
  EXPECT_EQ(selector(16).findModelFile(m), appSupport(m) / "a-MTP.gguf");
  putOnDisk(m);
  EXPECT_EQ(selector(16).findModelFile(m), appSupport(m) / "a.gguf");

  // No further variant of a -MTP name, none for a name without .gguf.
  auto mtp = model("b", 8);
  mtp.filename = "b-MTP.gguf";
  // This is the name that adding the suffix a second time would give, so the lookup fails only if
  // no such name is tried.
  putOnDisk(mtp, "b-MTP-MTP.gguf");
  EXPECT_FALSE(selector(16).findModelFile(mtp));
  auto bin = model("c", 8);
  bin.filename = "c.bin";
  putOnDisk(bin, "c-MTP.gguf");
  EXPECT_FALSE(selector(16).findModelFile(bin));
  // Without a home only the bundle is searched.
  EXPECT_EQ(ModelSelector(std::nullopt, bundle_, defaults_, 16).findModelFile(m), bundle_.resource("Models") / "a.gguf");
}

TEST_F(ModelSelection, SelectModelTable) {
  const auto a = model("a", 8), b = model("b", 16), b2 = model("b2", 16), off = model("off", 4, false);
  ModelManifest manifest;
  manifest.models = {off, a, b, b2};
  putOnDisk(a);
  putInBundle(b);
  struct Case {
    std::int64_t ram;
    const char* want;
  };
  // At 32 and 16 GB b wins, its limit of 16 being inclusive. At 12 only a fits. At 4 neither file
  // on disk fits, so the fall-back returns a, the smallest one present; off would fit but has no
  // file yet.
  for (const Case& c : std::vector<Case>{{32, "b"}, {16, "b"}, {12, "a"}, {4, "a"}}) {
    auto got = selector(c.ram).selectModel(manifest);
    ASSERT_TRUE(got) << c.ram;
    EXPECT_EQ(got->id, c.want) << c.ram;
  }
  putOnDisk(b2);  // equal min_ram_gb: the one listed first
  EXPECT_EQ(selector(32).selectModel(manifest)->id, "b");
  putOnDisk(off);  // never auto-picked, but the fall-back takes the smallest on disk
  EXPECT_EQ(selector(32).selectModel(manifest)->id, "b");
  // Nothing fits in 2 GB, so the smallest file wins: off needs 4 against 8 for a.
  EXPECT_EQ(selector(2).selectModel(manifest)->id, "off");

  // The user's choice wins when its file exists, whatever it needs.
  setOverrideModelId(defaults_, std::string("off"));
  EXPECT_EQ(selector(32).selectModel(manifest)->id, "off");
  setOverrideModelId(defaults_, std::string("missing-id"));
  EXPECT_EQ(selector(32).selectModel(manifest)->id, "b");
  EXPECT_EQ(overrideModelId(defaults_), "missing-id");  // selection does not change it
  // Unlike missing-id, this id is found in the manifest, so it is the absent file alone that makes
  // selection pass over it.
  const auto big = model("big", 64);
  manifest.models.push_back(big);
  setOverrideModelId(defaults_, std::string("big"));  // not on disk: ignored
  EXPECT_EQ(selector(32).selectModel(manifest)->id, "b");
  setOverrideModelId(defaults_, std::nullopt);
  EXPECT_FALSE(overrideModelId(defaults_));
}

TEST_F(ModelSelection, NothingOnDisk) {
  ModelManifest manifest;
  manifest.models = {model("a", 8)};
  // selectModel() is handed its manifest, while the two calls after it read this one from the
  // bundle; here it lists no models.
  test::write_file(bundle_.resource("model-manifest.json"), "{}");
  EXPECT_FALSE(selector(16).selectModel(manifest));
  EXPECT_FALSE(selector(16).hasUpgradedModel());
  EXPECT_EQ(selector(16).activeModelName(), "Unknown");
}

TEST_F(ModelSelection, ActiveNameAndUpgradedFromTheBundleManifest) {
  const auto a = model("a", 8);
  nlohmann::json entry = {{"id", "a"},           {"name", "Model a"},     {"filename", a.filename},
                          {"quant", "Q4"},       {"size_bytes", 1},       {"sha256", "TODO"},
                          {"url", "TODO"},       {"min_ram_gb", 8},       {"app_support_subdir", a.app_support_subdir}};
  // The inner braces around `entry` make an array holding one object.
  nlohmann::json doc = {{"version", 1}, {"models", {entry}}, {"default_model", "a"}};
  test::write_file(bundle_.resource("model-manifest.json"), doc.dump());
  // A manifest entry alone is not enough; the name appears once the file exists.
  EXPECT_EQ(selector(16).activeModelName(), "Unknown");
  putOnDisk(a);
  EXPECT_EQ(selector(16).activeModelName(), "Model a");
  EXPECT_TRUE(selector(16).hasUpgradedModel());
  ModelSelector noBundle(home(), std::nullopt, defaults_, 16);
  EXPECT_FALSE(noBundle.hasUpgradedModel());
  EXPECT_EQ(noBundle.activeModelName(), "Unknown");
}

TEST_F(ModelSelection, RecommendedModel) {
  auto small = model("small", 8), mid = model("mid", 16), large = model("large", 32), manual = model("manual", 16, false);
  large.url = "TODO";  // not downloadable and not on disk: skipped, no fall-back beyond
  ModelManifest manifest;
  manifest.models = {small, mid, large, manual};
  // Unlike selectModel(), this needs no file on disk: mid has none but has a usable url. The
  // second argument below replaces the selector's 64 GB as the limit, and with 4 nothing fits and
  // nothing is returned, since there is no fall-back to the smallest.
  EXPECT_EQ(selector(64).recommendedModel(manifest)->id, "mid");
  EXPECT_EQ(selector(64).recommendedModel(manifest, 8)->id, "small");
  EXPECT_FALSE(selector(64).recommendedModel(manifest, 4));
  putOnDisk(large);
  EXPECT_EQ(selector(64).recommendedModel(manifest)->id, "large");
  EXPECT_EQ(selector(16).recommendedModel(manifest)->id, "mid");
  auto mid2 = model("mid2", 16);
  // Put in front of mid with the same 16 GB need, so the tie goes to the earlier entry.
  manifest.models.insert(manifest.models.begin(), mid2);
  EXPECT_EQ(selector(16).recommendedModel(manifest)->id, "mid2");
}

TEST(MachineRam, IsTheSharedHardwareFigure) {
  hw::set_machine_ram_gb_for_testing(16);
  EXPECT_EQ(machineRAMGB(), 16);
  // Clears the test figure, so that the real one is read here and by later tests in the process.
  hw::set_machine_ram_gb_for_testing(std::nullopt);
  EXPECT_GT(machineRAMGB(), 0);
}

}  // namespace
}  // namespace fennowl::app
