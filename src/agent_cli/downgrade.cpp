/*
 * Turns memory health states into agent events and, under critical pressure, restarts the local
 * model server with a smaller model. One loop waits for a state, copies it and awaits its handler
 * before it looks for the next, so the handlers share the task's current model id without a lock.
 * A downgrade settles the target and its file first, then takes the server lock and keeps it
 * through the swap and any rollback. Whoever else uses the server through that lock waits
 * meanwhile.
 */
#include "agent_cli/downgrade.h"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <fmt/format.h>

#include "agent_cli/server_config.h"

// GCC 12 mistakes the coroutine frame's own operator new/delete pair for a
// mismatch in large coroutines (a false positive of its inliner).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace fennowl::orchestrator {

namespace asio = rt::asio;
using agent::AgentEvent;
using memory_monitor::HealthEvent;
using memory_monitor::SystemHealth;
using model_manifest::ModelDef;
using model_manifest::ModelTier;

// --- shared server ------------------------------------------------------------

// A one-place channel used as a semaphore: holding the lock is having a
// value in it. It is created on first use with the locker's executor.
struct SharedServer::Impl {
  // Guards the creation of `ch` and its use in unlock(); a coroutine waiting for its turn does not
  // hold it.
  std::mutex mu;
  std::optional<asio::experimental::concurrent_channel<void(boost::system::error_code)>> ch;
};

SharedServer::SharedServer(std::unique_ptr<server::ServerManager> manager)
    : impl_(std::make_unique<Impl>()), manager_(std::move(manager)) {}

// Defined here because destroying `impl_` needs the complete Impl, which the header only declares.
SharedServer::~SharedServer() = default;

SharedServer::Guard::~Guard() {
  // A moved-from guard has a null owner, so handing a guard on does not release the lock twice.
  if (owner_) owner_->unlock();
}

rt::Task<SharedServer::Guard> SharedServer::lock() {
  auto ex = co_await asio::this_coro::executor;
  asio::experimental::concurrent_channel<void(boost::system::error_code)>* ch = nullptr;
  {
    // This block must end before the co_await below: unlock() takes the same mutex, so a waiter
    // suspended with it held would block the holder that has to wake it.
    std::lock_guard lk(impl_->mu);
    if (!impl_->ch) impl_->ch.emplace(ex, 1);
    ch = &*impl_->ch;
  }
  boost::system::error_code ec;
  // With room for one value, the first send completes at once; a second waits until unlock() takes
  // the first value out.
  co_await ch->async_send(boost::system::error_code{}, asio::redirect_error(asio::use_awaitable, ec));
  co_return Guard(this);
}

void SharedServer::unlock() {
  std::lock_guard lk(impl_->mu);
  if (impl_->ch) impl_->ch->try_receive([](boost::system::error_code) {});
}

// --- the task -------------------------------------------------------------------

std::optional<ModelTier> smaller_tier(ModelTier tier) {
  switch (tier) {
    case ModelTier::Large:
      return ModelTier::Default;
    case ModelTier::Default:
      return ModelTier::Small;
    case ModelTier::Small:
      return ModelTier::Tiny;
    case ModelTier::Tiny:
      return std::nullopt;
  }
  return std::nullopt;
}

