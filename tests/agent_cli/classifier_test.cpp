/*
 * Checks how prompts are scored against the label tables: phrases are embedded per label, averaged
 * into centroids, and a prompt's vector is ranked against them by cosine. Scripted fake embedders
 * supply chosen vectors and record calls, so the expected order and errors can be worked out by
 * hand, and one test runs a real ONNX model over fixture files. The cache tests tell a computed
 * classifier from a restored one by its number of embedding calls: 13 for a fresh build, 0 when
 * the centroids come from disk. The last test runs in a child process because it asserts that the
 * runtime library was not opened.
 */
#include "agent_cli/classifier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>

#include "fakes/fake_embeddings.h"
#include "test_support.h"

namespace fennowl::classifier {
namespace {

using embeddings::Vector;
using test::FakeEmbeddings;
using ::testing::ElementsAre;
using ::testing::Pointwise;
using ::testing::FloatNear;

// Keeps the order of the scores, so an ElementsAre check on the result is a check of the ranking.
std::vector<std::string> labels_of(const ClassifierResult& r) {
  std::vector<std::string> out;
  for (const auto& s : r.scores) out.push_back(s.label);
  return out;
}

std::vector<std::string> labels_of(const std::vector<LabelPhrases>& t) {
  std::vector<std::string> out;
  for (const auto& row : t) out.emplace_back(row.label);
  return out;
}

// Returns the given vectors for every call.
std::unique_ptr<FakeEmbeddings> fixed(std::vector<Vector> vectors) {
  // The vectors are captured by value, so the fake does not depend on the caller's list staying
  // alive. The number of texts is ignored: an empty list here means an empty answer even for a row
  // with phrases.
  return std::make_unique<FakeEmbeddings>([vectors](const std::vector<std::string>&) {
    return Result<std::vector<Vector>>(vectors);
  });
}

TEST(ClassifierTablesTest, LabelsInTableOrder) {
  // The order matters beyond display: labels with equal scores are ranked by their place in the
  // table, so moving a row changes results.
  EXPECT_THAT(labels_of(intent_table()), ElementsAre("bugfix", "plan", "conversation", "typo"));
  EXPECT_THAT(labels_of(capability_table()), ElementsAre("local/credentials", "planning", "complex code",
                                                         "tests/build", "file writing", "SSH"));
  EXPECT_THAT(labels_of(difficulty_table()), ElementsAre("trivial", "moderate", "complex"));
  // Phrases are data, kept as written.
  EXPECT_THAT(intent_table()[3].phrases, ::testing::Contains("change the string from recieve to receive"));
}

TEST(BuildRefsTest, CentroidIsTheUnitMeanOverTheFirstVectorsLength) {
  // Worked through for "a": the first vector fixes the length at 2, the sums are 3+3+0=6 and
  // 0+0=0, the mean is {2, 0}, and scaling to length 1 gives {1, 0}.
  const std::vector<LabelPhrases> table = {{"a", {"p1", "p2", "p3"}}, {"zero", {"z"}}};
  FakeEmbeddings embedder([](const std::vector<std::string>& texts) -> Result<std::vector<Vector>> {
    // The fake tells the rows apart by phrase count: only "zero" has a single phrase.
    if (texts.size() == 1) return std::vector<Vector>{{0.0F, 0.0F}};
    // A longer vector's extra component is ignored; a shorter one adds only
    // what it has.
    return std::vector<Vector>{{3.0F, 0.0F}, {3.0F, 0.0F, 100.0F}, {0.0F}};
  });
  auto refs = build_refs(embedder, table);
  ASSERT_TRUE(refs.ok()) << fmt::format("{:#}", refs.error());
  ASSERT_EQ(refs->size(), 2U);
  EXPECT_EQ((*refs)[0].label, "a");
  EXPECT_THAT((*refs)[0].centroid, Pointwise(FloatNear(1e-6F), std::vector<float>{1.0F, 0.0F}));
  EXPECT_EQ((*refs)[1].label, "zero");
  EXPECT_EQ((*refs)[1].centroid, (Vector{0.0F, 0.0F}));  // stays zero, no division by 0
  // One call per label with all its phrases.
  EXPECT_THAT(embedder.calls(), ElementsAre(ElementsAre("p1", "p2", "p3"), ElementsAre("z")));
}

TEST(BuildRefsTest, ErrorsNameTheLabel) {
  const std::vector<LabelPhrases> table = {{"ok", {"x"}}, {"bad", {"y"}}};
  FakeEmbeddings failing([](const std::vector<std::string>& texts) -> Result<std::vector<Vector>> {
    // Only the second row fails, so the message must carry the label being embedded at that moment
    // and not the first one in the table.
    if (texts[0] == "y") return Error("model exploded");
    return std::vector<Vector>{{1.0F}};
  });
  auto r = build_refs(failing, table);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(fmt::format("{:#}", r.error()), "Failed to embed references for 'bad': model exploded");

  // A successful call that yields no vectors is still an error, and it stops at the first label.
  // The temporary fake lives until the end of this full expression, which covers the whole
  // build_refs call.
  auto empty = build_refs(*fixed({}), table);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(fmt::format("{:#}", empty.error()), "No embeddings returned for 'ok'");
}

TEST(ScoreDimensionTest, CosineScoresBestFirstWithTiesInTableOrder) {
  // "bugfix" and "conversation" share a centroid to force a tie, and "typo" is a zero vector to
  // exercise the zero norm.
  const std::vector<Reference> refs = {
      {"bugfix", {1.0F, 0.0F}}, {"plan", {0.0F, 1.0F}}, {"conversation", {1.0F, 0.0F}}, {"typo", {0.0F, 0.0F}}};
  // The prompt has length 2, yet "plan" scores 2 / (2 * 1) = 1, so length has no influence. The
  // other three score 0 and stay in table order.
  auto r = score_dimension("intent", {0.0F, 2.0F}, refs);
  EXPECT_EQ(r.dimension, "intent");
  EXPECT_THAT(labels_of(r), ElementsAre("plan", "bugfix", "conversation", "typo"));
  EXPECT_FLOAT_EQ(r.scores[0].score, 1.0F);

  // Equal scores keep the table order.
  r = score_dimension("intent", {1.0F, 0.0F}, refs);
  // Two ties at once: "bugfix" and "conversation" at 1, then "plan" and "typo" at 0.
  EXPECT_THAT(labels_of(r), ElementsAre("bugfix", "conversation", "plan", "typo"));

  // A zero prompt scores 0 everywhere and keeps the table order.
  r = score_dimension("intent", {0.0F, 0.0F}, refs);
  EXPECT_THAT(labels_of(r), ElementsAre("bugfix", "plan", "conversation", "typo"));
  // This also rules out NaN, which a bare 0 / 0 would give and which compares unequal to 0.
  for (const auto& s : r.scores) EXPECT_EQ(s.score, 0.0F);
}

// In the first case below the dot product is 1 and the norms are sqrt(2) and 1, giving about
// 0.707. Taking the norm over the common part alone would give 1.
TEST(ScoreDimensionTest, CosineOfVectorsOfDifferentLengths) {
  // Dot product over the common part, each norm over the whole vector.
  EXPECT_FLOAT_EQ(cosine_similarity({1.0F, 0.0F, 1.0F}, {1.0F}), 1.0F / std::sqrt(2.0F));
  // 9 + 16 = 25, divided by 5 * 5, is 1.
  EXPECT_FLOAT_EQ(cosine_similarity({3.0F, 4.0F}, {3.0F, 4.0F}), 1.0F);
  // Opposite directions give a negative score; it is not cut off at 0.
  EXPECT_FLOAT_EQ(cosine_similarity({1.0F, 0.0F}, {-1.0F, 0.0F}), -1.0F);
  // An empty vector has norm 0 and takes the same path to 0 as a zero vector.
  EXPECT_EQ(cosine_similarity({}, {1.0F}), 0.0F);
  // A NaN score does not upset the order of the others.
  const std::vector<Reference> refs = {{"nan", {std::nanf(""), 0.0F}}, {"one", {1.0F, 0.0F}}, {"half", {1.0F, 1.0F}}};
  // The scores are NaN, 1 and about 0.707. NaN compares false with every number, so a plain
  // greater-than would not be a valid sort order; the NaN label has to go last although it is
  // first in the table.
  EXPECT_THAT(labels_of(score_dimension("d", {1.0F, 0.0F}, refs)), ElementsAre("one", "half", "nan"));
}

TEST(ClassifierTest, BuildsThirteenCentroidsAndClassifies) {
  // These weights are the scores the prompt should get, as the check for "file writing" at 0.5
  // shows. Labels left out are expected behind the weighted ones, in table order.
  const Vector prompt = test::route_vector({{"typo", 0.6F}, {"bugfix", 0.3F}, {"file writing", 0.5F}, {"moderate", 0.4F}});
  auto fake = test::route_embeddings({{"rename x", prompt}});
  // Taken before the move: ownership passes to the classifier, but the fake stays at the same
  // address, so its call log can still be read while the classifier lives.
  const FakeEmbeddings* calls = fake.get();
  auto c = Classifier::with_embedder(std::move(fake));
  ASSERT_TRUE(c.ok()) << fmt::format("{:#}", c.error());
  // One call per label: 4 intent + 6 capability + 3 difficulty.
  EXPECT_EQ(calls->calls().size(), 13U);
  // The first phrase of the first call and the last phrase of the last call pin the order in which
  // the tables are embedded, from intent to difficulty.
  EXPECT_EQ(calls->calls()[0].front(), "fix the bug in the login handler");
  EXPECT_EQ(calls->calls()[12].back(), "build a secure full stack website with login");
  EXPECT_EQ(c->intent_refs().size(), 4U);
  EXPECT_EQ(c->capability_refs().size(), 6U);
  EXPECT_EQ(c->difficulty_refs().size(), 3U);

  auto out = c->classify("rename x");
  ASSERT_TRUE(out.ok()) << fmt::format("{:#}", out.error());
  EXPECT_THAT(labels_of(out->intent), ElementsAre("typo", "bugfix", "plan", "conversation"));
  EXPECT_EQ(out->capability.dimension, "capability");
  EXPECT_EQ(out->capability.scores.front().label, "file writing");
  EXPECT_NEAR(out->capability.scores.front().score, 0.5F, 1e-6);
  EXPECT_THAT(labels_of(out->difficulty), ElementsAre("moderate", "trivial", "complex"));
  // The prompt is sent unchanged, as a batch of one text.
  EXPECT_EQ(calls->calls().back(), std::vector<std::string>{"rename x"});
}

TEST(ClassifierTest, ErrorsOfConstructionAndClassification) {
  // The first failing label ends the construction.
  std::size_t seen = 0;
  auto failing = std::make_unique<FakeEmbeddings>(
      [&seen](const std::vector<std::string>& texts) -> Result<std::vector<Vector>> {
        // Counted before the failure check, so the failing call is included: 4 + 1 = 5.
        ++seen;
        if (texts[0] == "read the API key from the environment variable") return Error("boom");
        return std::vector<Vector>{{1.0F}};
      });
  auto c = Classifier::with_embedder(std::move(failing));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(fmt::format("{:#}", c.error()), "Failed to embed references for 'local/credentials': boom");
  EXPECT_EQ(seen, 5U);  // four intent labels, then the failing one

  // A prompt error comes back unchanged; no vector is an error of its own.
  auto prompt_fails = test::route_embeddings({});
  // The reference phrases are known to this fake, so construction succeeds and the failure first
  // appears when the prompt is embedded.
  auto ok = Classifier::with_embedder(std::move(prompt_fails));
  ASSERT_TRUE(ok.ok());
  auto err = ok->classify("not known to the fake");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(fmt::format("{:#}", err.error()), "fake embedder: unknown text: not known to the fake");

  std::size_t calls = 0;
  auto empty_for_prompt = std::make_unique<FakeEmbeddings>(
      [&calls](const std::vector<std::string>&) -> Result<std::vector<Vector>> {
        // Calls 1 to 13 serve the labels; the 14th is the prompt's and gets an empty list. The
        // counter is declared before the classifier, so it outlives the lambda that refers to it.
        return ++calls <= 13 ? std::vector<Vector>{{1.0F}} : std::vector<Vector>{};
      });
  auto c2 = Classifier::with_embedder(std::move(empty_for_prompt));
  ASSERT_TRUE(c2.ok());
  auto none = c2->classify("x");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(fmt::format("{:#}", none.error()), "No embedding returned for prompt");
}

TEST(ClassifierTest, DisplayHasOneLinePerDimension) {
  // The values exercise rounding to three decimals: 0.91234 becomes 0.912, -0.1236 becomes -0.124,
  // and 0.0005F, stored slightly above one half of the last digit, becomes 0.001.
  ClassificationOutput out{
      {"intent", {{"typo", 0.91234F}, {"bugfix", 0.5F}, {"plan", 0.0F}, {"conversation", -0.1236F}}},
      {"capability", {{"SSH", 0.25F}}},
      {"difficulty", {{"trivial", 1.0F}, {"moderate", 0.0005F}}},
  };
  EXPECT_EQ(to_string(out),
            "Classification:\n"
            "  intent: typo=0.912 bugfix=0.500 plan=0.000 conversation=-0.124\n"
            "  capability: SSH=0.250\n"
            "  difficulty: trivial=1.000 moderate=0.001\n");
}

TEST(ClassifierTest, RunsOverTheOnnxModel) {
  auto model = embeddings::MiniLmEmbeddings::load(std::filesystem::path(FENNOWL_TEST_FIXTURES) / "embeddings");
  ASSERT_TRUE(model.ok()) << fmt::format("{:#}", model.error());
  auto c = Classifier::with_embedder(std::move(model).value());
  ASSERT_TRUE(c.ok()) << fmt::format("{:#}", c.error());
  // The winning labels are not asserted; what is checked is the number of scores, their order and
  // their range.
  auto out = c->classify("fix the typo in the login handler");
  ASSERT_TRUE(out.ok());
  ASSERT_EQ(out->intent.scores.size(), 4U);
  ASSERT_EQ(out->capability.scores.size(), 6U);
  ASSERT_EQ(out->difficulty.scores.size(), 3U);
  for (const auto* r : {&out->intent, &out->capability, &out->difficulty}) {
    for (std::size_t i = 1; i < r->scores.size(); ++i) EXPECT_GE(r->scores[i - 1].score, r->scores[i].score);
    for (const auto& s : r->scores) {
      // A cosine lies between -1 and 1, but float rounding can push it slightly past either end,
      // hence the small margin.
      EXPECT_LE(s.score, 1.0F + 1e-5F);
      EXPECT_GE(s.score, -1.0F - 1e-5F);
    }
  }
}

}  // namespace
}  // namespace fennowl::classifier

