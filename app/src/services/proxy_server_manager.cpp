/*
 * Keeps one proxy process answering on a fixed local port and reports its state to a delegate. A
 * start launches a child or, when the port is taken, probes whatever holds it and adopts it if the
 * answer fits; a launched child counts as running once a timed health probe returns 200. Stopping
 * moves the child from process_ to retiring_, and a start made meanwhile waits in pendingStart_
 * until the old handle is destroyed. pollGeneration_ lets late health answers be told from current
 * ones. Starting, stopping and the periodic check must be called on the object's own thread, or
 * the program aborts.
 */
#include "services/proxy_server_manager.h"

#include <fcntl.h>
#include <unistd.h>

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThread>
#include <filesystem>
#include <system_error>

#include "base/env.h"
#include "base/paths.h"
#include "core/model_ports.h"
#include "core/owner_only.h"
#include "services/child_process.h"
#include "services/health_check.h"

namespace fennowl::app {
namespace fs = std::filesystem;

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// The description of a failed request, or "health check failed" for an
// answer with another status.
std::string failureReason(QNetworkReply* reply) {
  // Qt also sets an error for HTTP statuses such as 404 or 503, so the status is tested first: a
  // refused connection gives Qt's own text, a 503 the fixed one.
  if (httpStatus(*reply) == 0 && reply->error() != QNetworkReply::NoError) return reply->errorString().toStdString();
  return "health check failed";
}

// The proxy's start: the app's environment without secrets, plus the cloud
// keys it calls the providers with (the .env file's pairs come on top).
QProcessEnvironment proxyBaseEnvironment() {
  QProcessEnvironment base = childProcessEnvironment();
  const env::Vars all = env::all();
  // A key missing from the app's variables is left out rather than set to an empty value.
  for (const char* name : {"OPENAI_API_KEY", "ANTHROPIC_API_KEY"})
    if (auto it = all.find(name); it != all.end()) base.insert(QLatin1String(name), q(it->second));
  return base;
}

}  // namespace

ProxyServerManager::ProxyServerManager(ProxyOptions options, QObject* parent)
    : QObject(parent), options_(std::move(options)) {
  // The home folder is settled first, because the default loader below and proxyLogPath both
  // depend on it. It stays empty when none can be found, which means no .env pairs and no log
  // file.
  if (options_.home.empty()) options_.home = paths::home().value_or("");
  if (!options_.loadEnv) {
    const std::string home = options_.home;
    // The loader holds its own copy of the home path, so it needs nothing from this object when it
    // is called.
    options_.loadEnv = [home] {
      if (home.empty()) return EnvPairs{};
      return AppSupportEnv(paths::app_support_dir(home) / ".env").load();
    };
  }
  // Health requests go to the loopback address, so a network proxy set for the system or the
  // application must not be put in between.
  network_.setProxy(QNetworkProxy::NoProxy);
  pollTimer_.setInterval(options_.pollIntervalMs);
  connect(&pollTimer_, &QTimer::timeout, this, &ProxyServerManager::pollTick);
}

ProxyServerManager::~ProxyServerManager() {
  // What this object started ends with it, a proxy being stopped included:
  // no event loop may be left to send the SIGKILL later.
  pollTimer_.stop();
  // A waiting start is dropped and the old process disconnected, so its end cannot call into an
  // object that is being destroyed.
  pendingStart_.reset();
  if (retiring_) retiring_->disconnect(this);
  if (process_ != nullptr) {
    process_->disconnect(this);
    terminateAndRelease(process_, options_.killAfterMs);
    process_ = nullptr;
  }
  endReleasedChildren();
}

void ProxyServerManager::checkMainThread(const char* operation) const {
  if (QThread::currentThread() != thread()) qFatal("ProxyServerManager::%s called off the main thread", operation);
}

// The new state is stored before the delegate hears of it, so a delegate that reads state() sees
// the new value. Equal states are not filtered out: stopping twice reports notRunning twice.
void ProxyServerManager::setState(ProxyServerState state) {
  state_ = std::move(state);
  if (delegate_) delegate_->proxyStateDidChange(state_);
}

// An adopted proxy has no pid here, since process_ is set only for a child this object launched.
std::optional<qint64> ProxyServerManager::pid() const {
  if (process_ == nullptr || process_->state() == QProcess::NotRunning) return std::nullopt;
  return process_->processId();
}

