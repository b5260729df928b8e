// The app's manifest records: decoding, RAM tiers, downloadability and the
// two loaders.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/manifest.h"
#include "test_support.h"

namespace fennowl::app {
namespace {

using nlohmann::json;
using test::TempDir;

json entry(std::string id = "m") {
  return {{"id", id},
          {"name", "Model " + id},
          {"filename", id + ".gguf"},
          {"quant", "Q4_K_M"},
          {"size_bytes", 5000000000LL},
          {"sha256", std::string(64, 'b')},
          {"url", "https://example.invalid/" + id + ".gguf"},
          {"min_ram_gb", 16},
          {"app_support_subdir", "Fennowl/models"}};
}

json manifestWith(json model) { return {{"version", 1}, {"models", json::array({model})}, {"default_model", "m"}}; }

TEST(ManifestDecode, AcceptsAndIgnores) {
  struct Case {
    const char* name;
    json doc;
  };
  json withUnknown = manifestWith(entry());
  withUnknown["min_macos"] = "15.0";
  withUnknown["models"][0]["arch"] = "arm64";
  withUnknown["models"][0]["something"] = {{"nested", true}};
  json withNulls = manifestWith(entry());
  withNulls["models"][0]["ctx_size"] = nullptr;
  withNulls["models"][0]["bundled"] = nullptr;
  withNulls["models"][0]["ram_tiers"] = nullptr;
  json wholeFloat = manifestWith(entry());
  wholeFloat["models"][0]["min_ram_gb"] = 8.0;
  for (const Case& c : std::vector<Case>{{"unknown keys", withUnknown}, {"nulls", withNulls}, {"8.0", wholeFloat}}) {
    auto m = ModelManifest::parse(c.doc.dump());
    ASSERT_TRUE(m) << c.name << ": " << m.error().message();
    ASSERT_EQ(m->models.size(), 1u);
    EXPECT_FALSE(m->models[0].ctx_size) << c.name;
    EXPECT_FALSE(m->models[0].n_gpu_layers) << c.name;
    EXPECT_FALSE(m->models[0].isBundled());
    EXPECT_TRUE(m->models[0].isAutoSelectable());
  }
  EXPECT_EQ(ModelManifest::parse(wholeFloat.dump())->models[0].min_ram_gb, 8);
}

TEST(ManifestDecode, EveryFaultFailsTheWholeFile) {
  struct Case {
    const char* name;
    std::function<void(json&)> spoil;
  };
  const std::vector<Case> cases = {
      {"no default_model", [](json& d) { d.erase("default_model"); }},
      {"no version", [](json& d) { d.erase("version"); }},
      {"required null", [](json& d) { d["models"][1]["id"] = nullptr; }},
      {"missing sha256", [](json& d) { d["models"][1].erase("sha256"); }},
      {"fraction", [](json& d) { d["models"][1]["min_ram_gb"] = 8.5; }},
      {"string for number", [](json& d) { d["models"][1]["size_bytes"] = "5"; }},
      {"number for bool", [](json& d) { d["models"][1]["bundled"] = 1; }},
      {"negative n_slots", [](json& d) { d["models"][1]["n_slots"] = -1; }},
      {"ctx_size above u32", [](json& d) { d["models"][1]["ctx_size"] = 4294967296LL; }},
      {"n_gpu_layers above i32", [](json& d) { d["models"][1]["n_gpu_layers"] = 2147483648LL; }},
      {"tier without min_ram_gb", [](json& d) { d["models"][1]["ram_tiers"] = json::array({{{"ctx_size", 1}}}); }},
      {"tier n_slots fraction",
       [](json& d) { d["models"][1]["ram_tiers"] = json::array({{{"min_ram_gb", 8}, {"n_slots", 1.5}}}); }},
      {"models not a list", [](json& d) { d["models"] = json::object(); }},
  };
  for (const auto& c : cases) {
    json doc = {{"version", 1}, {"models", json::array({entry("a"), entry("b")})}, {"default_model", "a"}};
    c.spoil(doc);
    EXPECT_FALSE(ModelManifest::parse(doc.dump())) << c.name;
  }
  EXPECT_FALSE(ModelManifest::parse("{\"version\": 1,"));
  EXPECT_FALSE(ModelManifest::parse("[]"));
}

TEST(ManifestModel, Downloadable) {
  struct Case {
    std::string url, sha;
    bool want;
  };
  const std::string real = std::string(64, 'c');
  for (const Case& c : std::vector<Case>{{"https://h/TODO/x.gguf", real, false},
                                         {"TODO", real, false},
                                         {"https://h/x.gguf", "TODO: fill in", false},
                                         {"https://h/x.gguf", "abcTODO", true},
                                         {"https://h/todo.gguf", real, true},
                                         {"https://h/x.gguf", "todo", true}}) {
    ModelDefinition m;
    m.url = c.url;
    m.sha256 = c.sha;
    EXPECT_EQ(m.isDownloadable(), c.want) << c.url << " " << c.sha;
  }
}

TEST(ManifestModel, ResolvedAppliesTheLargestFittingTier) {
  ModelDefinition m;
  m.ctx_size = 32768;
  m.n_slots = 1;
  m.cache_ram_mib = 4096;
  m.ram_tiers = std::vector<RAMTier>{{16, 65536, std::nullopt, std::nullopt}, {32, 131072, std::nullopt, 2}};
  struct Case {
    std::int64_t ram;
    std::uint32_t ctx, slots, cache;
  };
  for (const Case& c : std::vector<Case>{{8, 32768, 1, 4096}, {16, 65536, 1, 4096}, {31, 65536, 1, 4096},
                                         {32, 131072, 2, 4096}, {64, 131072, 2, 4096}}) {
    const auto r = m.resolved(c.ram);
    EXPECT_EQ(r.ctx_size, c.ctx) << c.ram;
    EXPECT_EQ(r.n_slots, c.slots) << c.ram;
    EXPECT_EQ(r.cache_ram_mib, c.cache) << c.ram;
    EXPECT_EQ(r.ram_tiers, m.ram_tiers);
  }
  EXPECT_EQ(m.resolved(8), m);

  // Equal tiers: the first listed wins. A larger tier without ctx_size does
  // not take the smaller tier's.
  ModelDefinition e;
  e.ctx_size = 4096;
  e.ram_tiers = std::vector<RAMTier>{{16, 8192, std::nullopt, std::nullopt},
                                     {16, 16384, std::nullopt, std::nullopt},
                                     {32, std::nullopt, 512, std::nullopt}};
  EXPECT_EQ(e.resolved(16).ctx_size, 8192u);
  EXPECT_EQ(e.resolved(32).ctx_size, 4096u);
  EXPECT_EQ(e.resolved(32).cache_ram_mib, 512u);
  // Tiers out of order still pick the largest.
  e.ram_tiers = std::vector<RAMTier>{{32, 100, std::nullopt, std::nullopt}, {16, 50, std::nullopt, std::nullopt}};
  EXPECT_EQ(e.resolved(40).ctx_size, 100u);
}

class ManifestLoad : public ::testing::Test {
 protected:
  // <tmp>/l1/l2/.../l<depth>/Fennowl.app
  Bundle bundleAt(int depth) {
    auto dir = tmp_.path();
    for (int i = 1; i <= depth; ++i) dir /= "l" + std::to_string(i);
    std::filesystem::create_directories(dir / "Fennowl.app/Contents/Resources");
    return Bundle(dir / "Fennowl.app");
  }
  std::string text(const std::string& id) {
    json doc = manifestWith(entry(id));
    return doc.dump();
  }
  TempDir tmp_;
};

TEST_F(ManifestLoad, BundleFirstThenTheCheckoutClimb) {
  // The checkout is the temporary folder; bundles sit below it.
  test::write_file(tmp_.path() / "dev", "#!/bin/sh\n");
  test::write_file(tmp_.path() / "model-manifest.json", text("checkout"));

  // 3 levels above the bundle (tmp/l1/l2/Fennowl.app -> l2, l1, tmp).
  auto b3 = bundleAt(2);
  EXPECT_FALSE(loadManifest(b3));
  auto m = loadDownloaderManifest(b3);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->models[0].id, "checkout");

