// Helpers of the chat engine's tests: waiting for the Qt loop, catching the
// console lines.
#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTest>
#include <string>
#include <vector>

#include "chat/console.h"

namespace fennowl::app::testing {

// Runs the event loop until `done()` holds or `ms` have passed (a generous
// limit, never a measurement); returns done().
template <class F>
bool waitUntil(F done, int ms = 10000) {
  QDeadlineTimer deadline(ms);
  while (!done()) {
    if (deadline.hasExpired()) return done();
    QTest::qWait(5);
  }
  return true;
}

struct ConsoleLines {
  std::vector<std::string> lines;
  ConsoleSink previous;
  ConsoleLines() {
    previous = setConsoleSink([this](const std::string& l) { lines.push_back(l); });
  }
  ~ConsoleLines() { setConsoleSink(std::move(previous)); }
  ConsoleLines(const ConsoleLines&) = delete;
  ConsoleLines& operator=(const ConsoleLines&) = delete;
};

}  // namespace fennowl::app::testing