namespace fennowl::classifier {
namespace {

namespace fs = std::filesystem;

// Forwards to another embedder, counts the embedding calls and reports a
// chosen cache key (or the inner one's).
class CountingKeyedEmbeddings : public embeddings::Embeddings {
 public:
  CountingKeyedEmbeddings(std::unique_ptr<embeddings::Embeddings> inner, std::optional<std::string> key,
                          std::shared_ptr<std::atomic<int>> calls)
      : inner_(std::move(inner)), key_(std::move(key)), calls_(std::move(calls)) {}
  Result<std::vector<embeddings::Vector>> embed(const std::vector<std::string>& texts) const override {
    // Counts calls, not texts, and does so before forwarding, so a failed call counts too. The
    // method is const, but the counter sits behind a pointer and may still change.
    ++*calls_;
    return inner_->embed(texts);
  }
  // An unset key means "ask the inner embedder", not "no key". The test that changes model files
  // relies on this to see the real model's key.
  std::optional<std::string> cache_key() const override { return key_ ? key_ : inner_->cache_key(); }

 private:
  std::unique_ptr<embeddings::Embeddings> inner_;
  std::optional<std::string> key_;
  // Shared with the test, which can still read the count after the embedder has been moved into a
  // classifier.
  std::shared_ptr<std::atomic<int>> calls_;
};

// Builds a classifier over the route fake with `key` and the cache folder
// `dir`; returns the number of embedding calls the construction made.
struct Built {
  Result<Classifier> classifier;
  // A snapshot taken when construction ended; later classify calls do not change it.
  int calls;
};

Built build_with_cache(const std::optional<std::string>& key, const std::optional<fs::path>& dir) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  const embeddings::Vector prompt = test::route_vector({{"typo", 0.7F}, {"trivial", 0.6F}});
  auto embedder =
      std::make_unique<CountingKeyedEmbeddings>(test::route_embeddings({{"rename x", prompt}}), key, calls);
  auto c = Classifier::with_embedder(std::move(embedder), dir);
  // 13 here means the centroids were computed, 0 that they came from the cache.
  return {std::move(c), calls->load()};
}

void expect_same_refs(const Classifier& a, const Classifier& b) {
  auto same = [](const std::vector<Reference>& x, const std::vector<Reference>& y) {
    // A failed ASSERT leaves only this lambda, which is enough to keep the loop from indexing past
    // the end of y; the other dimensions are still compared.
    ASSERT_EQ(x.size(), y.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
      EXPECT_EQ(x[i].label, y[i].label);
      // Exact equality on purpose: centroids read back from the cache must match the computed
      // floats without any rounding.
      EXPECT_EQ(x[i].centroid, y[i].centroid) << x[i].label;
    }
  };
  same(a.intent_refs(), b.intent_refs());
  same(a.capability_refs(), b.capability_refs());
  same(a.difficulty_refs(), b.difficulty_refs());
}

std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  // The error code overloads make a missing folder an empty list instead of an exception.
  // Directory order is unspecified, so callers should not rely on positions when there are several
  // entries.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
  return out;
}