  // 10 levels is the last one tried; 11 is not found.
  EXPECT_TRUE(loadDownloaderManifest(bundleAt(9)));
  EXPECT_FALSE(loadDownloaderManifest(bundleAt(10)));

  // The bundle's own manifest wins.
  test::write_file(b3.resource("model-manifest.json"), text("bundle"));
  EXPECT_EQ(loadDownloaderManifest(b3)->models[0].id, "bundle");
  EXPECT_EQ(loadManifest(b3)->models[0].id, "bundle");
  // An undecodable bundle manifest falls back to the checkout.
  test::write_file(b3.resource("model-manifest.json"), "{");
  EXPECT_FALSE(loadManifest(b3));
  EXPECT_EQ(loadDownloaderManifest(b3)->models[0].id, "checkout");
}

TEST_F(ManifestLoad, FoldersWithoutTheMarkerOrAGoodManifestArePassedOver) {
  auto b = bundleAt(3);  // l3, l2, l1, tmp
  test::write_file(tmp_.path() / "l1/l2/l3/model-manifest.json", text("no-marker"));
  test::write_file(tmp_.path() / "l1/l2/dev", "");
  test::write_file(tmp_.path() / "l1/l2/model-manifest.json", "not json");
  EXPECT_FALSE(loadDownloaderManifest(b));
  test::write_file(tmp_.path() / "l1/dev", "");
  test::write_file(tmp_.path() / "l1/model-manifest.json", text("l1"));
  EXPECT_EQ(loadDownloaderManifest(b)->models[0].id, "l1");
}

}  // namespace
}  // namespace fennowl::app

