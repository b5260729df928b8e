// The agent task driven through its two channels, against the in-process
// fake chat server: command answers, turns, the classifier slot and manual
// model switches.
#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_cli/agent_task.h"
#include "embeddings.h"
#include "fakes/fake_chat_server.h"
#include "fakes/fake_embeddings.h"
#include "test_support.h"

namespace fennowl::orchestrator {
namespace {

namespace fs = std::filesystem;
namespace sse = fakes::sse;
using namespace std::chrono_literals;
using agent::AgentEvent;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Returns the variant type, not the bare alternative, so matchers such as ElementsAre can compare
// whole events with ==.
AgentEvent output(std::string text) { return agent::CommandOutput{std::move(text)}; }
AgentEvent warning(std::string text) { return agent::Warning{std::move(text)}; }
const AgentEvent kDone = agent::Done{};

// Runs the real agent loop on its own runtime. A test fills routes_ and scripts answers, calls
// start(), then sends commands and reads events in step; the destructor ends the task before the
// members it uses are destroyed.
class AgentTask : public ::testing::Test {
 protected:
  AgentTask() {
    fs::create_directories(project_);
    fs::create_directories(tmp_ / "other");
  }
  // commands_ and handle_ are empty if start() never ran, or commands_ if the test dropped it. The
  // result of try_send is ignored because the task may already have ended, with nobody left to
  // receive Quit. The wait must come before member destruction, since the task still uses the
  // runtime and the servers.
  ~AgentTask() override {
    if (commands_) {
      TuiCommand quit = TuiCommand::Quit{};
      (void)commands_->try_send(std::move(quit));
    }
    if (handle_) rt_.block_on(handle_->wait());
  }

  // Starts the task; `tweak` may change the loop settings first.
  void start(const std::function<void(AgentLoop&)>& tweak = {}) {
    auto [etx, erx] = agent::make_event_channel(256);
    auto [ctx, crx] = make_command_channel(kCommandChannelCapacity);
    events_.emplace(std::move(erx));
    commands_.emplace(std::move(ctx));
    // The default make_classifier fails at once, so a test that keeps it finds one start-up
    // warning among the events and has to read it before expecting anything else.
    AgentLoop loop{
        .agent = {},
        .events = std::move(etx),
        .commands = std::move(crx),
        .current_model = cell_,
        .routes = routes_,
        .load_session = std::nullopt,
        .make_classifier = [] { return Result<classifier::Classifier>(Error("no model here")); },
        .classify_route_and_switch = {},
        .resolve_alias = {},
        .blocking = nullptr,
        .open_trace = false,
    };
    // The agent begins on main_, so answers must be scripted there until a test switches the
    // model.
    loop.agent.api_url = main_.base_url();
    loop.agent.project_dir = project_;
    loop.agent.system_prompt = "You are a test.";
    loop.agent.settings.model_name = "local";
    if (tweak) tweak(loop);
    handle_ = spawn_agent_loop(rt_.executor(), std::move(loop));
  }

  void send(TuiCommand cmd) {
    // The lambda captures nothing and takes its arguments by value, so they live in the coroutine
    // frame for as long as it is suspended. The sender is a copy that goes away with the
    // coroutine, which leaves commands_ as the only lasting one.
    auto task = [](CommandSender tx, TuiCommand c) -> rt::Task<bool> { co_return co_await tx.send(std::move(c)); };
    ASSERT_TRUE(rt_.block_on(task(*commands_, std::move(cmd))));
  }

  // Events up to and including the next Done (or until nothing comes for a while).
  std::vector<AgentEvent> until_done() {
    std::vector<AgentEvent> got;
    for (;;) {
      // The five seconds apply to each event, not to the whole turn. On a timeout the list comes
      // back without a Done, which is why tests check the last element.
      auto ev = next(5s);
      if (!ev) break;
      got.push_back(*ev);
      if (std::holds_alternative<agent::Done>(*ev)) break;
    }
    return got;
  }

  // Blocks the test thread until an event arrives or the wait is over. Only the event is kept from
  // the receive result, so the caller cannot tell from nullopt why nothing came.
  std::optional<AgentEvent> next(std::chrono::milliseconds wait) {
    auto task = [](agent::EventReceiver* rx, std::chrono::milliseconds w) -> rt::Task<std::optional<AgentEvent>> {
      auto r = co_await rx->receive_for(w);
      co_return r.event;
    };
    return rt_.block_on(task(&*events_, wait));
  }

