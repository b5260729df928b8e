/*
 * Resolves colour recipes against a Qt palette and keeps widgets on the result when the palette
 * changes. DynamicColor::resolve picks a palette role, a fixed hue or one half of a light/dark
 * pair; text colours bound to a widget are then shaded by readableText or readableOn until they
 * contrast enough. bindColor and fillButton hang a PaletteFollower child on the widget, which
 * applies the colour again on palette and parent changes. The widgets at the end paint with
 * resolved colours themselves.
 */
#include "ui/style.h"

#include <algorithm>
#include <cmath>

#include <QApplication>
#include <QEvent>
#include <QFontDatabase>
#include <QFontInfo>
#include <QPainter>
#include <QPointer>

namespace fennowl::app::style {
namespace {

struct Hue {
  QColor light;
  QColor dark;
};

// Gives two invalid colours for a value that is not a fixed hue. systemColor handles the
// palette-based values first, so its default branch passes only the six hues.
Hue hueOf(SystemColor c) {
  switch (c) {
    case SystemColor::systemGreen: return {QColor(52, 199, 89), QColor(48, 209, 88)};
    case SystemColor::systemRed: return {QColor(255, 59, 48), QColor(255, 69, 58)};
    case SystemColor::systemYellow: return {QColor(255, 204, 0), QColor(255, 214, 10)};
    case SystemColor::systemOrange: return {QColor(255, 149, 0), QColor(255, 159, 10)};
    case SystemColor::systemBlue: return {QColor(0, 122, 255), QColor(10, 132, 255)};
    case SystemColor::systemPurple: return {QColor(175, 82, 222), QColor(191, 90, 242)};
    default: return {};
  }
}

QColor withAlpha(QColor c, double alpha) {
  c.setAlphaF(static_cast<float>(alpha));
  return c;
}

// `a` matters only to the fixed hues; the other values come from `p`. Secondary and tertiary
// labels pass through readableText, which resolves the chat surfaces in turn, so those surfaces
// must not be defined by either label, or the calls would never end.
QColor systemColor(SystemColor c, Appearance a, const QPalette& p) {
  switch (c) {
    case SystemColor::windowBackground: return p.color(QPalette::Window);
    case SystemColor::controlBackground: return p.color(QPalette::Base);
    case SystemColor::underPageBackground: return p.color(QPalette::AlternateBase);
    case SystemColor::label: return p.color(QPalette::WindowText);
    // Quieter than the label, never below what reads (4.5:1) on the app's
    // surfaces: the quiet shades meet the readable one where the window
    // leaves no room for both.
    case SystemColor::secondaryLabel:
      return readableText(withAlpha(p.color(QPalette::WindowText), 0.5), p);
    case SystemColor::tertiaryLabel:
      return readableText(withAlpha(p.color(QPalette::WindowText), 0.26), p);
    case SystemColor::separator: return withAlpha(p.color(QPalette::WindowText), 0.15);
    case SystemColor::selectedControlText: return p.color(QPalette::HighlightedText);
    case SystemColor::selectedContentBackground: return p.color(QPalette::Highlight);
    default: {
      const Hue h = hueOf(c);
      return a == Appearance::dark ? h.dark : h.light;
    }
  }
}

QColor fromRgb(const DynamicColor::Rgb& v) {
  return QColor::fromRgbF(static_cast<float>(v.r), static_cast<float>(v.g), static_cast<float>(v.b), 1.0f);
}

QPalette makePalette(QColor window, QColor base, QColor alternate, QColor text, QColor button, QColor mid,
                     QColor placeholder) {
  QPalette p;
  // Text on the selection and links reads at 4.5:1 too: the system blue,
  // shaded where white on it or it on the window would not.
  const QColor blue(0, 122, 255);
  // White on (0, 122, 255) reaches about 4.0:1. readableOn darkens the blue in 5 % steps; the
  // second, about (0, 110, 230), gives 4.8:1 and is taken. Contrast is symmetric, so testing the
  // blue on white also covers white on the blue.
  const QColor highlight = readableOn(blue, {QColor(Qt::white)});
  for (auto group : {QPalette::Active, QPalette::Inactive}) {
    p.setColor(group, QPalette::Window, window);
    p.setColor(group, QPalette::WindowText, text);
    p.setColor(group, QPalette::Base, base);
    p.setColor(group, QPalette::AlternateBase, alternate);
    p.setColor(group, QPalette::Text, text);
    p.setColor(group, QPalette::Button, button);
    p.setColor(group, QPalette::ButtonText, text);
    p.setColor(group, QPalette::ToolTipBase, base);
    p.setColor(group, QPalette::ToolTipText, text);
    p.setColor(group, QPalette::PlaceholderText, placeholder);
    p.setColor(group, QPalette::BrightText, QColor(255, 59, 48));
    p.setColor(group, QPalette::Highlight, highlight);
    p.setColor(group, QPalette::HighlightedText, Qt::white);
    p.setColor(group, QPalette::Link, blue);
    p.setColor(group, QPalette::LinkVisited, QColor(175, 82, 222));
    p.setColor(group, QPalette::Light, button.lighter(130));
    p.setColor(group, QPalette::Midlight, button.lighter(115));
    p.setColor(group, QPalette::Mid, mid);
    p.setColor(group, QPalette::Dark, mid.darker(130));
    p.setColor(group, QPalette::Shadow, Qt::black);
  }
  p.setColor(QPalette::Disabled, QPalette::Window, window);
  p.setColor(QPalette::Disabled, QPalette::Base, window);
  p.setColor(QPalette::Disabled, QPalette::Button, button);
  p.setColor(QPalette::Disabled, QPalette::WindowText, placeholder);
  p.setColor(QPalette::Disabled, QPalette::Text, placeholder);
  p.setColor(QPalette::Disabled, QPalette::ButtonText, placeholder);
  p.setColor(QPalette::Disabled, QPalette::Highlight, mid);
  p.setColor(QPalette::Disabled, QPalette::HighlightedText, text);
  // Links and a hint in an empty field are read: each is shaded until it
  // reads on the appearance's surfaces. Disabled texts keep the quieter grey.
  for (auto role : {QPalette::Link, QPalette::LinkVisited, QPalette::PlaceholderText}) {
    // readableText reads Window, Base and AlternateBase out of `p`, so this has to run after they
    // are set.
    const QColor readable = readableText(p.color(QPalette::Active, role), p);
    for (auto group : {QPalette::Active, QPalette::Inactive}) p.setColor(group, role, readable);
  }
  return p;
}

// Runs apply() whenever the palette around its widget changes (the parent's,
// or the application's for a window); a child of the widget.
class PaletteFollower : public QObject {
 public:
  // The widget owns the follower, so it is destroyed with the widget. The constructor cannot call
  // apply(), which is pure virtual here; whoever creates a follower calls it once afterwards.
  explicit PaletteFollower(QWidget* w) : QObject(w), widget_(w) { w->installEventFilter(this); }