std::optional<std::string> ProxyServerManager::findBinary(const Bundle& bundle) {
  const fs::path path = bundle.program(binaryName);
  // The access test alone would accept a folder, where the X bit means it may be entered; hence
  // the second test for a regular file.
  if (::access(path.c_str(), X_OK) == 0 && fs::is_regular_file(path)) return path.string();
  return std::nullopt;
}

QStringList ProxyServerManager::arguments(const ProxyLaunch& launch, std::uint16_t port) {
  QStringList args{QStringLiteral("--local-url"),
                   QStringLiteral("http://127.0.0.1:") + QString::number(launch.llamaServerPort),
                   QStringLiteral("--local-model"),
                   q(launch.localModelName),
                   QStringLiteral("--classifier-mode"),
                   QStringLiteral("v2"),
                   QStringLiteral("--bind"),
                   QStringLiteral("127.0.0.1:") + QString::number(port)};
  // The remote part needs both URL and model. With one of them missing the proxy runs local only,
  // and a provider given alone is dropped too.
  if (launch.remoteURL && launch.remoteModel) {
    args << QStringLiteral("--remote-url") << q(*launch.remoteURL) << QStringLiteral("--remote-model")
         << q(*launch.remoteModel);
    if (launch.remoteProvider) args << QStringLiteral("--remote-provider") << q(*launch.remoteProvider);
  }
  return args;
}

QProcessEnvironment ProxyServerManager::environment(QProcessEnvironment base, const EnvPairs& pairs) {
  // Inserting replaces, so a pair overrides a variable of the same name in the base. The filter's
  // default comes last, to give way to a value from either source.
  for (const auto& [key, value] : pairs) base.insert(q(key), q(value));
  if (!base.contains(QLatin1String(logFilterEnvName))) base.insert(QLatin1String(logFilterEnvName), QStringLiteral("info"));
  return base;
}

bool ProxyServerManager::isPortAvailable(std::uint16_t port) { return app::isPortAvailable(port); }

std::string ProxyServerManager::proxyLogPath() const {
  if (options_.home.empty()) return {};
  return (paths::app_support_dir(options_.home) / "proxy.log").string();
}

// The caller owns the reply and must release it; the handlers in this class do so with deleteLater
// as their first step.
QNetworkReply* ProxyServerManager::probe() {
  return getHealth(network_, options_.port, options_.requestTimeoutMs);
}

void ProxyServerManager::ensureRunning(const ProxyLaunch& launch) {
  checkMainThread("ensureRunning");
  switch (state_.kind) {
    case ServerState::Kind::running:
      // Only the port and the model name are compared, so a change of the remote fields alone does
      // not restart the proxy. An adopted proxy has no process_ and goes straight to the health
      // check.
      if (process_ != nullptr && launched_ &&
          (launched_->llamaServerPort != launch.llamaServerPort ||
           launched_->localModelName != launch.localModelName)) {
        // The primary moved (another model, often another port): a proxy
        // left on the old one would send local requests to a dead port.
        std::fprintf(stderr, "Fennowl: proxy points at llama-server:%u (%s), primary is now on %u (%s); restarting\n",
                     launched_->llamaServerPort, launched_->localModelName.c_str(), launch.llamaServerPort,
                     launch.localModelName.c_str());
        stop();
        start(launch);
        return;
      }
      supervisorCheck(launch);
      return;
    // A launch or an adoption is still waiting for its answer, and a periodic call must not begin
    // a second one.
    case ServerState::Kind::starting:
      return;
    case ServerState::Kind::notRunning:
    case ServerState::Kind::failed:
      start(launch);
      return;
  }
}

void ProxyServerManager::start(const ProxyLaunch& launch) {
  checkMainThread("start");
  if (state_.kind == ServerState::Kind::running || state_.kind == ServerState::Kind::starting) return;
  if (retiring_) {
    // Our previous proxy still holds the port: start once it has ended
    // rather than mistake it for a proxy to adopt.
    pendingStart_ = launch;
    return;
  }
  launchNow(launch);
}

