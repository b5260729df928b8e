// The supervisor of fennowl-proxy on 127.0.0.1:8800: launches it against the
// primary model server, polls its health until it answers, adopts a proxy
// that already runs there, restarts it when its health is lost or when the
// primary moved to another port or model, and stops it.
//
// Everything runs on the thread that made the object (the main thread):
// timers, health answers and the child's exit arrive there as signals.
#pragma once

#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/bundle.h"
#include "core/env_file.h"
#include "core/services.h"

namespace fennowl::app {

// What the proxy is launched against.
struct ProxyLaunch {
  std::uint16_t llamaServerPort = 0;
  std::string localModelName;
  std::optional<std::string> remoteURL;
  std::optional<std::string> remoteModel;
  std::optional<std::string> remoteProvider;
  bool operator==(const ProxyLaunch&) const = default;
};

struct ProxyOptions {
  std::uint16_t port = ProxySupervisor::defaultPort;
  // The program; absent: fennowl-proxy in the bundle's MacOS folder.
  std::optional<std::string> binaryPath;
  std::optional<Bundle> bundle;  // absent: the running program's bundle
  std::string home;              // empty: the user's home folder (proxy.log)
  // The .env pairs laid over the environment; default: the app-support file.
  std::function<EnvPairs()> loadEnv;
  // The environment the proxy starts from; absent: the app's own.
  std::optional<QProcessEnvironment> baseEnvironment;
  int pollIntervalMs = 500;
  int startTimeoutMs = 30000;
  int requestTimeoutMs = 2000;
  int killAfterMs = 3000;
};

class ProxyServerManager final : public QObject, public ProxySupervisor {
  Q_OBJECT

 public:
  static constexpr const char* binaryName = "fennowl-proxy";
  // The variable from which the proxy reads its log filter.
  static constexpr const char* logFilterEnvName = "FENNOWL_PROXY_LOG";

  explicit ProxyServerManager(ProxyOptions options = {}, QObject* parent = nullptr);
  ~ProxyServerManager() override;

  ProxyServerState state() const override { return state_; }
  void setDelegate(ProxySupervisorDelegate* delegate) override { delegate_ = delegate; }

  // The periodic step: checks a running proxy (and restarts a launched one
  // whose model server moved), starts one otherwise; nothing while starting.
  void ensureRunning(const ProxyLaunch& launch);
  void start(const ProxyLaunch& launch);
  void stop();

  std::uint16_t port() const { return options_.port; }
  std::optional<qint64> pid() const;
  bool isAdopted() const { return adopted_; }

  static std::optional<std::string> findBinary(const Bundle& bundle);
  static QStringList arguments(const ProxyLaunch& launch, std::uint16_t port);
  // The app's environment, then every pair (the last of a key wins), then the
  // log filter "info" when none is set.
  static QProcessEnvironment environment(QProcessEnvironment base, const EnvPairs& pairs);
  // Whether 127.0.0.1:port can be bound.
  static bool isPortAvailable(std::uint16_t port);
  std::string proxyLogPath() const;

 private:
  void setState(ProxyServerState state);
  void checkMainThread(const char* operation) const;
  QNetworkReply* probe();
  void startPolling();
  void stopPolling();
  void pollTick();
  void adopt();
  void supervisorCheck(const ProxyLaunch& launch);
  void onProcessFinished(QProcess* process);
  void launchNow(const ProxyLaunch& launch);

  ProxyOptions options_;
  ProxySupervisorDelegate* delegate_ = nullptr;
  ProxyServerState state_;
  QNetworkAccessManager network_;
  QProcess* process_ = nullptr;
  std::optional<ProxyLaunch> launched_;  // the arguments of the running process
  QPointer<QProcess> retiring_;          // a stopped process of ours still ending
  std::optional<ProxyLaunch> pendingStart_;
  QTimer pollTimer_;
  qint64 pollStartMs_ = 0;
  unsigned pollGeneration_ = 0;
  bool checkInFlight_ = false;
  bool adopted_ = false;
};

}  // namespace fennowl::app