  bool eventFilter(QObject* watched, QEvent* event) override {
    // Applying a colour can send PaletteChange straight back to this filter; `applying_` stops
    // that from recursing.
    if (watched == widget_ && !applying_ &&
        (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange ||
         event->type() == QEvent::ParentChange))
      apply();
    return false;
  }
  virtual void apply() = 0;

 protected:
  QPalette around() const {
    return widget_->parentWidget() != nullptr ? widget_->parentWidget()->palette() : QApplication::palette(widget_);
  }

  QWidget* widget_;
  bool applying_ = false;  // set while apply() changes the widget
};

// The background role a text role is drawn on, for the text roles.
std::optional<QPalette::ColorRole> backgroundRoleOf(QPalette::ColorRole role) {
  switch (role) {
    case QPalette::WindowText: return QPalette::Window;
    case QPalette::Text: case QPalette::PlaceholderText: return QPalette::Base;
    case QPalette::ButtonText: return QPalette::Button;
    default: return std::nullopt;
  }
}

// Keeps one palette role of a widget at a dynamic colour; one per widget and
// role, its colour replaced by a later bindColor.
class ColorBinding : public PaletteFollower {
 public:
  ColorBinding(QWidget* w, QPalette::ColorRole role, DynamicColor color)
      : PaletteFollower(w), role_(role), color_(color) {}

  QPalette::ColorRole role() const { return role_; }
  void setColor(const DynamicColor& color) {
    color_ = color;
    apply();
  }

  const DynamicColor& color() const { return color_; }

