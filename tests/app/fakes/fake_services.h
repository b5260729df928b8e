// Fakes of the app's service interfaces (core/services.h) for tests of the
// windows and the chat engine: plain values a test sets, calls they record,
// and changes a test pushes to the delegate as the real services would.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/manifest.h"
#include "core/services.h"

namespace fennowl::app::fakes {

class FakeModelServerSupervisor final : public ModelServerSupervisor {
 public:
  // --- the interface -------------------------------------------------------
  LlamaServerState state() const override { return state_; }
  std::optional<LlamaServerInstance> primaryInstance() const override;
  std::vector<LlamaServerInstance> runningInstances() const override;
  std::vector<std::string> runningModelNames() const override;
  std::optional<LlamaServerInstance> instance(std::string_view modelId) const override;
  // Recorded; then `onStart` runs when set (a test may push changes there).
  void start(std::optional<std::string> binaryPath = std::nullopt) override;
  // Recorded; then does what the real one does: forgets every instance and
  // the primary, sets not running and reports it.
  void stopAll() override;
  void setDelegate(LlamaServerManagerDelegate* delegate) override { delegate_ = delegate; }
  std::optional<std::string> startFailureNote() const override { return failureNote_; }
  LlamaServerState reportedState() const override { return reported_ ? *reported_ : state_; }

  // --- what a test sets (nothing is reported) --------------------------------
  void setState(LlamaServerState state) { state_ = std::move(state); }
  // Replaces the instance table (kept in this order).
  void setInstances(std::vector<LlamaServerInstance> instances) { instances_ = std::move(instances); }
  // Adds the instance, or replaces the one with the same model id.
  void putInstance(const LlamaServerInstance& instance);
  void setPrimaryModelId(std::optional<std::string> id) { primaryModelId_ = std::move(id); }
  const std::optional<std::string>& primaryModelId() const { return primaryModelId_; }
  void setFailureNote(std::optional<std::string> note) { failureNote_ = std::move(note); }
  // What reportedState answers instead of the state (a remembered failure).
  void setReportedState(std::optional<LlamaServerState> state) { reported_ = std::move(state); }

  // --- changes a test pushes, reported as the real supervisor reports them --
  // Sets the overall state and reports serverStateDidChange.
  void pushState(const LlamaServerState& state);
  // Sets the instance's state (adding an instance with that id when there is
  // none) and reports instanceStateDidChange; for the primary instance the
  // overall state follows with serverStateDidChange, after the per-model one.
  void pushInstanceState(const std::string& modelId, const LlamaServerState& state);
  // Registers `instance` as the primary and pushes its state as above.
  void pushPrimary(const LlamaServerInstance& instance);

  // --- what was called ---------------------------------------------------
  const std::vector<std::optional<std::string>>& startCalls() const { return startCalls_; }
  int stopAllCalls() const { return stopAllCalls_; }
  LlamaServerManagerDelegate* delegate() const { return delegate_; }

  std::function<void(const std::optional<std::string>& binaryPath)> onStart;

 private:
  LlamaServerInstance* find(std::string_view modelId);

  LlamaServerState state_;
  std::vector<LlamaServerInstance> instances_;
  std::optional<std::string> primaryModelId_;
  std::optional<std::string> failureNote_;
  std::optional<LlamaServerState> reported_;
  LlamaServerManagerDelegate* delegate_ = nullptr;
  std::vector<std::optional<std::string>> startCalls_;
  int stopAllCalls_ = 0;
};

class FakeProxySupervisor final : public ProxySupervisor {
 public:
  ProxyServerState state() const override { return state_; }
  void setDelegate(ProxySupervisorDelegate* delegate) override { delegate_ = delegate; }

  // Sets the state without reporting it.
  void setState(ProxyServerState state) { state_ = std::move(state); }
  // Sets the state and reports proxyStateDidChange.
  void pushState(const ProxyServerState& state);
  ProxySupervisorDelegate* delegate() const { return delegate_; }

