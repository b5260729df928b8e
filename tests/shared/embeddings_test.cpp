#include "embeddings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "test_support.h"

namespace fennowl::embeddings {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

const fs::path kFixtureCache = fs::path(FENNOWL_TEST_FIXTURES) / "embeddings";
// The same model with its weights in model.onnx.data beside the graph.
const fs::path kExternalFixtureCache = kFixtureCache / "external";
constexpr std::string_view kRevision = "0123456789abcdef0123456789abcdef01234567";

struct Reference {
  std::string text;
  Vector embedding;
};

std::vector<Reference> references() {
  std::ifstream in(kFixtureCache / "reference.json");
  EXPECT_TRUE(in);
  std::vector<Reference> out;
  for (const auto& r : nlohmann::json::parse(in)) {
    out.push_back({r["text"].get<std::string>(), r["embedding"].get<Vector>()});
  }
  return out;
}

const MiniLmEmbeddings& fixture_model() {
  static const std::unique_ptr<MiniLmEmbeddings> m = [] {
    auto r = MiniLmEmbeddings::load(kFixtureCache);
    EXPECT_TRUE(r.ok()) << fmt::format("{:#}", r.error());
    return r.ok() ? std::move(r).value() : nullptr;
  }();
  return *m;
}

void expect_near(const Vector& got, const Vector& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-5) << what << " [" << i << "]";
}

TEST(MiniLmEmbeddingsTest, MatchesTheTorchReferencesInOneBatch) {
  const auto refs = references();
  ASSERT_GE(refs.size(), 5U);
  std::vector<std::string> texts;
  for (const auto& r : refs) texts.push_back(r.text);
  // One call: texts of different lengths share a padded batch.
  auto got = fixture_model().embed(texts);
  ASSERT_TRUE(got.ok()) << fmt::format("{:#}", got.error());
  ASSERT_EQ(got->size(), refs.size());
  for (std::size_t i = 0; i < refs.size(); ++i) {
    expect_near((*got)[i], refs[i].embedding, refs[i].text);
    double norm = 0;
    for (float v : (*got)[i]) norm += double(v) * v;
    EXPECT_NEAR(std::sqrt(norm), 1.0, 1e-5);
  }
  // Alone, without padding, the same vectors.
  auto one = fixture_model().embed({refs[1].text});
  ASSERT_TRUE(one.ok());
  ASSERT_EQ(one->size(), 1U);
  expect_near(one->front(), refs[1].embedding, "alone");
}

TEST(MiniLmEmbeddingsTest, ExternalDataLayoutGivesTheSameVectors) {
  const fs::path snap = kExternalFixtureCache / kModelFolder / "snapshots" / std::string(kRevision);
  ASSERT_TRUE(fs::is_regular_file(snap / "model.onnx.data"));
  // The graph alone is much smaller than the single-file model: the weights
  // really are in the data file.
  EXPECT_LT(fs::file_size(snap / "model.onnx") * 2,
            fs::file_size(kFixtureCache / kModelFolder / "snapshots" / std::string(kRevision) / "model.onnx"));

  LoadOptions one_thread;
  one_thread.threads = 1;
  auto model = MiniLmEmbeddings::load(kExternalFixtureCache, one_thread);
  ASSERT_TRUE(model.ok()) << fmt::format("{:#}", model.error());
  const auto refs = references();
  std::vector<std::string> texts;
  for (const auto& r : refs) texts.push_back(r.text);
  auto got = (*model)->embed(texts);
  ASSERT_TRUE(got.ok()) << fmt::format("{:#}", got.error());
  ASSERT_EQ(got->size(), refs.size());
  for (std::size_t i = 0; i < refs.size(); ++i) expect_near((*got)[i], refs[i].embedding, "external: " + refs[i].text);
}

