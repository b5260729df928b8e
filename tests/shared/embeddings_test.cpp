#include "embeddings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include <nlohmann/json.hpp>

#include "test_support.h"

namespace fennowl::embeddings {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

const fs::path kFixtureCache = fs::path(FENNOWL_TEST_FIXTURES) / "embeddings";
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
