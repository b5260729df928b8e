// What the windows and the chat engine use of the app's local services: the
// model-server supervisor, the proxy supervisor and the model downloader.
// The Qt implementations live in app/src/services/; tests use the fakes in
// tests/app/fakes/. Everything here is called on the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fennowl::app {

struct ModelDefinition;

// The state of a supervised server. Two failed states are equal when their
// messages are equal texts.
struct ServerState {
  enum class Kind { notRunning, starting, running, failed };
  Kind kind = Kind::notRunning;
  // Failed: what went wrong, its first line in words, the lines after it
  // (if any) the server's own. Starting: what kind of start, when not the
  // first ("Restarting after a crash ..."), else empty.
  std::string message;

  static ServerState notRunning() { return {}; }
  static ServerState starting(std::string note = {}) { return {Kind::starting, std::move(note)}; }
  static ServerState running() { return {Kind::running, {}}; }
  static ServerState failed(std::string text) { return {Kind::failed, std::move(text)}; }

  bool isRunning() const { return kind == Kind::running; }
  bool isFailed() const { return kind == Kind::failed; }
  bool operator==(const ServerState&) const = default;
  // The message's first line; `details` the lines after it.
  std::string headline() const { return message.substr(0, message.find('\n')); }
  std::string details() const {
    const auto nl = message.find('\n');
    return nl == std::string::npos ? std::string() : message.substr(nl + 1);
  }
};
using LlamaServerState = ServerState;
using ProxyServerState = ServerState;

// One supervised model server on 127.0.0.1.
struct LlamaServerInstance {
  std::string modelId;    // the manifest entry's id
  std::string modelName;  // the entry's name
  std::uint16_t port = 0;
  LlamaServerState state;
  bool operator==(const LlamaServerInstance&) const = default;
};

// Receives the supervisor's changes. For the primary, the per-model change
// arrives before the overall one.
class LlamaServerManagerDelegate {
 public:
  virtual ~LlamaServerManagerDelegate() = default;
  virtual void serverStateDidChange(const LlamaServerState& state) = 0;
  virtual void instanceStateDidChange(const std::string& modelId, const LlamaServerState& state) = 0;
};

// The app's one supervisor of llama-server processes.
class ModelServerSupervisor {
 public:
  static constexpr std::uint16_t basePort = 8787;

  virtual ~ModelServerSupervisor() = default;
  virtual LlamaServerState state() const = 0;
  // The instance registered under the primary model id; not checked to run.
  virtual std::optional<LlamaServerInstance> primaryInstance() const = 0;
  virtual std::vector<LlamaServerInstance> runningInstances() const = 0;
  virtual std::vector<std::string> runningModelNames() const = 0;
  virtual std::optional<LlamaServerInstance> instance(std::string_view modelId) const = 0;
  // Without a binary path the bundled llama-server is used. Does nothing
  // while starting or running.
  virtual void start(std::optional<std::string> binaryPath = std::nullopt) = 0;
  // The start the app makes at its launch: as `start`, but a model that
  // could not start at the launch before is not tried again.
  virtual void startAtLaunch(std::optional<std::string> binaryPath = std::nullopt) { start(std::move(binaryPath)); }
  virtual void stopAll() = 0;
  // Held, not owned; null detaches.
  virtual void setDelegate(LlamaServerManagerDelegate* delegate) = 0;
  // Set while the model chosen last could not start and the model that ran
  // before it runs again instead: the failure and the model now running.
  virtual std::optional<std::string> startFailureNote() const { return std::nullopt; }
  // Why the model could not start when it was last tried, remembered across
  // launches until it runs or its file changes (the message of a failed
  // state); none otherwise.
  virtual std::optional<std::string> modelStartFailure(std::string_view modelId) const {
    (void)modelId;
    return std::nullopt;
  }
  // The model is no longer offered (a model file the user removed): it is
  // not gone back to after a failure, nor at the next launch, and what was
  // remembered of its starts is dropped. Its server is not stopped here.
  virtual void forgetModel(std::string_view modelId) { (void)modelId; }
  // The state as every window tells it: `state()`, except that with nothing
  // running or starting, a model the next start would run that could not
  // start when last tried is told as failed, for its remembered reason (the
  // one its card shows).
  virtual LlamaServerState reportedState() const { return state(); }
};

class ProxySupervisorDelegate {
 public:
  virtual ~ProxySupervisorDelegate() = default;
  virtual void proxyStateDidChange(const ProxyServerState& state) = 0;
};

// The supervisor of fennowl-proxy on 8800.
class ProxySupervisor {
 public:
  static constexpr std::uint16_t defaultPort = 8800;

  virtual ~ProxySupervisor() = default;
  virtual ProxyServerState state() const = 0;
  virtual void setDelegate(ProxySupervisorDelegate* delegate) = 0;
};

// Callbacks of one download, on the main thread; didFinish and didFail at
// most once per download.
class ModelDownloaderDelegate {
 public:
  virtual ~ModelDownloaderDelegate() = default;
  // total below 1 when unknown
  virtual void downloadDidUpdateProgress(std::int64_t downloaded, std::int64_t total) = 0;
  virtual void downloadDidBeginVerification() = 0;
  virtual void downloadDidFinish() = 0;
  virtual void downloadDidFail(const std::string& error) = 0;
};

// Downloads one model's file into its app-support folder, verifies it and
// moves it into place.
class ModelDownloader {
 public:
  virtual ~ModelDownloader() = default;
  virtual void setDelegate(ModelDownloaderDelegate* delegate) = 0;
  // A failure found before the transfer starts is reported from inside.
  virtual void startDownload() = 0;
  virtual void cancel() = 0;
};

using ModelDownloaderFactory = std::function<std::unique_ptr<ModelDownloader>(const ModelDefinition&)>;

}  // namespace fennowl::app