TEST(MiniLmEmbeddingsTest, KeepsTheOrderAcrossBatches) {
  const auto refs = references();
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < kBatchSize + 20; ++i) texts.push_back(refs[i % refs.size()].text);
  auto got = fixture_model().embed(texts);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), texts.size());
  for (std::size_t i : {std::size_t{0}, kBatchSize - 1, kBatchSize, kBatchSize + 19}) {
    expect_near((*got)[i], refs[i % refs.size()].embedding, fmt::format("text {}", i));
  }
  auto none = fixture_model().embed({});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST(MiniLmEmbeddingsTest, BundleFolderIsTwoLevelsAboveTheProgram) {
  EXPECT_EQ(bundle_cache_dir("/Applications/F.app/Contents/MacOS/fennowl-agent"),
            fs::path("/Applications/F.app/Contents/Resources/embedding_cache"));
  EXPECT_EQ(bundle_cache_dir("/opt/fennowl/bin/fennowl-agent"), fs::path("/opt/fennowl/Resources/embedding_cache"));
  EXPECT_EQ(bundle_cache_dir("/bin/prog"), fs::path("/Resources/embedding_cache"));
  EXPECT_EQ(bundle_cache_dir("/prog"), std::nullopt);
  EXPECT_EQ(bundle_cache_dir("prog"), std::nullopt);
  EXPECT_EQ(bundle_cache_dir(""), std::nullopt);
}

TEST(MiniLmEmbeddingsTest, FindsTheCacheFolder) {
  test::TempDir tmp;
  const fs::path with = tmp / "with";
  const fs::path without = tmp / "without";
  fs::create_directories(with / kModelFolder);
  fs::create_directories(without);
  // The bundle: <tmp>/app/Resources/embedding_cache beside <tmp>/app/bin/prog.
  const fs::path exe = tmp / "app" / "bin" / "prog";
  const fs::path bundle = tmp / "app" / "Resources" / "embedding_cache";
  fs::create_directories(bundle);
  test::write_file(bundle / kModelFolder, "any kind of entry will do");
  const fs::path bare_exe = tmp / "bare" / "bin" / "prog";

  struct Case {
    std::optional<std::string> env;
    std::optional<fs::path> exe;
    std::optional<fs::path> want;  // nothing: the not-found error
  };
  const std::vector<Case> cases = {
      {with.string(), exe, with},
      {with.string(), std::nullopt, with},
      {without.string(), exe, bundle},
      {(tmp / "missing").string(), exe, bundle},
      {std::string(), exe, bundle},
      {std::string("\xFF"), exe, bundle},
      {std::nullopt, exe, bundle},
      {without.string(), bare_exe, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, fs::path("/prog"), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = find_cache_dir(c.env, c.exe);
    const std::string what = fmt::format("env={} exe={}", c.env.value_or("<unset>"), c.exe.value_or("<none>").string());
    if (c.want) {
      ASSERT_TRUE(got.ok()) << what;
      EXPECT_EQ(*got, *c.want) << what;
    } else {
      ASSERT_FALSE(got.ok()) << what;
      EXPECT_EQ(fmt::format("{:#}", got.error()),
                "AllMiniLM-L6-V2 model not found in the app bundle (Contents/Resources/embedding_cache/).");
    }
  }
}

TEST(MiniLmEmbeddingsTest, LoaderAnnouncesTheFolderOnStandardError) {
  ::testing::internal::CaptureStderr();
  auto m = MiniLmEmbeddings::create(kFixtureCache.string(), std::nullopt);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(m.ok()) << fmt::format("{:#}", m.error());
  EXPECT_EQ(err, fmt::format("Fennowl: loading AllMiniLM-L6-V2 from {}\n", kFixtureCache.string()));

  ::testing::internal::CaptureStderr();
  auto missing = MiniLmEmbeddings::create(std::nullopt, std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), kModelNotFound);
}

TEST(MiniLmEmbeddingsTest, RuntimeLibraryIsLookedForBesideTheProgramFirst) {
  const std::string name(runtime_library_name());
  const auto with_exe = runtime_library_candidates(fs::path("/opt/fennowl/bin/fennowl-agent"));
  ASSERT_GE(with_exe.size(), 3U);
  EXPECT_EQ(with_exe[0], "/opt/fennowl/lib/" + name);
  EXPECT_THAT(with_exe, ::testing::Contains("/opt/fennowl/bin/lib/" + name));
  // Last, the bare name for the system's own search.
  EXPECT_EQ(with_exe.back(), name);

  const auto without = runtime_library_candidates(std::nullopt);
  ASSERT_FALSE(without.empty());
  EXPECT_EQ(without.back(), name);
  for (const auto& c : without) EXPECT_EQ(c.find("/opt/fennowl"), std::string::npos) << c;
}

