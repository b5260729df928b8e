/*
 * Checks how classifier scores become a routing decision, from a table of hand-built scores and
 * from prompts run through a classifier with a fake embedder. The tests of the router run in a
 * fixed order and the first that passes decides, so a case often holds scores that would satisfy a
 * later test as well. The table starts each case from scores that pass nothing and edits only what
 * the case needs. Expected reasons are spelled out with scores to three decimals, so a change of
 * wording or precision in the router shows up here.
 */
#include "agent_cli/router.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "fakes/fake_embeddings.h"

namespace fennowl::router {
namespace {

using classifier::ClassificationOutput;
using classifier::ClassifierResult;
using Kind = RoutingDecision::Kind;

// A dimension whose first two labels have the given scores; the rest of the
// labels follow with lower scores.
ClassifierResult dim(std::string name, std::vector<std::pair<std::string, float>> scores) {
  // Scores are stored in the order given, with no sorting, so callers must list the highest first.
  ClassifierResult r{std::move(name), {}};
  for (auto& [label, score] : scores) r.scores.push_back({label, score});
  return r;
}

// Defaults that pass none of the tests: every dimension without a clear top.
ClassificationOutput neutral() {
  // The top two scores are 0.01 apart in each dimension, below the 0.05 margin, and 0.50 for
  // difficulty is below 0.7. A case that edits one dimension is therefore decided by that
  // dimension alone.
  return {dim("intent", {{"bugfix", 0.40F}, {"typo", 0.39F}, {"plan", 0.1F}, {"conversation", 0.0F}}),
          dim("capability", {{"file writing", 0.30F}, {"SSH", 0.29F}, {"planning", 0.1F}}),
          dim("difficulty", {{"moderate", 0.50F}, {"trivial", 0.49F}, {"complex", 0.1F}})};
}

TEST(RouterTest, OrderedTestsAndThresholds) {
  struct Case {
    std::string name;
    ClassificationOutput in;
    RoutingDecision want;
  };
  std::vector<Case> cases;
  // `edit` is `auto` because each lambda has its own type. It works on a fresh neutral copy, so no
  // case sees another's changes.
  auto add = [&](std::string name, auto edit, RoutingDecision want) {
    ClassificationOutput c = neutral();
    edit(c);
    cases.push_back({std::move(name), std::move(c), std::move(want)});
  };

  add("SSH with a clear top wins over a clear conversation",
      [](auto& c) {
        // 0.56 - 0.50 = 0.06 is just over the margin. The conversation below leads by 0.8 and
        // would win if it were tested first.
        c.capability = dim("capability", {{"SSH", 0.56F}, {"planning", 0.50F}});
        c.intent = dim("intent", {{"conversation", 0.9F}, {"plan", 0.1F}});
      },
      RoutingDecision::caution("SSH capability detected (score=0.560)"));
  add("credentials with a clear top",
      [](auto& c) { c.capability = dim("capability", {{"local/credentials", 0.8123F}, {"SSH", 0.2F}}); },
      RoutingDecision::caution("local/credentials capability detected (score=0.812)"));
  // With no runner-up there is no margin to measure, and no minimum score applies: even 0.01
  // counts.
  add("a single capability label is a clear top",
      [](auto& c) { c.capability = dim("capability", {{"SSH", 0.01F}}); },
      RoutingDecision::caution("SSH capability detected (score=0.010)"));
  add("SSH without a clear top falls through to conversation",
      [](auto& c) {
        // 0.53 - 0.50 = 0.03, so the high SSH score alone is not enough.
        c.capability = dim("capability", {{"SSH", 0.53F}, {"planning", 0.50F}});
        c.intent = dim("intent", {{"conversation", 0.9F}, {"plan", 0.1F}});
      },
      RoutingDecision::conversation("conversational intent (score=0.900)"));
  // Subtracting zero keeps the margin exactly 0.05F. A pair such as 0.55F and 0.50F would round to
  // slightly more and miss the boundary.
  add("a margin of exactly 0.05 is not clear",
      [](auto& c) { c.capability = dim("capability", {{"SSH", 0.05F}, {"planning", 0.0F}}); },
      RoutingDecision::standard(
          "intent=bugfix (0.400), capability=SSH (0.050), difficulty=moderate (0.500)"));
  add("labels compare case-sensitively",
      [](auto& c) { c.capability = dim("capability", {{"ssh", 0.9F}, {"planning", 0.0F}}); },
      RoutingDecision::standard("intent=bugfix (0.400), capability=ssh (0.900), difficulty=moderate (0.500)"));
  add("trivial typo above 0.7 ignores the intent margin",
      [](auto& c) {
        c.intent = dim("intent", {{"typo", 0.60F}, {"bugfix", 0.59F}});
        // Trivial leads by only 0.01 here: this branch looks at the score being above 0.7, not at
        // the margin, in difficulty too.
        c.difficulty = dim("difficulty", {{"trivial", 0.71F}, {"moderate", 0.70F}});
      },
      RoutingDecision::fast_path("trivial typo (intent=0.600, difficulty=0.710)"));
  add("trivial typo at exactly 0.7 goes on to Standard",
      [](auto& c) {
        c.intent = dim("intent", {{"typo", 0.60F}, {"bugfix", 0.59F}});
        c.difficulty = dim("difficulty", {{"trivial", 0.7F}, {"moderate", 0.1F}});
      },
      RoutingDecision::standard("intent=typo (0.600), capability=file writing (0.300), difficulty=trivial (0.700)"));
  add("trivial without a typo intent is not the fast path",
      [](auto& c) { c.difficulty = dim("difficulty", {{"trivial", 0.95F}, {"moderate", 0.1F}}); },
      RoutingDecision::standard("intent=bugfix (0.400), capability=file writing (0.300), difficulty=trivial (0.950)"));
  add("conversation without a clear top is not a conversation",
      [](auto& c) { c.intent = dim("intent", {{"conversation", 0.50F}, {"plan", 0.46F}}); },
      RoutingDecision::standard(
          "intent=conversation (0.500), capability=file writing (0.300), difficulty=moderate (0.500)"));
  add("complex difficulty wins over a planning intent",
      [](auto& c) {
        // Both tests would give PlanFirst, so the kind alone would not show which one fired; the
        // expected reason does.
        c.intent = dim("intent", {{"plan", 0.9F}, {"bugfix", 0.1F}});
        c.difficulty = dim("difficulty", {{"complex", 0.75F}, {"moderate", 0.74F}});
      },
      RoutingDecision::plan_first("complex difficulty (score=0.750)"));
  add("complex at exactly 0.7 leaves it to the planning intent",
      [](auto& c) {
        c.intent = dim("intent", {{"plan", 0.9F}, {"bugfix", 0.1F}});
        c.difficulty = dim("difficulty", {{"complex", 0.7F}, {"moderate", 0.1F}});
      },
      RoutingDecision::plan_first("planning intent (score=0.900)"));
  // The reason quotes the top intent's score whatever its label: 0.400 here belongs to bugfix, not
  // to plan.
  add("planning capability with a clear top",
      [](auto& c) { c.capability = dim("capability", {{"planning", 0.6F}, {"SSH", 0.2F}}); },
      RoutingDecision::plan_first("planning intent/capability (intent=0.400, capability=0.600)"));
  add("planning capability without a clear top",
      [](auto& c) { c.capability = dim("capability", {{"planning", 0.6F}, {"SSH", 0.58F}}); },
      RoutingDecision::standard("intent=bugfix (0.400), capability=planning (0.600), difficulty=moderate (0.500)"));
  // Any comparison with NaN is false, so "margin greater than 0.05" fails. Rewriting that
  // condition as "not less than or equal" would turn this case into a clear top.
  add("a NaN margin is not clear",
      [](auto& c) { c.intent = dim("intent", {{"plan", 0.9F}, {"bugfix", std::nanf("")}}); },
      RoutingDecision::standard("intent=plan (0.900), capability=file writing (0.300), difficulty=moderate (0.500)"));
  add("nothing passes", [](auto&) {},
      RoutingDecision::standard("intent=bugfix (0.400), capability=file writing (0.300), difficulty=moderate (0.500)"));

  // EXPECT_EQ carries on after a failure, so one run reports each wrong case by name.
  for (const auto& c : cases) EXPECT_EQ(route(c.in), c.want) << c.name << "\n  got: " << to_string(route(c.in));
}

TEST(RouterTest, ClearTopNeedsMoreThanTheMargin) {
  EXPECT_TRUE(has_clear_top(dim("d", {{"a", 0.56F}, {"b", 0.5F}})));
  EXPECT_FALSE(has_clear_top(dim("d", {{"a", 0.05F}, {"b", 0.0F}})));
  // The smallest float above 0.05F already passes, which together with the line before pins the
  // comparison as strictly greater.
  EXPECT_TRUE(has_clear_top(dim("d", {{"a", std::nextafter(0.05F, 1.0F)}, {"b", 0.0F}})));
  EXPECT_TRUE(has_clear_top(dim("d", {{"a", -1.0F}})));
  // No labels means no top, unlike the single label above, so an empty list must be handled before
  // its first element is read.
  EXPECT_FALSE(has_clear_top(dim("d", {})));
  // Empty dimensions (not possible with the built-in tables) route to Standard.
  EXPECT_EQ(route(ClassificationOutput{}).kind, Kind::Standard);
}

// From the prompt to the decision: the fake embedder's prompt vectors are
// chosen so that each branch of the router fires.
TEST(RouterTest, EveryBranchFromAClassifiedPrompt) {
  using test::route_vector;
  struct Case {
    std::string prompt;
    Kind want;
    // Compared for equality with the whole reason, so a prefix does not pass.
    std::string reason_start;
  };
  // Labels left out score 0, as the 0.000 capability of "add a check" shows. Some entries exist to
  // hold an earlier branch back: in "rename var" planning at 0.19 keeps SSH at 0.2 from a clear
  // top, and in "think first" typo at 0.29 does the same to bugfix at 0.3. The keys must match the
  // prompts in `cases` below.
  const std::map<std::string, embeddings::Vector> prompts = {
      {"ssh to prod", route_vector({{"SSH", 0.6F}, {"file writing", 0.3F}, {"conversation", 0.5F}})},
      {"rename var", route_vector({{"typo", 0.4F}, {"trivial", 0.75F}, {"SSH", 0.2F}, {"planning", 0.19F}})},
      {"hello", route_vector({{"conversation", 0.5F}, {"moderate", 0.3F}})},
      {"rewrite it all", route_vector({{"complex", 0.8F}, {"plan", 0.4F}})},
      {"design it", route_vector({{"plan", 0.6F}, {"moderate", 0.3F}})},
      {"think first", route_vector({{"planning", 0.5F}, {"bugfix", 0.3F}, {"typo", 0.29F}})},
      {"add a check", route_vector({{"bugfix", 0.3F}, {"moderate", 0.3F}})},
  };
  auto c = classifier::Classifier::with_embedder(test::route_embeddings(prompts));
  ASSERT_TRUE(c.ok()) << fmt::format("{:#}", c.error());
  const std::vector<Case> cases = {
      {"ssh to prod", Kind::Caution, "SSH capability detected (score=0.600)"},
      {"rename var", Kind::FastPath, "trivial typo (intent=0.400, difficulty=0.750)"},
      {"hello", Kind::Conversation, "conversational intent (score=0.500)"},
      {"rewrite it all", Kind::PlanFirst, "complex difficulty (score=0.800)"},
      {"design it", Kind::PlanFirst, "planning intent (score=0.600)"},
      {"think first", Kind::PlanFirst, "planning intent/capability (intent=0.300, capability=0.500)"},
      {"add a check", Kind::Standard, "intent=bugfix (0.300), capability=local/credentials (0.000), difficulty=moderate (0.300)"},
  };
  for (const auto& k : cases) {
    auto out = c->classify(k.prompt);
    // ASSERT, not EXPECT: `*out` is read next and needs a result, so a failure ends the whole
    // test.
    ASSERT_TRUE(out.ok()) << k.prompt;
    const RoutingDecision d = route(*out);
    EXPECT_EQ(d.kind, k.want) << k.prompt << ": " << to_string(d);
    EXPECT_EQ(d.reason, k.reason_start) << k.prompt;
  }
}

TEST(RouterTest, DisplayIsKindColonReason) {
  EXPECT_EQ(to_string(RoutingDecision::conversation("conversational intent (score=0.812)")),
            "Conversation: conversational intent (score=0.812)");
  // The same format for a decision that came out of `route` rather than one built by hand.
  EXPECT_EQ(to_string(route(neutral())),
            "Standard: intent=bugfix (0.400), capability=file writing (0.300), difficulty=moderate (0.500)");
}

}  // namespace
}  // namespace fennowl::router