  void apply() override {
    QWidget* w = widget_;
    const QPalette around = this->around();
    QColor c = color_.resolve(around);
    if (const auto background = backgroundRoleOf(role_)) {
      // Text: readable on the widget's own background where it has one
      // bound, on the app's surfaces otherwise.
      const ColorBinding* own = nullptr;
      // A background counts as the widget's own only when bindColor bound it; one set through
      // setPalette is not found here.
      for (QObject* child : w->children())
        if (auto* b = dynamic_cast<const ColorBinding*>(child); b != nullptr && b->role() == *background) own = b;
      if (own != nullptr) {
        // Both layers are flattened first, since contrast is computed on opaque colours: the
        // background over the surrounding window, then the text over that background.
        const QColor bg = over(own->color().resolve(around), around.color(QPalette::Window));
        c = readableOn(over(c, bg), {bg});
      } else {
        c = readableText(c, around);
      }
    }
    // Other bindings on the widget also see the PaletteChange that setPalette sends, as
    // `applying_` guards only this one. They run apply() too and stop at this test when their
    // colour already holds, which ends the round.
    if (w->palette().color(QPalette::Active, role_) == c && w->palette().color(QPalette::Inactive, role_) == c)
      return;
    applying_ = true;
    QPalette p = w->palette();
    p.setColor(QPalette::Active, role_, c);
    p.setColor(QPalette::Inactive, role_, c);
    w->setPalette(p);
    applying_ = false;
  }

 private:
  QPalette::ColorRole role_;
  DynamicColor color_;
};

// Keeps a button's style sheet at a fill and a readable title; one per
// button, removed with the fill.
class ButtonFill : public PaletteFollower {
 public:
  ButtonFill(QAbstractButton* button, DynamicColor fill, DynamicColor text)
      : PaletteFollower(button), fill_(fill), text_(text) {}
  void set(DynamicColor fill, DynamicColor text) {
    fill_ = fill;
    text_ = text;
    apply();
  }
  void apply() override {
    QWidget* w = widget_;
    const QPalette around = this->around();
    // The fill is flattened because name() writes #rrggbb and would drop its alpha. The title is
    // then shaded against the fill alone, while the disabled colours come unshaded from the
    // surrounding palette.
    const QColor fill = over(fill_.resolve(around), around.color(QPalette::Window));
    const QColor text = readableOn(over(text_.resolve(around), fill), {fill});
    const QColor off = around.color(QPalette::Button);
    const QColor offText = around.color(QPalette::Disabled, QPalette::ButtonText);
    const QString sheet =
        QStringLiteral("QPushButton { background-color: %1; color: %2; border: 1px solid %1; border-radius: 5px; "
                       "padding: 3px 14px; } QPushButton:disabled { background-color: %3; color: %4; "
                       "border-color: %4; }")
            .arg(fill.name(), text.name(), off.name(), offText.name());
    // An equal sheet is not set again, which spares Qt from restyling the button.
    if (w->styleSheet() == sheet) return;
    applying_ = true;
    w->setStyleSheet(sheet);
    applying_ = false;
  }

