// The app's shared look: named colours, fonts and spacing constants, and
// three small widgets. Windows build their views from these instead of
// literal colours, fonts and sizes, so the look changes in one place.
//
// Colours are `DynamicColor` values: a recipe that is resolved against a
// palette each time it is used. Qt 6.4 has no colour-scheme API, so the
// appearance is read from the palette itself: a palette whose window colour
// is dark is the dark appearance. A system colour maps onto a palette role
// (which follows the palette by itself) or onto one of the platform's fixed
// hues, which have a light and a dark value. Lengths are logical pixels.
#pragma once

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QAbstractButton>
#include <QWidget>
#include <initializer_list>
#include <optional>
#include <vector>

namespace fennowl::app::style {

enum class Appearance { light, dark };

// Dark when the palette's window colour is dark.
Appearance appearanceOf(const QPalette& palette);
inline bool isDark(const QPalette& palette) { return appearanceOf(palette) == Appearance::dark; }

// The app's two standard palettes (the look of the light and the dark
// appearance), for QApplication::setPalette, screenshots and tests.
QPalette lightPalette();
QPalette darkPalette();
inline QPalette paletteFor(Appearance a) { return a == Appearance::dark ? darkPalette() : lightPalette(); }

// The platform's semantic colours the tokens are made of.
enum class SystemColor {
  windowBackground,        // QPalette::Window
  controlBackground,       // QPalette::Base
  underPageBackground,     // QPalette::AlternateBase
  label,                   // QPalette::WindowText
  secondaryLabel,          // WindowText halfway to the window, as a readable text (below)
  tertiaryLabel,           // WindowText a quarter of the way, as a readable text
  separator,               // WindowText at 15 %
  selectedControlText,     // QPalette::HighlightedText
  selectedContentBackground,  // QPalette::Highlight: the accent that selected text reads on
  systemGreen,             // fixed hues, light and dark values
  systemRed,
  systemYellow,
  systemOrange,
  systemBlue,
  systemPurple,
};

// A colour recipe resolved against a palette.
class DynamicColor {
 public:
  enum class Kind { system, systemWithAlpha, pair };

  // A system colour.
  constexpr explicit DynamicColor(SystemColor c) : kind_(Kind::system), system_(c) {}
  // A system colour with its alpha set to `alpha`.
  constexpr DynamicColor(SystemColor c, double alpha) : kind_(Kind::systemWithAlpha), system_(c), alpha_(alpha) {}
  // A light/dark pair of opaque colours given as 0..1 components.
  struct Rgb {
    double r, g, b;
  };
  constexpr DynamicColor(Rgb dark, Rgb light) : kind_(Kind::pair), dark_(dark), light_(light) {}
  static constexpr Rgb grey(double level) { return {level, level, level}; }

  QColor resolve(const QPalette& palette) const;
  QColor resolve(Appearance appearance, const QPalette& palette) const;
  // Against the widget's palette; the application's when null.
  QColor resolve(const QWidget* widget) const;

  Kind kind() const { return kind_; }
  bool operator==(const DynamicColor& o) const;