TEST(CentroidCacheTest, FolderFromTheEnvironment) {
  struct Case {
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::optional<fs::path> want;
  };
#if defined(__APPLE__)
  const fs::path home_cache = "/Users/u/Library/Caches/Fennowl";
#else
  const fs::path home_cache = "/Users/u/.cache/fennowl";
#endif
  // An XDG value that is empty, relative or not valid UTF-8 (the byte 0xFF never occurs in it)
  // falls back to the home folder. Without a usable home either, there is no folder at all.
  const std::vector<Case> cases = {
      {"/x/cache", "/Users/u", fs::path("/x/cache/fennowl")},
      {"/x/cache", std::nullopt, fs::path("/x/cache/fennowl")},
      {"relative/cache", "/Users/u", home_cache},  // the XDG rules want an absolute path
      {"", "/Users/u", home_cache},
      {std::string("/x/\xFF"), "/Users/u", home_cache},
      {std::nullopt, "/Users/u", home_cache},
      {std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(centroid_cache_dir(c.xdg, c.home), c.want)
        << "xdg=" << c.xdg.value_or("<unset>") << " home=" << c.home.value_or("<unset>");
  }
}

TEST(CentroidCacheTest, WrittenOnceThenUsedWithoutEmbedding) {
  test::TempDir tmp;
  // Neither level is created here, so construction has to make both.
  const fs::path dir = tmp / "cache" / "fennowl";
  auto first = build_with_cache("model A", dir);
  ASSERT_TRUE(first.classifier.ok()) << fmt::format("{:#}", first.classifier.error());
  EXPECT_EQ(first.calls, 13);

  // One private file in a private folder, named after the key.
  const auto files = files_in(dir);
  ASSERT_EQ(files.size(), 1U);
  EXPECT_THAT(files[0].filename().string(), ::testing::MatchesRegex("route-centroids-[0-9a-f]{16}\\.bin"));
  struct stat st {};
  ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700U);
  // The phrase tables are part of the key, stored whole.
  EXPECT_THAT(test::read_file(files[0]), ::testing::HasSubstr("change the string from recieve to receive"));

  auto second = build_with_cache("model A", dir);
  ASSERT_TRUE(second.classifier.ok());
  // Not one reference phrase is embedded again. The embedder is still needed afterwards, for the
  // prompts.
  EXPECT_EQ(second.calls, 0);
  expect_same_refs(*first.classifier, *second.classifier);
  // The classifier from the cache classifies like the computed one.
  auto a = first.classifier->classify("rename x");
  auto b = second.classifier->classify("rename x");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(to_string(*a), to_string(*b));
  EXPECT_EQ(a->intent.scores.front().label, "typo");

  // Another model: computed again, in a file of its own; the first stays.
  auto other = build_with_cache("model B", dir);
  ASSERT_TRUE(other.classifier.ok());
  EXPECT_EQ(other.calls, 13);
  EXPECT_EQ(files_in(dir).size(), 2U);
  // Writing the file for model B must not have evicted or overwritten the one for model A.
  EXPECT_EQ(build_with_cache("model A", dir).calls, 0);

  // No folder, or an embedder without a key: always computed, nothing written.
  EXPECT_EQ(build_with_cache("model A", std::nullopt).calls, 13);
  test::TempDir untouched;
  ASSERT_TRUE(Classifier::with_embedder(test::route_embeddings({}), untouched.path()).ok());
  EXPECT_TRUE(files_in(untouched.path()).empty());
}

