// The app's supervisor of llama-server: starts the model its policy
// (ModelStartPolicy) picks, tells the policy what became of it, sweeps stale
// servers, finds a port, launches one server (the primary), polls its health,
// writes its port file once it answers, restarts it after a crash with a
// back-off, and stops it on request.
//
// Everything runs on the main thread (each operation checks it): health
// answers, timers and child exits arrive there as signals. Only the stale
// sweep, which waits for lsof and ps and may sleep, runs on a worker thread;
// the start goes on on the main thread afterwards. The manager reads
// "starting" from the moment a start begins, sweep included. Sweeps run one
// at a time, and one that stopAll (or the start after it) has replaced
// signals and removes nothing more.
#pragma once

#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTimer>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/bundle.h"
#include "core/manifest.h"
#include "core/services.h"
#include "services/model_start_policy.h"

namespace fennowl::app {

// The pieces of a primary start that the supervisor takes from the rest of
// the app (model selection, ports, port files, launch arguments). Tests
// replace them; `defaultLlamaServerSteps` wires the real ones.
struct LlamaServerSteps {
  // The stale sweep; runs on a worker thread. It stops, signalling nothing
  // more, once `superseded` answers true.
  std::function<void(const std::function<bool()>& superseded)> cleanupOnStartup;
  // llama-server in the bundle, when it is there and executable.
  std::function<std::optional<std::string>()> findLlamaServer;
  std::function<std::optional<ModelManifest>()> loadManifest;
  std::function<std::optional<ModelDefinition>(const ModelManifest&)> selectModel;
  std::function<std::optional<std::string>(const ModelDefinition&)> findModelFile;
  // The user's own model file when it is their choice: it needs no manifest
  // and runs before the selection's model.
  std::function<std::optional<std::pair<ModelDefinition, std::string>>()> userModel;
  // The user's own model file, chosen or not: the only file of theirs a
  // remembered id (the model that ran last) may start.
  std::function<std::optional<std::string>()> userModelFile;
  std::function<std::optional<std::uint16_t>(std::uint16_t startingFrom)> allocatePort;
  // Both log their console line; without a pid only "cannot write" is
  // logged.
  std::function<void(std::uint16_t port, std::optional<std::int64_t> serverPid)> writePortFile;
  std::function<void(std::uint16_t port)> deletePortFile;
  std::function<QStringList(const ModelDefinition&, const std::string& modelPath, std::uint16_t port,
                            std::int64_t ramGB)>
      buildArguments;
  std::function<std::int64_t()> machineRAMGB;
  // What the app remembers of its starts across launches; without these,
  // nothing is remembered.
  std::function<ModelStartMemory()> recallStarts;
  std::function<void(const ModelStartMemory&)> rememberStarts;
};

class UserDefaults;

// The real steps for the user's `home`, the app `bundle` (none: no bundled
// llama-server, manifest or models) and the user defaults that hold the
// user's model choice (must outlive the steps).
LlamaServerSteps defaultLlamaServerSteps(const std::string& home, std::optional<Bundle> bundle,
                                         UserDefaults& defaults);

struct LlamaServerTimings {
  int healthPollMs = 500;
  int healthTimeoutMs = 60000;  // the poll gives up after strictly more than this
  int requestTimeoutMs = 2000;
  int killAfterMs = 3000;
  std::vector<int> restartBackoffMs{1000, 3000, 8000};
};

// The reason in a llama-server log that ended before the server was ready:
// the error line that names the cause (else the first error line), then the
// last error line, joined by "; ", each without the time and level the
// server writes first ("0.00.025.921 E "), its part's tag ("srv") and the
// logging function's name, and cut to 240 characters; read from the last
// 64 KiB of the file; empty when the log holds no error line. Where lines
// carry a level, the error lines are those of level E.
std::string llamaServerFailureReason(const std::string& logFile);
// The same reason read from text the server wrote (its standard error): of
// the last 64 KiB; `startsMidLine` when the text's first line was cut off
// (it is then passed over).
std::string llamaServerFailureReasonIn(std::string_view text, bool startsMidLine);
inline constexpr std::size_t kFailureTailBytes = 64 * 1024;

// What is kept of a server's standard error: its last `capacity` bytes at
// least, in memory of at most twice that, at a cost linear in what is
// added.
class BoundedTail {
 public:
  explicit BoundedTail(std::size_t capacity = kFailureTailBytes) : capacity_(capacity) {}
  void append(std::string_view bytes);
  // The last `capacity` bytes (fewer when less came), and whether bytes
  // before them were let go.
  std::string_view text() const;
  bool cut() const { return dropped_ || buffer_.size() > capacity_; }
  void clear() {
    buffer_.clear();
    dropped_ = false;
  }

