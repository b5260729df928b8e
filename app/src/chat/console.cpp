/*
 * Formats diagnostic lines and hands each to the installed sink, or to stderr when there is none;
 * one mutex guards both the sink's use and its replacement.
 */
#include "chat/console.h"

#include <cstdio>
#include <mutex>

namespace fennowl::app {

namespace {
std::mutex g_mu;
ConsoleSink g_sink;
}  // namespace

std::string consoleFormat(const char* format, const QStringList& args) {
  QString s = QString::fromUtf8(format);
  for (const QString& a : args) {
    const qsizetype at = s.indexOf(QStringLiteral("%@"));
    if (at < 0) break;
    s.replace(at, 2, a);
  }
  return s.toStdString();
}

void consoleLine(std::string_view line) {
  std::lock_guard lock(g_mu);
  if (g_sink) {
    // Runs with g_mu held, so a sink must not call consoleLine or setConsoleSink itself.
    g_sink(std::string(line));
    return;
  }
  std::string out(line);
  out.push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stderr);
}

ConsoleSink setConsoleSink(ConsoleSink sink) {
  std::lock_guard lock(g_mu);
  return std::exchange(g_sink, std::move(sink));
}

}  // namespace fennowl::app
