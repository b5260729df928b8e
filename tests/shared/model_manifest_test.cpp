/*
 * Checks the reading of the model manifest, the choice of a model from it, and the search for both
 * the manifest and the model files on disk. Helper functions build JSON text from small pieces, so
 * each case changes one detail of an otherwise valid manifest and compares the exact fault
 * reported. The lookup tests then work on parsed manifests, choosing by id or by memory size. The
 * search tests lay out app bundles, a checkout and a home folder in temporary directories to show
 * which copy wins and when a fault ends the search.
 */
#include "model_manifest.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "base/paths.h"
#include "test_support.h"

namespace fennowl::model_manifest {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

// One complete entry with every required key; `extra` is spliced in before
// the closing brace.
std::string entry(const std::string& id, unsigned min_ram, const std::string& extra = "") {
  // In the format string a doubled brace stands for a single one, and {0} and {1} take the id and
  // the memory size. Text passed as extra has to start with its own comma, since it follows the
  // last value directly.
  return fmt::format(
      R"({{"id":"{0}","name":"Model {0}","filename":"{0}.gguf","quant":"Q4_K_M","size_bytes":5000000000,)"
      R"("sha256":"abc","url":"https://example.invalid/{0}","min_ram_gb":{1},"ctx_size":32768,)"
      R"("n_gpu_layers":99,"app_support_subdir":"Fennowl/models"{2}}})",
      id, min_ram, extra);
}

// The models text is one or more entries joined by commas, or empty. The default id is not checked
// against them during parsing; only default_model() notices that it names no entry.
std::string manifest(const std::string& models, const std::string& default_id = "a") {
  return fmt::format(R"({{"version":1,"models":[{}],"default_model":"{}"}})", models, default_id);
}

// Takes the first cause, where the parser puts its own text and position; the message above it is
// the same for every parse fault. If the parse succeeds by mistake, the test is marked as failed
// and "" is returned, so that error() is not asked for on a good result.
std::string cause_of(const Result<Manifest>& r) {
  EXPECT_FALSE(r.ok());
  if (r.ok()) return "";
  EXPECT_EQ(r.error().message(), "Failed to parse model manifest JSON");
  return r.error().causes().empty() ? "" : r.error().causes().front();
}

TEST(ManifestParse, ReadsEveryFieldDefaultsAndOptionals) {
  std::string full = entry("a", 16,
                           R"(,"min_macos":"14.0","arch":"x86_64","tier":"large","cache_type_k":"q8_0",)"
                           R"("cache_type_v":"q4_0","auto_select":false,"bundled":true,"spec_type":"mtp",)"
                           R"("spec_draft_n_max":3,"n_slots":2,"cache_type_k_draft":"f16","cache_type_v_draft":"q8_0",)"
                           R"("cache_ram_mib":2048,"runtime_ram_gb":12)");
  // Unknown keys with any JSON value are skipped; null optionals read as unset.
  std::string sparse = entry("b", 8,
                             R"(,"spec_type":null,"n_slots":null,"ram_tiers":{"8":[1,2,{"x":null}]},)"
                             R"("mmproj_url":"http://x","reasoning":true,"n":-1.5e3)");
  // The second entry is the default, so a reader that simply took the first model would be caught.
  auto r = Manifest::parse(manifest(full + ",\n  " + sparse, "b"));
  ASSERT_TRUE(r.ok()) << fmt::format("{:#}", r.error());
  ASSERT_EQ(r->models.size(), 2u);
  EXPECT_EQ(r->version, 1u);
  EXPECT_EQ(r->default_model_id, "b");

  const ModelDef& a = r->models[0];
  EXPECT_EQ(a.id, "a");
  EXPECT_EQ(a.name, "Model a");
  EXPECT_EQ(a.filename, "a.gguf");
  EXPECT_EQ(a.size_bytes, 5000000000u);
  EXPECT_EQ(a.min_ram_gb, 16u);
  EXPECT_EQ(a.ctx_size, 32768u);
  EXPECT_EQ(a.n_gpu_layers, 99);
  EXPECT_EQ(a.min_macos, "14.0");
  EXPECT_EQ(a.arch, "x86_64");
  EXPECT_EQ(a.tier, ModelTier::Large);
  EXPECT_EQ(a.cache_type_k, "q8_0");
  EXPECT_EQ(a.cache_type_v, "q4_0");
  EXPECT_FALSE(a.auto_select);
  EXPECT_TRUE(a.bundled);
  EXPECT_EQ(a.spec_type, "mtp");
  EXPECT_EQ(a.spec_draft_n_max, 3u);
  EXPECT_EQ(a.n_slots, 2u);
  EXPECT_EQ(a.cache_type_k_draft, "f16");
  EXPECT_EQ(a.cache_type_v_draft, "q8_0");
  EXPECT_EQ(a.cache_ram_mib, 2048u);
  EXPECT_EQ(a.runtime_ram_gb, 12u);

  // Entry b leaves these keys out, so the values below are the defaults: absence of a key is not a
  // fault for them, unlike the required keys that entry() writes.
  const ModelDef& b = r->models[1];
  EXPECT_EQ(b.min_macos, "15.0");
  EXPECT_EQ(b.arch, "arm64");
  EXPECT_EQ(b.tier, ModelTier::Default);
  EXPECT_EQ(b.cache_type_k, "f16");
  EXPECT_EQ(b.cache_type_v, "f16");
  EXPECT_TRUE(b.auto_select);
  EXPECT_FALSE(b.bundled);
  // An explicit null and an absent key both leave an optional unset. That holds for optionals
  // only: a null for min_macos is refused in RejectsBadEntries.
  EXPECT_FALSE(b.spec_type);
  EXPECT_FALSE(b.n_slots);
  EXPECT_FALSE(b.cache_ram_mib);

  auto def = r->default_model();
  ASSERT_TRUE(def.ok());
  // The result points into the manifest's own models and is not a copy, so it must not be used
  // after the manifest is gone.
  EXPECT_EQ(*def, &r->models[1]);
}

TEST(ManifestParse, EdgeValuesOfTypesAndEscapes) {
  // The numbers sit at the limits of their types: 2^64-1 for size_bytes, 2^32-1 for min_ram_gb and
  // -2^31 for n_gpu_layers. The values one past such limits are refused in RejectsBadEntries.
  std::string e =
      R"({"id":"a","name":"\u00e9\ud83d\ude00\"\n","filename":"f","quant":"q","size_bytes":18446744073709551615,)"
      R"("sha256":"s","url":"u","min_ram_gb":4294967295,"ctx_size":0,"n_gpu_layers":-2147483648,)"
      R"("app_support_subdir":"d","tier":"tiny"})";
  auto ok = Manifest::parse(" \t\r\n" + manifest(e) + " \r\n\t ");
  ASSERT_TRUE(ok.ok()) << fmt::format("{:#}", ok.error());
  const ModelDef& m = ok->models[0];
  // The escape 00e9 becomes the two bytes C3 A9. The surrogate pair d83d de00 is joined into one
  // character, U+1F600, with the four bytes F0 9F 98 80.
  EXPECT_EQ(m.name, "\xC3\xA9\xF0\x9F\x98\x80\"\n");
  EXPECT_EQ(m.size_bytes, 18446744073709551615ull);
  EXPECT_EQ(m.min_ram_gb, 4294967295u);
  EXPECT_EQ(m.n_gpu_layers, -2147483648);
  EXPECT_EQ(m.tier, ModelTier::Tiny);
}

TEST(ManifestParse, ReportsFaultsWithTheirPosition) {
  // Exact texts, with the line and column where the reader stopped.
  struct Case {
    std::string text;
    std::string cause;
  };
  // Lines and columns count from 1, and the column is that of the last character read; empty text
  // has read none and so reports column 0. In the first case column 22 is the closing quote of the
  // second "version". For a missing field the position is the closing brace, since only there is
  // it certain that the key will not come.
  const std::vector<Case> cases = {
      {R"({"version":1,"version":2,"models":[],"default_model":"a"})",
       "duplicate field `version` at line 1 column 22"},
      {"{\n  \"version\": 1,\n  \"models\": []\n}", "missing field `default_model` at line 4 column 1"},
      {R"({"version":1,"models":[],"default_model":"a"} x)", "trailing characters at line 1 column 47"},
      {R"({"version":1,"models":[],"default_model":"a"}{})", "trailing characters at line 1 column 46"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[]", "invalid type: sequence, expected struct Manifest at line 1 column 2"},
      {R"({"version":1.0,"models":[],"default_model":"a"})",
       "invalid type: floating point `1.0`, expected u32 at line 1 column 14"},
      {R"({"version":-1,"models":[],"default_model":"a"})",
       "invalid value: integer `-1`, expected u32 at line 1 column 13"},
      {R"({"version":1,"models":{},"default_model":"a"})",
       "invalid type: map, expected a sequence at line 1 column 24"},
      {R"({"version":1,"models":[],"default_model":"a",})", "trailing comma at line 1 column 46"},
  };
  for (const auto& c : cases) EXPECT_EQ(cause_of(Manifest::parse(c.text)), c.cause) << c.text;
}

TEST(ManifestParse, RejectsBadEntries) {
  // Message without its position: the position depends on the entry's length.
  struct Case {
    std::string models;
    std::string message;
  };
  std::string no_ctx = entry("a", 8);
  // 17 is the length of the removed text, comma included, so what remains is valid JSON that lacks
  // just this key.
  no_ctx.replace(no_ctx.find("\"ctx_size\":32768,"), 17, "");
  // The replace cases change the first match only, so the search text must occur first at the
  // intended value: "8," is found at min_ram_gb before the end of 32768. The call builds the same
  // entry twice, once to search and once to edit. Tier names are compared with their case, and 1e3
  // is refused for an integer field although it is a whole number.
  const std::vector<Case> cases = {
      {no_ctx, "missing field `ctx_size`"},
      {entry("a", 8, R"(,"id":"a")"), "duplicate field `id`"},
      {entry("a", 8, R"(,"tier":"medium")"),
       "unknown variant `medium`, expected one of `tiny`, `small`, `default`, `large`"},
      {entry("a", 8, R"(,"tier":"Large")"),
       "unknown variant `Large`, expected one of `tiny`, `small`, `default`, `large`"},
      {entry("a", 8, R"(,"tier":null)"), "invalid type: null, expected variant identifier"},
      {entry("a", 8, R"(,"tier":2)"), "invalid type: integer `2`, expected variant identifier"},
      {entry("a", 8, R"(,"min_macos":null)"), "invalid type: null, expected a string"},
      {entry("a", 8, R"(,"auto_select":"yes")"), "invalid type: string \"yes\", expected a boolean"},
      {entry("a", 8, R"(,"n_slots":1.5)"), "invalid type: floating point `1.5`, expected u32"},
      {entry("a", 8, R"(,"cache_ram_mib":1e3)"), "invalid type: floating point `1e3`, expected u32"},
      {entry("a", 8, R"(,"spec_draft_n_max":4294967296)"), "invalid value: integer `4294967296`, expected u32"},
      {entry("a", 8, R"(,"ram_tiers":[1,)"), "expected value"},
      {entry("a", 8, R"(,"mmproj_url":tru)"), "expected ident"},
      {entry("a", 8).replace(entry("a", 8).find("99"), 2, "2147483648"),
       "invalid value: integer `2147483648`, expected i32"},
      {entry("a", 8).replace(entry("a", 8).find("8,"), 1, "null"), "invalid type: null, expected u32"},
      {entry("a", 8).replace(entry("a", 8).find("5000000000"), 10, "18446744073709551616"),
       "invalid value: integer `18446744073709551616`, expected u64"},
      {entry("a", 8).replace(entry("a", 8).find("32768"), 5, "032768"), "invalid number"},
      {R"("a")", "invalid type: string \"a\", expected struct ModelDef"},
      {entry("a", 8) + "," + entry("b", 8, R"(,"quant":"x")"), "duplicate field `quant`"},
  };
  for (const auto& c : cases) {
    std::string cause = cause_of(Manifest::parse(manifest(c.models)));
    // Cuts the position off; when there is none, the whole text is compared.
    EXPECT_EQ(cause.substr(0, cause.find(" at line ")), c.message) << c.models;
    // The position must still be present. The line is 1 because these entries contain no line
    // breaks.
    EXPECT_NE(cause.find(" at line 1 column "), std::string::npos) << cause;
  }
}

TEST(ManifestParse, DuplicateOfAnUnknownKeyIsIgnoredAndMissingKeysOfManifestAreNamed) {
  // Repeated keys are a fault only for fields the reader knows; the values of other keys are
  // skipped without remembering their names.
  EXPECT_TRUE(Manifest::parse(manifest(entry("a", 8, R"(,"x":1,"x":2)"))).ok());
  // Column 33 is the closing brace, where the absence of the key becomes certain.
  EXPECT_EQ(cause_of(Manifest::parse(R"({"models":[],"default_model":"a"})")),
            "missing field `version` at line 1 column 33");
  // Deep nesting in an unknown value is refused rather than overflowing the stack.
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  std::string cause = cause_of(Manifest::parse(manifest(entry("a", 8, ",\"x\":" + deep))));
  EXPECT_EQ(cause.substr(0, cause.find(" at ")), "recursion limit exceeded");
}

TEST(ManifestFile, ReadErrorsAndParseErrorsCarryTheirContext) {
  TempDir dir;
  auto missing = Manifest::from_file(dir / "nope.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "Failed to read manifest: " + (dir / "nope.json").string());
  EXPECT_EQ(missing.error().causes().at(0), "No such file or directory");

  // The single byte E9 is a letter in Latin-1 but an incomplete sequence in UTF-8. The fault is
  // reported as a failure to read, not to parse, so the encoding is checked before the JSON is
  // looked at.
  write_file(dir / "latin1.json", manifest(entry("caf\xE9", 8), "caf\xE9"));
  auto latin = Manifest::from_file(dir / "latin1.json");
  ASSERT_FALSE(latin.ok());
  EXPECT_EQ(fmt::format("{:#}", latin.error()),
            "Failed to read manifest: " + (dir / "latin1.json").string() + ": stream did not contain valid UTF-8");

  write_file(dir / "good.json", manifest(entry("a", 8)));
  EXPECT_TRUE(Manifest::from_file(dir / "good.json").ok());
}

TEST(ManifestLookup, DefaultModelAndInitialChoice) {
  // A manifest without models parses; the faults appear only on lookup. The choice by memory
  // answers with a null pointer, while the default model answers with an error that names the id.
  auto empty = Manifest::parse(manifest("", "a"));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->select_initial_model(1024), nullptr);
  ASSERT_FALSE(empty->default_model().ok());
  EXPECT_EQ(empty->default_model().error().message(), "Default model 'a' not found in manifest");

  auto r = Manifest::parse(manifest(entry("small", 8) + "," + entry("big-off", 32, R"(,"auto_select":false)") + "," +
                                        entry("mid1", 16) + "," + entry("mid2", 16) + "," + entry("huge", 64),
                                    "big-off"));
  ASSERT_TRUE(r.ok());
  struct Case {
    std::uint32_t ram;
    const char* id;  // nullptr: none
  };
  // The choice is the entry with the largest min_ram_gb that still fits, and the first one listed
  // when several are equal. With 15 only small fits; with 16 both mid entries fit and mid1 comes
  // first; with 63 the entry big-off would fit at 32 but is passed over because its auto_select is
  // false.
  for (const Case& c : std::vector<Case>{{4, nullptr}, {8, "small"}, {15, "small"}, {16, "mid1"},
                                         {63, "mid1"}, {64, "huge"}, {4096, "huge"}}) {
    const ModelDef* m = r->select_initial_model(c.ram);
    // A null result is turned into "(none)" for the comparison, so a wrong answer fails the test
    // with its memory size and does not crash it.
    if (!c.id)
      EXPECT_EQ(m, nullptr) << c.ram;
    else
      EXPECT_EQ(m ? m->id : "(none)", c.id) << c.ram;
  }
  // Not auto-selectable, yet still the default model.
  auto def = r->default_model();
  ASSERT_TRUE(def.ok());
  EXPECT_EQ((*def)->id, "big-off");
}

// The manifest this repository ships is one the agent accepts too: every
// tier has a model to step down to, and the default model exists.
TEST(ManifestSearch, TheCheckoutsOwnManifest) {
  // Without a program path there is no bundle to look in, so the checkout's copy is the one read.
  auto m = find_manifest(std::nullopt, checkout_dir());
  ASSERT_TRUE(m.ok()) << m.error().chain();
  ASSERT_TRUE(m->default_model().ok());
  for (ModelTier tier : {ModelTier::Tiny, ModelTier::Small, ModelTier::Default, ModelTier::Large}) {
    EXPECT_TRUE(std::any_of(m->models.begin(), m->models.end(), [&](const ModelDef& d) { return d.tier == tier; }))
        << static_cast<int>(tier);
  }
  // A machine with 16 GB must be offered some model; which one is left open so that the shipped
  // list can change.
  EXPECT_NE(m->select_initial_model(16), nullptr);
}

TEST(ManifestSearch, BundleFirstAndNoFallThroughOnABadBundleCopy) {
  TempDir dir;
  // The program file itself is never created: only its path is used, to get from Contents/MacOS to
  // Contents/Resources.
  fs::path program = dir / "Fennowl.app/Contents/MacOS/fennowl-agent";
  fs::path checkout = dir / "checkout";
  // The two copies name different default models, dev here and app in the bundle, so the id tells
  // which copy was read.
  write_file(checkout / "model-manifest.json", manifest(entry("dev", 8), "dev"));

  // No bundle copy: the checkout.
  auto dev = find_manifest(program, checkout);
  ASSERT_TRUE(dev.ok());
  EXPECT_EQ(dev->default_model_id, "dev");

  // A bundle copy wins.
  write_file(dir / "Fennowl.app/Contents/Resources/model-manifest.json", manifest(entry("app", 8), "app"));
  auto app = find_manifest(program, checkout);
  ASSERT_TRUE(app.ok());
  EXPECT_EQ(app->default_model_id, "app");

  // A broken bundle copy is reported; the checkout is not tried.
  write_file(dir / "Fennowl.app/Contents/Resources/model-manifest.json", "{");
  auto bad = find_manifest(program, checkout);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "Failed to parse model manifest JSON");

  // A checkout folder that does not exist is treated like one without a manifest: the message
  // names both places and not a read fault.
  auto none = find_manifest(std::nullopt, dir / "elsewhere");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(),
            "model-manifest.json not found. Expected in app bundle (Contents/Resources/) or repo root.");
}

