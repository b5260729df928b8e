/*
 * Runs fennowl-agent in a black window that holds a single terminal view. The constructors settle
 * the work folder and the program, connect the view's signals, and only then call startAgent, so a
 * start that fails can already report itself in the view and the title. When the process exits,
 * its last screen stays; Enter then leads back to startAgent with the same program, folder and
 * port.
 */
#include "ui/terminal_window.h"

#include <QScreen>
#include <QVBoxLayout>
#include <system_error>
#include <unistd.h>

#include "base/paths.h"
#include "core/owner_only.h"
#include "core/bundle.h"
#include "ui/terminal_view.h"

namespace fennowl::app {
namespace {

const QString kTitle = QStringLiteral("Fennowl Local Terminal");

// The regular-file test matters because a folder can pass X_OK too, where it means search
// permission. The error_code overload makes a missing path give false instead of throwing.
bool isExecutableFile(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

std::filesystem::path homeFolder() {
  return std::filesystem::path(paths::home().value_or(std::string()));
}

}  // namespace

std::filesystem::path TerminalWindowController::defaultWorkDirectory() {
  return paths::app_support_dir(homeFolder().string()) / "Work";
}

// The order is the priority, since findAgent takes the first entry that can be run; nothing is
// checked here. A bundle root of /b/App.app makes the second entry /b/fennowl-agent. Without a
// root, only the entry under home remains.
std::vector<std::filesystem::path> TerminalWindowController::agentCandidates(
    const std::optional<std::filesystem::path>& bundleRoot, const std::filesystem::path& home) {
  std::vector<std::filesystem::path> out;
  if (bundleRoot) {
    out.push_back(Bundle(*bundleRoot).program("fennowl-agent"));
    // A developer build: the build tree the bundle was made in.
    out.push_back(bundleRoot->parent_path() / "fennowl-agent");
  }
  out.push_back(home / "fennowl" / "build" / "fennowl-agent");
  return out;
}

std::optional<std::filesystem::path> TerminalWindowController::findAgent() {
  std::optional<std::filesystem::path> root;
  if (auto b = Bundle::ofRunningProgram()) root = b->root();
  for (const auto& p : agentCandidates(root, homeFolder())) {
    if (isExecutableFile(p)) return p;
  }
  return std::nullopt;
}

std::vector<std::string> TerminalWindowController::agentArguments(const std::filesystem::path& workingDirectory,
                                                                  std::uint16_t apiPort) {
  // No --debug: its "[DEBUG]" lines are for automated runs, not for the
  // person typing here.
  return {workingDirectory.string(), "--api-url", "http://127.0.0.1:" + std::to_string(apiPort),
          "--dangerously-skip-permissions"};
}

TerminalWindowController::TerminalWindowController(std::uint16_t apiPort, QWidget* parent)
    : TerminalWindowController(
          [] {
            // This lambda runs while the arguments are evaluated, so the folder is prepared before
            // the other constructor starts the agent in it.
            auto dir = defaultWorkDirectory();
            (void)ensureOwnerOnlyFolder(dir);  // a failure shows when the agent starts
            return dir;
          }(),
          apiPort, std::nullopt, parent) {}

TerminalWindowController::TerminalWindowController(std::filesystem::path workingDirectory, std::uint16_t apiPort,
                                                   std::optional<std::filesystem::path> agent, QWidget* parent)
    : QWidget(parent, Qt::Window), workingDirectory_(std::move(workingDirectory)), apiPort_(apiPort) {
  setObjectName(QStringLiteral("terminalWindow"));
  setWindowTitle(kTitle);
  setMinimumSize(480, 320);
  resize(900, 600);
  // Black, with light text for what sits on it (the menu bar's titles
  // included): every pair reads at 4.5:1 or more.
  QPalette black = palette();
  black.setColor(QPalette::Window, Qt::black);
  black.setColor(QPalette::WindowText, QColor(0xE6, 0xE6, 0xE6));
  black.setColor(QPalette::Base, Qt::black);
  black.setColor(QPalette::Text, QColor(0xE6, 0xE6, 0xE6));
  black.setColor(QPalette::Button, QColor(0x26, 0x26, 0x26));
  black.setColor(QPalette::ButtonText, QColor(0xE6, 0xE6, 0xE6));
  black.setColor(QPalette::Highlight, QColor(0x3A, 0x5F, 0xA0));
  black.setColor(QPalette::HighlightedText, Qt::white);
  black.setColor(QPalette::PlaceholderText, QColor(0xA0, 0xA0, 0xA0));
  setPalette(black);
  setAutoFillBackground(true);

  view_ = new TerminalView(this);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(view_);
  // Focus given to the window goes on to the view, so typing lands in the terminal.
  setFocusProxy(view_);
  view_->setFocus();

  // move() takes the top-left corner, hence the subtraction: a 900x600 window on a free area of
  // 1920x1040 at the origin goes to (959-449, 519-299) = (510, 220).
  if (const QScreen* screen = this->screen()) move(screen->availableGeometry().center() - rect().center());

  connect(view_, &TerminalView::titleChanged, this,
          [this](const QString& title) { setWindowTitle(title.isEmpty() ? kTitle : title); });
  // An agent that ended (Ctrl+C at its prompt ends it) leaves its last
  // screen and a way on: Enter starts a new session in the same window.
  connect(view_, &TerminalView::processExited, this, [this](int) {
    setWindowTitle(kTitle + QStringLiteral(" [exited]"));
    // The escape sequence resets colours and styles the agent may have left on, so the notice
    // shows in plain text.
    view_->feed(QByteArray("\r\n\x1b[0m[The session has ended. Press Enter to start a new session.]\r\n"));
  });
  connect(view_, &TerminalView::enterAfterEnd, this, [this] {
    // The title is reset before the start because startAgent only touches it on failure, and must
    // then have the last word.
    setWindowTitle(kTitle);
    view_->feed(QByteArray("\r\n"));
    startAgent();
  });

  // The lookup happens once; each restart reuses this path.
  agent_ = agent ? std::move(agent) : findAgent();
  startAgent();
}

// The view is a child widget, deleted later by QWidget's destructor, so the pointer is still valid
// here.
TerminalWindowController::~TerminalWindowController() { view_->terminate(); }

void TerminalWindowController::startAgent() {
  // Checked at every start, as the file may have gone since the last session.
  if (!agent_ || !isExecutableFile(*agent_)) {
    view_->feed("fennowl-agent was not found in the app bundle or a build folder.\r\n");
    setWindowTitle(kTitle + QStringLiteral(" [exited]"));
    return;
  }
  std::vector<std::string> argv = {agent_->string()};
  for (auto& a : agentArguments(workingDirectory_, apiPort_)) argv.push_back(std::move(a));
  std::string error;
  if (!view_->start(agent_->string(), argv, TerminalView::defaultEnvironment(), workingDirectory_.string(), &error)) {
    view_->feed(QByteArray::fromStdString("Could not start fennowl-agent: " + error + "\r\n"));
    setWindowTitle(kTitle + QStringLiteral(" [exited]"));
  }
}

}  // namespace fennowl::app
