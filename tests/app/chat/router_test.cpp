/*
 * Checks how a prompt, a routing mode and the cloud key lead to a decision about which model
 * answers a turn. The text rules are tested first, then the full decision with a fake server list,
 * a replaceable environment and ready-made verdicts, so that no classifier program runs. The
 * decision itself is a plain call; route() wraps it and hands the result over later on the Qt
 * loop, where it can still be cancelled.
 */
#include "chat/router.h"

#include <QObject>
#include <QTest>
#include <gtest/gtest.h>

#include "chat_test_support.h"
#include "fake_services.h"
#include "test_support.h"

namespace fennowl::app {
namespace {

constexpr const char* kBase = "https://cloud.test/compatible-mode";
// Goes along as the reason when a cloud mode finds no key. The decision still names the cloud
// target, so the reason and the missing key are what tell the caller.
constexpr const char* kNoKey = "No cloud API key configured. Open Cloud & Routing (Ctrl+,) to add one.";

// Shared setup: two running local servers, an environment that tests may change between decisions,
// and a context that refers to both. The context points into the fixture, so it must not be used
// after it.
struct RouterFixture : ::testing::Test {
  fakes::FakeModelServerSupervisor servers;
  EnvPairs env;
  int envReads = 0;
  RouterContext ctx;
  // The primary model is the second in the list, so a router that simply took the first server
  // would answer with port 8791 instead of 8790.
  RouterFixture() {
    servers.setInstances({LlamaServerInstance{"small", "Small", 8791, LlamaServerState::running()},
                          LlamaServerInstance{"qwen-27b", "Qwen 27B", 8790, LlamaServerState::running()}});
    servers.setPrimaryModelId("qwen-27b");
    ctx.servers = &servers;
    // Hands out env as it is at the time of the call; a test changes the keys by assigning to env,
    // without rebuilding the context.
    ctx.loadEnv = [this] {
      ++envReads;
      return env;
    };
    ctx.cloudBaseURL = kBase;
  }
  // The verdict is passed in as if the classifier had already answered; leave it out for modes or
  // prompts that do not need one.
  RoutingDecision decide(std::string_view prompt, RoutingMode mode, std::optional<Verdict> v = std::nullopt) {
    return ChatRouter::decide(prompt, mode, ctx, v);
  }
};

// The expected decision for a turn on the primary server, with the port and name set up in the
// fixture.
RoutingDecision local(std::string label, double confidence, std::optional<std::string> reason, bool noThinking) {
  return RoutingDecision::local(RouteTarget::large, std::move(label), confidence, 8790, "Qwen 27B", std::move(reason),
                                noThinking);
}

TEST(RoutingModes, RawValuesLabelsAndTips) {
  EXPECT_EQ(routingModeFromRaw(0), RoutingMode::allLocal);
  EXPECT_EQ(routingModeFromRaw(3), RoutingMode::rpli);
  // Numbers outside 0 to 3 are refused, not clamped to the nearest mode.
  EXPECT_EQ(routingModeFromRaw(4), std::nullopt);
  EXPECT_EQ(routingModeFromRaw(-1), std::nullopt);
  ASSERT_EQ(allRoutingModes().size(), 4u);
  std::vector<std::string_view> labels;
  for (auto m : allRoutingModes()) labels.push_back(routingModeLabel(m));
  EXPECT_EQ(labels, (std::vector<std::string_view>{"LOCAL", "SMART", "CLOUD", "RPLI"}));
  EXPECT_EQ(routingModeToolTip(RoutingMode::rpli),
            "Remote plan, local implement: cloud frontier plans, local model builds it with tools.");
  EXPECT_EQ(routingModeToolTip(RoutingMode::smart), "Classifier decides: easy \u2192 local, hard \u2192 cloud API.");
}

TEST(ChatRouterRules, ConversationalPrompts) {
  // After trimming, up to 15 characters are conversational whatever they say. Longer prompts need
  // a keyword standing as a word of its own: "okay?" counts, while "okays" and the bracketed
  // "(ok)" do not. Characters are counted, not bytes or UTF-16 units: 15 accented letters take 30
  // bytes and still pass, and so do eight emoji of two units each.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"hi", true},
      {"fix the bug", true},
      {"   fix the bug, please   \n", false},
      {"What is a monad, and how do I use one in practice?", true},
      {"whatisthis is a long enough prompt", false},
      {"Please rewrite this module to use async/await, okay?", true},
      {"Please rewrite this module to use async/await, okays", false},
      {"There is nothing to rewrite in this module here", false},
      {"Refactor the parser module thoroughly\u00a0ok", true},   // no-break space is white space
      {"Refactor the parser module thoroughly\u3000thanks", true},  // ideographic space too
      {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", true},  // 15 characters
      {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", false},
      {"\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600", true},  // 16 UTF-16 units
      {"Implement the cache layer. Thanks!", true},
      {"Implement the cache layer and list.", true},
      {"Implement the cache layer (ok) fully", false},
  };
  for (const auto& [prompt, conv] : cases) EXPECT_EQ(ChatRouter::looksConversational(prompt), conv) << prompt;
}

TEST(ChatRouterRules, SensitiveKeywordsAnywhereInAnyCase) {
  // Matching is by substring and ignores case, so "tokens" and "passwords" are caught in the
  // plural. It errs towards keeping prompts local: a harmless question about tokens is caught too.
  for (const char* p : {"Rotate the API key in config.yaml", "count the tokens", "reset all passwords",
                        "load .ENV values", "where is Anthropic_Api_Key read", "print aws_secret", "my ID_RSA"})
    EXPECT_TRUE(ChatRouter::promptContainsSensitiveContent(p)) << p;
  // "api-key" is spelled with a hyphen, and "environment" lacks the dot of ".env", so neither
  // matches.
  for (const char* p : {"refactor the parser", "api-key", "environment"})
    EXPECT_FALSE(ChatRouter::promptContainsSensitiveContent(p)) << p;
  // The sizes are fixed here so that a change to either list does not go unnoticed.
  EXPECT_EQ(ChatRouter::sensitiveLocalKeywords().size(), 21u);
  EXPECT_EQ(ChatRouter::conversationalKeywords().size(), 25u);
}

TEST(ChatRouterRules, CloudKeyOrder) {
  // CLOUD_CHAT_API_KEY beats QWEN_API_KEY wherever it stands, but an empty value counts as
  // missing. Of two entries with the same name the first is used.
  EXPECT_EQ(ChatRouter::cloudAPIKey({{"CLOUD_CHAT_API_KEY", ""}, {"QWEN_API_KEY", "q"}}), "q");
  EXPECT_EQ(ChatRouter::cloudAPIKey({{"QWEN_API_KEY", "q"}, {"CLOUD_CHAT_API_KEY", "c"}}), "c");
  EXPECT_EQ(ChatRouter::cloudAPIKey({{"CLOUD_CHAT_API_KEY", "c1"}, {"CLOUD_CHAT_API_KEY", "c2"}}), "c1");
  EXPECT_EQ(ChatRouter::cloudAPIKey({{"OTHER", "x"}}), std::nullopt);
}

TEST_F(RouterFixture, DecisionTable) {
  const std::string hard = "Refactor the storage layer to use a write-ahead log";
  const std::string easy = "hi";
  const Verdict sCloud{"S_cloud", 0.9, std::nullopt};
  // The limit of 0.75 is inclusive: this verdict goes to the cloud, while the one with 0.74 stays
  // local.
  const Verdict xl75{"XL_cloud", 0.75, std::nullopt};
  const Verdict xl74{"XL_cloud", 0.74, std::nullopt};
  const Verdict failed = Verdict::failure("classifier binary not found; routed to large");
  const std::string key = "sk-test";
  // Builds the expected cloud decision; the base URL is the same in all cases, so it is filled in
  // here.
  auto cloud = [&](RouteTarget t, std::string label, std::string model, std::optional<std::string> k, bool off,
                   std::optional<std::string> reason) {
    return RoutingDecision::cloud(t, std::move(label), std::move(model), kBase, std::move(k), off, std::move(reason));
  };
  struct Case {
    const char* name;
    EnvPairs env;
    std::string prompt;
    RoutingMode mode;
    std::optional<Verdict> verdict;
    RoutingDecision expected;
  };
  const EnvPairs withKey = {{"QWEN_API_KEY", key}};
  // Smart mode without a key falls back to the local server and says why, while the API and RPLI
  // modes keep the cloud target and report the missing key. S_cloud stays local, as only XL_cloud
  // leads to the cloud. A failed verdict passes its error on as the reason.
  const std::vector<Case> cases = {
      {"local", {}, hard, RoutingMode::allLocal, {}, local("local", 1.0, {}, false)},
      {"local conversational", {}, easy, RoutingMode::allLocal, {}, local("local-conv", 1.0, {}, true)},
      {"smart sensitive", withKey, "Rotate the API key in config.yaml", RoutingMode::smart, {},
       local("smart-sensitive", 1.0, "sensitive content detected; kept local", false)},
      {"smart small label", withKey, hard, RoutingMode::smart, sCloud, local("S_cloud", 0.9, {}, true)},
      {"smart at threshold, key", withKey, hard, RoutingMode::smart, xl75,
       cloud(RouteTarget::cloudFrontier, "XL_cloud", "qwen3.8-max-preview", key, false, {})},
      {"smart at threshold, no key", {}, hard, RoutingMode::smart, xl75,
       local("XL_cloud", 0.75, "cloud not configured; routed to local", false)},
      {"smart below threshold", withKey, hard, RoutingMode::smart, xl74, local("XL_cloud", 0.74, {}, false)},
      {"smart classifier failed", withKey, hard, RoutingMode::smart, failed,
       local("XL_local", 0, "classifier binary not found; routed to large", false)},
      {"api conversational, key", withKey, easy, RoutingMode::allAPI, {},
       cloud(RouteTarget::cloudFlash, "api-flash", "qwen3.6-flash", key, true, {})},
      {"api conversational, no key", {}, easy, RoutingMode::allAPI, {},
       cloud(RouteTarget::cloudFlash, "api-flash", "qwen3.6-flash", {}, true, kNoKey)},
      {"rpli hard, key", withKey, hard, RoutingMode::rpli, {},
       cloud(RouteTarget::cloudFrontier, "api-frontier", "qwen3.8-max-preview", key, false, {})},
      {"rpli hard, no key", {}, hard, RoutingMode::rpli, {},
       cloud(RouteTarget::cloudFrontier, "api-frontier", "qwen3.8-max-preview", {}, false, kNoKey)},
  };
  for (const auto& c : cases) {
    // Must come before decide(), which reads the environment through loadEnv.
    env = c.env;
    EXPECT_EQ(decide(c.prompt, c.mode, c.verdict), c.expected) << c.name;
  }
  const auto d = decide(hard, RoutingMode::rpli);
  // A cloud decision has no local port, so it is 0.
  EXPECT_EQ(d.port, 0);
  EXPECT_TRUE(d.isCloud());
  EXPECT_EQ(d.targetName(), "cloud-frontier");
}

TEST_F(RouterFixture, NoPrimaryServerMeansBasePortAndNoName) {
  // Both servers are still running, but without a primary one neither is chosen: the port falls
  // back to 8787 and the name stays empty.
  servers.setPrimaryModelId(std::nullopt);
  const auto d = decide("hi", RoutingMode::allLocal);
  EXPECT_EQ(d.port, 8787);
  EXPECT_EQ(d.modelName, "");
  // Having no server list at all gives the same base port.
  ctx.servers = nullptr;
  EXPECT_EQ(decide("hi", RoutingMode::allLocal).port, 8787);
}

TEST_F(RouterFixture, KeyIsReadFromTheEnvironmentFileAtEveryDecision) {
  test::TempDir dir;
  const auto file = dir / ".env";
  // Replaces the fixture's environment by the real file reader. The path is copied into the
  // function, and the file is read anew on each call, so edits count from the next decision on.
  ctx.loadEnv = [file] { return AppSupportEnv(file).load(); };
  const std::string prompt = "Design a sharded key-value store";
  // The file does not exist yet, which means no key and not an error.
  EXPECT_EQ(decide(prompt, RoutingMode::allAPI).cloudAPIKey, std::nullopt);
  // Covers what the reader accepts: a comment, an export prefix, blanks around the equals sign and
  // quotes. The first key is empty, so the search goes on to QWEN_API_KEY.
  test::write_file(file, "# keys\nexport CLOUD_CHAT_API_KEY=\nQWEN_API_KEY = \"from-file\"\n");
  EXPECT_EQ(decide(prompt, RoutingMode::allAPI).cloudAPIKey, "from-file");
  test::write_file(file, "CLOUD_CHAT_API_KEY='newer'\nQWEN_API_KEY=from-file\n");
  EXPECT_EQ(decide(prompt, RoutingMode::allAPI).cloudAPIKey, "newer");
  // Bytes that are not UTF-8 give no key at all; the value from the earlier load is not kept.
  test::write_file(file, std::string("QWEN_API_KEY=\xff\xfe\n"));
  EXPECT_EQ(decide(prompt, RoutingMode::allAPI).cloudAPIKey, std::nullopt);
}

TEST_F(RouterFixture, SensitivePromptsNeverRunTheClassifier) {
  // Smart mode alone needs the classifier, and even there a sensitive prompt is settled by its
  // keywords first.
  EXPECT_FALSE(ChatRouter::needsClassifier("my password is weak, fix the login form", RoutingMode::smart));
  EXPECT_TRUE(ChatRouter::needsClassifier("fix the login form", RoutingMode::smart));
  EXPECT_FALSE(ChatRouter::needsClassifier("fix the login form", RoutingMode::allAPI));
}

TEST_F(RouterFixture, RouteDeliversLaterOnTheReceiversThread) {
  QObject receiver;
  std::optional<RoutingDecision> got;
  // This mode needs no classifier and could answer at once; it still answers through the loop, so
  // callers see the same order in all modes. Here too the dropped handle does not cancel the call.
  ChatRouter::route("hi", RoutingMode::allLocal, ctx, &receiver, [&](RoutingDecision d) { got = std::move(d); });
  EXPECT_FALSE(got.has_value());  // never from inside the call
  ASSERT_TRUE(testing::waitUntil([&] { return got.has_value(); }));
  EXPECT_EQ(got->label, "local-conv");

  bool called = false;
  auto call = ChatRouter::route("hi", RoutingMode::allLocal, ctx, &receiver, [&](RoutingDecision) { called = true; });
  // The decision is already on its way but the loop has not run since, so the cancel must also
  // stop a delivery that is waiting.
  call->cancel();
  QTest::qWait(50);
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace fennowl::app