  // The start-up warning of the classifier (a failure in most tests).
  void skip_classifier_warning() {
    auto ev = next(5s);
    ASSERT_TRUE(ev);
    ASSERT_TRUE(std::holds_alternative<agent::Warning>(*ev)) << agent::kind_name(*ev);
  }

  // Scripts one complete streamed reply: a text chunk, the stop reason and the end marker. Call it
  // before sending the message, so that the reply is there when the agent asks for it.
  void answer_with(const std::string& text, fakes::FakeChatServer& server) {
    server.push_sse({sse::content(text), sse::finish("stop"), sse::done()});
  }

  // Declared first and so destroyed last: the directories outlast everything below. project_ is
  // built from it, so the two must keep this order.
  test::TempDir tmp_;
  fs::path project_ = tmp_ / "proj";
  // Declared before the channels and the handle, so it is destroyed after them.
  rt::Runtime rt_{2, 2};
  fakes::FakeChatServer main_;
  fakes::FakeChatServer other_;
  // Shared with the loop, which lets a test read the name after a switch. The starting name
  // matches none of the routes used here.
  CurrentModel cell_ = std::make_shared<CurrentModelCell>("Main");
  std::vector<ModelRoute> routes_;
  std::optional<agent::EventReceiver> events_;
  std::optional<CommandSender> commands_;
  std::optional<AgentTaskHandle> handle_;
};

TEST_F(AgentTask, CommandAnswersEndWithDone) {
  start();
  const auto init = next(5s);
  ASSERT_TRUE(init);
  EXPECT_EQ(*init, warning("Classifier init failed: no model here"));

  // An empty path asks for the current directory instead of changing it.
  send(TuiCommand::ChangeDirectory{""});
  EXPECT_THAT(until_done(), ElementsAre(output(project_.string()), kDone));

  send(TuiCommand::ChangeDirectory{(tmp_ / "other").string()});
  auto moved = until_done();
  ASSERT_EQ(moved.size(), 2u);
  EXPECT_THAT(std::get<agent::CommandOutput>(moved[0]).text, HasSubstr("other"));
  // Asking again shows that the move lasted beyond the command that made it.
  send(TuiCommand::ChangeDirectory{""});
  EXPECT_THAT(until_done(), ElementsAre(output((tmp_ / "other").string()), kDone));

  send(TuiCommand::ChangeDirectory{(tmp_ / "missing").string()});
  auto failed = until_done();
  ASSERT_EQ(failed.size(), 2u);
  // A failed command is answered as CommandOutput with an error text, not as a Warning, and still
  // ends with Done.
  EXPECT_THAT(std::get<agent::CommandOutput>(failed[0]).text, ::testing::StartsWith("Error: "));

  send(TuiCommand::Dump{std::nullopt});
  auto dump = until_done();
  ASSERT_EQ(dump.size(), 2u);
  EXPECT_THAT(std::get<agent::CommandOutput>(dump[0]).text, HasSubstr("You are a test."));
}

TEST_F(AgentTask, CancelAndClearAnswerWithoutDone) {
  start();
  skip_classifier_warning();
  send(TuiCommand::Cancel{});
  // Read with next(), because until_done() would wait for a Done that these two commands do not
  // send.
  EXPECT_EQ(next(5s), warning("Cancel requested but not yet implemented for in-flight operations."));
  send(TuiCommand::Clear{});
  // Events arrive in order, so this silence covers both commands: a Done sent after the Cancel
  // warning would turn up here too.
  EXPECT_EQ(next(300ms), std::nullopt);
}

TEST_F(AgentTask, TurnsRunAndClearCutsTheConversation) {
  start();
  skip_classifier_warning();
  answer_with("first answer", main_);
  send(TuiCommand::Message{"hello"});
  auto turn = until_done();
  ASSERT_FALSE(turn.empty());
  EXPECT_EQ(turn.back(), kDone);
  EXPECT_THAT(turn, ::testing::Contains(AgentEvent(agent::Text{"first answer"})));

  // No answer to wait for: commands are taken in the order sent, so the clear takes effect before
  // the next message.
  send(TuiCommand::Clear{});
  answer_with("second", main_);
  send(TuiCommand::Message{"again"});
  (void)until_done();
  const auto requests = main_.chat_requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body_json()["messages"].size(), 2u);
  // Without the clear there would be four messages: system, "hello", "first answer" and "again".
  EXPECT_EQ(requests[1].body_json()["messages"].size(), 2u);  // system + the new prompt only
}

TEST_F(AgentTask, FailedTurnShowsItsErrorBeforeTheTurnsDone) {
  // The terminal stops reading at Done: the error belongs before it, said
  // once (the agent's own words, not again as "Error: ..."), and the turn
  // still ends with exactly one Done.
  start();
  skip_classifier_warning();
  main_.push_status(500, R"({"error":"boom"})");
  send(TuiCommand::Message{"hello"});
  auto turn = until_done();
  ASSERT_GE(turn.size(), 2u);
  EXPECT_EQ(turn.back(), kDone);
  // The place just before Done, so the error has to be the last thing said in the turn.
  const auto& last_warning = turn[turn.size() - 2];
  ASSERT_TRUE(std::holds_alternative<agent::Warning>(last_warning)) << agent::kind_name(last_warning);
  EXPECT_THAT(std::get<agent::Warning>(last_warning).message, ::testing::StartsWith("LLM error: "));
  int told = 0;
  for (const auto& ev : turn) {
    // Adds 1 for each warning that contains the server's error text, whatever its prefix, so a
    // repeat in other words around "boom" would count as well.
    if (const auto* w = std::get_if<agent::Warning>(&ev)) told += w->message.find("boom") != std::string::npos;
  }
  EXPECT_EQ(told, 1);
  EXPECT_EQ(std::count(turn.begin(), turn.end(), kDone), 1);
  // until_done() stops at the first Done, so a second one would still be waiting in the channel;
  // this is the check that would catch it.
  EXPECT_EQ(next(300ms), std::nullopt);

  // A successful turn after it is untouched: one Done at the end, no error.
  answer_with("fine", main_);
  send(TuiCommand::Message{"again"});
  auto ok = until_done();
  ASSERT_FALSE(ok.empty());
  EXPECT_EQ(ok.back(), kDone);
  for (const auto& ev : ok) {
    if (const auto* w = std::get_if<agent::Warning>(&ev)) {
      EXPECT_THAT(w->message, ::testing::Not(::testing::StartsWith("Error: ")));
    }
  }
  EXPECT_EQ(next(300ms), std::nullopt);
}

TEST_F(AgentTask, ModelListAndManualSwitch) {
  // S has the address the agent starts on and L that of the second server, so a switch can be seen
  // in which server gets the request.
  routes_ = {ModelRoute{"S", "Small One", "small", main_.base_url(), main_.port()},
             ModelRoute{"L", "Large One", "large", other_.base_url(), other_.port()}};
  start();
  skip_classifier_warning();

  send(TuiCommand::SwitchModel{""});
  // S is marked current although cell_ holds "Main", so the mark does not come from that name;
  // what S shares with the running agent is the address.
  EXPECT_THAT(until_done(),
              ElementsAre(output(fmt::format("Available models:\n  /model S  Small One  {} (current)\n  /model L  "
                                             "Large One  {}",
                                             main_.base_url(), other_.base_url())),
                          kDone));

  answer_with("before", main_);
  send(TuiCommand::Message{"remember this"});
  (void)until_done();

  // The full word is accepted as well as the letter, and choosing the model in use changes
  // nothing.
  send(TuiCommand::SwitchModel{"small"});
  EXPECT_THAT(until_done(), ElementsAre(output("Already using Small One"), kDone));

  send(TuiCommand::SwitchModel{"huge"});
  EXPECT_THAT(until_done(), ElementsAre(output("Unknown model alias 'huge'. Available: S, L"), kDone));

  std::string observed;
  // The callback holds a reference to a local, so it has to be removed before the test returns.
  // The check in between is an EXPECT, which does not leave the test early, so the removal is
  // reached even when it fails.
  set_model_switch_observer([&observed](const std::string& name) { observed = name; });
  // "xl" is neither the letter nor the word on the route, yet it selects L: more spellings are
  // understood than the list shows.
  send(TuiCommand::SwitchModel{"xl"});
  EXPECT_THAT(until_done(),
              ElementsAre(output(fmt::format("Switched to Large One on port {}. Conversation history cleared.",
                                             other_.port())),
                          kDone));
  set_model_switch_observer({});
  EXPECT_EQ(cell_->get(), "Large One");
  EXPECT_EQ(observed, "Large One");  // the debug display name follows

  // Scripted on other_ only, since the next turn must go to the new address.
  answer_with("after", other_);
  send(TuiCommand::Message{"next"});
  (void)until_done();
  const auto requests = other_.chat_requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto body = requests[0].body_json();
  EXPECT_EQ(body["model"], "Large One");
  ASSERT_EQ(body["messages"].size(), 2u);  // the earlier exchange is gone
  // Index 0 is the system prompt, which survives the switch; the new prompt follows it directly.
  EXPECT_EQ(body["messages"][1]["content"], "next");
}

TEST_F(AgentTask, EmptyRouteListStillNamesTheModelInUseAndWhyNothingCanBeChosen) {
  // Attached to a server whose model is not in the manifest: no route.
  start([](AgentLoop& loop) {
    loop.choices.current = "my-own.gguf";
    // The ports named in the texts follow from this one: the nine after it, 8787 + 1 = 8788 up to
    // 8787 + 9 = 8796.
    loop.choices.port = 8787;
    // The manifest entries have no address and port 0: they give names and aliases only and are
    // not routes that can be chosen.
    loop.choices.manifest_models = std::vector<ModelRoute>{{"S", "Small One", "small", "", 0},
                                                          {"L", "Large One", "large", "", 0}};
  });
  skip_classifier_warning();
  send(TuiCommand::SwitchModel{""});
  EXPECT_THAT(until_done(),
              ElementsAre(output(fmt::format(
                              "Available models:\n  my-own.gguf  {} (current, no alias)\nNo model can be chosen with "
                              "/model: the running model is not one of the model manifest's models, so it has no size "
                              "alias, and no other model server answers on ports 8788-8796.\nNot running, so not "
                              "choosable (a model server on ports 8788-8796 must serve one first):\n  S  Small One\n  "
                              "L  Large One",
                              main_.base_url())),
                          kDone));
  // A size the manifest has is named as not running; an unknown word says
  // why the list of aliases is empty.
  send(TuiCommand::SwitchModel{"S"});
  auto small = until_done();
  ASSERT_EQ(small.size(), 2u);
  EXPECT_THAT(std::get<agent::CommandOutput>(small[0]).text,
              ::testing::StartsWith("Small One (S) is not running: a model server on ports 8788-8796 must serve it "
                                    "before /model can switch to it. Available: none (the running model is not one"));
  send(TuiCommand::SwitchModel{"huge"});
  auto huge = until_done();
  ASSERT_EQ(huge.size(), 2u);
  // Unlike "S" above, "huge" fits no manifest entry, so the answer is about the alias and not
  // about a model that is not running.
  EXPECT_THAT(std::get<agent::CommandOutput>(huge[0]).text,
              ::testing::StartsWith("Unknown model alias 'huge'. Available: none (the running model is not one"));
}

// Calls the text functions directly, without a task or servers, so the addresses are plain strings
// that nothing connects to.
TEST(ModelChoicesText, WhatCannotBeChosenIsSaidInWords) {
  const ModelRoute small{"S", "Small One", "small", "http://127.0.0.1:8787", 8787};
  const ModelRoute large{"L", "Large One", "large", "http://127.0.0.1:8788", 8788};
  // Left at its defaults: no current name, which gives the words "the running model", and no
  // manifest, which selects the reason given below.
  ModelChoices none;
  // Without a manifest nothing else is looked for; the list is never empty.
  EXPECT_EQ(model_list_text({}, "http://h:1", none),
            "Available models:\n  the running model  http://h:1 (current, no alias)\nNo model can be chosen with "
            "/model: no model manifest was found, so the running model has no size alias and no other model server "
            "is looked for.");
  // A user's model file in local mode is named on its route.
  ModelChoices file;
  file.current = "/m/own.gguf";
  // The route's address equals the one in use, so the file name goes into that route's mark and no
  // extra line is added.
  EXPECT_EQ(model_list_text({small}, small.url, file),
            "Available models:\n  /model S  Small One  http://127.0.0.1:8787 (current: /m/own.gguf)");
  // Siblings but the own server unidentified: the model in use is still listed.
  ModelChoices unidentified;
  unidentified.current = "own.gguf";
  // Neither route uses 8786, so no route is marked current and the model in use gets a line of its
  // own at the end.
  unidentified.port = 8786;
  unidentified.manifest_models = std::vector<ModelRoute>{small, large};
  EXPECT_EQ(model_list_text({small, large}, "http://127.0.0.1:8786", unidentified),
            "Available models:\n  /model S  Small One  http://127.0.0.1:8787\n  /model L  Large One  "
            "http://127.0.0.1:8788\n  own.gguf  http://127.0.0.1:8786 (current, no alias)");
  // With routes the usual wording stays; a manifest model not running is named.
  EXPECT_EQ(unknown_alias_text("huge", {small}, unidentified), "Unknown model alias 'huge'. Available: S");
  // "xl" means L, which is in the manifest but not among the routes passed in, so it counts as not
  // running. The ports are again the nine after the own one: 8786 gives 8787-8795.
  EXPECT_EQ(unknown_alias_text("xl", {small}, unidentified),
            "Large One (L) is not running: a model server on ports 8787-8795 must serve it before /model can switch "
            "to it. Available: S");
}

TEST_F(AgentTask, MessagesBeforeTheClassifierIsReadyRunUnclassified) {
  std::promise<void> release;
  // A shared_future can be copied, so the factory keeps its own share of the gate and does not
  // refer to a local.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> classified{0};
  std::atomic<int> off_the_pool{0};
  // The factory blocks until the gate opens, so there is no start-up warning to skip yet and the
  // first message meets a loop without a classifier.
  start([&](AgentLoop& loop) {
    loop.make_classifier = [released]() -> Result<classifier::Classifier> {
      released.wait();
      return classifier::Classifier::with_embedder(test::route_embeddings({}));
    };
    // The counters are captured by reference and raised on another thread, hence atomic. They are
    // read only after until_done() has returned, when the hook has finished for that turn.
    loop.classify_route_and_switch = [this, &classified, &off_the_pool](
                                         const classifier::Classifier&, const std::string&,
                                         const std::vector<ModelRoute>&, agent::Agent&, const CurrentModel&,
                                         const agent::EventSink& sink) {
      ++classified;
      // The classification blocks: it runs on the blocking pool.
      if (!rt_.blocking().get_executor().running_in_this_thread()) ++off_the_pool;
      sink(agent::Warning{"classified"});
    };
  });

  answer_with("unclassified", main_);
  send(TuiCommand::Message{"early"});
  auto early = until_done();
  EXPECT_EQ(classified.load(), 0);
  EXPECT_THAT(early, ::testing::Not(::testing::Contains(warning("classified"))));

  release.set_value();
  // The early turn was read up to its Done, so the next event can only be the classifier's own
  // report, for example "Classifier ready (0.3s)".
  auto ready = next(5s);
  ASSERT_TRUE(ready);
  ASSERT_TRUE(std::holds_alternative<agent::Warning>(*ready));
  EXPECT_THAT(std::get<agent::Warning>(*ready).message, ::testing::MatchesRegex(R"(Classifier ready \([0-9]+\.[0-9]s\))"));

  answer_with("classified", main_);
  send(TuiCommand::Message{"late"});
  auto late = until_done();
  EXPECT_EQ(classified.load(), 1);
  EXPECT_EQ(off_the_pool.load(), 0);
  ASSERT_FALSE(late.empty());
  // The hook's warning is the first event of the turn, so classification, which may switch the
  // model, comes before the agent's own output.
  EXPECT_EQ(late.front(), warning("classified"));
}

// No embedding model installed: one plain notice of what is off and where
// the model was looked for on this machine, not an alarm.
TEST_F(AgentTask, AMissingEmbeddingModelIsToldOnceAsANotice) {
  start([](AgentLoop& loop) {
    // This particular error text selects the notice; another text, such as "no model here" in the
    // default factory, is reported as "Classifier init failed: ...".
    loop.make_classifier = [] { return Result<classifier::Classifier>(Error(std::string(embeddings::kModelNotFound))); };
  });
  auto init = next(5s);
  ASSERT_TRUE(init);
  ASSERT_TRUE(std::holds_alternative<agent::Warning>(*init));
  const auto& w = std::get<agent::Warning>(*init);
  EXPECT_TRUE(w.notice);
  const auto exe = embeddings::executable_path();
  ASSERT_TRUE(exe);
  // Two levels up from the executable: for /x/bin/tests this gives /x/Resources/embedding_cache.
  const fs::path folder = exe->parent_path().parent_path() / "Resources" / "embedding_cache";
  EXPECT_EQ(w.message, classifier_off_text(folder));
  EXPECT_THAT(w.message, ::testing::HasSubstr(" or " + folder.string() + ")."));
  EXPECT_THAT(w.message, ::testing::StartsWith("Routing by the classifier is off: "));
  EXPECT_THAT(w.message, ::testing::Not(::testing::HasSubstr("Contents/")));
  // Without a folder the text drops the " or ..." part and does not leave an empty place in the
  // sentence.
  EXPECT_EQ(classifier_off_text(std::nullopt).find(" or "), std::string::npos);
  // Nothing more about it on later turns.
  answer_with("hi", main_);
  send(TuiCommand::Message{"hello"});
  for (const auto& ev : until_done()) {
    if (const auto* more = std::get_if<agent::Warning>(&ev)) {
      EXPECT_FALSE(more->notice) << more->message;
    }
  }
}

TEST_F(AgentTask, ATaskEndedByAnExceptionStillEndsTheTurn) {
  start([](AgentLoop& loop) {
    loop.make_classifier = [] { return classifier::Classifier::with_embedder(test::route_embeddings({})); };
    // Throws in the middle of a turn, after the message was taken and before a request is made, so
    // no answer is scripted on the server.
    loop.classify_route_and_switch = [](const classifier::Classifier&, const std::string&,
                                        const std::vector<ModelRoute>&, agent::Agent&, const CurrentModel&,
                                        const agent::EventSink&) { throw std::runtime_error("classifier exploded"); };
  });
  auto ready = next(5s);
  ASSERT_TRUE(ready);
  ASSERT_TRUE(std::holds_alternative<agent::Warning>(*ready));
  ASSERT_THAT(std::get<agent::Warning>(*ready).message, ::testing::StartsWith("Classifier ready"));

  send(TuiCommand::Message{"hello"});
  // The terminal waits for the turn's Done: it comes, after the reason.
  EXPECT_THAT(until_done(), ElementsAre(warning("Error: the agent task failed: classifier exploded"), kDone));
  // Waiting does not rethrow the exception; it is kept in failure(). The destructor waits on the
  // same handle a second time.
  rt_.block_on(handle_->wait());
  EXPECT_TRUE(handle_->finished());
  EXPECT_TRUE(handle_->failure());
  // The task's senders are gone with it.
  EXPECT_EQ(next(2s), std::nullopt);
}

TEST_F(AgentTask, SessionLoadOutcomesAreWarnings) {
  const fs::path missing = tmp_ / "nope.jsonl";
  // The path is captured by reference, which is fine because start() runs the lambda before it
  // returns and the loop receives its own string.
  start([&](AgentLoop& loop) { loop.load_session = missing.string(); });
  // The load failure is the first event, ahead of the classifier's start-up warning.
  auto first = next(5s);
  ASSERT_TRUE(first);
  ASSERT_TRUE(std::holds_alternative<agent::Warning>(*first));
  EXPECT_THAT(std::get<agent::Warning>(*first).message,
              ::testing::StartsWith(fmt::format("Failed to load session {}: ", missing.string())));
}

TEST_F(AgentTask, EndsWhenEverySenderIsGone) {
  start();
  // Drops the only lasting sender, so the command channel closes without a Quit. The destructor
  // then finds commands_ empty and only waits.
  commands_.reset();
  rt_.block_on(handle_->wait());
  EXPECT_TRUE(handle_->finished());
  // The agent's event sender went with the task.
  skip_classifier_warning();
  EXPECT_EQ(next(2s), std::nullopt);
}

}  // namespace
}  // namespace fennowl::orchestrator