TEST(CentroidCacheTest, DamagedOrForeignFilesAreIgnoredAndReplaced) {
  test::TempDir tmp;
  const fs::path dir = tmp / "c";
  ASSERT_TRUE(build_with_cache("model A", dir).classifier.ok());
  const fs::path file = files_in(dir).at(0);
  const std::string good = test::read_file(file);
  ASSERT_TRUE(build_with_cache("model B", dir).classifier.ok());
  fs::path other_file;
  // Picks the file of model B by exclusion, since the listing order is not fixed.
  for (const auto& f : files_in(dir))
    if (f != file) other_file = f;
  const std::string foreign = test::read_file(other_file);

  std::string flipped = good;
  // Flips one bit in the middle and keeps the size, so a length check alone could not notice it.
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x40);
  std::string wrong_sum = good;
  wrong_sum.back() = static_cast<char>(wrong_sum.back() ^ 1);
  // The foreign file is intact but belongs to model B. Put under model A's name it must be
  // refused, so the file name alone does not prove a match; the key inside has to agree as well.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"short", good.substr(0, good.size() / 3)},
      {"one byte short", good.substr(0, good.size() - 1)},
      {"one byte more", good + "x"},
      {"flipped byte", flipped},
      {"wrong check sum", wrong_sum},
      {"another key's file", foreign},
      {"not a cache file", std::string(good.size(), 'z')},
  };
  for (const auto& [what, bytes] : cases) {
    test::write_file(file, bytes);
    auto rebuilt = build_with_cache("model A", dir);
    ASSERT_TRUE(rebuilt.classifier.ok()) << what;
    // A full 13 calls show that nothing was taken over from the damaged file, not even the labels
    // before the damage.
    EXPECT_EQ(rebuilt.calls, 13) << what;
    EXPECT_EQ(rebuilt.classifier->intent_refs().size(), 4U) << what;
    // Rewritten whole, and used by the next construction.
    EXPECT_EQ(test::read_file(file), good) << what;
    // Zero calls prove that the replacement is accepted, not merely written.
    EXPECT_EQ(build_with_cache("model A", dir).calls, 0) << what;
  }

  // A folder that cannot be written costs only the time.
  test::write_file(tmp / "blocked", "a file where the folder should be");
  // A regular file stands where a parent folder is needed, so creating the folder fails whatever
  // permissions the user running the test has.
  auto unwritable = build_with_cache("model A", tmp / "blocked" / "c");
  ASSERT_TRUE(unwritable.classifier.ok());
  EXPECT_EQ(unwritable.calls, 13);
}