class ModelFiles : public ::testing::Test {
 protected:
  // The home is read once per process: a test points it at its own folder
  // through the override (setting HOME would be seen only by the first
  // test of the program that looks).
  void SetUp() override { paths::set_home_override_for_testing(home_.path().string()); }
  void TearDown() override { paths::clear_home_override_for_testing(); }
  // Stands for the user's home folder, while apps_ holds the app bundles, so a file put in one
  // place cannot be found by the search in the other.
  TempDir home_;
  TempDir apps_;
};

// The steps build on each other and depend on their order: no copy at first, then the bundled one,
// then both. Writing the Application Support copy earlier would hide the bundled case, because
// that copy wins.
TEST_F(ModelFiles, ApplicationSupportFirstThenBundleElseThreeLineMessage) {
  auto r = Manifest::parse(manifest(entry("a", 8)));
  ASSERT_TRUE(r.ok());
  const ModelDef& m = r->models[0];
  fs::path support = home_.path() / "Library/Application Support/Fennowl/models";
  fs::path program = apps_ / "Fennowl.app/Contents/MacOS/fennowl-agent";

  // Neither copy: the message, and the folder is left in place.
  auto missing = orchestrator::find_model_file(m, program);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "Model not found at " + (support / "a.gguf").string() +
                ".\nThe Fennowl app downloads the model on first launch.\n"
                "For development: download a.gguf and place it in ~/Library/Application Support/Fennowl/models/");
  // The test has not created this folder, so the search itself makes it, even though it ends in an
  // error. The user can then put the file there as the message says.
  EXPECT_TRUE(fs::is_directory(support));

  // Only the bundled copy.
  write_file(apps_ / "Fennowl.app/Contents/Resources/Models/a.gguf", "gguf");
  auto bundled = orchestrator::find_model_file(m, program);
  ASSERT_TRUE(bundled.ok());
  EXPECT_EQ(*bundled, apps_ / "Fennowl.app/Contents/Resources/Models/a.gguf");

  // Both: Application Support wins.
  write_file(support / "a.gguf", "gguf");
  auto both = orchestrator::find_model_file(m, program);
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(*both, support / "a.gguf");
}

