#include "services/llama_server_manager.h"

#include <string.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThread>
#include <QThreadPool>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/file_io.h"
#include "base/utf8_text.h"
#include "core/launch_arguments.h"
#include "core/model_ports.h"
#include "core/model_selection.h"
#include "core/user_defaults.h"
#include "gguf_file.h"
#include "services/child_process.h"
#include "services/health_check.h"

namespace fennowl::app {

namespace {

bool isExecutableFile(const std::string& path) {
  std::error_code ec;
  return ::access(path.c_str(), X_OK) == 0 && std::filesystem::is_regular_file(path, ec);
}

void checkOnMainThread(const char* what) {
  if (QCoreApplication::instance() != nullptr && QThread::currentThread() != QCoreApplication::instance()->thread())
    qFatal("%s called off the main thread", what);
}

bool isErrorLine(std::string_view line) {
  const std::string lower = utf8_text::ascii_lower(line);
  for (const char* word : {"error", "failed", "corrupt", "invalid", "unable to", "cannot", "not within"})
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

// A line that names the cause rather than the consequence.
bool namesTheCause(std::string_view line) {
  const std::string lower = utf8_text::ascii_lower(line);
  for (const char* word : {"corrupt", "incomplete", "out of memory", "unsupported", "unknown model architecture",
                           "no such file", "permission denied", "not within", "invalid"})
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

// A line of llama-server's log: its level letter ('E' for an error), when
// the line starts with the time and level the server writes
// ("0.00.025.921 E "), and the text after them.
struct LogLine {
  std::optional<char> level;
  std::string_view text;
};

LogLine splitLogPrefix(std::string_view line) {
  // Minutes, then seconds, milliseconds and microseconds of fixed widths.
  std::size_t i = 0;
  while (i < line.size() && i < 6 && std::isdigit(static_cast<unsigned char>(line[i]))) ++i;
  if (i == 0) return {std::nullopt, line};
  for (const std::size_t width : {2, 3, 3}) {
    if (i >= line.size() || line[i] != '.') return {std::nullopt, line};
    ++i;
    for (std::size_t d = 0; d < width; ++d, ++i)
      if (i >= line.size() || !std::isdigit(static_cast<unsigned char>(line[i]))) return {std::nullopt, line};
  }
  if (i + 2 >= line.size() || line[i] != ' ' || !std::isupper(static_cast<unsigned char>(line[i + 1])) ||
      line[i + 2] != ' ')
    return {std::nullopt, line};
  return {line[i + 1], utf8_text::trim(line.substr(i + 3))};
}

// The line without the tag of the server's part ("srv", "cmn", "slot", set
// off by two spaces or more) and the name of the function that logged it
// ("gguf_init_from_file_impl: ", "srv    load_model: ").
std::string_view withoutLogger(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && i < 6 && std::islower(static_cast<unsigned char>(line[i]))) ++i;
  if (i > 0 && line.substr(i).starts_with("  ")) {
    while (i < line.size() && line[i] == ' ') ++i;
  } else {
    i = 0;
  }
  const std::size_t nameStart = i;
  while (i < line.size() && (std::isalnum(static_cast<unsigned char>(line[i])) || line[i] == '_')) ++i;
  if (i == nameStart || i + 1 >= line.size() || line[i] != ':' || line[i + 1] != ' ') return line.substr(nameStart);
  // A level word is part of the message.
  const std::string name = utf8_text::ascii_lower(line.substr(nameStart, i - nameStart));
  if (name == "error" || name == "fatal" || name == "warning") return line.substr(nameStart);
  return line.substr(i + 2);
}

}  // namespace

std::string llamaServerFailureReason(const std::string& logFile) {
  if (logFile.empty()) return {};
  std::ifstream in(logFile, std::ios::binary);
  if (!in) return {};
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size <= 0) return {};
  const std::streamoff from =
      size > static_cast<std::streamoff>(kFailureTailBytes) ? size - static_cast<std::streamoff>(kFailureTailBytes) : 0;
  in.seekg(from);
  std::string tail(static_cast<std::size_t>(size - from), '\0');
  in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
  tail.resize(static_cast<std::size_t>(in.gcount()));
  return llamaServerFailureReasonIn(tail, from > 0);
}

std::string llamaServerFailureReasonIn(std::string_view text, bool startsMidLine) {
  constexpr std::size_t kLineChars = 240;
  if (text.size() > kFailureTailBytes) {
    text.remove_prefix(text.size() - kFailureTailBytes);
    startsMidLine = true;
  }
  std::string_view tail = text;
  // A line cut by the window is no line.
  if (startsMidLine) {
    const auto nl = tail.find('\n');
    tail.remove_prefix(nl == std::string_view::npos ? tail.size() : nl + 1);
  }
  std::vector<std::string> errors;
  file_io::for_each_line(tail, [&](std::string_view line) {
    std::string clean;
    for (const char c : utf8_text::to_lossy(line))
      if (static_cast<unsigned char>(c) >= 0x20 || c == '\t') clean += c;
    // The server's level says which lines are errors where it writes one;
    // in a log without levels, the words do.
    const LogLine logged = splitLogPrefix(utf8_text::trim(clean));
    if (logged.text.empty() || (logged.level ? *logged.level != 'E' : !isErrorLine(logged.text))) return;
    const std::string_view whole = withoutLogger(logged.text);
    const std::string_view cut = utf8_text::prefix_chars(whole, kLineChars);
    errors.push_back(std::string(cut) + (cut.size() < whole.size() ? "\xE2\x80\xA6" : ""));
  });
  if (errors.empty()) return {};
  // The line that names the cause, then how the server ended.
  const auto cause = std::find_if(errors.begin(), errors.end(), [](const std::string& l) { return namesTheCause(l); });
  std::string out = cause != errors.end() ? *cause : errors.front();
  if (errors.back() != out) out += "; " + errors.back();
  return out;
}

void BoundedTail::append(std::string_view bytes) {
  if (bytes.size() >= capacity_) {
    dropped_ = dropped_ || !buffer_.empty() || bytes.size() > capacity_;
    buffer_.assign(bytes.substr(bytes.size() - capacity_));
    return;
  }
  buffer_.append(bytes);
  // Trimmed to its capacity once it holds twice that: each byte is moved at
  // most once.
  if (buffer_.size() > 2 * capacity_) {
    buffer_.erase(0, buffer_.size() - capacity_);
    dropped_ = true;
  }
}

std::string_view BoundedTail::text() const {
  std::string_view all = buffer_;
  return all.size() > capacity_ ? all.substr(all.size() - capacity_) : all;
}

std::string llamaServerFailureWords(std::string_view reason) {
  const std::string lower = utf8_text::ascii_lower(reason);
  struct Meaning {
    std::vector<const char*> phrases;
    const char* words;
  };
  static const std::vector<Meaning> meanings = {
      {{"corrupt", "incomplete", "not within the file bounds", "unexpectedly reached end of file"},
       "the model file is corrupted or incomplete"},
      {{"invalid magic", "not a gguf", "failed to read magic"}, "the file is not a GGUF model"},
      {{"permission denied"}, "the model file cannot be read (permission denied)"},
      {{"no such file", "failed to open"}, "the model file cannot be opened"},
      {{"unknown model architecture", "unsupported", "unknown architecture"},
       "this llama-server does not support the model"},
      {{"out of memory", "failed to allocate", "unable to allocate", "cannot allocate"},
       "there is not enough memory to load the model"},
      {{"address already in use", "couldn't bind", "failed to bind"}, "the server's port is already in use"},
  };
  for (const auto& m : meanings)
    for (const char* phrase : m.phrases)
      if (lower.find(phrase) != std::string::npos) return m.words;
  return "the model server stopped before the model was loaded";
}

std::string llamaServerExitText(int status, bool bySignal) {
  if (!bySignal) return "llama-server exited with code " + std::to_string(status);
  std::string text = "llama-server was killed by signal " + std::to_string(status);
  if (const char* name = ::sigabbrev_np(status)) text += std::string(" (SIG") + name + ")";
  return text;
}

namespace {

std::string capitalised(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace

LlamaServerSteps defaultLlamaServerSteps(const std::string& home, std::optional<Bundle> bundle,
                                         UserDefaults& defaults) {
  auto ports = std::make_shared<ModelServerPorts>(ModelServerPorts::forHome(home));
  auto selector = std::make_shared<ModelSelector>(home, bundle, defaults, machineRAMGB());
  LlamaServerSteps s;
  s.cleanupOnStartup = [ports](const std::function<bool()>& superseded) { ports->cleanupOnStartup(superseded); };
  s.findLlamaServer = [bundle]() -> std::optional<std::string> {
    if (!bundle) return std::nullopt;
    const std::string path = bundle->program(LlamaServerManager::binaryName).string();
    if (isExecutableFile(path)) return path;
    return std::nullopt;
  };
  s.loadManifest = [selector] { return selector->loadManifest(); };
  s.selectModel = [selector](const ModelManifest& m) { return selector->selectModel(m); };
  s.findModelFile = [selector](const ModelDefinition& m) -> std::optional<std::string> {
    if (auto path = selector->findModelFile(m)) return path->string();
    return std::nullopt;
  };
  s.userModel = [selector] { return selector->chosenUserModel(); };
  s.userModelFile = [store = &defaults] { return userModelPath(*store); };
  s.allocatePort = [ports](std::uint16_t from) { return ports->allocatePort(from); };
  s.writePortFile = [ports](std::uint16_t port, std::optional<std::int64_t> pid) { ports->writePortFile(port, pid); };
  s.deletePortFile = [ports](std::uint16_t port) { ports->deletePortFile(port); };
  const std::filesystem::path logDir = logDirectory(home);
  s.buildArguments = [logDir](const ModelDefinition& model, const std::string& path, std::uint16_t port,
                              std::int64_t ramGB) {
    QStringList out;
    for (const auto& a : buildArguments(model, path, port, ramGB, logDir)) out.push_back(QString::fromStdString(a));
    return out;
  };
  s.machineRAMGB = [selector] { return selector->ramGB(); };
  UserDefaults* store = &defaults;
  s.recallStarts = [store] { return recallStartMemory(*store); };
  s.rememberStarts = [store](const ModelStartMemory& m) { rememberStartMemory(*store, m); };
  return s;
}

// ---------------------------------------------------------------------------
// One server process

LlamaServerProcess::LlamaServerProcess(std::string modelId, std::string modelName, std::uint16_t port,
                                       QNetworkAccessManager* network, const LlamaServerTimings& timings,
                                       std::optional<QProcessEnvironment> environment)
    : modelId_(std::move(modelId)),
      modelName_(std::move(modelName)),
      port_(port),
      network_(network),
      timings_(timings),
      environment_(std::move(environment)) {
  healthTimer_.setInterval(timings_.healthPollMs);
  connect(&healthTimer_, &QTimer::timeout, this, &LlamaServerProcess::checkHealth);
}

LlamaServerProcess::~LlamaServerProcess() {
  if (process_ != nullptr) {
    process_->disconnect(this);
    // Stopped already (SIGTERM sent, SIGKILL scheduled on the handle itself)
    // or still running: either way the handle outlives us until the end, and
    // the manager's end ends it (endReleasedChildren).
    terminateAndRelease(process_, timings_.killAfterMs);
    process_ = nullptr;
  }
}

void LlamaServerProcess::setState(LlamaServerState state) {
  state_ = std::move(state);
  if (delegate) delegate->instanceStateDidChange(modelId_, state_);
}

void LlamaServerProcess::start(const std::string& binary, const QStringList& arguments) {
  checkOnMainThread("LlamaServerProcess::start");
  if (state_.kind == ServerState::Kind::starting || state_.kind == ServerState::Kind::running) return;
  if (!isExecutableFile(binary)) {
    setState(ServerState::failed("llama-server not found"));
    return;
  }
  setState(ServerState::starting());
  logFile_.clear();
  if (const auto at = arguments.indexOf(QStringLiteral("--log-file")); at >= 0 && at + 1 < arguments.size())
    logFile_ = arguments[at + 1].toStdString();
  std::fprintf(stderr, "Fennowl: [%s:%u] args=%s\n", modelId_.c_str(), port_,
               arguments.join(u' ').toStdString().c_str());

  // No parent: the handle must outlive this object until the child ended.
  auto* process = new QProcess();
  process->setProgram(QString::fromStdString(binary));
  process->setArguments(arguments);
  // llama-server writes its own log file; the last of its standard error is
  // kept as well, for the lines that did not reach the file before it ended.
  process->setStandardInputFile(QProcess::nullDevice());
  process->setStandardOutputFile(QProcess::nullDevice());
  process->setProcessChannelMode(QProcess::SeparateChannels);
  process->setReadChannel(QProcess::StandardError);
  stderrTail_.clear();
  connect(process, &QProcess::readyReadStandardError, this, [this, process] {
    if (process == process_) readStandardError(*process);
  });
  // Its /proc/PID/environ is open to the user's other programs: no secrets.
  process->setProcessEnvironment(environment_ ? *environment_ : childProcessEnvironment());
  if (const auto why = launchChild(process, this, [this](QProcess* p) { onFinished(p); })) {
    setState(ServerState::failed("Failed to launch: " + why->toStdString()));
    return;
  }
  process_ = process;
  pid_ = process->processId();
  std::fprintf(stderr, "Fennowl: [%s:%u] launched pid %lld\n", modelId_.c_str(), port_,
               static_cast<long long>(*pid_));
  startHealthPolling();
}

void LlamaServerProcess::startHealthPolling() {
  healthPollStartMs_ = QDateTime::currentMSecsSinceEpoch();
  healthTimer_.start();
}

void LlamaServerProcess::stopHealthPolling() {
  healthTimer_.stop();
  healthPollStartMs_.reset();
}

void LlamaServerProcess::checkHealth() {
  if (healthPollStartMs_ && QDateTime::currentMSecsSinceEpoch() - *healthPollStartMs_ > timings_.healthTimeoutMs) {
    stopHealthPolling();
    stop();
    setState(ServerState::failed("Health check timed out after " + std::to_string(timings_.healthTimeoutMs / 1000) +
                                 "s"));
    return;
  }
  QNetworkReply* reply = getHealth(*network_, port_, timings_.requestTimeoutMs);
  connect(reply, &QNetworkReply::finished, this, [this, reply] {
    reply->deleteLater();
    if (!healthTimer_.isActive()) return;  // the poll has ended meanwhile
    if (httpStatus(*reply) != 200) return;
    stopHealthPolling();
    everHealthy_ = true;
    setState(ServerState::running());
  });
}

void LlamaServerProcess::readStandardError(QProcess& process) {
  // Read in pieces: the pipe never holds more than a piece, nor the tail
  // more than its bound.
  char chunk[16 * 1024];
  for (;;) {
    const qint64 n = process.read(chunk, sizeof chunk);
    if (n <= 0) break;
    stderrTail_.append(std::string_view(chunk, static_cast<std::size_t>(n)));
  }
}

void LlamaServerProcess::onFinished(QProcess* process) {
  if (process != process_) return;
  readStandardError(*process);
  stopHealthPolling();
  process_ = nullptr;
  pid_.reset();
  const int status = terminationStatus(*process);
  const bool bySignal = process->exitStatus() == QProcess::CrashExit;
  process->disconnect(this);
  process->deleteLater();
  if (intentionalStop_) {
    std::fprintf(stderr, "Fennowl: [%s:%u] stopped intentionally (status %d)\n", modelId_.c_str(), port_, status);
    intentionalStop_ = false;
    return;
  }
  std::fprintf(stderr, "Fennowl: [%s:%u] exited UNEXPECTEDLY with status %d\n", modelId_.c_str(), port_, status);
  if (state_.kind != ServerState::Kind::notRunning) {
    std::string message = llamaServerExitText(status, bySignal);
    // A server that never answered failed to load: its log says why, in
    // words first, then its own lines. A log that does not say leaves how
    // it ended (a signal by its name) as the reason.
    if (!everHealthy_) {
      // The log first; what it lacks (lines the server wrote to it last
      // may not have reached it) its standard error may say.
      std::string reason = llamaServerFailureReason(logFile_);
      if (reason.empty()) reason = llamaServerFailureReasonIn(stderrTail_.text(), stderrTail_.cut());
      const std::string words = reason.empty() ? "the model server " + message.substr(std::string("llama-server ").size()) +
                                                     " before the model was loaded"
                                               : llamaServerFailureWords(reason);
      message = capitalised(words) + ".\n" + message + " before it was ready" + (reason.empty() ? "" : ": " + reason);
    }
    setState(ServerState::failed(message));
  }
  // A copy: the callback may end up replacing or clearing the member.
  if (auto callback = onUnexpectedExit) callback(status);
}

void LlamaServerProcess::retell(std::string message) {
  if (state_.isFailed()) setState(ServerState::failed(std::move(message)));
}

void LlamaServerProcess::stop() {
  checkOnMainThread("LlamaServerProcess::stop");
  stopHealthPolling();
  intentionalStop_ = true;
  if (process_ != nullptr && process_->state() != QProcess::NotRunning) {
    process_->terminate();
    setState(ServerState::notRunning());
    QPointer<QProcess> weak(process_);
    const std::string id = modelId_;
    const std::uint16_t port = port_;
    // On the handle: the check survives this object and cannot hit a reused
    // pid (the child is not reaped while the handle lives).
    QTimer::singleShot(timings_.killAfterMs, process_, [weak, id, port] {
      if (!weak || weak->state() == QProcess::NotRunning) return;
      std::fprintf(stderr, "Fennowl: [%s:%u] did not exit on SIGTERM, sending SIGKILL\n", id.c_str(), port);
      weak->kill();
    });
    pid_.reset();
    return;
  }
  pid_.reset();
  intentionalStop_ = false;
}

// ---------------------------------------------------------------------------
// The watcher between the starting primary and the manager's delegate

class LlamaServerManager::PrimaryWatcher final : public LlamaServerManagerDelegate,
                                                 public std::enable_shared_from_this<PrimaryWatcher> {
 public:
  PrimaryWatcher(std::string modelId, LlamaServerManagerDelegate* realDelegate, std::function<void()> onRunning,
                 std::function<void(const std::string&)> onFailed, std::function<void(const LlamaServerState&)> onState)
      : realDelegate(realDelegate),
        modelId_(std::move(modelId)),
        onRunning_(std::move(onRunning)),
        onFailed_(std::move(onFailed)),
        onState_(std::move(onState)) {}

  void serverStateDidChange(const LlamaServerState& state) override {
    if (realDelegate) realDelegate->serverStateDidChange(state);
  }

  void instanceStateDidChange(const std::string& modelId, const LlamaServerState& state) override {
    auto keep = shared_from_this();  // a callback may drop the manager's hold
    if (realDelegate) realDelegate->instanceStateDidChange(modelId, state);
    if (modelId != modelId_ || fired_) return;
    switch (state.kind) {
      case ServerState::Kind::running:
        fired_ = true;
        onRunning_();
        break;
      case ServerState::Kind::failed:
        fired_ = true;
        onFailed_(state.message);
        break;
      case ServerState::Kind::notRunning:
      case ServerState::Kind::starting:
        onState_(state);
        break;
    }
  }

  LlamaServerManagerDelegate* realDelegate;

 private:
  std::string modelId_;
  std::function<void()> onRunning_;
  std::function<void(const std::string&)> onFailed_;
  std::function<void(const LlamaServerState&)> onState_;
  bool fired_ = false;
};

// ---------------------------------------------------------------------------
// The manager

LlamaServerManager::LlamaServerManager(Options options, QObject* parent)
    : QObject(parent),
      options_(std::move(options)),
      policy_(ModelStartSources{options_.steps.loadManifest, options_.steps.selectModel, options_.steps.findModelFile,
                                options_.steps.userModel, options_.steps.userModelFile, options_.steps.recallStarts,
                                options_.steps.rememberStarts}) {
  network_.setProxy(QNetworkProxy::NoProxy);
}

LlamaServerManager::~LlamaServerManager() {
  ++generation_;
  if (sweepSuperseded_) sweepSuperseded_->store(true);
  for (auto& [id, instance] : instances_) {
    instance->delegate = nullptr;
    instance->onUnexpectedExit = nullptr;
  }
  // Every server started here ends with the manager: those in the table,
  // those forgotten but not yet deleted, and the processes they let go.
  instances_.clear();
  for (const QPointer<LlamaServerProcess>& instance : std::exchange(retired_, {})) delete instance.data();
  endReleasedChildren();
}

void LlamaServerManager::checkMainThread(const char* operation) const {
  if (QThread::currentThread() != thread()) qFatal("LlamaServerManager::%s called off the main thread", operation);
}

void LlamaServerManager::setState(LlamaServerState state) {
  state_ = std::move(state);
  failedModelId_.reset();
  if (delegate_) delegate_->serverStateDidChange(state_);
}

void LlamaServerManager::setDelegate(LlamaServerManagerDelegate* delegate) {
  checkMainThread("setDelegate");
  delegate_ = delegate;
  // A starting primary keeps its watcher, which passes the changes on to the
  // new delegate.
  if (primaryWatcher_) primaryWatcher_->realDelegate = delegate;
  for (auto& [id, instance] : instances_) {
    if (!primaryWatcher_ || instance->delegate != primaryWatcher_.get()) instance->delegate = delegate;
  }
}

LlamaServerProcess* LlamaServerManager::primary() const {
  if (!primaryModelId_) return nullptr;
  auto it = instances_.find(*primaryModelId_);
  return it == instances_.end() ? nullptr : it->second.get();
}

std::optional<LlamaServerInstance> LlamaServerManager::primaryInstance() const {
  if (auto* p = primary()) return p->snapshot();
  return std::nullopt;
}

std::vector<LlamaServerInstance> LlamaServerManager::runningInstances() const {
  std::vector<LlamaServerInstance> out;
  for (const auto& [id, instance] : instances_)
    if (instance->state().isRunning()) out.push_back(instance->snapshot());
  return out;
}

std::vector<std::string> LlamaServerManager::runningModelNames() const {
  std::vector<std::string> out;
  for (const auto& i : runningInstances()) out.push_back(i.modelName);
  return out;
}

std::optional<LlamaServerInstance> LlamaServerManager::instance(std::string_view modelId) const {
  auto it = instances_.find(modelId);
  if (it == instances_.end()) return std::nullopt;
  return it->second->snapshot();
}

std::vector<std::uint16_t> LlamaServerManager::managedPorts() const {
  std::vector<std::uint16_t> out;
  for (const auto& [id, instance] : instances_) out.push_back(instance->port());
  return out;
}

LlamaServerState LlamaServerManager::reportedState() const {
  if (state_.kind != ServerState::Kind::notRunning) return state_;
  // The model a start would run: the one held to, the user's own file, or
  // the manifest's choice.
  if (const auto id = policy_.nextModelId())
    if (const auto failure = policy_.failure(*id)) return ServerState::failed(*failure);
  return state_;
}

std::optional<std::string> LlamaServerManager::modelStartFailure(std::string_view modelId) const {
  return policy_.failure(modelId);
}

void LlamaServerManager::writePortFile(std::uint16_t port) {
  // A model that could not start may have had the same port: the one with a
  // process is the server.
  const LlamaServerProcess* found = nullptr;
  for (const auto& [id, instance] : instances_) {
    if (instance->port() != port) continue;
    if (found == nullptr || (!found->pid() && instance->pid())) found = instance.get();
  }
  options_.steps.writePortFile(port, found != nullptr ? found->pid() : std::nullopt);
}

void LlamaServerManager::deletePortFile(std::uint16_t port) { options_.steps.deletePortFile(port); }

void LlamaServerManager::start(std::optional<std::string> binaryPath) { beginStart(std::move(binaryPath), false); }

void LlamaServerManager::startAtLaunch(std::optional<std::string> binaryPath) {
  beginStart(std::move(binaryPath), true);
}

void LlamaServerManager::beginStart(std::optional<std::string> binaryPath, bool atLaunch) {
  checkMainThread("start");
  if (sweeping_ || state_.kind == ServerState::Kind::starting || state_.kind == ServerState::Kind::running) return;
  ++generation_;
  restartScheduled_ = false;
  // The user's start: the model the selection picks, tried once.
  restarting_ = false;
  policy_.beginStart(atLaunch);
  // Busy from here on: the sweep before the launch may take seconds, and a
  // second start meanwhile is this one.
  setState(ServerState::starting());
  sweepThenStart(binaryPath.value_or(""), binaryPath.has_value());
}

void LlamaServerManager::sweepThenStart(std::string binaryPath, bool givenPath) {
  sweeping_ = true;
  const unsigned generation = generation_;
  if (sweepSuperseded_) sweepSuperseded_->store(true);
  auto superseded = std::make_shared<std::atomic<bool>>(false);
  sweepSuperseded_ = superseded;
  QPointer<LlamaServerManager> self(this);
  auto resume = [self, generation, binaryPath, givenPath]() {
    if (!self) return;
    if (self->generation_ != generation) return;  // stopped or restarted meanwhile
    self->sweeping_ = false;
    self->sweepSuperseded_.reset();
    self->startAfterSweep(givenPath ? std::optional<std::string>(binaryPath) : std::nullopt);
  };
  auto sweep = options_.steps.cleanupOnStartup;
  if (!sweep) {
    resume();
    return;
  }
  QObject* app = QCoreApplication::instance();
  QThreadPool::globalInstance()->start(
      [sweep = std::move(sweep), lock = sweepLock_, superseded, app, resume = std::move(resume)]() mutable {
        {
          // After the sweep before it: that one may still be signalling.
          std::lock_guard hold(*lock);
          if (!superseded->load()) sweep([superseded] { return superseded->load(); });
        }
        QMetaObject::invokeMethod(app, std::move(resume), Qt::QueuedConnection);
      });
}

void LlamaServerManager::startAfterSweep(const std::optional<std::string>& binaryPath) {
  auto& steps = options_.steps;
  auto fail = [this](const std::string& message) { setState(ServerState::failed(message)); };

  std::optional<std::string> binary = binaryPath ? binaryPath : steps.findLlamaServer();
  if (!binary || !isExecutableFile(*binary)) return fail("llama-server not found");

  auto choice = policy_.choose();
  if (auto* refusal = std::get_if<StartRefusal>(&choice)) {
    fail(refusal->message);
    failedModelId_ = refusal->modelId;  // after the change: it is this failure's
    return;
  }
  auto& [chosenModel, chosenPath] = std::get<ModelToStart>(choice);
  const ModelDefinition* model = &chosenModel;
  const std::string* modelPath = &chosenPath;
  const auto port = steps.allocatePort(basePort);
  if (!port) return fail("No available port starting from " + std::to_string(basePort));

  activeModelName_ = modelLabel(*model);
  activeModelId_ = model->id;
  primaryModelId_ = model->id;
  primaryModelPath_ = *modelPath;
  const std::int64_t ramGB = steps.machineRAMGB();
  std::fprintf(stderr, "Fennowl: selected model=%s quant=%s ram=%lld GB path=%s port=%u\n", model->name.c_str(),
               model->quant.c_str(), static_cast<long long>(ramGB), modelPath->c_str(), *port);
  if (model->spec_type)
    std::fprintf(stderr, "Fennowl: MTP enabled spec_type=%s draft_n_max=%u\n", model->spec_type->c_str(),
                 model->spec_draft_n_max.value_or(0));

  // Reported when the start began (a restart's back-off included).
  if (state_.kind != ServerState::Kind::starting) setState(ServerState::starting());

  auto owned = std::make_unique<LlamaServerProcess>(model->id, model->name, *port, &network_, options_.timings,
                                                    options_.environment);
  LlamaServerProcess* instance = owned.get();
  addInstance(std::move(owned));

  QPointer<LlamaServerManager> self(this);
  QPointer<LlamaServerProcess> weakInstance(instance);
  const std::uint16_t p = *port;
  primaryWatcher_ = std::make_shared<PrimaryWatcher>(
      model->id, delegate_,
      [self, weakInstance, p, id = model->id, name = activeModelName_] {
        if (!self) return;
        self->writePortFile(p);
        self->primaryRestartCount_ = 0;
        self->policy_.ran(id, name);
        self->setState(ServerState::running());
        if (weakInstance) weakInstance->delegate = self->delegate_;
        self->primaryWatcher_.reset();
      },
      [self, weakInstance, p, id = model->id](const std::string& message) {
        if (!self) return;
        if (weakInstance) weakInstance->delegate = self->delegate_;
        self->deletePortFile(p);
        self->setState(ServerState::failed(message));
        self->failedModelId_ = id;
        self->primaryWatcher_.reset();
      },
      [self](const LlamaServerState& state) {
        if (self && state.kind == ServerState::Kind::notRunning) self->setState(ServerState::notRunning());
      });
  instance->delegate = primaryWatcher_.get();
  const std::string program = *binary;
  instance->onUnexpectedExit = [self, program](int status) {
    if (self) self->handlePrimaryUnexpectedExit(status, program);
  };
  instance->start(program, steps.buildArguments(*model, *modelPath, p, ramGB));
}

// Forgets an instance that has been stopped. It is deleted from the event
// loop: one of its own callbacks may be what got us here.
void LlamaServerManager::retire(std::unique_ptr<LlamaServerProcess> instance) {
  instance->delegate = nullptr;
  instance->onUnexpectedExit = nullptr;
  std::erase_if(retired_, [](const QPointer<LlamaServerProcess>& p) { return p.isNull(); });
  retired_.emplace_back(instance.get());
  instance.release()->deleteLater();
}

void LlamaServerManager::addInstance(std::unique_ptr<LlamaServerProcess> instance) {
  checkMainThread("addInstance");
  if (auto it = instances_.find(instance->modelId()); it != instances_.end()) {
    it->second->stop();
    retire(std::move(it->second));
    instances_.erase(it);
  }
  instance->delegate = delegate_;
  const std::string id = instance->modelId();
  instances_.emplace(id, std::move(instance));
}

void LlamaServerManager::stopAll() {
  checkMainThread("stopAll");
  // A pending sweep continuation or delayed restart is dropped: it would
  // bring back what is being stopped, or sweep away the next server.
  ++generation_;
  sweeping_ = false;
  restartScheduled_ = false;
  if (sweepSuperseded_) {
    sweepSuperseded_->store(true);
    sweepSuperseded_.reset();
  }
  for (const auto& [id, instance] : instances_) deletePortFile(instance->port());
  for (const auto& [id, instance] : instances_) instance->stop();
  for (auto& [id, instance] : instances_) retire(std::move(instance));
  instances_.clear();
  activeModelId_.reset();
  primaryModelId_.reset();
  primaryWatcher_.reset();
  policy_.stopped();
  setState(ServerState::notRunning());
}

void LlamaServerManager::forgetModel(std::string_view modelId) {
  checkMainThread("forgetModel");
  const bool noteWent = policy_.forget(modelId);
  // What every window tells changes with it: the note of the forgotten
  // model, or the refusal to start it.
  if (state_.isFailed() && failedModelId_ == modelId) {
    setState(ServerState::notRunning());
  } else if (noteWent) {
    setState(state_);
  }
}

void LlamaServerManager::handlePrimaryUnexpectedExit(int status, std::string binaryPath) {
  checkMainThread("handlePrimaryUnexpectedExit");
  const LlamaServerProcess* dead = primary();
  const std::uint16_t port = dead ? dead->port() : basePort;
  // What the chat window tells while it restarts: why it ended.
  std::string why = dead ? dead->state().headline() : std::string();
  if (why.starts_with("llama-server ")) why.erase(0, 13);
  deletePortFile(port);
  if (dead && !dead->everHealthy() && !restarting_) {
    // The model never loaded: a restart would fail the same way. Its
    // failure stays in the table (and on its card); the model that ran
    // before, if any, comes back.
    std::fprintf(stderr, "Fennowl: primary exited (status %d) before it was ever healthy; not restarting\n", status);
    const auto back = policy_.couldNotLoad(dead->modelId(), activeModelName_, primaryModelPath_, dead->state());
    if (!back) return;
    std::fprintf(stderr, "Fennowl: going back to model %s\n", back->c_str());
    primaryModelId_.reset();
    primaryWatcher_.reset();
    ++generation_;
    setState(ServerState::starting());
    sweepThenStart(binaryPath, true);
    return;
  }
  const int cap = static_cast<int>(options_.timings.restartBackoffMs.size());
  if (primaryRestartCount_ >= cap) {
    std::fprintf(stderr, "Fennowl: primary exited (status %d); restart cap (%d) reached, giving up\n", status, cap);
    // One reason, told alike by the model's card, the Server row and the
    // chat: how the server ended the last time, and that it stays down.
    const ServerState last = dead ? dead->state() : ServerState::failed("llama-server ended");
    std::string headline = last.headline();
    while (!headline.empty() && (headline.back() == '.' || headline.back() == ' ')) headline.pop_back();
    const std::string details = last.details();
    const std::string message = capitalised(headline) + "; it ended " + std::to_string(cap + 1) +
                                " times in a row and is not restarted again." + (details.empty() ? "" : "\n" + details);
    if (auto* instance = primary()) instance->retell(message);
    setState(ServerState::failed(message));
    return;
  }
  const int delayMs = options_.timings.restartBackoffMs[static_cast<std::size_t>(primaryRestartCount_)];
  ++primaryRestartCount_;
  std::fprintf(stderr, "Fennowl: primary exited (status %d); auto-restart attempt %d/%d in %.0fs\n", status,
               primaryRestartCount_, cap, delayMs / 1000.0);

  // The dead instance is forgotten (its exit has already been handled).
  for (const auto& [id, instance] : instances_) instance->stop();
  for (auto& [id, instance] : instances_) retire(std::move(instance));
  instances_.clear();
  primaryModelId_.reset();
  primaryWatcher_.reset();
  setState(ServerState::starting("Restarting after a crash" + (why.empty() ? "" : " (" + why + ")") + ", attempt " +
                                 std::to_string(primaryRestartCount_) + " of " + std::to_string(cap)));

  const unsigned generation = ++generation_;
  restartScheduled_ = true;
  QPointer<LlamaServerManager> self(this);
  QTimer::singleShot(delayMs, this, [self, generation, binaryPath] {
    if (!self || self->generation_ != generation) return;  // stopAll or a new start since
    self->restartScheduled_ = false;
    if (self->state_.isRunning()) return;
    self->restarting_ = true;
    self->sweepThenStart(binaryPath, true);
  });
}

}  // namespace fennowl::app
