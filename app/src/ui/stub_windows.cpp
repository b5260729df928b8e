/*
 * Builds minimal chat, setup and companion windows, each a heading over a status text. The three
 * classes keep references to supervisors obtained from ShellServices and leave the widgets to a
 * StubWindow. The server callbacks ignore the state passed to them: they ask the supervisor again
 * and rewrite the whole text, so the supervisors must outlive the windows. Only the proxy state
 * handed to updateProxyRow is kept and shown.
 */
#include <QLabel>
#include <QVBoxLayout>

#include "ui/app_windows.h"
#include "ui/shell_services.h"
#include "ui/style.h"

namespace fennowl::app {

// Used for the model server and the proxy alike; only a failure carries its message into the text.
std::string describe(const ServerState& state) {
  switch (state.kind) {
    case ServerState::Kind::notRunning: return "not running";
    case ServerState::Kind::starting: return "starting";
    case ServerState::Kind::running: return "running";
    case ServerState::Kind::failed: return "failed: " + state.message;
  }
  return {};
}

namespace {

// A window with a heading and one status line.
class StubWindow {
 public:
  StubWindow(const char* objectName, const QString& title, QSize size) : window_(new AppearanceAwareView) {
    window_->setWindowFlag(Qt::Window);
    window_->setObjectName(QString::fromLatin1(objectName));
    window_->setWindowTitle(title);
    window_->setDynamicBackground(style::Colors::surfacePrimary);
    window_->resize(size);
    auto* layout = new QVBoxLayout(window_.get());
    layout->setContentsMargins(int(style::Spacing::xxl), int(style::Spacing::xxl), int(style::Spacing::xxl),
                               int(style::Spacing::xxl));
    auto* heading = new QLabel(title);
    heading->setFont(style::Fonts::cardTitle());
    // The label has no parent yet, so this resolves against the application's palette; adding it
    // to the layout changes its parent, and the binding resolves again against the window's.
    style::bindColor(heading, QPalette::WindowText, style::Colors::textPrimary);
    status_ = new QLabel;
    status_->setFont(style::Fonts::detailText());
    status_->setObjectName(QStringLiteral("statusLine"));
    style::bindColor(status_, QPalette::WindowText, style::Colors::textSecondary);
    // The layout belongs to the window, so adding a label makes the window its owner; `status_`
    // stays a plain pointer, valid as long as `window_`.
    layout->addWidget(heading);
    layout->addSpacing(int(style::Spacing::sm));
    layout->addWidget(status_);
    layout->addStretch(1);
  }
  QWidget* widget() { return window_.get(); }
  void setStatus(const QString& text) { status_->setText(text); }

 private:
  std::unique_ptr<AppearanceAwareView> window_;
  QLabel* status_ = nullptr;
};

QString serverLine(const ModelServerSupervisor& servers) {
  return QStringLiteral("Local model server: %1").arg(QString::fromStdString(describe(servers.state())));
}

class StubChatWindow final : public ChatWindow {
 public:
  explicit StubChatWindow(ShellServices& s) : servers_(s.servers()), w_("chatWindow", "Local Chat", {900, 640}) {
    refreshServerStatusBanner();
  }
  QWidget* widget() override { return w_.widget(); }
  void refreshServerStatusBanner() override { w_.setStatus(serverLine(servers_)); }
  void serverStateDidChange(const LlamaServerState&) override { refreshServerStatusBanner(); }

 private:
  ModelServerSupervisor& servers_;
  StubWindow w_;
};

class StubSetupWindow final : public SetupWindow {
 public:
  explicit StubSetupWindow(ShellServices& s)
      : servers_(s.servers()), proxy_(s.proxy()), w_("setupWindow", "Setup & Models", {720, 560}) {
    refresh();
  }
  QWidget* widget() override { return w_.widget(); }
  void serverStateDidChange(const LlamaServerState&) override { refresh(); }
  void instanceStateDidChange(const std::string&, const LlamaServerState&) override { refresh(); }
  void updateProxyRow(const ProxyServerState& state) override {
    proxyState_ = state;
    refresh();
  }

 private:
  void refresh() {
    // Until updateProxyRow is called, the proxy's state is read from its supervisor; afterwards
    // the last pushed state is shown, also when a model server change causes the refresh. A proxy
    // that failed with message "x" reads "Proxy: failed: x" on the second line.
    w_.setStatus(serverLine(servers_) + QStringLiteral("\nProxy: ") +
                 QString::fromStdString(describe(proxyState_.value_or(proxy_.state()))));
  }
  ModelServerSupervisor& servers_;
  ProxySupervisor& proxy_;
  std::optional<ProxyServerState> proxyState_;
  StubWindow w_;
};

class StubCompanionWindow final : public CompanionWindow {
 public:
  explicit StubCompanionWindow(ShellServices& s)
      : servers_(s.servers()), w_("companionWindow", "Claude Companion", {520, 640}) {
    refresh();
  }
  QWidget* widget() override { return w_.widget(); }
  void serverStateDidChange(const LlamaServerState&) override { refresh(); }
  void instanceStateDidChange(const std::string&, const LlamaServerState&) override { refresh(); }

 private:
  void refresh() { w_.setStatus(serverLine(servers_)); }
  ModelServerSupervisor& servers_;
  StubWindow w_;
};

}  // namespace

WindowFactory stubWindowFactory() {
  WindowFactory f;
  // Nothing is captured: each call builds a new window on the services it is given.
  f.chat = [](ShellServices& s) -> std::unique_ptr<ChatWindow> { return std::make_unique<StubChatWindow>(s); };
  f.setup = [](ShellServices& s) -> std::unique_ptr<SetupWindow> { return std::make_unique<StubSetupWindow>(s); };
  f.companion = [](ShellServices& s) -> std::unique_ptr<CompanionWindow> {
    return std::make_unique<StubCompanionWindow>(s);
  };
  return f;
}

}  // namespace fennowl::app