TEST_F(ModelFiles, BundledPathNeedsAnAppBundle) {
  auto r = Manifest::parse(manifest(entry("a", 8)));
  ASSERT_TRUE(r.ok());
  const ModelDef& m = r->models[0];
  // Both trees hold the same file in the same layout and differ only in the ".app" ending, so the
  // missing answer for the first comes from the folder's name and not from a missing file.
  write_file(apps_ / "Fennowl/Contents/Resources/Models/a.gguf", "gguf");
  write_file(apps_ / "X.app/Contents/Resources/Models/a.gguf", "gguf");
  EXPECT_EQ(m.bundled_path(apps_ / "Fennowl/Contents/MacOS/fennowl-agent"), std::nullopt);
  EXPECT_EQ(m.bundled_path(apps_ / "X.app/Contents/MacOS/fennowl-agent"),
            apps_ / "X.app/Contents/Resources/Models/a.gguf");
  EXPECT_EQ(m.bundled_path(std::nullopt), std::nullopt);
  // This path has too few parent folders to hold a bundle; the walk upwards must end with no
  // answer.
  EXPECT_EQ(m.bundled_path(fs::path("/fennowl-agent")), std::nullopt);
  // The test program itself does not run from a bundle.
  EXPECT_EQ(m.bundled_path(), std::nullopt);

  // Setting nullopt means that there is no home folder, which is different from clearing the
  // override. TearDown still clears it afterwards, so the next test does not inherit the missing
  // home.
  paths::set_home_override_for_testing(std::nullopt);
  // Without a home the search stops with an error of its own, before the usual message about a
  // missing model could name a path.
  auto no_home = orchestrator::find_model_file(m, std::nullopt);
  ASSERT_FALSE(no_home.ok());
  EXPECT_EQ(no_home.error().message(), "$HOME must be set");
}

}  // namespace
}  // namespace fennowl::model_manifest
