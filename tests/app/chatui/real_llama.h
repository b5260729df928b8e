// The real llama-server for the chat window's tests: where it and its test
// models are, and one started on a free port for a test.
#pragma once

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTest>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "test_support.h"

namespace fennowl::app::chatui::ctrl_tests {

// LLAMA_SERVER_BIN, LLAMA_TEST_MODEL (or LLAMA_TEST_MODEL_NOSTOP) when set,
// else the shared folder beside the project's: ../shared/llama.
struct RealLlama {
  std::filesystem::path server;
  std::filesystem::path model;

  static std::optional<RealLlama> find(bool nostop = false) {
    namespace fs = std::filesystem;
    const fs::path shared = fs::path(FENNOWL_TEST_FIXTURES).parent_path().parent_path().parent_path() / "shared" / "llama";
    auto from = [](const char* name, const fs::path& fallback) {
      const char* v = std::getenv(name);
      return v && *v ? fs::path(v) : fallback;
    };
    RealLlama r{from("LLAMA_SERVER_BIN", shared / "llama-server"),
                nostop ? from("LLAMA_TEST_MODEL_NOSTOP", shared / "tiny-nostop.gguf")
                       : from("LLAMA_TEST_MODEL", shared / "tiny.gguf")};
    std::error_code ec;
    if (!fs::exists(r.server, ec) || !fs::exists(r.model, ec)) return std::nullopt;
    return r;
  }
};

// One llama-server of the test's own: two threads (a busy machine is slow
// with more), stopped with the object.
class RealLlamaServer {
 public:
  RealLlamaServer(const RealLlama& where, std::uint32_t ctxSize, const std::filesystem::path& log)
      : port_(test::free_port()) {
    QProcessEnvironment env;
    env.insert(QStringLiteral("PATH"), qEnvironmentVariable("PATH"));
    process_.setProcessEnvironment(env);
    process_.setProgram(QString::fromStdString(where.server.string()));
    process_.setArguments({"-m", QString::fromStdString(where.model.string()), "--host", "127.0.0.1", "--port",
                           QString::number(port_), "-t", "2", "--ctx-size", QString::number(ctxSize), "--jinja",
                           "--log-file", QString::fromStdString(log.string())});
    process_.setProcessChannelMode(QProcess::MergedChannels);
    process_.setStandardOutputFile(QString::fromStdString(log.string() + ".out"));
    process_.start();
  }
  ~RealLlamaServer() {
    process_.kill();
    process_.waitForFinished(10000);
  }

  std::uint16_t port() const { return port_; }
  // Waits (up to `ms`) until /health answers 200.
  bool waitHealthy(int ms = 120000) {
    QNetworkAccessManager net;
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) {
      if (process_.state() == QProcess::NotRunning) return false;
      QNetworkRequest req(QUrl(QStringLiteral("http://127.0.0.1:%1/health").arg(port_)));
      req.setTransferTimeout(2000);
      QNetworkReply* reply = net.get(req);
      while (!reply->isFinished()) QTest::qWait(20);
      const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
      reply->deleteLater();
      if (status == 200) return true;
      QTest::qWait(100);
    }
    return false;
  }

 private:
  std::uint16_t port_;
  QProcess process_;
};

}  // namespace fennowl::app::chatui::ctrl_tests