 private:
  std::size_t capacity_;
  std::string buffer_;
  bool dropped_ = false;
};

class LlamaServerManager;

// One llama-server process for one model on one port.
class LlamaServerProcess final : public QObject {
  Q_OBJECT

 public:
  LlamaServerProcess(std::string modelId, std::string modelName, std::uint16_t port, QNetworkAccessManager* network,
                     const LlamaServerTimings& timings, std::optional<QProcessEnvironment> environment);
  ~LlamaServerProcess() override;

  const std::string& modelId() const { return modelId_; }
  const std::string& modelName() const { return modelName_; }
  std::uint16_t port() const { return port_; }
  const LlamaServerState& state() const { return state_; }
  std::optional<std::int64_t> pid() const { return pid_; }
  // The server answered its health check at least once.
  bool everHealthy() const { return everHealthy_; }
  LlamaServerInstance snapshot() const { return {modelId_, modelName_, port_, state_}; }

  void start(const std::string& binary, const QStringList& arguments);
  // A failed server's reason as its supervisor tells it (once it has given
  // up restarting it): the instance's card says the same. Only a failed one.
  void retell(std::string message);
  // Stops the server at the caller's request: its exit counts as no crash.
  void stop();

  // Held, not owned.
  LlamaServerManagerDelegate* delegate = nullptr;
  std::function<void(int status)> onUnexpectedExit;

 private:
  void setState(LlamaServerState state);
  void startHealthPolling();
  void stopHealthPolling();
  void checkHealth();
  void onFinished(QProcess* process);
  void readStandardError(QProcess& process);

  std::string modelId_;
  std::string modelName_;
  std::uint16_t port_;
  QNetworkAccessManager* network_;
  LlamaServerTimings timings_;
  std::optional<QProcessEnvironment> environment_;
  LlamaServerState state_;
  std::optional<std::int64_t> pid_;
  QProcess* process_ = nullptr;
  QTimer healthTimer_;
  std::optional<qint64> healthPollStartMs_;
  bool intentionalStop_ = false;
  bool everHealthy_ = false;
  // The server's own log (its --log-file): read for the reason when it ends
  // before it was ever healthy.
  std::string logFile_;
  BoundedTail stderrTail_;
};


// What a failure reason read from the log means, in words, lower case and
// without a final period ("the model file is corrupted or incomplete");
// "the model server stopped before the model was loaded" for one it does not
// know or an empty one.
std::string llamaServerFailureWords(std::string_view reason);

// How a server ended: "llama-server exited with code 7" or, for a signal,
// "llama-server was killed by signal 9 (SIGKILL)".
std::string llamaServerExitText(int status, bool bySignal);

class LlamaServerManager final : public QObject, public ModelServerSupervisor {
  Q_OBJECT

 public:
  static constexpr const char* binaryName = "llama-server";

  struct Options {
    LlamaServerSteps steps;
    LlamaServerTimings timings;
    // The environment of the servers; absent: the app's own, inherited.
    std::optional<QProcessEnvironment> environment;
  };

