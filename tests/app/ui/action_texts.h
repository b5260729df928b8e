// The texts of a window's menu items and buttons, and the ones Qt would
// read a mnemonic in (a single "&" before a letter: underlined, the "&"
// gone).
#pragma once

#include <QAbstractButton>
#include <QAction>
#include <QGroupBox>
#include <QMenu>
#include <QString>
#include <QWidget>
#include <set>
#include <string>
#include <vector>

namespace fennowl::app::testing {

// A text as a menu or button shows it: "&&" is one "&", a single "&" is
// dropped.
inline QString shownText(const QString& text) {
  QString out;
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (text[i] != QLatin1Char('&')) {
      out += text[i];
    } else if (i + 1 < text.size() && text[i + 1] == QLatin1Char('&')) {
      out += QLatin1Char('&');
      ++i;
    }
  }
  return out;
}

inline bool hasLoneAmpersand(const QString& text) {
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (text[i] != QLatin1Char('&')) continue;
    if (i + 1 < text.size() && text[i + 1] == QLatin1Char('&')) {
      ++i;
      continue;
    }
    return true;
  }
  return false;
}

// Every action of `root` and its children (their menus and submenus
// included) and every button and group box title.
inline std::vector<QString> actionAndButtonTexts(QWidget* root) {
  std::vector<QString> out;
  std::set<const QObject*> seen;
  std::vector<QWidget*> widgets{root};
  for (QWidget* w : root->findChildren<QWidget*>()) widgets.push_back(w);
  std::vector<QAction*> actions;
  for (QWidget* w : widgets) {
    for (QAction* a : w->actions()) actions.push_back(a);
    if (auto* b = qobject_cast<QAbstractButton*>(w)) out.push_back(b->text());
    if (auto* g = qobject_cast<QGroupBox*>(w)) out.push_back(g->title());
  }
  while (!actions.empty()) {
    QAction* a = actions.back();
    actions.pop_back();
    if (!seen.insert(a).second) continue;
    if (!a->isSeparator()) out.push_back(a->text());
    if (QMenu* m = a->menu()) {
      for (QAction* sub : m->actions()) actions.push_back(sub);
    }
  }
  return out;
}

// The texts of `root` in which Qt would find a mnemonic.
inline std::vector<std::string> mnemonicTexts(QWidget* root) {
  std::vector<std::string> out;
  for (const QString& t : actionAndButtonTexts(root))
    if (hasLoneAmpersand(t)) out.push_back(t.toStdString());
  return out;
}

}  // namespace fennowl::app::testing