TEST(MiniLmEmbeddingsTest, CacheKeyFollowsTheModelFiles) {
  test::TempDir tmp;
  fs::copy(kExternalFixtureCache / kModelFolder, tmp / std::string(kModelFolder), fs::copy_options::recursive);
  const fs::path data = tmp / std::string(kModelFolder) / "snapshots" / std::string(kRevision) / "model.onnx.data";
  auto key_of = [](const fs::path& dir) -> std::string {
    auto m = MiniLmEmbeddings::load(dir);
    EXPECT_TRUE(m.ok()) << fmt::format("{:#}", m.error());
    if (!m.ok()) return {};
    auto key = (*m)->cache_key();
    EXPECT_TRUE(key.has_value());
    return key.value_or("");
  };
  const std::string first = key_of(tmp.path());
  EXPECT_EQ(key_of(tmp.path()), first);
  EXPECT_NE(key_of(kExternalFixtureCache), first);  // another copy of the same files

  // The weights file rewritten with the same bytes: a new modification time.
  const std::string bytes = test::read_file(data);
  fs::last_write_time(data, fs::last_write_time(data) + std::chrono::seconds(5));
  const std::string touched = key_of(tmp.path());
  EXPECT_NE(touched, first);
  test::write_file(data, bytes);
  EXPECT_NE(key_of(tmp.path()), touched);
}

