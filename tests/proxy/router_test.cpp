/*
 * Checks how a proxied request is given to the local or the remote backend, and what is remembered
 * and logged on the way. The main test feeds a table of scenarios to select_target with a fake
 * classifier and a counting probe, so a row fixes both the outcome and the work spent reaching it.
 * The coroutine under test runs on the test's own thread, while classification runs on a separate
 * pool. Later tests cover hints, the environment switch, the memory of conversation choices and
 * the built-in classifiers. Tests that set environment overlays clear them at both ends, because
 * an overlay outlasts the call that set it.
 */
#include "proxy/router.h"

#include <gtest/gtest.h>

#include <thread>

#include "log_capture.h"
#include "proxy/classifier_v2.h"
#include "base/env.h"
#include "test_support.h"

namespace fennowl::proxy {
namespace router_tests {

// A classifier whose answer the test chooses.
class FakeClassifier final : public RouteClassifier {
 public:
  // Runs on a pool thread and writes the fields without a lock, so a test may read them only after
  // run_task has returned.
  Result<TargetClass> classify_target(std::string_view text) override {
    ++calls;
    thread = std::this_thread::get_id();
    // Copied into a string, because the view need not outlive the call.
    texts.emplace_back(text);
    // The call is counted before it fails, so a scenario with a failing classifier still expects
    // one classification.
    if (fail) return Error("head exploded");
    return answer;
  }
  TargetClass answer = TargetClass::local;
  bool fail = false;
  int calls = 0;
  std::vector<std::string> texts;
  std::thread::id thread;  // of the last call
};

// The blocking pool classification runs on.
boost::asio::thread_pool& test_pool() {
  // Built on first use and then shared by the tests that pass it to a RoutingContext; its two
  // threads live until the program exits.
  static boost::asio::thread_pool pool(2);
  return pool;
}

// Drives a coroutine to its end on the calling thread and hands back its result, or rethrows its
// exception through the future. The order matters: nothing else runs this io_context, so calling
// get() before run() would wait forever.
template <class T>
T run_task(rt::Task<T> task) {
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return fut.get();
}

// The two model names differ, so a test can tell from the chosen target's model which backend's
// settings were used. A backend that is not asked for stays unset, not empty.
ProxyConfig make_config(bool local, bool remote) {
  ProxyConfig c;
  c.bind = *SocketAddress::parse("127.0.0.1:8800");
  if (local) c.local = BackendConfig{"http://127.0.0.1:8787", "local-model"};
  if (remote) c.remote = RemoteBackendConfig{"https://api.openai.com", "remote-model", provider::Provider::OpenAI};
  return c;
}

// One row of the SelectionOrder table. The defaults describe a request with both backends
// configured, a healthy local one, no hint and a classifier that says local; a row names only what
// differs. Designated initializers must follow the order of declaration, so moving a field here
// means reordering the rows.
struct Scenario {
  std::string name{};
  bool local = true;
  bool remote = true;
  // Without a value the lookup is skipped altogether, while an empty string is looked up like
  // other ids.
  std::optional<std::string> conversation{};
  std::optional<ConversationRouting> remembered{};
  bool all_local = false;
  std::optional<std::string> model{};
  bool healthy = true;
  std::optional<TargetClass> classifier_says = TargetClass::local;  // nullopt: fails
  // expected
  std::optional<TargetClass> target{};  // nullopt: a routing error
  // Compared only when a target is expected; the error text below is compared only when none is.
  RoutingReason reason = RoutingReason::classifier;
  std::string error{};
  // Both counts are compared exactly, so leaving one at 0 asserts that the step was not taken.
  int probes = 0;
  int classifications = 0;
};

// The rows fix this precedence: a remembered local choice, or the all-local switch unless a
// remembered remote choice lifts it, picks local without a probe. Next, a missing local backend
// means remote, whatever the hint says. Then a model hint decides, and only without one is the
// classifier asked. A local pick from a hint or the classifier is probed, and an unhealthy backend
// falls back to remote or ends in an error.
TEST(ProxyRouterTest, SelectionOrder) {
  using TC = TargetClass;
  using RR = RoutingReason;
  using CR = ConversationRouting;
  // Shared by two kinds of row, because a conversation's remembered local choice fails with the
  // same message as the switch when no local backend exists.
  const std::string no_local = "all-local override is on but no local backend is configured";
  // Take the fallback row: the classifier answers local (one classification), the probe reports
  // the backend down (one probe), a remote is configured, so the target is remote with reason
  // fallback. With the remote removed, the same path ends in the probe's own message.
  const std::vector<Scenario> cases = {
      {.name = "classifier local, healthy", .target = TC::local, .reason = RR::classifier, .probes = 1,
       .classifications = 1},
      {.name = "classifier remote", .classifier_says = TC::remote, .target = TC::remote, .reason = RR::classifier,
       .classifications = 1},
      {.name = "classifier remote without remote API", .remote = false, .classifier_says = TC::remote,
       .target = TC::local, .reason = RR::classifier, .probes = 1, .classifications = 1},
      {.name = "classifier local, unhealthy: fallback", .healthy = false, .target = TC::remote,
       .reason = RR::fallback, .probes = 1, .classifications = 1},
      {.name = "unhealthy without remote", .remote = false, .healthy = false,
       .error = "local backend probe timed out", .probes = 1, .classifications = 1},
      {.name = "classifier fails", .classifier_says = std::nullopt, .error = "classification failed: head exploded",
       .classifications = 1},
      {.name = "model hint local", .model = "  XL_Local ", .target = TC::local, .reason = RR::model_hint,
       .probes = 1},
      {.name = "model hint local, unhealthy", .model = "local", .healthy = false, .target = TC::remote,
       .reason = RR::fallback, .probes = 1},
      {.name = "model hint cloud", .model = " Cloud\t", .target = TC::remote, .reason = RR::model_hint},
      {.name = "model hint cloud without remote", .remote = false, .model = "cloud", .target = TC::local,
       .reason = RR::model_hint, .probes = 1},
      {.name = "no hint in xl-local", .model = "xl-local", .target = TC::local, .reason = RR::classifier,
       .probes = 1, .classifications = 1},
      {.name = "empty model", .model = "", .classifier_says = TC::remote, .target = TC::remote,
       .reason = RR::classifier, .classifications = 1},
      {.name = "only remote: classifier not asked", .local = false, .model = "local", .target = TC::remote,
       .reason = RR::classifier},
      {.name = "all-local, local down: no probe", .all_local = true, .model = "cloud", .healthy = false,
       .target = TC::local, .reason = RR::all_local_toggle},
      {.name = "all-local without local", .local = false, .all_local = true, .error = no_local},
      {.name = "conversation local", .conversation = "c", .remembered = CR::local, .healthy = false,
       .target = TC::local, .reason = RR::all_local_toggle},
      {.name = "conversation local without local", .local = false, .conversation = "c", .remembered = CR::local,
       .error = no_local},
      {.name = "conversation remote lifts all-local", .conversation = "c", .remembered = CR::remote,
       .all_local = true, .target = TC::local, .reason = RR::classifier, .probes = 1, .classifications = 1},
      {.name = "conversation remote, classifier remote", .conversation = "c", .remembered = CR::remote,
       .all_local = true, .classifier_says = TC::remote, .target = TC::remote, .reason = RR::classifier,
       .classifications = 1},
      {.name = "conversation automatic keeps all-local", .conversation = "c", .remembered = CR::automatic,
       .all_local = true, .target = TC::local, .reason = RR::all_local_toggle},
      {.name = "other conversation's choice", .conversation = "d", .remembered = CR::remote, .all_local = true,
       .target = TC::local, .reason = RR::all_local_toggle},
      {.name = "empty conversation id", .conversation = "", .remembered = CR::local, .model = "cloud",
       .target = TC::local, .reason = RR::all_local_toggle},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProxyConfig config = make_config(c.local, c.remote);
    int probes = 0;
    // Cache, classifier and routes are built anew for each row, so a health result from one row
    // cannot spare the next its probe. The lambda is a coroutine, and its captures live in the
    // closure rather than in the coroutine's frame, so the closure has to outlast the probe.
    LocalHealthCache cache(std::chrono::milliseconds(2000),
                           [&](std::string, std::chrono::milliseconds) -> rt::Task<ProbeResult> {
                             ++probes;
                             co_return c.healthy ? ProbeResult{true, std::nullopt}
                                                 : ProbeResult{false, "local backend probe timed out"};
                           });
    FakeClassifier classifier;
    // The value used for a missing answer is never returned, since the fake checks fail first.
    classifier.answer = c.classifier_says.value_or(TargetClass::local);
    classifier.fail = !c.classifier_says;
    // The switch comes from the row here, where all_local_enabled() would read the environment.
    RoutingContext ctx{config, cache, classifier, [&] { return c.all_local; }, &test_pool()};
    ConversationRoutes routes;
    // The remembered choice belongs to conversation "c", or "" for the empty id.
    if (c.remembered) {
      // The choice is recorded as text, and a text other than the exact "local" or "remote" is
      // kept as automatic, so "auto" gives the third state.
      const char* routing = *c.remembered == CR::local ? "local" : *c.remembered == CR::remote ? "remote" : "auto";
      routes.record("rid", c.conversation == "" ? "" : "c", routing);
    }
    // select_target gets the choice already looked up. In the row with id "d" the choice was
    // stored under "c", so this lookup finds nothing and the switch applies.
    const auto remembered = c.conversation ? routes.lookup(*c.conversation) : std::nullopt;
    int text_calls = 0;
    auto result = run_task(select_target(ctx, "rid", c.model, remembered, [&] {
      ++text_calls;
      return std::string("the text");
    }));
    if (c.target) {
      ASSERT_TRUE(result.ok()) << result.error().message;
      EXPECT_EQ(result->target.kind, *c.target);
      EXPECT_EQ(result->reason, c.reason);
      // Reads the model from the backend the row expects, so a row may only name a target whose
      // backend it also configures. It also shows that the client's model name, such as "cloud",
      // gives way to the configured one.
      const auto& want = *c.target == TargetClass::local ? config.local->model : config.remote->model;
      EXPECT_EQ(result->target.model, want);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().message, c.error);
      // The failing rows share one status and one code whatever the cause; only the message tells
      // them apart.
      EXPECT_EQ(result.error().status, 502u);
      EXPECT_EQ(result.error().code, "proxy_routing_error");
    }
    EXPECT_EQ(probes, c.probes);
    EXPECT_EQ(classifier.calls, c.classifications);
    EXPECT_EQ(text_calls, c.classifications);  // the text is built only for the classifier
    // The guard also keeps front() away from an empty list in rows that never reach the
    // classifier.
    if (c.classifications) {
      EXPECT_EQ(classifier.texts.front(), "the text");
      // On the blocking pool, not on the thread that runs the I/O.
      EXPECT_NE(classifier.thread, std::this_thread::get_id());
    }
  }
}

// The hint "openai" selects the remote backend, whose address and provider come from the
// configuration. The text argument is left as {} because a hint decides before the classifier
// would need the text.
TEST(ProxyRouterTest, RemoteTargetCarriesItsProvider) {
  const ProxyConfig config = make_config(true, true);
  LocalHealthCache cache(std::chrono::milliseconds(1), [](std::string, std::chrono::milliseconds) -> rt::Task<ProbeResult> {
    co_return ProbeResult{true, std::nullopt};
  });
  FakeClassifier classifier;
  RoutingContext ctx{config, cache, classifier, [] { return false; }, &test_pool()};
  auto r = run_task(select_target(ctx, "rid", std::string("openai"), std::nullopt, {}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->target.url, "https://api.openai.com");
  EXPECT_EQ(r->target.provider, provider::Provider::OpenAI);
}

// Both parsers trim surrounding whitespace, ignore case and then compare the whole value with a
// fixed set of words. " xl_local\n" becomes "xl_local" and matches.
TEST(ProxyRouterTest, ModelHintsAndSwitchValues) {
  EXPECT_EQ(model_hint(std::nullopt), std::nullopt);
  for (const char* m : {"local", "S_LOCAL", " xl_local\n"}) EXPECT_EQ(model_hint(std::string(m)), TargetClass::local) << m;
  // Provider names count as remote hints too, whichever provider is configured.
  for (const char* m : {"cloud", "REMOTE", "openai", "Anthropic", "s_cloud", "xl_cloud"})
    EXPECT_EQ(model_hint(std::string(m)), TargetClass::remote) << m;
  // A hint inside a longer name does not count: "local model" contains the word, and "xl-local"
  // differs from "xl_local" only by its hyphen. Such names leave the decision to the classifier.
  for (const char* m : {"", "gpt-4o", "xl-local", "local model"}) EXPECT_EQ(model_hint(std::string(m)), std::nullopt) << m;

  EXPECT_FALSE(parse_all_local(std::nullopt));
  for (const char* v : {"1", "on", "YES", " true ", "\tYes\n"}) EXPECT_TRUE(parse_all_local(std::string(v))) << v;
  // Near misses such as "y", "2" or "enabled" leave the switch off rather than raising an error.
  for (const char* v : {"", "0", "2", "enabled", "y", "off", "false"}) EXPECT_FALSE(parse_all_local(std::string(v))) << v;
}

TEST(ProxyRouterTest, AllLocalIsReadFromTheEnvironmentEachTime) {
  env::clear_overlay_for_testing();
  env::set_overlay("FENNOWL_ALL_LOCAL", " YES ");
  EXPECT_TRUE(all_local_enabled());
  env::set_overlay("FENNOWL_ALL_LOCAL", "no");
  EXPECT_FALSE(all_local_enabled());
  // A stray byte that is not UTF-8 is not dropped to leave an accepted "1"; the value as a whole
  // fails to match.
  env::set_overlay("FENNOWL_ALL_LOCAL", "1\xff");
  EXPECT_FALSE(all_local_enabled());
  // An overlay of nullopt presents the variable as unset, which also reads as off.
  env::set_overlay("FENNOWL_ALL_LOCAL", std::nullopt);
  EXPECT_FALSE(all_local_enabled());
  env::clear_overlay_for_testing();
}

// The recorded texts are matched by exact case, unlike model hints, so "Remote" is stored as
// automatic.
TEST(ProxyRouterTest, ConversationRoutesRecordAndLog) {
  testing::LogCapture log;
  ConversationRoutes routes;
  routes.record("r1", "c1", "local");
  routes.record("r2", "c2", "remote");
  routes.record("r3", "c3", "Remote");
  routes.record("r4", "", "local");
  EXPECT_EQ(routes.lookup("c1"), ConversationRouting::local);
  EXPECT_EQ(routes.lookup("c2"), ConversationRouting::remote);
  EXPECT_EQ(routes.lookup("c3"), ConversationRouting::automatic);
  EXPECT_EQ(routes.lookup(""), ConversationRouting::local);
  // An id that was never recorded gives nullopt, which differs from a recorded automatic.
  EXPECT_EQ(routes.lookup("c4"), std::nullopt);
  routes.record("r5", "c1", "LOCAL");  // another case resets to automatic
  EXPECT_EQ(routes.lookup("c1"), ConversationRouting::automatic);
  // Five calls but four ids: c1 was recorded twice, and its reset to automatic keeps the entry.
  EXPECT_EQ(routes.size(), 4u);
  const auto lines = log.matching("set per-conversation routing");
  // Overwriting a choice is logged as well, hence five lines. The assertion stops the test before
  // the indexing below could run past the end.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0],
            "INFO fennowl::proxy::router: set per-conversation routing request_id=r1 conversation_id=c1 routing=local");
  EXPECT_EQ(lines[3],
            "INFO fennowl::proxy::router: set per-conversation routing request_id=r4 conversation_id=\"\" routing=local");
}

// With room for three entries, both lookups and records refresh an id, so the order of the checks
// is part of the test. From oldest to newest: a b c; looking up a gives b c a; adding d drops b
// and leaves c a d.
TEST(ProxyRouterTest, ConversationRoutesForgetTheLeastRecentlyUsed) {
  testing::LogCapture log;
  ConversationRoutes routes(3);
  routes.record("r", "a", "local");
  routes.record("r", "b", "remote");
  routes.record("r", "c", "local");
  EXPECT_EQ(routes.lookup("a"), ConversationRouting::local);  // a use: b is now the oldest
  routes.record("r", "d", "remote");
  EXPECT_EQ(routes.size(), 3u);
  EXPECT_EQ(routes.lookup("b"), std::nullopt);
  EXPECT_EQ(routes.lookup("a"), ConversationRouting::local);
  // The lookup of a left c d a, so this makes it d a c and the next new id pushes out d. Had the
  // new choice not refreshed c, c would go instead.
  routes.record("r", "c", "remote");  // a new choice for a known id adds nothing
  routes.record("r", "e", "local");   // d goes
  EXPECT_EQ(routes.lookup("d"), std::nullopt);
  EXPECT_EQ(routes.lookup("c"), ConversationRouting::remote);
  EXPECT_EQ(routes.lookup("e"), ConversationRouting::local);
  EXPECT_EQ(routes.size(), 3u);
}

TEST(ProxyRouterTest, DecisionLogLine) {
  testing::LogCapture log;
  // The whole captured output is compared, so the call must write exactly one line, and neither
  // the address nor the model appears in it.
  log_routing_decision("rid", ProxyTarget{TargetClass::remote, "u", "m", provider::Provider::OpenAI},
                       RoutingReason::fallback);
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "INFO fennowl::proxy::router: proxy routing decision request_id=rid target=remote "
                             "reason=fallback"});
  EXPECT_EQ(to_string(RoutingReason::all_local_toggle), "all_local_toggle");
  EXPECT_EQ(to_string(RoutingReason::model_hint), "model_hint");
}