namespace {

rt::Task<void> send(agent::EventSender tx, AgentEvent ev) { co_await tx.send(std::move(ev)); }

rt::Task<void> warn(agent::EventSender tx, std::string text) {
  AgentEvent ev = agent::Warning{std::move(text)};
  co_await tx.send(std::move(ev));
}

// The result points into `m.models`, so it is valid while that vector is left unchanged.
const ModelDef* find_by_id(const model_manifest::Manifest& m, const std::string& id) {
  for (const auto& d : m.models)
    if (d.id == id) return &d;
  return nullptr;
}

// `t` is the calling task's own, awaited at once.
rt::Task<void> downgrade(ModelSwapTask& t, HealthEvent ev) {
  const ModelDef* current = find_by_id(t.manifest, t.current_id);
  const auto target_tier = current ? smaller_tier(current->tier) : std::nullopt;
  const ModelDef* target = nullptr;
  if (target_tier) {
    for (const auto& d : t.manifest.models) {
      if (d.tier == *target_tier) {
        target = &d;
        break;
      }
    }
  }
  if (!current || !target) {
    std::string text(kSmallestModel);
    co_await warn(t.events, std::move(text));
    co_return;
  }

  // Looked up before the lock is taken, so a missing file leaves the running server untouched.
  auto path = t.locate ? t.locate(*target) : find_model_file(*target);
  if (!path) {
    std::string text = fmt::format("Downgrade model not found: {}", path.error());
    co_await warn(t.events, std::move(text));
    co_return;
  }
  auto config = config::ServerConfig::from_model_def(*path, t.port, *target);
  // A speculative type already set from the manifest entry wins over the flag.
  if (t.enable_mtp && !config.spec_type) {
    config.spec_type = "draft-mtp";
    config.spec_draft_n_max = 2;
  }

  auto guard = co_await t.server->lock();
  // A copy, because the rollback needs the old settings after swap_model has been given new ones.
  const config::ServerConfig previous = guard->config();
  auto swapped = co_await guard->swap_model(std::move(config));
  if (!swapped) {
    // Never leave the session without a server: bring the previous model back.
    config::ServerConfig again = previous;
    auto restored = co_await guard->swap_model(std::move(again));
    std::string text =
        restored ? fmt::format("Model downgrade failed: {}. Restarted {}.", swapped.error(), current->name)
                 : fmt::format("Model downgrade failed: {}. Restarting {} also failed: {}", swapped.error(),
                               current->name, restored.error());
    co_await warn(t.events, std::move(text));
    co_return;  // the guard is released after the event was queued
  }
  // Reached after a successful swap alone: after a failure the id still names the old model, and
  // the next Critical state tries the same target again. `current` points into the manifest, so
  // its name below is still the old one.
  t.current_id = target->id;
  AgentEvent swap = agent::ModelSwap{current->name, target->name,
                                     fmt::format("System was thrashing (page-outs: {}/5s)", ev.pageout_delta)};
  co_await send(t.events, std::move(swap));
}

// Offers a larger or different model by event and swaps nothing itself.
rt::Task<void> promotion_check(ModelSwapTask& t) {
  const double ram = t.total_ram_gb;
  // Clamped first, since converting a double outside the target's range is undefined; the fraction
  // is dropped, so 31.9 gives 31 and -1 gives 0.
  const auto gb = ram <= 0 ? 0U : ram >= 4294967295.0 ? 4294967295U : static_cast<std::uint32_t>(ram);
  const ModelDef* choice = t.manifest.select_initial_model(gb);
  if (choice && choice->id != t.current_id) {
    AgentEvent ev = agent::PromotionAvailable{choice->name};
    co_await send(t.events, std::move(ev));
  }
}

}  // namespace

rt::Task<void> model_swap_task(ModelSwapTask t) {
  for (;;) {
    if (!co_await t.health.changed()) co_return;
    const std::optional<HealthEvent> value = t.health.borrow_and_update();
    // The channel can hold no state yet; there is nothing to react to then.
    if (!value) continue;
    switch (value->health) {
      case SystemHealth::Normal:
        break;
      case SystemHealth::Warning: {
        AgentEvent ev = agent::MemoryWarning{value->pageout_delta, value->swap_used_mb, value->tok_per_sec};
        co_await send(t.events, std::move(ev));
        break;
      }
      case SystemHealth::Critical:
        co_await downgrade(t, *value);
        break;
      case SystemHealth::PromotionAvailable:
        co_await promotion_check(t);
        break;
    }
  }
}

}  // namespace fennowl::orchestrator