// ONNX Runtime is opened only for a model that is there, and a library that
// cannot be opened is an initialisation error. Run in a fresh process, where
// no other test has opened the library yet.
TEST(MiniLmEmbeddingsDeathTest, RuntimeIsOpenedOnlyForAModelAndItsAbsenceIsReported) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child removes its folder before it ends (std::_Exit runs no
  // destructor).
  auto checks = [](const test::TempDir& tmp) {
    std::string failures;
    auto check = [&failures](bool ok, const std::string& what) {
      if (!ok) failures += what + "\n";
    };
    // No model anywhere: not found, and the library stays closed.
    fs::create_directories(tmp / "empty");
    auto none = MiniLmEmbeddings::create((tmp / "empty").string(), std::nullopt);
    check(!none.ok() && none.error().message() == kModelNotFound, "no model: not-found error");
    // A model folder without model.onnx: named, the library still closed.
    fs::create_directories(tmp / "partial");
    fs::copy(kFixtureCache / kModelFolder, tmp / "partial" / std::string(kModelFolder), fs::copy_options::recursive);
    fs::remove(tmp / "partial" / std::string(kModelFolder) / "snapshots" / std::string(kRevision) / "model.onnx");
    auto partial = MiniLmEmbeddings::load(tmp / "partial");
    check(!partial.ok(), "no model.onnx: error");
    check(!runtime_loaded(), "the library stays closed without a model");

    // The model is there but the library is not: both places are named,
    // and the file that is there but is no library says why.
    const fs::path fake_lib = tmp / std::string(runtime_library_name());
    test::write_file(fake_lib, "not a shared library");
    const std::string missing = (tmp / "missing" / std::string(runtime_library_name())).string();
    LoadOptions options;
    options.runtime_libraries = {missing, fake_lib.string()};
    auto no_lib = MiniLmEmbeddings::load(kFixtureCache, options);
    check(!no_lib.ok(), "no library: error");
    if (!no_lib.ok()) {
      const auto& e = no_lib.error();
      check(e.message() == "Failed to initialize the embedding model (AllMiniLML6V2)", "message: " + e.message());
      const std::string text = fmt::format("{:#}", e);
      check(text.find("ONNX Runtime could not be loaded (tried: " + missing + ", " + fake_lib.string() + ")") !=
                std::string::npos,
            "tried: " + text);
      check(e.causes().size() == 2 && e.causes()[1].find(fake_lib.string()) != std::string::npos,
            "cause names the broken file: " + text);
    }
    check(!runtime_loaded(), "the library stays closed when it cannot be opened");

    // The default places find the build tree's copy.
    auto ok = MiniLmEmbeddings::load(kFixtureCache);
    check(ok.ok() && runtime_loaded(), "the default places find the library");
    return failures;
  };
  auto child = [&checks] {
    std::string failures;
    {
      test::TempDir tmp;
      failures = checks(tmp);
    }
    std::fputs(failures.c_str(), stderr);
    std::_Exit(failures.empty() ? 0 : 1);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

// The runtime is never opened in a process that has not switched its
// telemetry off (it would write its device id and event store at once).
TEST(MiniLmEmbeddingsDeathTest, RuntimeIsNotOpenedWhileItsTelemetryIsOn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto child = [] {
    std::string failures;
    ::unsetenv(kRuntimeTelemetryVariable);  // set for every test program
    auto refused = MiniLmEmbeddings::load(kFixtureCache);
    const std::string text = refused.ok() ? "loaded" : fmt::format("{:#}", refused.error());
    if (text.find("ONNX Runtime is not opened while its telemetry is on (ORT_DISABLE_TELEMETRY=1 is not set)") ==
        std::string::npos)
      failures += "refusal: " + text + "\n";
    if (runtime_loaded()) failures += "the library was opened\n";
    switch_off_runtime_telemetry();
    if (!MiniLmEmbeddings::load(kFixtureCache).ok() || !runtime_loaded()) failures += "not loaded once switched off\n";
    std::fputs(failures.c_str(), stderr);
    std::_Exit(failures.empty() ? 0 : 1);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

// A copy of the fixture cache that a test may damage.
class DamagedCache : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy(kFixtureCache / kModelFolder, tmp_ / std::string(kModelFolder), fs::copy_options::recursive);
  }
  fs::path model_dir() const { return tmp_ / std::string(kModelFolder); }
  fs::path snapshot() const { return model_dir() / "snapshots" / std::string(kRevision); }
  std::string load_error() const {
    auto m = MiniLmEmbeddings::load(tmp_.path());
    if (m.ok()) return "loaded";
    EXPECT_EQ(m.error().message(), "Failed to initialize the embedding model (AllMiniLML6V2)");
    return fmt::format("{:#}", m.error());
  }
  test::TempDir tmp_;
};

TEST_F(DamagedCache, MissingFilesAreNamed) {
  EXPECT_EQ(load_error(), "loaded");
  fs::remove(snapshot() / "tokenizer.json");
  EXPECT_EQ(load_error(), fmt::format("Failed to initialize the embedding model (AllMiniLML6V2): "
                                      "tokenizer.json not found in {}",
                                      snapshot().string()));
  fs::remove(snapshot() / "model.onnx");
  EXPECT_EQ(load_error(), fmt::format("Failed to initialize the embedding model (AllMiniLML6V2): "
                                      "model.onnx not found in {}",
                                      snapshot().string()));
}

TEST_F(DamagedCache, RevisionMustNameASnapshot) {
  test::write_file(model_dir() / "refs" / "main", "feedface\n");
  EXPECT_THAT(load_error(), HasSubstr("snapshots/feedface not found"));
  // The revision is a folder name, never a path.
  test::write_file(model_dir() / "refs" / "main", "../../..");
  EXPECT_THAT(load_error(), HasSubstr("Invalid model revision"));
  // Without refs/main the only snapshot is used.
  fs::remove(model_dir() / "refs" / "main");
  EXPECT_EQ(load_error(), "loaded");
  fs::create_directories(model_dir() / "snapshots" / "other");
  EXPECT_THAT(load_error(), HasSubstr("No model revision"));
}

TEST_F(DamagedCache, BrokenModelFileIsReported) {
  test::write_file(snapshot() / "model.onnx", "not a model");
  const std::string err = load_error();
  EXPECT_THAT(err, HasSubstr("Failed to initialize the embedding model (AllMiniLML6V2): "));
  EXPECT_NE(err, "loaded");
}

}  // namespace
}  // namespace fennowl::embeddings
