#include "ui/cloud_settings_window.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include "ui/style.h"

namespace fennowl::app {
namespace {

using style::Spacing;

int px(qreal v) { return static_cast<int>(v); }

QLabel* makeLabel(const QString& text, const QFont& font, const style::DynamicColor& color, bool wrap) {
  auto* label = new QLabel(text);
  label->setFont(font);
  label->setWordWrap(wrap);
  style::bindColor(label, QPalette::WindowText, color);
  return label;
}

QLineEdit* makeSecureField(const QString& placeholder) {
  auto* field = new QLineEdit;
  field->setEchoMode(QLineEdit::Password);
  field->setPlaceholderText(placeholder);
  return field;
}

// Blanks and line breaks off both ends.
std::string trimmed(const QString& text) { return text.trimmed().toStdString(); }

}  // namespace

CloudSettingsWindowController::CloudSettingsWindowController(std::shared_ptr<CloudSettingsStore> store,
                                                             QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint),
      store_(std::move(store)) {
  setObjectName(QStringLiteral("cloudSettingsWindow"));
  setWindowTitle(QStringLiteral("Cloud & Routing"));
  setFixedSize(420, 490);

  auto* content = new AppearanceAwareView(this);
  content->setDynamicBackground(style::Colors::surfacePrimary);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(content);

  const QFont heading = style::Fonts::system(13, QFont::DemiBold);
  const QFont small = style::Fonts::system(11, QFont::Normal);
  auto* layout = new QVBoxLayout(content);
  layout->setContentsMargins(px(Spacing::xxl), px(Spacing::xxl), px(Spacing::xxl), px(Spacing::xxl));
  layout->setSpacing(0);

  keyField_ = makeSecureField(QStringLiteral("sk-ant-..."));
  keyField_->setObjectName(QStringLiteral("keyField"));
  cloudChatKeyField_ = makeSecureField(QStringLiteral("sk-..."));
  cloudChatKeyField_->setObjectName(QStringLiteral("cloudChatKeyField"));
  allLocalCheckbox_ = new QCheckBox(QString::fromUtf8(kAllLocalLabel));
  allLocalCheckbox_->setObjectName(QStringLiteral("allLocalCheckbox"));
  toolsUncheckedCheckbox_ = new QCheckBox(QString::fromUtf8(kToolsUncheckedLabel));
  toolsUncheckedCheckbox_->setObjectName(QStringLiteral("toolsUncheckedCheckbox"));

  layout->addWidget(makeLabel(QStringLiteral("Proxy API key (Anthropic / Claude Offload)"), heading,
                              style::Colors::textPrimary, false));
  layout->addSpacing(px(Spacing::sm));
  layout->addWidget(keyField_);
  layout->addSpacing(px(Spacing::xs));
  layout->addWidget(makeLabel(QStringLiteral("Used by the proxy for Claude Offload routing."), small,
                              style::Colors::textQuiet, true));
  layout->addSpacing(px(Spacing::lg));
  layout->addWidget(makeLabel(QStringLiteral("Cloud Chat API key (OpenAI-compatible)"), heading,
                              style::Colors::textPrimary, false));
  layout->addSpacing(px(Spacing::sm));
  layout->addWidget(cloudChatKeyField_);
  layout->addSpacing(px(Spacing::xs));
  layout->addWidget(makeLabel(QStringLiteral("Used by the chat window when the routing dial is on SMART, CLOUD or RPLI."),
                              small, style::Colors::textQuiet, true));
  layout->addSpacing(px(Spacing::lg));
  layout->addWidget(allLocalCheckbox_);
  layout->addSpacing(px(Spacing::xs));
  layout->addWidget(makeLabel(QString::fromUtf8(kAllLocalNote), small, style::Colors::textQuiet, true));
  layout->addSpacing(px(Spacing::lg));
  layout->addWidget(toolsUncheckedCheckbox_);
  layout->addSpacing(px(Spacing::xs));
  layout->addWidget(makeLabel(
      QStringLiteral("When on, the chat's bash and grep skip the command check and the sandbox and get every "
                     "variable of the app's environment (API keys too), and the file tools and the browser may open "
                     "and write secrets. "
                     "The chat window says so while it is on."),
      small, style::Colors::textQuiet, true));
  layout->addStretch(1);
  // The status line stands apart from the notes above it, however long.
  layout->addSpacing(px(Spacing::lg));

  auto* bottom = new QHBoxLayout;
  statusLabel_ = makeLabel(QString(), small, style::Colors::textQuiet, true);
  statusLabel_->setObjectName(QStringLiteral("statusLabel"));
  saveButton_ = new QPushButton(QStringLiteral("Save"));
  saveButton_->setDefault(true);
  saveButton_->setAutoDefault(true);
  bottom->addWidget(statusLabel_, 1, Qt::AlignVCenter);
  bottom->addSpacing(px(Spacing::md));
  bottom->addWidget(saveButton_, 0, Qt::AlignVCenter);
  layout->addLayout(bottom);

  connect(saveButton_, &QPushButton::clicked, this, &CloudSettingsWindowController::saveClicked);
  // clicked, not toggled: only the user's clicks save, not reloads.
  connect(allLocalCheckbox_, &QCheckBox::clicked, this, &CloudSettingsWindowController::toggleChanged);
  connect(toolsUncheckedCheckbox_, &QCheckBox::clicked, this, &CloudSettingsWindowController::toolsToggleChanged);
  // Return in a field presses Save.
  connect(keyField_, &QLineEdit::returnPressed, this, &CloudSettingsWindowController::saveClicked);
  connect(cloudChatKeyField_, &QLineEdit::returnPressed, this, &CloudSettingsWindowController::saveClicked);

  if (const QScreen* screen = this->screen()) move(screen->availableGeometry().center() - rect().center());
  reloadFromStore();
}

void CloudSettingsWindowController::reloadFromStore() {
  keyField_->setText(QString::fromStdString(store_->cloudAPIKey().value_or(std::string())));
  cloudChatKeyField_->setText(QString::fromStdString(store_->cloudChatAPIKey().value_or(std::string())));
  allLocalCheckbox_->setChecked(store_->isAllLocalEnabled());
  toolsUncheckedCheckbox_->setChecked(store_->isChatToolsUnchecked());
  shown_ = {keyField_->text(), cloudChatKeyField_->text(), allLocalCheckbox_->isChecked()};
  statusLabel_->clear();
}

bool CloudSettingsWindowController::saveKeys() {
  // Only a field the user changed is written (the file's own value of an
  // untouched one may have been edited by hand since the window read it);
  // both are attempted even when the first fails, and a failed one is tried
  // again at the next save.
  bool ok = true;
  if (const QString key = keyField_->text(); key != shown_.key) {
    if (store_->setCloudAPIKey(key.toStdString())) shown_.key = key;
    else ok = false;
  }
  if (const QString chatKey = cloudChatKeyField_->text(); chatKey != shown_.chatKey) {
    if (store_->setEnvValue("CLOUD_CHAT_API_KEY", trimmed(chatKey))) shown_.chatKey = chatKey;
    else ok = false;
  }
  return ok;
}

bool CloudSettingsWindowController::saveAllLocal() {
  const bool on = allLocalCheckbox_->isChecked();
  if (on == shown_.allLocal) return true;
  if (!store_->setAllLocalEnabled(on)) return false;
  shown_.allLocal = on;
  return true;
}

void CloudSettingsWindowController::saveClicked() {
  const bool keys = saveKeys();
  const bool toggle = saveAllLocal();
  statusLabel_->setText(QString::fromUtf8(keys && toggle ? kSavedText : kNotSavedText));
}

void CloudSettingsWindowController::toggleChanged() {
  const bool ok = saveAllLocal();
  statusLabel_->setText(QString::fromUtf8(ok ? kToggleSavedText : kNotSavedText));
}

void CloudSettingsWindowController::toolsToggleChanged() {
  const bool ok = store_->setChatToolsUnchecked(toolsUncheckedCheckbox_->isChecked());
  statusLabel_->setText(QString::fromUtf8(ok ? kToolsToggleSavedText : kNotSavedText));
}

void CloudSettingsWindowController::closeEvent(QCloseEvent* event) {
  saveKeys();
  QWidget::closeEvent(event);
}

}  // namespace fennowl::app
