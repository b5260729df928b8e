// Every text a window shows, with its colour and what it is drawn on, for the
// tests that hold each window's texts readable (WCAG AA, 4.5:1) in the light
// and the dark appearance.
//
// The colour of a text is the one its widget paints it with (its palette's
// foreground role, or a text run's own colour, laid over the background when
// translucent); the background is taken from the window as drawn: the most
// common colour of the pixels under the text's widget. Disabled widgets are
// left out (WCAG asks nothing of inactive controls).
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QStyle>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QWidget>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ui/style.h"

namespace fennowl::app::testing {

struct ShownText {
  std::string where;  // widget class, object name and the text's start
  QColor text;
  QColor background;
  double ratio = 0;
};

// The most common colour of `image` in `rect`, its edges left out (a
// button's outline is one colour all round, its face a gradient).
inline QColor commonColourIn(const QImage& image, const QRect& rect) {
  std::map<QRgb, int> counts;
  QRect r = rect.intersected(image.rect());
  if (r.width() > 12 && r.height() > 12) r = r.adjusted(3, 3, -3, -3);
  // Large areas (a text view's) are sampled.
  const int step = r.width() * r.height() > 40000 ? 3 : 1;
  for (int y = r.top(); y <= r.bottom(); y += step)
    for (int x = r.left(); x <= r.right(); x += step) ++counts[image.pixel(x, y) | 0xFF000000u];
  QRgb best = 0;
  int most = -1;
  for (const auto& [rgb, n] : counts)
    if (n > most) {
      best = rgb;
      most = n;
    }
  return QColor::fromRgb(best);
}

// The colour in `rect` farthest in contrast from `background`: the ink of a
// text drawn there.
inline QColor strongestInkIn(const QImage& image, const QRect& rect, const QColor& background) {
  QColor best = background;
  double most = 1;
  const QRect r = rect.intersected(image.rect());
  for (int y = r.top(); y <= r.bottom(); ++y)
    for (int x = r.left(); x <= r.right(); ++x) {
      const QColor c = QColor::fromRgb(image.pixel(x, y) | 0xFF000000u);
      if (const double ratio = style::contrastRatio(c, background); ratio > most) {
        most = ratio;
        best = c;
      }
    }
  return best;
}

namespace detail {

inline std::string describe(const QWidget* w, const QString& text) {
  QString shown = text.simplified();
  if (shown.size() > 40) shown = shown.left(40) + QStringLiteral("…");
  return std::string(w->metaObject()->className()) + " '" + w->objectName().toStdString() + "' \"" +
         shown.toStdString() + "\"";
}

inline QString plain(const QLabel* label) {
  if (label->textFormat() == Qt::PlainText) return label->text();
  if (label->textFormat() == Qt::RichText || Qt::mightBeRichText(label->text())) {
    QTextDocument d;
    d.setHtml(label->text());
    return d.toPlainText();
  }
  return label->text();
}

}  // namespace detail

// The texts of `window` as it is drawn now (it must be shown).
inline std::vector<ShownText> shownTexts(QWidget* window) {
  for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
  const QImage image = window->grab().toImage();
  std::vector<ShownText> out;
  const auto add = [&](const QWidget* w, const QString& text, QColor fg, const QRect& where) {
    if (text.trimmed().isEmpty() || where.isEmpty()) return;
    const QColor bg = commonColourIn(image, where);
    fg = style::over(fg, bg);
    out.push_back({detail::describe(w, text), fg, bg, style::contrastRatio(fg, bg)});
  };
  // The part of `w` that shows, in the window's coordinates; none when
  // another widget lies over its middle.
  const auto shownRect = [&](const QWidget* w) {
    const QRect visible = w->visibleRegion().boundingRect();
    if (visible.isEmpty()) return QRect();
    const QRect r(w->mapTo(window, visible.topLeft()), visible.size());
    const QWidget* top = window->childAt(r.center());
    if (top != nullptr && top != w && !w->isAncestorOf(top) && !top->isAncestorOf(w)) return QRect();
    return r;
  };

  QList<QWidget*> widgets = window->findChildren<QWidget*>();
  widgets.prepend(window);
  for (QWidget* w : widgets) {
    if (!w->isVisibleTo(window) || !w->isEnabled()) continue;
    const QRect rect = shownRect(w);
    if (rect.isEmpty()) continue;
    const QPalette& p = w->palette();
    if (auto* label = qobject_cast<QLabel*>(w)) {
      add(w, detail::plain(label), p.color(w->foregroundRole()), rect);
    } else if (auto* button = qobject_cast<QAbstractButton*>(w)) {
      const bool plainText = qobject_cast<QCheckBox*>(w) != nullptr || qobject_cast<QRadioButton*>(w) != nullptr;
      QColor fg = p.color(plainText ? QPalette::WindowText : QPalette::ButtonText);
      // A style sheet colours a button by its state (:checked), which its
      // palette does not say: the ink as drawn is taken instead.
      if (w->style()->inherits("QStyleSheetStyle")) fg = strongestInkIn(image, rect, commonColourIn(image, rect));
      add(w, button->text(), fg, rect);
    } else if (auto* field = qobject_cast<QLineEdit*>(w)) {
      if (!field->text().isEmpty()) {
        add(w, field->text(), p.color(QPalette::Text), rect);
      } else {
        add(w, field->placeholderText(), p.color(QPalette::PlaceholderText), rect);
      }
    } else if (auto* menu = qobject_cast<QMenu*>(w)) {
      // Items are drawn by the style: their ink as drawn.
      for (QAction* a : menu->actions()) {
        if (a->isSeparator() || !a->isVisible() || !a->isEnabled()) continue;
        const QRect item(w->mapTo(window, menu->actionGeometry(a).topLeft()), menu->actionGeometry(a).size());
        const QColor bg = commonColourIn(image, item);
        add(w, a->text(), strongestInkIn(image, item, bg), item);
      }
    } else if (auto* bar = qobject_cast<QMenuBar*>(w)) {
      for (QAction* a : bar->actions())
        if (a->isVisible() && a->isEnabled())
          add(w, a->text(), p.color(QPalette::ButtonText), QRect(w->mapTo(window, bar->actionGeometry(a).topLeft()),
                                                                  bar->actionGeometry(a).size()));
    } else if (auto* edit = qobject_cast<QTextEdit*>(w); edit != nullptr || qobject_cast<QPlainTextEdit*>(w)) {
      QTextDocument* doc = edit != nullptr ? edit->document() : qobject_cast<QPlainTextEdit*>(w)->document();
      QWidget* viewport = edit != nullptr ? edit->viewport() : qobject_cast<QPlainTextEdit*>(w)->viewport();
      const QRect area = shownRect(viewport);
      if (area.isEmpty()) continue;
      if (doc->isEmpty()) {
        const QString hint = edit != nullptr ? edit->placeholderText() : qobject_cast<QPlainTextEdit*>(w)->placeholderText();
        add(w, hint, p.color(QPalette::PlaceholderText), area);
        continue;
      }
      // Each run's colour on what is under the view; a run with a
      // background of its own (a code span) is read on that.
      const QColor areaBg = commonColourIn(image, area);
      for (QTextBlock block = doc->begin(); block.isValid(); block = block.next()) {
        const QBrush blockBg = block.blockFormat().background();
        for (auto it = block.begin(); !it.atEnd(); ++it) {
          const QTextFragment f = it.fragment();
          if (!f.isValid() || f.text().trimmed().isEmpty()) continue;
          const QTextCharFormat format = f.charFormat();
          QColor fg = format.foreground().style() != Qt::NoBrush ? format.foreground().color()
                                                                  : viewport->palette().color(QPalette::Text);
          QColor bg = areaBg;
          if (blockBg.style() != Qt::NoBrush) bg = style::over(blockBg.color(), bg);
          if (format.background().style() != Qt::NoBrush) bg = style::over(format.background().color(), bg);
          fg = style::over(fg, bg);
          out.push_back({detail::describe(w, f.text()), fg, bg, style::contrastRatio(fg, bg)});
        }
      }
    }
  }
  return out;
}

// The texts of `window` that read below 4.5:1, one line each.
inline std::vector<std::string> unreadableTexts(QWidget* window) {
  std::vector<std::string> out;
  for (const ShownText& t : shownTexts(window))
    if (t.ratio < style::kReadableContrast)
      out.push_back(t.where + " " + t.text.name().toStdString() + " on " + t.background.name().toStdString() + " " +
                    std::to_string(t.ratio).substr(0, 4) + ":1");
  return out;
}

// Runs `check` with the light palette, then with the dark one, and puts the
// application's palette back.
inline void inEachAppearance(const std::function<void(const char* name)>& check) {
  const QPalette saved = QApplication::palette();
  for (const auto appearance : {style::Appearance::light, style::Appearance::dark}) {
    QApplication::setPalette(style::paletteFor(appearance));
    check(appearance == style::Appearance::dark ? "dark" : "light");
  }
  QApplication::setPalette(saved);
}

}  // namespace fennowl::app::testing
