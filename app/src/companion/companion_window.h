// The companion dashboard, "Fennowl — Claude Companion": the local model
// server's status line, four tiles with today's totals, the 50 most recent
// delegated calls with their equivalent cloud cost, and a popup that explains
// the estimate. It owns its activity-log reader and is its delegate; the app
// forwards the model server's changes to it.
#pragma once

#include <QFrame>
#include <QLabel>
#include <QPointer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "companion/companion_text.h"
#include "companion/mcp_activity_log.h"
#include "core/services.h"
#include "setup/mcp_installer.h"
#include "ui/app_windows.h"
#include "ui/style.h"

namespace fennowl::app {

// What the dashboard uses of the app.
struct CompanionServices {
  ModelServerSupervisor* server = nullptr;  // held, not owned
  // The display name of the model the supervisor would choose ("Unknown"
  // when none), and whether that model's file is on disk.
  std::function<std::string()> activeModelName;
  std::function<bool()> hasUpgradedModel;
  // The registration with Claude Code, read afresh (the Setup window's
  // answer); the status line does not claim a connection without one.
  std::function<MCPRegistration()> mcpRegistration;
  std::filesystem::path activityLogPath;
  MCPActivityLog::Clock clock;  // "now" for today's totals; the system clock when empty
};

// The five colours of the dashboard.
namespace DashboardPalette {
using G = style::DynamicColor;
inline constexpr G accentTasks{G::Rgb{0.45, 0.66, 1.0}, G::Rgb{31 / 255.0, 95 / 255.0, 203 / 255.0}};
inline constexpr G accentTokens{G::Rgb{0.79, 0.61, 1.0}, G::Rgb{107 / 255.0, 57 / 255.0, 195 / 255.0}};
inline constexpr G accentPrivacy{G::Rgb{0.36, 0.84, 0.78}, G::Rgb{0, 140 / 255.0, 135 / 255.0}};
inline constexpr G accentCost{G::Rgb{0.45, 0.86, 0.59}, G::Rgb{17 / 255.0, 122 / 255.0, 61 / 255.0}};
inline constexpr G statusOK{G::Rgb{0.41, 0.84, 0.57}, G::Rgb{52 / 255.0, 168 / 255.0, 83 / 255.0}};
}  // namespace DashboardPalette

// The green dot with its halo before the status text.
class StatusDotView : public QWidget {
  Q_OBJECT
 public:
  explicit StatusDotView(QWidget* parent = nullptr);
  QSize sizeHint() const override { return {13, 13}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// One delegated call in the activity list.
class ActivityRowView : public QWidget {
  Q_OBJECT
 public:
  explicit ActivityRowView(QWidget* parent = nullptr);
  void setText(const ActivityRowText& text);

  QLabel* titleLabel() const { return title_; }
  QLabel* costLabel() const { return cost_; }
  QLabel* sentenceLabel() const { return sentence_; }
  QLabel* detailLabel() const { return detail_; }
  QLabel* savingsLabel() const { return savings_; }

 private:
  QLabel* title_;
  QLabel* cost_;
  QLabel* sentence_;
  QLabel* detail_;
  QLabel* savings_;
};

class CompanionWindowController : public QObject, public CompanionWindow, public MCPActivityLogDelegate {
  Q_OBJECT
 public:
  static constexpr std::size_t kMaxRows = 50;

  explicit CompanionWindowController(CompanionServices services, QObject* parent = nullptr);
  ~CompanionWindowController() override;

  // The top-level window, objectName "companionWindow".
  QWidget* window() const { return window_.get(); }
  QWidget* widget() override { return window_.get(); }

  // Forwarded by the app on the main thread; both refresh the status line.
  void serverStateDidChange(const LlamaServerState& state) override;
  void instanceStateDidChange(const std::string& modelId, const LlamaServerState& state) override;

  void activityLogDidUpdate(const std::vector<MCPActivityEntry>& entries, const MCPSavingsSummary& summary) override;

  // The info button's action: a popup with the cost explanation.
  void showCostExplanation();

  // Inspection.
  MCPActivityLog& activityLog() { return *activityLog_; }
  QLabel* tasksLabel() const { return tasksLabel_; }
  QLabel* computeLabel() const { return computeLabel_; }
  QLabel* privacyLabel() const { return privacyLabel_; }
  QLabel* costLabel() const { return costLabel_; }
  QLabel* costSubtitle() const { return costSubtitle_; }
  QToolButton* costInfoButton() const { return costInfoButton_; }
  QLabel* statusPrimary() const { return statusPrimary_; }
  QLabel* statusSecondary() const { return statusSecondary_; }
  StatusDotView* statusDot() const { return statusDot_; }
  QFrame* costExplanationPopover() const { return costExplanationPopover_; }
  // The rows shown, newest first.
  std::vector<ActivityRowView*> rows() const;
  BaselineModel baselineModel() const { return baselineModel_; }

 protected:
  // Showing the window reads the status afresh (the registration may have
  // changed in Setup or by hand since).
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void buildUI();
  void updateStatusLine();
  QLabel* makeTileValueLabel(const style::DynamicColor& color);
  QWidget* makeMetricTile(const QString& caption, QLabel* value, QWidget* subtitle);

  CompanionServices services_;
  std::unique_ptr<QWidget> window_;
  std::unique_ptr<MCPActivityLog> activityLog_;
  BaselineModel baselineModel_ = BaselineModel::opus47;
  QLabel* tasksLabel_ = nullptr;
  QLabel* computeLabel_ = nullptr;
  QLabel* privacyLabel_ = nullptr;
  QLabel* costLabel_ = nullptr;
  QLabel* costSubtitle_ = nullptr;
  QToolButton* costInfoButton_ = nullptr;
  QWidget* activityList_ = nullptr;
  QVBoxLayout* activityStack_ = nullptr;
  std::vector<ActivityRowView*> rowPool_;
  std::size_t shownRows_ = 0;
  StatusDotView* statusDot_ = nullptr;
  QLabel* statusPrimary_ = nullptr;
  QLabel* statusSecondary_ = nullptr;
  QPointer<QFrame> costExplanationPopover_;
};

}  // namespace fennowl::app