 private:
  Kind kind_;
  SystemColor system_ = SystemColor::label;
  double alpha_ = 1.0;
  Rgb dark_{0, 0, 0};
  Rgb light_{0, 0, 0};
};

// The named colours. `Colors::textPrimary.resolve(widget)`.
namespace Colors {
using G = DynamicColor;
using S = SystemColor;
inline constexpr G surfacePrimary{S::windowBackground};
inline constexpr G surfaceMuted{S::controlBackground};
inline constexpr G surfaceHeader{S::underPageBackground};
inline constexpr G chatContentBg{G::grey(0.11), G::Rgb{1, 1, 1}};
inline constexpr G chatSidebarBg{G::grey(0.16), G::grey(0.96)};
inline constexpr G chatInputBg{G::grey(0.14), G::Rgb{1, 1, 1}};
inline constexpr G chatBubbleUser{G::grey(0.20), G::Rgb{0.93, 0.95, 1.00}};
inline constexpr G chatBubbleAssistant{G::grey(0.15), G::grey(0.97)};
inline constexpr G chatInputBorder{G::grey(0.30), G::grey(0.82)};
inline constexpr G surfaceDiagnosis{S::controlBackground};
inline constexpr G surfaceDiagWarn{S::controlBackground};
inline constexpr G surfaceDiagFail{S::controlBackground};
inline constexpr G textPrimary{S::label};
inline constexpr G textSecondary{S::secondaryLabel};
inline constexpr G textQuiet{S::tertiaryLabel};
inline constexpr G codeBlockBg{G::grey(0.22), G::grey(0.94)};
inline constexpr G codeInlineFg{G::Rgb{0.94, 0.55, 0.45}, G::Rgb{0.68, 0.18, 0.20}};
inline constexpr G separatorHairline{S::separator};
inline constexpr G accentDiagnosis{S::systemGreen};
inline constexpr G accentDiagLabel{S::systemGreen};
inline constexpr G accentDiagWarn{S::systemYellow};
inline constexpr G accentDiagWarnLbl{S::systemOrange};
inline constexpr G accentDiagFail{S::systemRed};
inline constexpr G accentDiagFailLbl{S::systemRed};
inline constexpr G accentProgress{S::systemBlue};
inline constexpr G surfaceWarningBanner{S::controlBackground};
inline constexpr G accentWarningBanner{S::systemYellow};
inline constexpr G textWarningBanner{S::label};
inline constexpr G surfaceCriticalBanner{S::controlBackground};
inline constexpr G accentCriticalBanner{S::systemRed};
inline constexpr G textCriticalBanner{S::label};
inline constexpr G surfacePromotionBanner{S::controlBackground};
inline constexpr G accentPromotionBanner{S::systemGreen};
inline constexpr G textPromotionBanner{S::label};
inline constexpr G statusOKBg{S::systemGreen, 0.15};
inline constexpr G statusERRBg{S::systemRed, 0.15};
inline constexpr G statusWARNBg{S::systemYellow, 0.15};
inline constexpr G statusINFOBg{S::systemBlue, 0.15};
inline constexpr G statusOKFg{S::systemGreen};
inline constexpr G statusERRFg{S::systemRed};
inline constexpr G statusWARNFg{S::systemOrange};
inline constexpr G statusINFOFg{S::systemBlue};
inline constexpr G savingsGreen{S::systemGreen};
inline constexpr G savingsGreenMuted{S::systemGreen, 0.2};
inline constexpr G companionBlue{S::systemBlue};
inline constexpr G companionPurple{S::systemPurple};
inline constexpr G setupStepBg{S::controlBackground};
inline constexpr G setupCheckmark{S::systemGreen};
// The accent a white title reads on (4.5:1): the selection's blue.
inline constexpr G setupActionBg{S::selectedContentBackground};
inline constexpr G setupActionFg{S::selectedControlText};
}  // namespace Colors

// The named fonts: the system font at a size and weight, made anew on every
// call. Sizes are in logical pixels, as every length here: a point of the
// original design is one logical pixel, so text fits the fixed window sizes
// at any screen resolution.
namespace Fonts {
QFont cardTitle();      // 15 semibold
QFont detailText();     // 13 regular
QFont sectionHeader();  // 11 semibold
QFont diagnosisLabel(); // 11 bold
QFont diagnosisText();  // 15 regular
QFont stampLabel();     // 10 bold
QFont bannerBody();     // 12 medium
QFont promptInput();    // 14 regular
// 13 regular italic; the plain 13 regular font when the family has no
// italic face.
QFont detailItalic();
// The italic of `base` at 13 pt when its family has one, else `base` at 13 pt.
QFont italicOrPlain(QFont base);
// The system font at a size (logical pixels) and weight.
QFont system(qreal pointSize, QFont::Weight weight);
}  // namespace Fonts

// Lengths in logical pixels.
struct Spacing {
  Spacing() = delete;
  static constexpr qreal xs = 4;
  static constexpr qreal sm = 8;
  static constexpr qreal md = 12;
  static constexpr qreal lg = 16;
  static constexpr qreal xl = 20;
  static constexpr qreal xxl = 32;
  static constexpr qreal rowHorizontal = 24;
  static constexpr qreal rowVertical = 16;
  static constexpr qreal pillPaddingX = 10;  // status badges
  static constexpr qreal pillHeight = 18;
  static constexpr qreal pillRadius = 9;     // half the height
  static constexpr qreal diagBorderW = 4;    // a card's accent edge
};

// Keeps `role` of `widget`'s palette at `color`, resolved again whenever the
// palette around the widget changes (the appearance is read from the parent's
// palette, or the application's for a window, so setting the role never feeds
// back into its own resolution). A later call for the same widget and role
// replaces the colour. A text role (WindowText, Text, ButtonText,
// PlaceholderText) is kept readable: against the widget's own background
// role (Window, Base, Button) when that is bound too, else as readableText.
void bindColor(QWidget* widget, QPalette::ColorRole role, const DynamicColor& color);

// Draws `button` filled with `fill`, its title in `text` shaded until it reads
// on the fill (4.5:1), the same under every widget style (a style's own face
// lightens the colour it is given); resolved again when the palette around
// it changes. Without a fill the style's own face comes back.
void fillButton(QAbstractButton* button, const std::optional<DynamicColor>& fill,
                const DynamicColor& text = DynamicColor(SystemColor::selectedControlText));

// WCAG 2 contrast ratio of two opaque colours, 1 to 21 (text needs 4.5 for
// AA).
double contrastRatio(const QColor& a, const QColor& b);
inline constexpr double kReadableContrast = 4.5;

// The colours text is drawn on in `palette`'s appearance: the palette's
// window, field and alternate colours and the app's own surfaces (the chat's
// panes, field and bubbles).
std::vector<QColor> textBackgrounds(const QPalette& palette);

// `color` as a text of `palette`'s appearance: laid over the window colour
// when it is translucent, then shaded (readableOn) until it reads on every
// one of textBackgrounds. The one rule every text colour of the app passes
// through: bindColor applies it to the text roles, and the secondary and
// tertiary labels are made with it.
QColor readableText(const QColor& color, const QPalette& palette);
// `color` laid over the opaque `background`.
QColor over(const QColor& color, const QColor& background);

// `color` as text on each of `backgrounds`: itself when it is readable there
// (WCAG AA, 4.5:1), else the nearest shade of it toward black on light
// backgrounds, toward white on dark ones, that is.
QColor readableOn(const QColor& color, std::initializer_list<QColor> backgrounds);
QColor readableOn(const QColor& color, const std::vector<QColor>& backgrounds);

}  // namespace fennowl::app::style