void ProxyServerManager::launchNow(const ProxyLaunch& launch) {
  // A path given in the options is final: if it cannot be executed the start fails, with no
  // fallback to the bundle.
  std::optional<std::string> binary = options_.binaryPath;
  if (!binary) {
    if (auto bundle = options_.bundle ? options_.bundle : Bundle::ofRunningProgram()) binary = findBinary(*bundle);
  } else if (::access(binary->c_str(), X_OK) != 0) {
    binary.reset();
  }
  if (!binary) {
    setState(ServerState::failed("fennowl-proxy not found in app bundle"));
    return;
  }
  // The port is tested before launching, because a child that cannot bind would just exit. A taken
  // port leads to adoption or to a failed state, never to a second process.
  if (!isPortAvailable(options_.port)) {
    adopt();
    return;
  }

  const QStringList args = arguments(launch, options_.port);
  std::fprintf(stderr, "Fennowl: proxy starting on port %u -> llama-server:%u\n", options_.port, launch.llamaServerPort);
  std::fprintf(stderr, "Fennowl: proxy args=%s\n", args.join(u' ').toStdString().c_str());
  adopted_ = false;
  setState(ServerState::starting());

  // No parent: a handle must outlive this object until its child has ended.
  auto* process = new QProcess();
  process->setProgram(q(*binary));
  process->setArguments(args);
  // The .env pairs are loaded anew at each launch, so an edited file takes effect with the next
  // start.
  process->setProcessEnvironment(
      environment(options_.baseEnvironment ? *options_.baseEnvironment : proxyBaseEnvironment(), options_.loadEnv()));
  process->setStandardInputFile(QProcess::nullDevice());
  // proxy.log is only ever appended to (O_APPEND), by every proxy the app
  // starts; without it the output goes to the app's own.
  bool logOpen = false;
  if (const std::string log = proxyLogPath(); !log.empty()) {
    (void)ensureOwnerOnlyFolder(fs::path(log).parent_path());
    // Opening the file here creates it with owner-only access before QProcess gets to it. The
    // descriptor is closed at once, as QProcess opens the path itself. If this open fails, the
    // output is forwarded to the app's own instead.
    const int fd = openOwnerOnly(log, O_WRONLY | O_CREAT | O_APPEND);
    if (fd >= 0) {
      ::close(fd);
      process->setProcessChannelMode(QProcess::MergedChannels);
      process->setStandardOutputFile(q(log), QIODevice::Append);
      logOpen = true;
    }
  }
  if (!logOpen) process->setProcessChannelMode(QProcess::ForwardedChannels);
  if (const auto why = launchChild(process, this, [this](QProcess* p) { onProcessFinished(p); })) {
    setState(ServerState::failed("Failed to launch proxy: " + why->toStdString()));
    return;
  }
  process_ = process;
  launched_ = launch;
  std::fprintf(stderr, "Fennowl: proxy launched pid %lld on port %u\n", static_cast<long long>(process->processId()),
               options_.port);
  startPolling();
}

// Each poll gets a new generation number, so answers to probes of an earlier poll no longer match.
// The first probe goes out one interval after this call, not at once.
void ProxyServerManager::startPolling() {
  pollStartMs_ = QDateTime::currentMSecsSinceEpoch();
  ++pollGeneration_;
  pollTimer_.start();
}

void ProxyServerManager::stopPolling() {
  pollTimer_.stop();
  ++pollGeneration_;
}

void ProxyServerManager::pollTick() {
  if (QDateTime::currentMSecsSinceEpoch() - pollStartMs_ > options_.startTimeoutMs) {
    // stop() ends by setting notRunning, so the failure is set after it; the other way round the
    // reason would be overwritten. With the default of 30000 ms the text ends in "30s".
    stopPolling();
    stop();
    setState(ServerState::failed("Proxy health check timed out after " +
                                 std::to_string(options_.startTimeoutMs / 1000) + "s"));
    return;
  }
  // Several probes may be under way; the first 200 of this poll wins.
  QNetworkReply* reply = probe();
  // The number is captured with the request. With a probe each 500 ms and a 2000 ms limit about
  // four can overlap; once one succeeds, stopPolling raises the number and the rest are ignored.
  // Another status is no failure yet, as the next tick probes again.
  const unsigned generation = pollGeneration_;
  connect(reply, &QNetworkReply::finished, this, [this, reply, generation] {
    reply->deleteLater();
    if (generation != pollGeneration_ || !pollTimer_.isActive()) return;
    if (httpStatus(*reply) != 200) return;
    stopPolling();
    std::fprintf(stderr, "Fennowl: proxy healthy on port %u\n", options_.port);
    setState(ServerState::running());
  });
}

