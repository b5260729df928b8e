// The agent task of an interactive session: the one task that owns the
// `Agent`. It serves the terminal interface's commands strictly one after
// another and answers with agent events.
//
// Before a user message reaches the turn loop it may be classified and the
// agent re-pointed to another model; the route classifier takes seconds to
// load, so it is built on a blocking worker while the task already serves
// commands (messages that arrive before it is ready run unclassified).
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "agent/agent.h"
#include "agent_cli/classifier.h"
#include "agent/event_channel.h"
#include "agent_cli/current_model.h"
#include "agent_cli/model_routes.h"
#include "base/runtime.h"

namespace fennowl::orchestrator {

// A command from the terminal interface to the agent task.
struct TuiCommand {
  struct Message {
    std::string text;  // a user prompt, or the prompt built from a skill
    friend bool operator==(const Message&, const Message&) = default;
  };
  struct Clear {  // cut the conversation to the system prompt
    friend bool operator==(const Clear&, const Clear&) = default;
  };
  struct Quit {  // end the agent task
    friend bool operator==(const Quit&, const Quit&) = default;
  };
  struct Cancel {  // answered with a notice only
    friend bool operator==(const Cancel&, const Cancel&) = default;
  };
  struct Dump {
    std::optional<std::string> path;
    friend bool operator==(const Dump&, const Dump&) = default;
  };
  struct ChangeDirectory {
    std::string path;  // empty: show the current directory
    friend bool operator==(const ChangeDirectory&, const ChangeDirectory&) = default;
  };
  struct SwitchModel {
    std::string alias;  // empty: list the models
    friend bool operator==(const SwitchModel&, const SwitchModel&) = default;
  };
  using Value = std::variant<Message, Clear, Quit, Cancel, Dump, ChangeDirectory, SwitchModel>;
  Value value;

  template <class T, class = std::enable_if_t<std::is_constructible_v<Value, T&&>>>
  TuiCommand(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: implicit by design
  friend bool operator==(const TuiCommand&, const TuiCommand&) = default;
};

// --- the terminal-command channel -------------------------------------------

inline constexpr std::size_t kCommandChannelCapacity = 32;

// Both ends of the channel (see channel.h): senders wait for room; when every
// sender is gone the receiver sees the end after the queued commands; the
// receiver's `closer()` can close it from elsewhere (any thread).
using CommandSender = ChannelSender<TuiCommand>;
using CommandReceiver = ChannelReceiver<TuiCommand>;

// A bounded channel of at least one slot; waiting coroutines are woken on
// their own executors.
std::pair<CommandSender, CommandReceiver> make_command_channel(std::size_t capacity = kCommandChannelCapacity);

// --- the classifier slot ------------------------------------------------------

// A shared, read-write-locked optional classifier: empty until the blocking
// initializer stores one, then read for every message. A reader holds the
// classifier it got for as long as it uses it (the classifier is immutable
// and may classify on several threads at once), so no lock is held across
// the classification.
// What the session says once when the embedding model is not installed:
// the classifier's routing is off and where the model was looked for (the
// bundle's folder on this machine, when known).
std::string classifier_off_text(const std::optional<std::filesystem::path>& bundle_folder);

class ClassifierSlot {
 public:
  // Stores the classifier once; false (and it is dropped) when one is there.
  bool store(classifier::Classifier c);
  // The classifier; none while the slot is empty.
  std::shared_ptr<const classifier::Classifier> get() const;
  bool ready() const;

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<const classifier::Classifier> classifier_;
};

// --- the task -----------------------------------------------------------------

// Classifies `prompt`, routes it and re-points the agent when the route
// differs, reporting through `sink`. The classification blocks (model
// inference): the task runs it on the blocking pool while it waits, so the
// agent is touched by nothing else meanwhile.
using ClassifyRouteFn =
    std::function<void(const classifier::Classifier& classifier, const std::string& prompt,
                       const std::vector<ModelRoute>& routes, agent::Agent& agent, const CurrentModel& cell,
                       const agent::EventSink& sink)>;
// The route a typed "/model" alias names, or none.
using ResolveAliasFn =
    std::function<std::optional<ModelRoute>(const std::string& alias, const std::vector<ModelRoute>& routes)>;

// What "/model" tells beyond the routes: what cannot be chosen and why.
struct ModelChoices {
  // The manifest's models as routes without a server (alias, name, id), in
  // manifest order; none when no manifest was found.
  std::optional<std::vector<ModelRoute>> manifest_models;
  // What the session's own server runs when no route describes it: the
  // model the server names, or the model file given on the command line.
  std::string current;
  // The session's own port: other model servers are looked for on the nine
  // ports above it.
  std::uint16_t port = 0;
};

struct AgentLoop {
  // Handed unchanged to the agent (step mode is forced off).
  agent::AgentOptions agent;
  // The agent-event sender and the terminal-command receiver.
  agent::EventSender events;
  CommandReceiver commands;
  CurrentModel current_model;
  std::vector<ModelRoute> routes;
  std::optional<std::string> load_session;

  // Builds the route classifier (blocking); `classifier::Classifier::create`
  // when empty.
  std::function<Result<classifier::Classifier>()> make_classifier;
  // Classification and automatic switch; `classify_route_and_switch` when empty.
  ClassifyRouteFn classify_route_and_switch;
  // "/model ALIAS" lookup; `config::resolve_model_alias` when empty.
  ResolveAliasFn resolve_alias;
  // Where the classifier is built and classifies; `blocking_pool()` when null.
  rt::asio::thread_pool* blocking = nullptr;
  // With false no session-trace file is written (tests).
  bool open_trace = true;
  ModelChoices choices = {};
};

// Ends an agent task from the outside, and waits for its end.
class AgentTaskHandle {
 public:
  AgentTaskHandle() = default;
  AgentTaskHandle(rt::SpawnedTask task, std::function<void()> close_commands)
      : task_(std::move(task)), close_commands_(std::move(close_commands)) {}
  // Stops the task at its next wait for a command (a running turn finishes).
  void abort() const;
  // Completes when the task has ended (also by an exception).
  rt::Task<void> wait() const { return task_.wait(); }
  bool finished() const { return task_.finished(); }
  // The exception that ended the task, if one did.
  std::exception_ptr failure() const { return task_.failure(); }

 private:
  rt::SpawnedTask task_;
  std::function<void()> close_commands_;
};

// Spawns the agent task on `ex` and returns at once. Should the task end by
// an exception, that is logged and the terminal gets a Warning and a Done, so
// that a turn it waits for ends.
AgentTaskHandle spawn_agent_loop(rt::asio::any_io_executor ex, AgentLoop loop);

// The blocking pool of the program's runtime (line reads, loading the
// classifier).
rt::asio::thread_pool& blocking_pool();

// --- answer texts ---------------------------------------------------------------

// "Available models:" and one "  /model {alias}  {name}  {url}" line per
// route, " (current)" after the one whose URL is `current_url`. With no
// route, the current model (no alias) and why nothing can be chosen; then
// the manifest's models that no server runs.
std::string model_list_text(const std::vector<ModelRoute>& routes, const std::string& current_url,
                            const ModelChoices& choices = {});
// The answer to "/model {alias}" when no route answers to `alias`.
std::string unknown_alias_text(const std::string& alias, const std::vector<ModelRoute>& routes,
                               const ModelChoices& choices);

}  // namespace fennowl::orchestrator

namespace fennowl {
extern template class ChannelSender<orchestrator::TuiCommand>;
extern template class ChannelReceiver<orchestrator::TuiCommand>;
}  // namespace fennowl
