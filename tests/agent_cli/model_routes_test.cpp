/*
 * Tests how a prompt ends up at a particular model server: choosing a route for a routing decision
 * or a typed alias, finding servers on neighbouring ports, and pointing an agent at the chosen
 * route. The last step ties the others together, as a classified prompt selects a route, the
 * agent's client, system prompt and shared model name follow it, and events tell the caller what
 * happened. Classification runs on prepared embedding vectors and discovery talks to fake servers
 * on local ports, so no real model is needed.
 */
#include "agent_cli/model_routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "agent/agent.h"
#include "agent_cli/classifier.h"
#include "agent/config.h"
#include "base/paths.h"
#include "fakes/fake_chat_server.h"
#include "fakes/fake_embeddings.h"
#include "test_support.h"

namespace fennowl::orchestrator {
namespace {

using Kind = router::RoutingDecision::Kind;
using model_manifest::ModelDef;
using model_manifest::ModelTier;

ModelRoute route(std::string alias, std::string name, std::uint16_t port) {
  return {std::move(alias), std::move(name), "id-" + std::to_string(port), "http://127.0.0.1:" + std::to_string(port),
          port};
}

TEST(ModelRoutes, RouteForDecision) {
  std::vector<ModelRoute> sml = {route("S", "small", 1), route("M", "med1", 2), route("M", "med2", 3),
                                 route("L", "large", 4)};
  // With neither an "S" nor an "L" route, Conversation takes the first entry and PlanFirst the
  // second, so the order of the list matters.
  std::vector<ModelRoute> mm = {route("M", "first", 1), route("m", "second", 2)};
  struct Case {
    Kind kind;
    const std::vector<ModelRoute>* routes;
    std::string expected;
  } cases[] = {
      {Kind::FastPath, &sml, "small"},     {Kind::PlanFirst, &sml, "large"}, {Kind::Caution, &sml, "large"},
      {Kind::Conversation, &sml, "small"}, {Kind::Standard, &sml, "med1"},   {Kind::Conversation, &mm, "first"},
      {Kind::PlanFirst, &mm, "second"},    {Kind::Standard, &mm, "first"},
  };
  for (const auto& c : cases) {
    auto r = route_for_decision(c.kind, *c.routes);
    ASSERT_TRUE(r) << router::kind_name(c.kind);
    EXPECT_EQ(r->name, c.expected) << router::kind_name(c.kind);
  }
  // An empty list gives no route, so callers have to check the result before using it.
  EXPECT_FALSE(route_for_decision(Kind::Standard, {}));
  // Standard without any "M" route falls back to the first route.
  std::vector<ModelRoute> sl = {route("L", "big", 1), route("S", "tiny", 2)};
  EXPECT_EQ(route_for_decision(Kind::Standard, sl)->name, "big");
}

TEST(ModelRoutes, ResolveModelAlias) {
  std::vector<ModelRoute> routes = {route("S", "Qwen Small", 1), route("M", "Coder Medium", 2),
                                    route("L", "Big XL Thing", 3)};
  // Matching ignores case. Size words such as "med" or "extra-large" stand for an alias, and other
  // text is looked up inside the route names, as "coder" finds "Coder Medium". "tiny" is no size
  // word and occurs in no name, so it finds nothing.
  struct Case {
    std::string alias;
    std::optional<std::string> expected;
  } cases[] = {
      {"s", "Qwen Small"},      {"SMALL", "Qwen Small"}, {"med", "Coder Medium"}, {"xl", "Big XL Thing"},
      {"Extra-Large", "Big XL Thing"}, {"tiny", std::nullopt}, {"coder", "Coder Medium"},
      {"QWEN", "Qwen Small"},   {"nothing", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = config::resolve_model_alias(c.alias, routes);
    if (c.expected) {
      ASSERT_TRUE(r) << c.alias;
      EXPECT_EQ(r->name, *c.expected) << c.alias;
    } else {
      EXPECT_FALSE(r) << c.alias;
    }
  }
  // "xl" picks by alias only: without an "L" route nothing is found, even
  // when a name contains the word.
  std::vector<ModelRoute> no_large = {route("M", "the xl model", 1)};
  EXPECT_FALSE(config::resolve_model_alias("xl", no_large));
}

// The order is part of the fixture: alpha comes before beta. The tiers decide the aliases, Small
// giving "S" and Large giving "L".
std::vector<ModelDef> two_models() {
  ModelDef a;
  a.id = "alpha";
  a.name = "Alpha 4B";
  a.filename = "alpha-q4.gguf";
  a.tier = ModelTier::Small;
  ModelDef b;
  b.id = "beta";
  b.name = "Beta 30B";
  b.filename = "beta-q4.gguf";
  b.tier = ModelTier::Large;
  return {a, b};
}

TEST(ModelRoutes, IdentifySiblingPrefersManifestOrder) {
  auto models = two_models();
  // The server lists beta first, but alpha comes first in the manifest and wins. A model is
  // recognised by its id, as here, or by its file name, as in the discovery test.
  auto r = identify_sibling(8790, std::string(R"({"data":[{"id":"beta-q4.gguf"},{"id":"alpha"}]})"), models);
  EXPECT_EQ(*r, (ModelRoute{"S", "Alpha 4B", "alpha", "http://127.0.0.1:8790", 8790}));
  // A reply that matches no known model, even one that is not JSON, still gives a usable route:
  // alias "M" and a name and id built from the port.
  auto unknown = identify_sibling(8791, std::string("nothing known"), models);
  EXPECT_EQ(*unknown, (ModelRoute{"M", "Unknown (port 8791)", "unknown-8791", "http://127.0.0.1:8791", 8791}));
  // The same fallback applies when there is no reply body at all.
  EXPECT_EQ(identify_sibling(8792, std::nullopt, models)->alias, "M");
}

// Healthy and identified, unhealthy, and healthy but unidentified siblings on
// the ports right above a base port.
TEST(ModelRoutes, DiscoverSiblingServers) {
  std::mt19937 rng(std::random_device{}());
  // The upper limit leaves room for the offsets: 60000 + 4 still fits into a 16-bit port.
  std::uniform_int_distribution<int> dist(20000, 60000);
  std::unique_ptr<fakes::FakeChatServer> known, sick, stranger;
  std::uint16_t base = 0;
  // `stranger` is created last, so once it is set the other two exist as well. If a port is taken,
  // the constructor throws, all three are released and a new base is tried.
  for (int attempt = 0; attempt < 50 && !stranger; ++attempt) {
    base = static_cast<std::uint16_t>(dist(rng));
    try {
      known = std::make_unique<fakes::FakeChatServer>(base + 1);
      sick = std::make_unique<fakes::FakeChatServer>(base + 2);
      stranger = std::make_unique<fakes::FakeChatServer>(base + 4);
    } catch (const std::exception&) {
      known.reset();
      sick.reset();
      stranger.reset();
    }
  }
  ASSERT_TRUE(stranger) << "no free ports";
  known->set_models(200, R"({"data":[{"id":"beta-q4.gguf"}]})");
  // An unhealthy server is left out of the result altogether, so only two of the three servers are
  // expected below.
  sick->set_health(503, "loading");
  // Failing to list its models does not exclude a healthy server; it only stays unidentified.
  stranger->set_models(404, "not here");

  model_manifest::Manifest manifest;
  manifest.models = two_models();
  rt::Runtime rt(2, 1);
  auto routes = rt.block_on(discover_sibling_servers(base, manifest));
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[0].name, "Beta 30B");
  EXPECT_EQ(routes[0].alias, "L");
  // The result follows the port order, so the server at base + 1 comes before the one at base + 4.
  EXPECT_EQ(routes[0].port, base + 1);
  EXPECT_EQ(routes[1].name, fmt::format("Unknown (port {})", base + 4));
}

// Replaces the home directory with a temporary one during each test, so that agents created here
// do not touch the user's real home. The override is global state and must be cleared again, or it
// would leak into later tests.
class SwitchTest : public ::testing::Test {
 protected:
  void SetUp() override { paths::set_home_override_for_testing(home_.path().string()); }
  void TearDown() override { paths::clear_home_override_for_testing(); }
  test::TempDir home_, project_;
};

TEST_F(SwitchTest, SwitchingBackToTheSessionServerKeepsItsProviderAndKey) {
  agent::AgentOptions o;
  o.api_url = "http://127.0.0.1:8787";
  o.project_dir = project_.path();
  o.headers = {{"x-api-key", "k"}, {"anthropic-version", "2023-06-01"}};
  agent::Agent agent(o, false);
  // This address equals the agent's starting api_url, which marks the route as the session's own
  // server.
  const ModelRoute home{"L", "Beta 30B", "beta", "http://127.0.0.1:8787", 8787};
  const ModelRoute sibling{"S", "Alpha 4B", "alpha", "http://127.0.0.1:8788", 8788};
  ASSERT_TRUE(switch_agent_to_route(agent, sibling, nullptr));
  // The headers belong to the session's server, so its key must not be sent along to a sibling.
  EXPECT_TRUE(agent.client().headers().empty());
  ASSERT_TRUE(switch_agent_to_route(agent, home, nullptr));
  EXPECT_EQ(agent.client().base_url(), "http://127.0.0.1:8787");
  // The original headers must come back in full on the return, or requests to the session's server
  // would lack their key.
  EXPECT_EQ(agent.client().headers(), o.headers);
}

TEST_F(SwitchTest, ClassifyRouteAndSwitchReportsSwitchThenClassification) {
  agent::AgentOptions o;
  o.api_url = "http://127.0.0.1:8787";
  o.project_dir = project_.path();
  // The "Model:" line is there to be rewritten: after the switch the first message must name the
  // new model.
  o.system_prompt = "sys\nModel: Beta 30B\n";
  agent::Agent agent(o, false);
  auto cell = std::make_shared<CurrentModelCell>("Beta 30B");
  std::vector<ModelRoute> routes = {{"L", "Beta 30B", "beta", "http://127.0.0.1:8787", 8787},
                                    {"S", "Alpha 4B", "alpha", "http://127.0.0.1:8788", 8788}};
  // Each known prompt gets a prepared vector. "hello" leans more to conversation (0.5) than to
  // moderate (0.3), so it is classified as Conversation and goes to the "S" route.
  auto c = classifier::Classifier::with_embedder(test::route_embeddings(
      {{"hello", test::route_vector({{"conversation", 0.5F}, {"moderate", 0.3F}})},
       {"design it", test::route_vector({{"plan", 0.6F}, {"moderate", 0.3F}})}}));
  ASSERT_TRUE(c.ok());

  std::vector<agent::AgentEvent> events;
  agent::EventSink sink = [&](agent::AgentEvent ev) { events.push_back(std::move(ev)); };
  classify_route_and_switch(*c, "hello", routes, agent, cell, sink);
  // The switch is reported before the classification, so a listener already knows the new model
  // when the classification arrives.
  ASSERT_EQ(events.size(), 2u);
  auto* sw = std::get_if<agent::ModelSwitch>(&events[0]);
  ASSERT_TRUE(sw);
  EXPECT_EQ(sw->model, "Alpha 4B");
  EXPECT_TRUE(sw->reason.starts_with("Conversation: "));
  EXPECT_TRUE(std::holds_alternative<agent::Classification>(events[1]));
  EXPECT_EQ(agent.client().base_url(), "http://127.0.0.1:8788");
  EXPECT_EQ(agent.client().model(), "Alpha 4B");
  EXPECT_EQ(cell->get(), "Alpha 4B");
  EXPECT_EQ(agent.messages()[0].content, "sys\nModel: Alpha 4B\n");

  // Routed to the route in use: only the classification.
  events.clear();
  // The agent already uses the "S" route after the first call, so the same decision now needs no
  // switch.
  classify_route_and_switch(*c, "hello", routes, agent, cell, sink);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<agent::Classification>(events[0]));