// Until its model files are found, the second-generation classifier fails
// every classification with the search's message, and searches again each
// time.
TEST(ProxyClassifierTest, V2WithoutModelFiles) {
  env::clear_overlay_for_testing();
  test::TempDir dir;
  const auto head = (dir / "head.onnx").string();
  env::set_overlay("FENNOWL_CLASSIFIER_HEAD", head);
  // Building succeeds although the head file is missing; the error comes only with
  // classify_target. The same object is kept for the later calls, so their messages show that it
  // notices changes made after it was built.
  auto classifier = build_classifier(ClassifierMode::V2);
  auto r = classifier->classify_target("text");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "FENNOWL_CLASSIFIER_HEAD set to " + head + " but file does not exist");
  env::set_overlay("FENNOWL_CLASSIFIER_HEAD", "");
  EXPECT_EQ(classifier->classify_target("text").error().message(),
            "FENNOWL_CLASSIFIER_HEAD set to  but file does not exist");

  // The head exists now; the embedding model does not.
  test::write_file(dir / "head.onnx", "x");
  env::set_overlay("FENNOWL_CLASSIFIER_HEAD", head);
  // The directory holds only head.onnx, so the search for the embedding model fails. That error
  // arrives although the head's content is no model: at this point its existence was enough.
  env::set_overlay("FENNOWL_EMBEDDING_CACHE_DIR", dir.path().string());
  r = classifier->classify_target("text");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "AllMiniLM-L6-V2 model not found in the app bundle (Contents/Resources/embedding_cache/).");

  env::set_overlay("FENNOWL_CLASSIFIER_HEAD", std::nullopt);
  // HOME points at the temporary directory, so a head installed for the real user cannot be found.
  // The second place searched is relative to the working directory, so the test also relies on no
  // such file being there.
  env::set_overlay("HOME", dir.path().string());
  env::set_overlay("XDG_CONFIG_HOME", std::nullopt);
  auto found = find_head_path();
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error().message(),
            "Classification head ONNX file not found. Searched:\n"
            "1. $FENNOWL_CLASSIFIER_HEAD (not set)\n"
            "2. ./models/classifier_head.onnx\n"
            "3. <app bundle>/Contents/Resources/models/classifier_head.onnx\n"
            "4. ~/Library/Application Support/Fennowl/models/classifier_head.onnx");
  env::clear_overlay_for_testing();
}

// The answer ignores the text. In select_target it still counts as a classifier's local answer, so
// it is probed and can fall back to remote.
TEST(ProxyClassifierTest, DisabledAnswersLocal) {
  auto classifier = build_classifier(ClassifierMode::Disabled);
  for (const char* text : {"", "write a compiler", "hello"}) EXPECT_EQ(*classifier->classify_target(text), TargetClass::local);
}

}  // namespace router_tests
}  // namespace fennowl::proxy
