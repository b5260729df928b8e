#include "agent_cli/classifier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/fake_embeddings.h"

namespace fennowl::classifier {
namespace {

using embeddings::Vector;
using test::FakeEmbeddings;
using ::testing::ElementsAre;
using ::testing::Pointwise;
using ::testing::FloatNear;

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
  return std::make_unique<FakeEmbeddings>([vectors](const std::vector<std::string>&) {
    return Result<std::vector<Vector>>(vectors);
  });
}

TEST(ClassifierTablesTest, LabelsInTableOrder) {
  EXPECT_THAT(labels_of(intent_table()), ElementsAre("bugfix", "plan", "conversation", "typo"));
  EXPECT_THAT(labels_of(capability_table()), ElementsAre("local/credentials", "planning", "complex code",
                                                         "tests/build", "file writing", "SSH"));
  EXPECT_THAT(labels_of(difficulty_table()), ElementsAre("trivial", "moderate", "complex"));
  // Phrases are data, kept as written.
  EXPECT_THAT(intent_table()[3].phrases, ::testing::Contains("change the string from recieve to receive"));
}

TEST(BuildRefsTest, CentroidIsTheUnitMeanOverTheFirstVectorsLength) {
  const std::vector<LabelPhrases> table = {{"a", {"p1", "p2", "p3"}}, {"zero", {"z"}}};
  FakeEmbeddings embedder([](const std::vector<std::string>& texts) -> Result<std::vector<Vector>> {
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
    if (texts[0] == "y") return Error("model exploded");
    return std::vector<Vector>{{1.0F}};
  });
  auto r = build_refs(failing, table);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(fmt::format("{:#}", r.error()), "Failed to embed references for 'bad': model exploded");

  auto empty = build_refs(*fixed({}), table);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(fmt::format("{:#}", empty.error()), "No embeddings returned for 'ok'");
}

TEST(ScoreDimensionTest, CosineScoresBestFirstWithTiesInTableOrder) {
  const std::vector<Reference> refs = {
      {"bugfix", {1.0F, 0.0F}}, {"plan", {0.0F, 1.0F}}, {"conversation", {1.0F, 0.0F}}, {"typo", {0.0F, 0.0F}}};
  auto r = score_dimension("intent", {0.0F, 2.0F}, refs);
  EXPECT_EQ(r.dimension, "intent");
  EXPECT_THAT(labels_of(r), ElementsAre("plan", "bugfix", "conversation", "typo"));
  EXPECT_FLOAT_EQ(r.scores[0].score, 1.0F);

  // Equal scores keep the table order.
  r = score_dimension("intent", {1.0F, 0.0F}, refs);
  EXPECT_THAT(labels_of(r), ElementsAre("bugfix", "conversation", "plan", "typo"));

  // A zero prompt scores 0 everywhere and keeps the table order.
  r = score_dimension("intent", {0.0F, 0.0F}, refs);
  EXPECT_THAT(labels_of(r), ElementsAre("bugfix", "plan", "conversation", "typo"));
  for (const auto& s : r.scores) EXPECT_EQ(s.score, 0.0F);
}

TEST(ScoreDimensionTest, CosineOfVectorsOfDifferentLengths) {
  // Dot product over the common part, each norm over the whole vector.
  EXPECT_FLOAT_EQ(cosine_similarity({1.0F, 0.0F, 1.0F}, {1.0F}), 1.0F / std::sqrt(2.0F));
  EXPECT_FLOAT_EQ(cosine_similarity({3.0F, 4.0F}, {3.0F, 4.0F}), 1.0F);
  EXPECT_FLOAT_EQ(cosine_similarity({1.0F, 0.0F}, {-1.0F, 0.0F}), -1.0F);
  EXPECT_EQ(cosine_similarity({}, {1.0F}), 0.0F);
  // A NaN score does not upset the order of the others.
  const std::vector<Reference> refs = {{"nan", {std::nanf(""), 0.0F}}, {"one", {1.0F, 0.0F}}, {"half", {1.0F, 1.0F}}};
  EXPECT_THAT(labels_of(score_dimension("d", {1.0F, 0.0F}, refs)), ElementsAre("one", "half", "nan"));
}

TEST(ClassifierTest, BuildsThirteenCentroidsAndClassifies) {
  const Vector prompt = test::route_vector({{"typo", 0.6F}, {"bugfix", 0.3F}, {"file writing", 0.5F}, {"moderate", 0.4F}});
  auto fake = test::route_embeddings({{"rename x", prompt}});
  const FakeEmbeddings* calls = fake.get();
  auto c = Classifier::with_embedder(std::move(fake));
  ASSERT_TRUE(c.ok()) << fmt::format("{:#}", c.error());
  EXPECT_EQ(calls->calls().size(), 13U);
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
  EXPECT_EQ(calls->calls().back(), std::vector<std::string>{"rename x"});
}

TEST(ClassifierTest, ErrorsOfConstructionAndClassification) {
  // The first failing label ends the construction.
  std::size_t seen = 0;
  auto failing = std::make_unique<FakeEmbeddings>(
      [&seen](const std::vector<std::string>& texts) -> Result<std::vector<Vector>> {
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
  auto ok = Classifier::with_embedder(std::move(prompt_fails));
  ASSERT_TRUE(ok.ok());
  auto err = ok->classify("not known to the fake");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(fmt::format("{:#}", err.error()), "fake embedder: unknown text: not known to the fake");

  std::size_t calls = 0;
  auto empty_for_prompt = std::make_unique<FakeEmbeddings>(
      [&calls](const std::vector<std::string>&) -> Result<std::vector<Vector>> {
        return ++calls <= 13 ? std::vector<Vector>{{1.0F}} : std::vector<Vector>{};
      });
  auto c2 = Classifier::with_embedder(std::move(empty_for_prompt));
  ASSERT_TRUE(c2.ok());
  auto none = c2->classify("x");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(fmt::format("{:#}", none.error()), "No embedding returned for prompt");
}

TEST(ClassifierTest, DisplayHasOneLinePerDimension) {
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
  auto out = c->classify("fix the typo in the login handler");
  ASSERT_TRUE(out.ok());
  ASSERT_EQ(out->intent.scores.size(), 4U);
  ASSERT_EQ(out->capability.scores.size(), 6U);
  ASSERT_EQ(out->difficulty.scores.size(), 3U);
  for (const auto* r : {&out->intent, &out->capability, &out->difficulty}) {
    for (std::size_t i = 1; i < r->scores.size(); ++i) EXPECT_GE(r->scores[i - 1].score, r->scores[i].score);
    for (const auto& s : r->scores) {
      EXPECT_LE(s.score, 1.0F + 1e-5F);
      EXPECT_GE(s.score, -1.0F - 1e-5F);
    }
  }
}

}  // namespace
}  // namespace fennowl::classifier