namespace fennowl::app {

// A separator line one pixel high. Its colour is resolved once, when it is
// made: it does not follow a later switch of appearance. Width comes from the
// layout that holds it.
class HairlineDivider : public QWidget {
  Q_OBJECT
 public:
  explicit HairlineDivider(QWidget* parent = nullptr);
  QColor lineColor() const { return color_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor color_;
};

// A widget whose background is a dynamic colour, resolved against the
// widget's palette on every paint, so it follows each switch between light
// and dark. Without a dynamic background nothing is painted behind the
// children. Subclasses that paint call AppearanceAwareView::paintEvent first.
class AppearanceAwareView : public QWidget {
  Q_OBJECT
 public:
  explicit AppearanceAwareView(QWidget* parent = nullptr);

  void setDynamicBackground(const style::DynamicColor& color);
  const std::optional<style::DynamicColor>& dynamicBgColor() const { return dynamicBgColor_; }
  // The background as it is painted now; none without a dynamic background.
  std::optional<QColor> currentBackground() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  std::optional<style::DynamicColor> dynamicBgColor_;
};

// A widget with top-down coordinates (Qt's own): origin at the top left, y
// growing downwards, so content laid into a scroll area starts at the top.
class FlippedView : public QWidget {
  Q_OBJECT
 public:
  explicit FlippedView(QWidget* parent = nullptr) : QWidget(parent) {}
  bool isFlipped() const { return true; }
};

}  // namespace fennowl::app