TEST(CentroidCacheTest, RecomputedWhenTheModelFilesChange) {
  // The tiny model with its weights in a data file beside the graph.
  test::TempDir tmp;
  const std::string folder = "models--Qdrant--all-MiniLM-L6-v2-onnx";
  fs::create_directories(tmp / "models");
  // Works on a copy, because the test rewrites the weights and the fixtures must stay as they are.
  fs::copy(fs::path(FENNOWL_TEST_FIXTURES) / "embeddings" / "external" / folder, tmp / "models" / folder,
           fs::copy_options::recursive);
  const fs::path data = tmp / "models" / folder / "snapshots" / "0123456789abcdef0123456789abcdef01234567" /
                        "model.onnx.data";
  const fs::path cache = tmp / "cache";
  // Loads the model afresh on each call, so the cache key reflects the files as they are at that
  // moment. A count of -1 marks a failed construction and matches neither 0 nor 13.
  auto construct = [&]() -> std::pair<std::optional<Classifier>, int> {
    auto model = embeddings::MiniLmEmbeddings::load(tmp / "models");
    EXPECT_TRUE(model.ok()) << fmt::format("{:#}", model.error());
    // The lambda returns a value, so ASSERT macros, which return void, cannot be used in it; the
    // early exit is written out instead.
    if (!model.ok()) return {std::nullopt, -1};
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto c = Classifier::with_embedder(
        std::make_unique<CountingKeyedEmbeddings>(std::move(model).value(), std::nullopt, calls), cache);
    EXPECT_TRUE(c.ok());
    if (!c.ok()) return {std::nullopt, -1};
    return {std::move(*c), calls->load()};
  };
  auto [computed, first_calls] = construct();
  EXPECT_EQ(first_calls, 13);
  auto [kept, kept_calls] = construct();
  EXPECT_EQ(kept_calls, 0);
  ASSERT_TRUE(computed && kept);
  expect_same_refs(*computed, *kept);

  // New weights (here: the same bytes, written again) mean new centroids.
  test::write_file(data, test::read_file(data));
  // The bytes are identical, so the modification time is what must change the key. Moving it 5
  // seconds on makes the change visible even where file times are coarse or the rewrite was very
  // quick.
  fs::last_write_time(data, fs::last_write_time(data) + std::chrono::seconds(5));
  auto [again, again_calls] = construct();
  EXPECT_EQ(again_calls, 13);
  // The recomputed centroids were stored under the new key, so the next construction needs no
  // calls.
  auto [after, after_calls] = construct();
  EXPECT_EQ(after_calls, 0);
}

// Without the embedding model, construction fails with the not-found error
// and ONNX Runtime is never opened; the caller goes on without routing.
// Run in a fresh process, where no other test has opened the library.
TEST(ClassifierDeathTest, WithoutTheModelNothingIsLoaded) {
  if (std::getenv("FENNOWL_EMBEDDING_CACHE_DIR") != nullptr) GTEST_SKIP() << "FENNOWL_EMBEDDING_CACHE_DIR is set";
  // This style runs the test program again for the child instead of only forking, so a library
  // opened by an earlier test is not inherited.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto child = [] {
    // The test program's bundle folder (<build>/Resources/embedding_cache)
    // does not exist.
    auto c = Classifier::create();
    // The order matters: error() is read only once c is known to have failed. The runtime check
    // comes after create(), so it covers whatever that call opened.
    const bool ok = !c.ok() && c.error().message() == embeddings::kModelNotFound && !embeddings::runtime_loaded();
    if (!ok) std::fputs(c.ok() ? "built\n" : fmt::format("{:#}\n", c.error()).c_str(), stderr);
    // Ends the child at once, without static destructors or exit handlers, so the exit code
    // reports just the outcome above.
    std::_Exit(ok ? 0 : 1);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace fennowl::classifier
