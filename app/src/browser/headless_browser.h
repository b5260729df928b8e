// The headless_browser chat tool: one shared web page, made on first use,
// that the model opens its pages in, reads, scripts, sends keys to and
// photographs. The page lives on the main thread; the tool's worker thread
// hands each action over and waits at most 30 seconds for its result.
//
// A local page may read files only under its own folder. The web engine
// opens no local file itself (file: requests are refused): the page and
// every file it loads come through a scheme of our own whose handler opens
// each file once, judges the file actually opened (its real path inside
// the page's folder; with the checks on, the file tools' rules: no secret,
// no closed place, nothing of /proc; a regular file within the read cap)
// and hands the page the bytes of that very file. All local files share one
// origin, so a page's modules and data load. Every screenshot it writes
// obeys the write tool's rules.
#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tools/chat_tools.h"

class QWebEngineView;
class QWebEngineProfile;
class QWebEngineLoadingInfo;
class QTimer;
class QImage;

namespace fennowl::app {

class BrowserPage;
class LocalFileGuard;

class HeadlessBrowser : public QObject {
  Q_OBJECT

 public:
  static constexpr int kWidth = 1024;
  static constexpr int kHeight = 768;
  static constexpr std::size_t kMaxConsoleLines = 400;

  // Runs one action from a worker thread (never the main thread) and waits
  // for it at most 30 seconds, or until `stop` is requested.
  static ToolResult executeSync(const nlohmann::json& args, const std::string& cwd,
                                CommandChecks checks = CommandChecks::on, const ToolCallStop* stop = nullptr);
  // Makes the chat tools use this browser.
  static void install();
  // Ends every call whose worker thread waits now: each returns at once
  // with an error result. From any thread.
  static void endWaitingCalls();

  // The one browser; made on the main thread at the first action.
  static HeadlessBrowser& shared();

  using Done = std::function<void(ToolResult)>;
  // One action by its (lower-case) name, on the main thread.
  void run(const std::string& action, const nlohmann::json& args, const std::string& cwd, Done done,
           CommandChecks checks = CommandChecks::on);

  void open(const std::string& target, const std::string& cwd, Done done, CommandChecks checks = CommandChecks::on);
  void pageText(Done done);
  void eval(const std::string& js, Done done);
  ToolResult consoleLog() const;
  void sendKey(const std::string& key, Done done);
  void screenshot(const std::string& path, const std::string& cwd, Done done,
                  CommandChecks checks = CommandChecks::on);

  QWebEngineView* view() const { return view_; }
  // A console line from the page (the hook's marker removed).
  void addConsoleLine(const QString& line);

 private:
  HeadlessBrowser();
  ~HeadlessBrowser() override;

  bool eventFilter(QObject* watched, QEvent* event) override;
  // Shows the view off screen once it holds the engine's widget; a window
  // of its own that got mapped goes off screen again.
  void keepUnseen();
  void navigationFinished(const std::optional<QString>& error);
  // An open failed: its result goes to `done`, and no page is open.
  void openFailed(ToolResult failure, Done done);
  // The answer of an action on the page after a failed open.
  std::optional<ToolResult> noPage() const;
  void finishOpen(const QString& urlText, const QString& lastComponent, const std::optional<QString>& error, Done done);
  void grabWhenPainted(int attemptsLeft, std::function<void(QImage)> done);

  QWebEngineProfile* profile_ = nullptr;
  BrowserPage* page_ = nullptr;
  QWebEngineView* view_ = nullptr;
  std::unique_ptr<LocalFileGuard> guard_;
  std::deque<std::string> console_;
  // The navigation in flight: completed by the first of its end and its
  // time-out.
  std::function<void(std::optional<QString>)> navigationDone_;
  unsigned navigation_ = 0;
  // The address the pending navigation loads, and whether the engine has
  // started it (its end counts only then).
  QUrl navigationUrl_;
  bool navigationStarted_ = false;
  // Why the last open failed, while no page is open since.
  std::optional<std::string> failedOpen_;
};

}  // namespace fennowl::app
