#include "agent_cli/agent_task.h"

#include "base/channel_impl.h"

#include <mutex>

#include <fmt/format.h>

#include "agent_cli/model_routes.h"
#include "embeddings.h"

namespace fennowl::orchestrator {

namespace asio = rt::asio;
using agent::AgentEvent;

// --- command channel ------------------------------------------------------------

std::pair<CommandSender, CommandReceiver> make_command_channel(std::size_t capacity) {
  return make_channel<TuiCommand>(std::max<std::size_t>(capacity, 1));
}

// --- classifier slot --------------------------------------------------------------

std::string classifier_off_text(const std::optional<std::filesystem::path>& bundle_folder) {
  const std::string where =
      bundle_folder ? fmt::format("FENNOWL_EMBEDDING_CACHE_DIR or {}", bundle_folder->string())
                    : std::string("FENNOWL_EMBEDDING_CACHE_DIR");
  return fmt::format(
      "Routing by the classifier is off: the sentence-embedding model all-MiniLM-L6-v2 is not installed ({} was "
      "looked for in {}). Every prompt stays on the current model; /model switches by hand.",
      embeddings::kModelFolder, where);
}

bool ClassifierSlot::store(classifier::Classifier c) {
  std::unique_lock lk(mu_);
  if (classifier_) return false;
  classifier_ = std::make_shared<const classifier::Classifier>(std::move(c));
  return true;
}

std::shared_ptr<const classifier::Classifier> ClassifierSlot::get() const {
  std::shared_lock lk(mu_);
  return classifier_;
}

bool ClassifierSlot::ready() const {
  std::shared_lock lk(mu_);
  return classifier_ != nullptr;
}

// --- answer texts -------------------------------------------------------------------

namespace {

std::string other_ports_text(std::uint16_t port) {
  if (port == 0) return "the nine ports above this server's";
  return fmt::format("ports {}-{}", port + 1, port + 9);
}

// Why the model list holds no route.
std::string no_route_reason(const ModelChoices& choices) {
  if (!choices.manifest_models)
    return "no model manifest was found, so the running model has no size alias and no other model server is "
           "looked for";
  return fmt::format(
      "the running model is not one of the model manifest's models, so it has no size alias, and no other model "
      "server answers on {}",
      other_ports_text(choices.port));
}

std::string current_text(const ModelChoices& choices) {
  return choices.current.empty() ? std::string("the running model") : choices.current;
}

bool routed(const ModelRoute& model, const std::vector<ModelRoute>& routes) {
  for (const auto& r : routes)
    if (r.id == model.id) return true;
  return false;
}

}  // namespace

std::string model_list_text(const std::vector<ModelRoute>& routes, const std::string& current_url,
                            const ModelChoices& choices) {
  std::string text = "Available models:";
  const std::string current_mark = choices.current.empty() ? " (current)" : fmt::format(" (current: {})", choices.current);
  bool current_listed = false;
  for (const auto& r : routes) {
    const bool current = r.url == current_url;
    current_listed = current_listed || current;
    text += fmt::format("\n  /model {}  {}  {}{}", r.alias, r.name, r.url, current ? current_mark : "");
  }
  // The model in use is always named, even when it has no alias.
  if (!current_listed) text += fmt::format("\n  {}  {} (current, no alias)", current_text(choices), current_url);
  if (routes.empty()) text += fmt::format("\nNo model can be chosen with /model: {}.", no_route_reason(choices));
  if (choices.manifest_models) {
    std::string idle;
    for (const auto& m : *choices.manifest_models)
      if (!routed(m, routes)) idle += fmt::format("\n  {}  {}", m.alias, m.name);
    if (!idle.empty())
      text += fmt::format("\nNot running, so not choosable (a model server on {} must serve one first):{}",
                          other_ports_text(choices.port), idle);
  }
  return text;
}

std::string unknown_alias_text(const std::string& alias, const std::vector<ModelRoute>& routes,
                               const ModelChoices& choices) {
  std::string available;
  for (std::size_t i = 0; i < routes.size(); ++i) {
    if (i > 0) available += ", ";
    available += routes[i].alias;
  }
  if (routes.empty()) available = fmt::format("none ({})", no_route_reason(choices));
  // A model the manifest knows but no server runs is named as such.
  if (choices.manifest_models) {
    if (auto known = config::resolve_model_alias(alias, *choices.manifest_models); known && !routed(*known, routes))
      return fmt::format("{} ({}) is not running: a model server on {} must serve it before /model can switch to it. "
                         "Available: {}",
                         known->name, known->alias, other_ports_text(choices.port), available);
  }
  return fmt::format("Unknown model alias '{}'. Available: {}", alias, available);
}

asio::thread_pool& blocking_pool() { return rt::Runtime::current_blocking(); }

// --- the task -------------------------------------------------------------------------

void AgentTaskHandle::abort() const {
  if (close_commands_) close_commands_();
}

namespace {

struct TaskContext {
  explicit TaskContext(AgentLoop l) : loop(std::move(l)) {}
  std::unique_ptr<agent::Agent> agent;
  AgentLoop loop;
  std::shared_ptr<ClassifierSlot> slot = std::make_shared<ClassifierSlot>();
};

// Offers without waiting; lost when the channel is full or closed.
void offer(const agent::EventSender& tx, AgentEvent ev) { (void)tx.try_send(std::move(ev)); }

rt::Task<void> answer(agent::EventSender tx, std::string text) {
  AgentEvent out = agent::CommandOutput{std::move(text)};
  co_await tx.send(std::move(out));
  AgentEvent done = agent::Done{};
  co_await tx.send(std::move(done));
}

void start_classifier(TaskContext& ctx) {
  auto make = ctx.loop.make_classifier ? ctx.loop.make_classifier : [] { return classifier::Classifier::create(); };
  auto* pool = ctx.loop.blocking ? ctx.loop.blocking : &blocking_pool();
  auto work = [make = std::move(make), slot = ctx.slot, tx = ctx.loop.events]() {
    const auto started = std::chrono::steady_clock::now();
    auto built = make();
    if (!built) {
      const std::string why = fmt::format("{}", built.error());
      // A build without the embedding model is no fault: the routing it
      // feeds is off, said once in words, with where it was looked for.
      if (why == embeddings::kModelNotFound) {
        const auto exe = embeddings::executable_path();
        offer(tx, agent::Warning{classifier_off_text(exe ? embeddings::bundle_cache_dir(*exe) : std::nullopt), true});
        return;
      }
      offer(tx, agent::Warning{fmt::format("Classifier init failed: {}", why)});
      return;
    }
    if (!slot->store(std::move(*built))) return;
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    offer(tx, agent::Warning{fmt::format("Classifier ready ({:.1f}s)", secs)});
  };
  // Nothing waits for it.
  asio::post(*pool, std::move(work));
}

// `ctx` is owned by the calling task, which awaits this at once.
rt::Task<void> handle_message(TaskContext& ctx, std::string text) {
  agent::EventSender turn_tx = ctx.loop.events;
  // The turn's Done is held back until the turn's outcome is known: the
  // terminal stops reading at Done, and a failed turn's error must be shown
  // with that turn, not above the next one's answer.
  auto held_done = std::make_shared<bool>(false);
  // The last warning of the turn: the agent reports the error it returns
  // itself, and it is said once.
  auto last_warning = std::make_shared<std::string>();
  agent::EventSink sink = [turn_tx, held_done, last_warning](AgentEvent ev) {
    if (std::holds_alternative<agent::Done>(ev)) {
      *held_done = true;
      return;
    }
    if (const auto* w = std::get_if<agent::Warning>(&ev)) *last_warning = w->message;
    (void)turn_tx.try_send(std::move(ev));
  };
  if (auto c = ctx.slot->get()) {
    auto* pool = ctx.loop.blocking ? ctx.loop.blocking : &blocking_pool();
    if (ctx.loop.classify_route_and_switch) {
      // The whole step runs on the pool; the agent waits here meanwhile.
      auto step = [&ctx, &c, &text, &sink] {
        ctx.loop.classify_route_and_switch(*c, text, ctx.loop.routes, *ctx.agent, ctx.loop.current_model, sink);
      };
      co_await rt::spawn_blocking(*pool, std::move(step));
    } else {
      co_await classify_route_and_switch_blocking(*pool, c, text, ctx.loop.routes, *ctx.agent, ctx.loop.current_model,
                                                  sink);
    }
  }
  auto result = co_await ctx.agent->process_message(std::move(text), sink);
  if (!result && last_warning->find(result.error().message()) == std::string::npos) {
    AgentEvent warning = agent::Warning{fmt::format("Error: {}", result.error())};
    co_await turn_tx.send(std::move(warning));
  }
  if (*held_done) {
    // Waits for room: a lost Done would leave the terminal waiting forever.
    AgentEvent done = agent::Done{};
    co_await turn_tx.send(std::move(done));
  }
}

std::string change_directory(agent::Agent& agent, const std::string& path) {
  if (path.empty()) return agent.project_dir().string();
  auto changed = agent.change_directory(path);
  if (!changed) return fmt::format("Error: {}", changed.error());
  return *changed;
}

std::string switch_model(TaskContext& ctx, const std::string& alias) {
  agent::Agent& agent = *ctx.agent;
  const std::string current_url = agent.client().base_url();
  if (alias.empty()) return model_list_text(ctx.loop.routes, current_url, ctx.loop.choices);

  const auto route = ctx.loop.resolve_alias ? ctx.loop.resolve_alias(alias, ctx.loop.routes)
                                            : config::resolve_model_alias(alias, ctx.loop.routes);
  if (!route) return unknown_alias_text(alias, ctx.loop.routes, ctx.loop.choices);
  if (route->url == current_url) return fmt::format("Already using {}", route->name);

  // Headers for the route's provider (none when they cannot be built), the
  // current-model cell and the debug display name follow the switch.
  (void)switch_agent_to_route(agent, *route, ctx.loop.current_model);
  // A manual switch starts the conversation afresh.
  agent.clear_conversation();
  agent.set_turn_count(0);
  return fmt::format("Switched to {} on port {}. Conversation history cleared.", route->name, route->port);
}

rt::Task<void> agent_task(std::shared_ptr<TaskContext> ctx) {
  const auto& tx = ctx->loop.events;
  if (ctx->loop.load_session) {
    const std::string& path = *ctx->loop.load_session;
    auto loaded = ctx->agent->load_session(path);
    if (loaded) {
      offer(tx, agent::Warning{fmt::format("Loaded {} messages from session trace {}", *loaded, path)});
    } else {
      offer(tx, agent::Warning{fmt::format("Failed to load session {}: {:#}", path, loaded.error())});
    }
  }
  start_classifier(*ctx);

  for (;;) {
    auto next = co_await ctx->loop.commands.receive();
    if (!next) break;
    TuiCommand cmd = std::move(*next);
    if (auto* m = std::get_if<TuiCommand::Message>(&cmd.value)) {
      co_await handle_message(*ctx, std::move(m->text));
    } else if (std::holds_alternative<TuiCommand::Clear>(cmd.value)) {
      ctx->agent->clear_conversation();
      ctx->agent->set_turn_count(0);
    } else if (std::holds_alternative<TuiCommand::Quit>(cmd.value)) {
      break;
    } else if (std::holds_alternative<TuiCommand::Cancel>(cmd.value)) {
      offer(tx, agent::Warning{"Cancel requested but not yet implemented for in-flight operations."});
    } else if (auto* d = std::get_if<TuiCommand::Dump>(&cmd.value)) {
      std::string text = ctx->agent->dump_conversation(d->path);
      co_await answer(tx, std::move(text));
    } else if (auto* cd = std::get_if<TuiCommand::ChangeDirectory>(&cmd.value)) {
      std::string text = change_directory(*ctx->agent, cd->path);
      co_await answer(tx, std::move(text));
    } else if (auto* sw = std::get_if<TuiCommand::SwitchModel>(&cmd.value)) {
      std::string text = switch_model(*ctx, sw->alias);
      co_await answer(tx, std::move(text));
    }
  }
  // The agent and the channel ends go with the task.
}

}  // namespace

AgentTaskHandle spawn_agent_loop(asio::any_io_executor ex, AgentLoop loop) {
  auto close_commands = loop.commands.closer();
  loop.agent.step_mode = false;
  auto ctx = std::make_shared<TaskContext>(std::move(loop));
  ctx->agent = std::make_unique<agent::Agent>(ctx->loop.agent, ctx->loop.open_trace);
  // A sender for the end handler, to report a failure; it goes when the
  // task has ended, with the task's own.
  agent::EventSender events = ctx->loop.events;
  auto on_end = [events = std::move(events)](std::exception_ptr failure) mutable {
    if (failure) {
      // The terminal may be waiting for this turn's end.
      offer(events, agent::Warning{fmt::format("Error: the agent task failed: {}", rt::describe_exception(failure))});
      offer(events, agent::Done{});
    }
    events = agent::EventSender(nullptr);
  };
  auto task = agent_task(std::move(ctx));
  auto spawned = rt::spawn(std::move(ex), "agent", std::move(task), std::move(on_end));
  return AgentTaskHandle(std::move(spawned), std::move(close_commands));
}

}  // namespace fennowl::orchestrator

namespace fennowl {
template class ChannelSender<orchestrator::TuiCommand>;
template class ChannelReceiver<orchestrator::TuiCommand>;
}  // namespace fennowl
