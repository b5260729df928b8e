// Model downgrade under memory pressure: when the memory monitor reports
// Critical, the local llama-server is restarted on the same port with the
// first manifest model of the next smaller size class. Warning and
// PromotionAvailable states become agent events for the user.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "agent/event_channel.h"
#include "agent_cli/memory_monitor.h"
#include "model_manifest.h"
#include "base/runtime.h"
#include "agent_cli/server.h"
#include "base/watch.h"

namespace fennowl::orchestrator {

// The session's server manager behind an asynchronous mutex, shared by local
// mode (for the final stop) and the downgrade task (for restarts).
class SharedServer {
 public:
  explicit SharedServer(std::unique_ptr<server::ServerManager> manager);
  ~SharedServer();
  SharedServer(const SharedServer&) = delete;
  SharedServer& operator=(const SharedServer&) = delete;

  // Holds the lock while it lives.
  class Guard {
   public:
    Guard(Guard&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
    Guard& operator=(Guard&&) = delete;
    ~Guard();
    server::ServerManager& operator*() const { return *owner_->manager_; }
    server::ServerManager* operator->() const { return owner_->manager_.get(); }

   private:
    friend class SharedServer;
    explicit Guard(SharedServer* owner) : owner_(owner) {}
    SharedServer* owner_;
  };

  // Waits until no one else holds the lock.
  rt::Task<Guard> lock();

 private:
  void unlock();
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<server::ServerManager> manager_;
};

// The next smaller size class; none below tiny.
std::optional<model_manifest::ModelTier> smaller_tier(model_manifest::ModelTier tier);

inline constexpr std::string_view kSmallestModel = "Already on smallest model \u2014 cannot downgrade";

struct ModelSwapTask {
  Watch<std::optional<memory_monitor::HealthEvent>>::Receiver health;
  agent::EventSender events;
  model_manifest::Manifest manifest;
  std::shared_ptr<SharedServer> server;
  std::uint16_t port = 0;
  bool enable_mtp = false;
  double total_ram_gb = 0;
  // The manifest entry the running server was configured from.
  std::string current_id;
  // Finds a model's file; `find_model_file` when empty.
  std::function<Result<std::filesystem::path>(const model_manifest::ModelDef&)> locate;
};

// Reacts to every health state published until the health channel's
// senders are gone (or the task is abandoned).
rt::Task<void> model_swap_task(ModelSwapTask task);

}  // namespace fennowl::orchestrator