// Probes once, without a retry, and ends in running or failed. The generation is raised here and
// again by stop(), so an answer that arrives after a stop changes nothing.
void ProxyServerManager::adopt() {
  std::fprintf(stderr, "Fennowl: proxy port %u is already in use; checking health\n", options_.port);
  setState(ServerState::starting());
  QNetworkReply* reply = probe();
  const unsigned generation = ++pollGeneration_;
  connect(reply, &QNetworkReply::finished, this, [this, reply, generation] {
    reply->deleteLater();
    if (generation != pollGeneration_) return;
    // Only our proxy is adopted: a 200 whose JSON body says "proxy": "ok".
    bool ours = false;
    if (httpStatus(*reply) == 200) {
      const QJsonDocument doc = QJsonDocument::fromJson(reply->readAll());
      // A program that answers 200 with another body is refused, and the state then reads "Port
      // 8800 is already in use (health check failed)".
      ours = doc.isObject() && doc.object().value(QLatin1String("proxy")).toString() == u"ok";
    }
    if (ours) {
      std::fprintf(stderr, "Fennowl: adopting healthy proxy already on port %u\n", options_.port);
      adopted_ = true;
      setState(ServerState::running());
      return;
    }
    setState(ServerState::failed("Port " + std::to_string(options_.port) + " is already in use (" +
                                 failureReason(reply) + ")"));
  });
}

void ProxyServerManager::supervisorCheck(const ProxyLaunch& launch) {
  // One check at a time: the periodic step may come round again before a slow answer, and two
  // failed answers would restart the proxy twice.
  if (checkInFlight_) return;
  checkInFlight_ = true;
  QNetworkReply* reply = probe();
  connect(reply, &QNetworkReply::finished, this, [this, reply, launch] {
    reply->deleteLater();
    checkInFlight_ = false;
    if (httpStatus(*reply) == 200) return;
    std::fprintf(stderr, "Fennowl: proxy health lost on port %u (%s); restarting\n", options_.port,
                 failureReason(reply).c_str());
    // For a child of ours, stop() leaves it in retiring_ and start() waits for its end. For an
    // adopted proxy there is nothing to end, so start() tests the port again and launches or
    // probes as it finds it.
    stop();
    start(launch);
  });
}

void ProxyServerManager::onProcessFinished(QProcess* process) {
  // Covers exits nobody asked for: stop() clears process_ and disconnects the old child first, so
  // a wanted exit is not reported as a failure.
  if (process != process_) return;
  stopPolling();
  const int status = terminationStatus(*process);
  process_ = nullptr;
  launched_.reset();
  process->deleteLater();
  if (state_.kind == ServerState::Kind::notRunning) return;
  setState(ServerState::failed("proxy exited with code " + std::to_string(status)));
}

void ProxyServerManager::stop() {
  checkMainThread("stop");
  // A start waiting for the old proxy to end is dropped: after a stop
  // nothing may launch a proxy by itself (the app may be quitting).
  pendingStart_.reset();
  stopPolling();
  if (process_ != nullptr) {
    // process_ is cleared and the exit handler disconnected before the signal is sent. The
    // connection to destroyed below must come after this disconnect, which would remove it as
    // well.
    QProcess* process = process_;
    process_ = nullptr;
    launched_.reset();
    process->disconnect(this);
    if (process->state() != QProcess::NotRunning) {
      const auto pid = static_cast<long long>(process->processId());
      std::fprintf(stderr, "Fennowl: stopping proxy pid %lld\n", pid);
      retiring_ = process;
      // When it has ended, a start that waited for the port goes ahead.
      connect(process, &QObject::destroyed, this, [this] {
        // The start is put off to the next turn of the event loop, so it runs after the old
        // handle's destruction is complete and not in the middle of it.
        QTimer::singleShot(0, this, [this] {
          if (auto launch = std::exchange(pendingStart_, std::nullopt)) start(*launch);
        });
      });
      // A proxy that ignores SIGTERM would hold the port for good.
      terminateAndRelease(process, options_.killAfterMs, [pid] {
        std::fprintf(stderr, "Fennowl: proxy pid %lld did not exit on SIGTERM, sending SIGKILL\n", pid);
      });
    } else {
      process->deleteLater();
    }
  }
  // An adopted proxy is merely forgotten here; it goes on running, as this object holds no process
  // for it.
  adopted_ = false;
  setState(ServerState::notRunning());
}

}  // namespace fennowl::app