  // A failing classification: one warning, no switch.
  events.clear();
  // This prompt has no prepared vector, so embedding it fails. The agent must stay on the route it
  // had.
  classify_route_and_switch(*c, "unknown prompt", routes, agent, cell, sink);
  ASSERT_EQ(events.size(), 1u);
  auto* w = std::get_if<agent::Warning>(&events[0]);
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->message.starts_with("Classification failed: "));
  EXPECT_EQ(agent.client().base_url(), "http://127.0.0.1:8788");
}

TEST_F(SwitchTest, TheCoroutineFormClassifiesOnTheBlockingPool) {
  agent::AgentOptions o;
  o.api_url = "http://127.0.0.1:8787";
  o.project_dir = project_.path();
  o.system_prompt = "sys\nModel: Beta 30B\n";
  agent::Agent agent(o, false);
  auto cell = std::make_shared<CurrentModelCell>("Beta 30B");
  std::vector<ModelRoute> routes = {{"L", "Beta 30B", "beta", "http://127.0.0.1:8787", 8787},
                                    {"S", "Alpha 4B", "alpha", "http://127.0.0.1:8788", 8788}};
  rt::Runtime rt(1, 1);
  // Shared ownership lets the lambda below hold the embedder and still be copyable.
  std::shared_ptr<embeddings::Embeddings> routed =
      test::route_embeddings({{"hello", test::route_vector({{"conversation", 0.5F}, {"moderate", 0.3F}})}});
  std::atomic<int> prompts_on_pool{0}, prompts_elsewhere{0};
  // Wraps the prepared embedder to note on which thread the prompt is embedded. Only calls with
  // exactly the text "hello" are counted; other texts are passed on uncounted. The lambda refers
  // to `rt` and the counters, which are declared earlier and so outlive it.
  auto embedder = std::make_unique<test::FakeEmbeddings>([&, routed](const std::vector<std::string>& texts) {
    if (texts == std::vector<std::string>{"hello"})
      ++(rt.blocking().get_executor().running_in_this_thread() ? prompts_on_pool : prompts_elsewhere);
    return routed->embed(texts);
  });
  auto built = classifier::Classifier::with_embedder(std::move(embedder));
  ASSERT_TRUE(built.ok());
  auto c = std::make_shared<const classifier::Classifier>(std::move(*built));

  std::vector<agent::AgentEvent> events;
  // Atomic because the sink might run on a pool thread, which is the very case this counter is
  // meant to detect.
  std::atomic<int> reports_on_pool{0};
  agent::EventSink sink = [&](agent::AgentEvent ev) {
    if (rt.blocking().get_executor().running_in_this_thread()) ++reports_on_pool;
    events.push_back(std::move(ev));
  };
  // block_on() returns only when the coroutine has finished, so the events can be read afterwards
  // without a lock.
  rt.block_on(classify_route_and_switch_blocking(rt.blocking(), c, "hello", routes, agent, cell, sink));
  EXPECT_EQ(prompts_on_pool.load(), 1);
  EXPECT_EQ(prompts_elsewhere.load(), 0);
  // Routing, switching and reporting happen back on the caller's executor.
  EXPECT_EQ(reports_on_pool.load(), 0);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<agent::ModelSwitch>(events[0]));
  EXPECT_TRUE(std::holds_alternative<agent::Classification>(events[1]));
  EXPECT_EQ(agent.client().base_url(), "http://127.0.0.1:8788");
  EXPECT_EQ(cell->get(), "Alpha 4B");
}

}  // namespace
}  // namespace fennowl::orchestrator