 private:
  DynamicColor fill_;
  DynamicColor text_;
};

}  // namespace

// Looks for the follower of an earlier call among the button's children, so repeated calls change
// its colours instead of adding another. Without a fill, a button that never had one keeps its
// style sheet.
void fillButton(QAbstractButton* button, const std::optional<DynamicColor>& fill, const DynamicColor& text) {
  ButtonFill* current = nullptr;
  for (QObject* child : button->children())
    if (auto* f = dynamic_cast<ButtonFill*>(child)) current = f;
  if (!fill) {
    if (current != nullptr) {
      // The follower goes first: still alive, it could answer an event caused by clearing the
      // sheet and set its own again.
      delete current;
      button->setStyleSheet(QString());
    }
    return;
  }
  if (current != nullptr) {
    current->set(*fill, text);
  } else {
    (new ButtonFill(button, *fill, text))->apply();
  }
}

// lightness() is the HSL value, half the sum of the largest and smallest channel, from 0 to 255.
// The standard windows give 236 (light) and 50 (dark).
Appearance appearanceOf(const QPalette& palette) {
  return palette.color(QPalette::Active, QPalette::Window).lightness() < 128 ? Appearance::dark : Appearance::light;
}

QPalette lightPalette() {
  return makePalette(QColor(236, 236, 236), QColor(255, 255, 255), QColor(227, 227, 227), QColor(38, 38, 38),
                     QColor(246, 246, 246), QColor(184, 184, 184), QColor(140, 140, 140));
}

QPalette darkPalette() {
  return makePalette(QColor(50, 50, 50), QColor(30, 30, 30), QColor(40, 40, 40), QColor(235, 235, 235),
                     QColor(70, 70, 70), QColor(90, 90, 90), QColor(128, 128, 128));
}

QColor DynamicColor::resolve(const QPalette& palette) const { return resolve(appearanceOf(palette), palette); }

// `appearance` selects only between hue values and pair halves. A palette-based colour ignores it:
// label with Appearance::dark and lightPalette() still gives (38, 38, 38).
QColor DynamicColor::resolve(Appearance appearance, const QPalette& palette) const {
  switch (kind_) {
    case Kind::system: return systemColor(system_, appearance, palette);
    case Kind::systemWithAlpha: return withAlpha(systemColor(system_, appearance, palette), alpha_);
    case Kind::pair: return fromRgb(appearance == Appearance::dark ? dark_ : light_);
  }
  return {};
}

QColor DynamicColor::resolve(const QWidget* widget) const {
  return resolve(widget != nullptr ? widget->palette() : QApplication::palette());
}

// Compares only the fields the kind uses; a system colour and the same one with alpha 1.0 differ
// by kind.
bool DynamicColor::operator==(const DynamicColor& o) const {
  if (kind_ != o.kind_) return false;
  switch (kind_) {
    case Kind::system: return system_ == o.system_;
    case Kind::systemWithAlpha: return system_ == o.system_ && alpha_ == o.alpha_;
    case Kind::pair:
      return dark_.r == o.dark_.r && dark_.g == o.dark_.g && dark_.b == o.dark_.b && light_.r == o.light_.r &&
             light_.g == o.light_.g && light_.b == o.light_.b;
  }
  return false;
}

// The widget's children are searched for the role's binding, so each role has one. Bindings of the
// other roles then run again, which lets text and background be bound in either order.
void bindColor(QWidget* widget, QPalette::ColorRole role, const DynamicColor& color) {
  ColorBinding* binding = nullptr;
  for (QObject* child : widget->children())
    if (auto* b = dynamic_cast<ColorBinding*>(child); b != nullptr && b->role() == role) binding = b;
  if (binding == nullptr) {
    (new ColorBinding(widget, role, color))->apply();
  } else {
    binding->setColor(color);
  }
  // A text read against this widget's own background follows a new one.
  for (QObject* child : widget->children())
    if (auto* b = dynamic_cast<ColorBinding*>(child); b != nullptr && b->role() != role) b->apply();
}

namespace Fonts {

// Adding 0.5 before the cast rounds a positive size to the nearest pixel, so 12.5 becomes 13.
QFont system(qreal pointSize, QFont::Weight weight) {
  QFont f = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  f.setPixelSize(static_cast<int>(pointSize + 0.5));
  f.setWeight(weight);
  f.setItalic(false);
  return f;
}

QFont cardTitle() { return system(15, QFont::DemiBold); }
QFont detailText() { return system(13, QFont::Normal); }
QFont sectionHeader() { return system(11, QFont::DemiBold); }
QFont diagnosisLabel() { return system(11, QFont::Bold); }
QFont diagnosisText() { return system(15, QFont::Normal); }
QFont stampLabel() { return system(10, QFont::Bold); }
QFont bannerBody() { return system(12, QFont::Medium); }
QFont promptInput() { return system(14, QFont::Normal); }

QFont italicOrPlain(QFont base) {
  base.setPixelSize(13);
  base.setItalic(false);
  // The requested family may be an alias or not installed; QFontInfo names the one really used,
  // whose styles the database can list.
  const QString family = QFontInfo(base).family();
  bool hasItalic = false;
  for (const QString& st : QFontDatabase::styles(family)) {
    if (QFontDatabase::italic(family, st)) {
      hasItalic = true;
      break;
    }
  }
  if (!hasItalic) return base;
  QFont italic = base;
  italic.setItalic(true);
  return italic;
}

QFont detailItalic() { return italicOrPlain(system(13, QFont::Normal)); }

}  // namespace Fonts
namespace {
// Turns each 8-bit sRGB channel into linear light and sums them weighted, from 0 for black to 1
// for white. Alpha is not read, so a translucent colour has to go through over() first.
double relativeLuminance(const QColor& c) {
  const auto channel = [](int v) {
    const double x = v / 255.0;
    return x <= 0.04045 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * channel(c.red()) + 0.7152 * channel(c.green()) + 0.0722 * channel(c.blue());
}
}  // namespace

// Lighter over darker, so the argument order does not matter. White and black give 1.05 / 0.05 =
// 21.
double contrastRatio(const QColor& a, const QColor& b) {
  const double la = relativeLuminance(a);
  const double lb = relativeLuminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Mixes each channel by the colour's alpha into an opaque result: systemGreen (52, 199, 89) at
// 0.15 over (236, 236, 236) gives about (208, 230, 214). The background's own alpha is ignored.
QColor over(const QColor& color, const QColor& background) {
  if (color.alpha() == 255) return color;
  const double a = color.alphaF();
  const auto mix = [a](float top, float bottom) { return static_cast<float>(top * a + bottom * (1 - a)); };
  return QColor::fromRgbF(mix(color.redF(), background.redF()), mix(color.greenF(), background.greenF()),
                          mix(color.blueF(), background.blueF()));
}

std::vector<QColor> textBackgrounds(const QPalette& palette) {
  const Appearance appearance = appearanceOf(palette);
  std::vector<QColor> out;
  const auto add = [&](const QColor& c) {
    // Only the surfaces of this appearance: a palette with one role of the
    // other (a black window in a light app) asks nothing of the rest.
    if ((c.lightness() < 128) == (appearance == Appearance::dark)) out.push_back(c);
  };
  for (auto role : {QPalette::Window, QPalette::Base, QPalette::AlternateBase}) add(palette.color(role));
  for (const DynamicColor& c : {Colors::chatContentBg, Colors::chatSidebarBg, Colors::chatInputBg,
                                Colors::chatBubbleUser, Colors::chatBubbleAssistant})
    add(c.resolve(appearance, palette));
  return out;
}

// In lightPalette(), for example, the secondary label starts as 38 at half alpha over 236, which
// is grey 137. That has only 2.7:1 on the alternate base, grey 227, so it is darkened by 30 % to
// about grey 96, at 4.9:1.
QColor readableText(const QColor& color, const QPalette& palette) {
  return readableOn(over(color, palette.color(QPalette::Window)), textBackgrounds(palette));
}

QColor readableOn(const QColor& color, std::initializer_list<QColor> backgrounds) {
  return readableOn(color, std::vector<QColor>(backgrounds));
}

// Keeps the colour when it already reads on all backgrounds, or when there are none. Otherwise it
// is mixed toward black or white in twenty 5 % steps and the first that reads is returned, so it
// stays close to the original.
QColor readableOn(const QColor& color, const std::vector<QColor>& backgrounds) {
  constexpr double kAA = kReadableContrast;
  const auto readable = [&](const QColor& c) {
    return std::all_of(backgrounds.begin(), backgrounds.end(),
                       [&](const QColor& bg) { return contrastRatio(c, bg) >= kAA; });
  };
  if (backgrounds.size() == 0 || readable(color)) return color;
  double darkest = 1;
  for (const QColor& bg : backgrounds) darkest = std::min(darkest, relativeLuminance(bg));
  // Black and white contrast equally, near 4.6:1, with a luminance of about 0.179. Above 0.18
  // black therefore reads on all the backgrounds, the darkest being the hardest for it; otherwise
  // white reads on the darkest.
  const QColor toward = darkest > 0.18 ? QColor(0, 0, 0) : QColor(255, 255, 255);
  const auto mix = [&](double t) {
    return QColor::fromRgbF(static_cast<float>(color.redF() + (toward.redF() - color.redF()) * t),
                            static_cast<float>(color.greenF() + (toward.greenF() - color.greenF()) * t),
                            static_cast<float>(color.blueF() + (toward.blueF() - color.blueF()) * t));
  };
  for (int step = 1; step <= 20; ++step)
    if (const QColor c = mix(step / 20.0); readable(c)) return c;
  // Reached only when going toward white while a lighter background in the list rejects even pure
  // white; white is returned although it does not read there.
  return toward;
}

}  // namespace fennowl::app::style

namespace fennowl::app {

HairlineDivider::HairlineDivider(QWidget* parent)
    : QWidget(parent), color_(style::Colors::separatorHairline.resolve(parent)) {
  setFixedHeight(1);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void HairlineDivider::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // The colour keeps its 15 % alpha, so the line blends with what is behind it.
  p.fillRect(rect(), color_);
}

AppearanceAwareView::AppearanceAwareView(QWidget* parent) : QWidget(parent) {}

// The recipe is stored, not a colour; update() schedules a repaint, where currentBackground()
// resolves it.
void AppearanceAwareView::setDynamicBackground(const style::DynamicColor& color) {
  dynamicBgColor_ = color;
  update();
}

std::optional<QColor> AppearanceAwareView::currentBackground() const {
  if (!dynamicBgColor_) return std::nullopt;
  return dynamicBgColor_->resolve(palette());
}

void AppearanceAwareView::paintEvent(QPaintEvent*) {
  if (auto bg = currentBackground()) {
    QPainter p(this);
    p.fillRect(rect(), *bg);
  }
}

void AppearanceAwareView::changeEvent(QEvent* event) {
  // Asks for a repaint so that the background is resolved against the new palette.
  if (event->type() == QEvent::PaletteChange) update();
  QWidget::changeEvent(event);
}

}  // namespace fennowl::app