namespace fennowl::app {
namespace {

namespace fs = std::filesystem;

// The manifest this repository ships at its root, where a developer build
// finds it.
TEST(RepositoryManifest, DecodesWithTheSetupWindowsModels) {
  const fs::path root = fs::path(FENNOWL_TEST_FIXTURES).parent_path().parent_path();
  ASSERT_TRUE(fs::exists(root / kCheckoutMarkerFileName));
  const auto m = loadDownloaderManifest(Bundle(root / "build-somewhere/Fennowl.app"));
  ASSERT_TRUE(m);
  for (const char* id : {"qwen3.6-35b-a3b-mtp-q4", "qwen3.5-9b-mtp-q4", "qwen3.5-4b-mtp-iq4xs"}) {
    const auto* model = m->model(id);
    ASSERT_NE(model, nullptr) << id;
    EXPECT_FALSE(model->name.empty());
    EXPECT_GT(model->size_bytes, 0);
    EXPECT_TRUE(model->ctx_size && model->n_gpu_layers) << id;
  }
  EXPECT_NE(m->model(m->default_model), nullptr);
}

}  // namespace
}  // namespace fennowl::app

namespace fennowl::app {
namespace {

// The test program runs from the build folder inside the checkout, not from
// a bundle: the climb from its own path finds the repository's manifest.
TEST(RepositoryManifest, FoundFromTheRunningProgram) {
  const auto exe = std::filesystem::read_symlink("/proc/self/exe");
  const auto root = std::filesystem::path(FENNOWL_TEST_FIXTURES).parent_path().parent_path();
  int depth = 0;
  for (auto p = exe.parent_path(); p != root && p.has_relative_path(); p = p.parent_path()) ++depth;
  if (!exe.string().starts_with(root.string()) || depth >= 10) GTEST_SKIP() << "build folder outside the checkout";
  const auto m = loadDownloaderManifest();
  ASSERT_TRUE(m);
  EXPECT_NE(m->model("qwen3.5-9b-mtp-q4"), nullptr);
}

}  // namespace
}  // namespace fennowl::app