 private:
  ProxyServerState state_;
  ProxySupervisorDelegate* delegate_ = nullptr;
};

// A downloader a test drives: it records startDownload and cancel, and the
// test makes it report progress, verification, the end or a failure. Like
// the real one it reports didFinish / didFail at most once per download.
class FakeModelDownloader final : public ModelDownloader {
 public:
  explicit FakeModelDownloader(ModelDefinition model) : model_(std::move(model)) {}

  void setDelegate(ModelDownloaderDelegate* delegate) override { delegate_ = delegate; }
  // Recorded. When `failOnStart` is set, the failure is reported from inside
  // this call (as the real one does for a model that cannot be downloaded).
  void startDownload() override;
  void cancel() override { ++cancelCalls_; }

  void progress(std::int64_t downloaded, std::int64_t total);
  void beginVerification();
  // Each reports only when the download has not ended yet; false otherwise.
  bool finish();
  bool fail(const std::string& error);

  const ModelDefinition& model() const { return model_; }
  ModelDownloaderDelegate* delegate() const { return delegate_; }
  int startCalls() const { return startCalls_; }
  int cancelCalls() const { return cancelCalls_; }
  bool ended() const { return ended_; }
  // The owner of the downloader the factory handed out dropped it; its
  // delegate is detached then.
  bool released() const { return released_; }
  void release() {
    released_ = true;
    delegate_ = nullptr;
  }

  std::optional<std::string> failOnStart;

 private:
  ModelDefinition model_;
  ModelDownloaderDelegate* delegate_ = nullptr;
  int startCalls_ = 0;
  int cancelCalls_ = 0;
  bool ended_ = false;
  bool released_ = false;
};

// Makes FakeModelDownloaders. The caller of the factory owns a handle that
// forwards to the fake; the factory keeps the fake itself, so a test can
// still look at it (released()) after the handle is gone.
class FakeModelDownloaderFactory {
 public:
  // Copies of the function share this factory: keep it alive while they are used.
  ModelDownloaderFactory factory();

  const std::vector<std::shared_ptr<FakeModelDownloader>>& made() const { return made_; }
  // The last one made for that model id, or null.
  FakeModelDownloader* last(std::string_view modelId) const;
  // Set on every new downloader.
  std::optional<std::string> failOnStart;

 private:
  std::vector<std::shared_ptr<FakeModelDownloader>> made_;
};

// A delegate that records what it is told, for tests of the fakes' users.
struct RecordingDownloadDelegate final : ModelDownloaderDelegate {
  struct Event {
    enum class Kind { progress, verification, finish, fail };
    Kind kind;
    std::int64_t downloaded = 0;
    std::int64_t total = 0;
    std::string error;
  };
  void downloadDidUpdateProgress(std::int64_t downloaded, std::int64_t total) override {
    events.push_back({Event::Kind::progress, downloaded, total, {}});
  }
  void downloadDidBeginVerification() override { events.push_back({Event::Kind::verification, 0, 0, {}}); }
  void downloadDidFinish() override { events.push_back({Event::Kind::finish, 0, 0, {}}); }
  void downloadDidFail(const std::string& error) override { events.push_back({Event::Kind::fail, 0, 0, error}); }
  std::vector<Event> events;
};

// Records supervisor reports in order ("state", or the model id).
struct RecordingServerDelegate final : LlamaServerManagerDelegate {
  struct Event {
    std::string modelId;  // empty for the overall state
    LlamaServerState state;
    bool operator==(const Event&) const = default;
  };
  void serverStateDidChange(const LlamaServerState& state) override { events.push_back({{}, state}); }
  void instanceStateDidChange(const std::string& modelId, const LlamaServerState& state) override {
    events.push_back({modelId, state});
  }
  std::vector<Event> events;
};

struct RecordingProxyDelegate final : ProxySupervisorDelegate {
  void proxyStateDidChange(const ProxyServerState& state) override { states.push_back(state); }
  std::vector<ProxyServerState> states;
};

// A small model entry for tests.
ModelDefinition makeModel(std::string id, std::string name = "Test Model", std::int64_t minRamGB = 8);

}  // namespace fennowl::app::fakes
