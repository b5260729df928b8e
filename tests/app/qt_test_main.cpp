// GoogleTest main for the app's Qt tests: one QApplication for the whole run
// (widgets, timers and network replies need it), on the offscreen platform
// unless the environment chose another.
#include <QApplication>
#include <QThreadPool>
#include <cstdlib>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  if (std::getenv("QTWEBENGINE_DISABLE_SANDBOX") == nullptr) ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  const int status = RUN_ALL_TESTS();
  // Work a test left on the worker threads ends before the application.
  QThreadPool::globalInstance()->waitForDone();
  return status;
}