  explicit LlamaServerManager(Options options, QObject* parent = nullptr);
  ~LlamaServerManager() override;

  // --- ModelServerSupervisor ----------------------------------------------
  LlamaServerState state() const override { return state_; }
  std::optional<LlamaServerInstance> primaryInstance() const override;
  std::vector<LlamaServerInstance> runningInstances() const override;
  std::vector<std::string> runningModelNames() const override;
  std::optional<LlamaServerInstance> instance(std::string_view modelId) const override;
  void start(std::optional<std::string> binaryPath = std::nullopt) override;
  void startAtLaunch(std::optional<std::string> binaryPath = std::nullopt) override;
  void stopAll() override;
  void setDelegate(LlamaServerManagerDelegate* delegate) override;
  std::optional<std::string> startFailureNote() const override { return policy_.note(); }
  std::optional<std::string> modelStartFailure(std::string_view modelId) const override;
  void forgetModel(std::string_view modelId) override;
  LlamaServerState reportedState() const override;

  std::vector<std::uint16_t> managedPorts() const;
  // A start is on its way: a sweep runs or a restart waits for its back-off.
  // Without one, nothing starts until a start is asked for or a server ends.
  bool startPending() const { return sweeping_ || restartScheduled_; }
  const std::string& activeModelName() const { return activeModelName_; }
  const std::optional<std::string>& activeModelId() const { return activeModelId_; }
  // The chat window calls it when it builds its view; the app runs one
  // server only, so it starts nothing and changes nothing.
  void ensureSmallRoutingBackendRunning() {}
  // Writes server-P.json for the instance on `port` (the application
  // delegate calls it when an instance reports running).
  void writePortFile(std::uint16_t port);
  void deletePortFile(std::uint16_t port);

 private:
  class PrimaryWatcher;

  void checkMainThread(const char* operation) const;
  void setState(LlamaServerState state);
  void beginStart(std::optional<std::string> binaryPath, bool atLaunch);
  void sweepThenStart(std::string binaryPath, bool givenPath);
  void startAfterSweep(const std::optional<std::string>& binaryPath);
  void addInstance(std::unique_ptr<LlamaServerProcess> instance);
  void retire(std::unique_ptr<LlamaServerProcess> instance);
  void handlePrimaryUnexpectedExit(int status, std::string binaryPath);
  LlamaServerProcess* primary() const;

  Options options_;
  LlamaServerManagerDelegate* delegate_ = nullptr;
  LlamaServerState state_;
  std::string activeModelName_ = "Unknown";
  std::optional<std::string> activeModelId_;
  std::map<std::string, std::unique_ptr<LlamaServerProcess>, std::less<>> instances_;
  std::vector<QPointer<LlamaServerProcess>> retired_;  // forgotten, not yet deleted
  std::optional<std::string> primaryModelId_;
  std::shared_ptr<PrimaryWatcher> primaryWatcher_;
  int primaryRestartCount_ = 0;
  // The start under way is the restart procedure's (after a crash of a
  // server that had run), not the user's or the launch's.
  bool restarting_ = false;
  // What is started, held to and remembered.
  ModelStartPolicy policy_;
  // The model the supervisor's failed state is about, when one.
  std::optional<std::string> failedModelId_;
  // Bumped by stopAll and by every start: a pending sweep continuation or a
  // delayed restart of an older generation does nothing.
  unsigned generation_ = 0;
  bool sweeping_ = false;
  bool restartScheduled_ = false;
  // The primary's model file.
  std::string primaryModelPath_;
  // Set for the sweep under way once it is replaced; shared with its worker.
  std::shared_ptr<std::atomic<bool>> sweepSuperseded_;
  // Held by a sweep while it runs: the next one waits for it.
  std::shared_ptr<std::mutex> sweepLock_ = std::make_shared<std::mutex>();
  QNetworkAccessManager network_;
};

}  // namespace fennowl::app
