#include "ui/style.h"

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QVBoxLayout>
#include <gtest/gtest.h>

namespace fennowl::app {
namespace {

using style::Appearance;
using style::Colors::chatBubbleUser;
using style::Colors::chatContentBg;

QColor grey(double level) { return QColor::fromRgbF(float(level), float(level), float(level)); }

bool near(const QColor& a, const QColor& b) {
  return std::abs(a.red() - b.red()) <= 1 && std::abs(a.green() - b.green()) <= 1 &&
         std::abs(a.blue() - b.blue()) <= 1 && std::abs(a.alpha() - b.alpha()) <= 1;
}

// Restores the application palette a test changed.
class StyleTokens : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = QApplication::palette(); }
  void TearDown() override { QApplication::setPalette(saved_); }
  QPalette saved_;
};

TEST_F(StyleTokens, PairsResolvePerAppearanceAndUnknownIsLight) {
  EXPECT_TRUE(near(chatBubbleUser.resolve(style::darkPalette()), grey(0.20)));
  EXPECT_TRUE(near(chatBubbleUser.resolve(style::lightPalette()), QColor::fromRgbF(0.93f, 0.95f, 1.0f)));
  // A palette that is neither of ours: a mid-bright window counts as light.
  QPalette odd;
  odd.setColor(QPalette::Window, QColor(140, 120, 200));
  EXPECT_TRUE(near(chatBubbleUser.resolve(odd), QColor::fromRgbF(0.93f, 0.95f, 1.0f)));
  EXPECT_EQ(style::appearanceOf(odd), Appearance::light);
}

TEST_F(StyleTokens, SystemColoursFollowPaletteRolesAndHues) {
  for (Appearance a : {Appearance::light, Appearance::dark}) {
    const QPalette p = style::paletteFor(a);
    EXPECT_EQ(style::Colors::surfacePrimary.resolve(p), p.color(QPalette::Window));
    EXPECT_EQ(style::Colors::surfaceMuted.resolve(p), p.color(QPalette::Base));
    EXPECT_EQ(style::Colors::textPrimary.resolve(p), p.color(QPalette::WindowText));
    EXPECT_EQ(style::Colors::setupActionFg.resolve(p), p.color(QPalette::HighlightedText));
    const QColor okBg = style::Colors::statusOKBg.resolve(p);
    const QColor okFg = style::Colors::statusOKFg.resolve(p);
    EXPECT_EQ(okBg.rgb(), okFg.rgb());
    EXPECT_NEAR(okBg.alphaF(), 0.15, 0.01);
    EXPECT_NEAR(style::Colors::savingsGreenMuted.resolve(p).alphaF(), 0.2, 0.01);
    // Warning foregrounds are orange, warning backgrounds and accents yellow.
    EXPECT_NE(style::Colors::statusWARNFg.resolve(p).rgb(), style::Colors::accentDiagWarn.resolve(p).rgb());
    EXPECT_EQ(style::Colors::statusWARNFg.resolve(p), style::Colors::accentDiagWarnLbl.resolve(p));
    EXPECT_EQ(style::Colors::statusWARNBg.resolve(p).rgb(), style::Colors::accentWarningBanner.resolve(p).rgb());
  }
  EXPECT_NE(style::Colors::accentProgress.resolve(style::lightPalette()),
            style::Colors::accentProgress.resolve(style::darkPalette()));
}

TEST_F(StyleTokens, AppearanceAwareViewFollowsPaletteSwitchWithoutFurtherCalls) {
  QApplication::setPalette(style::lightPalette());
  AppearanceAwareView view;
  view.resize(40, 30);
  view.setDynamicBackground(chatContentBg);
  EXPECT_TRUE(near(view.grab().toImage().pixelColor(20, 15), QColor(Qt::white)));

  QApplication::setPalette(style::darkPalette());
  QCoreApplication::processEvents();
  EXPECT_TRUE(near(view.grab().toImage().pixelColor(20, 15), grey(0.11)));

  QApplication::setPalette(style::lightPalette());
  QCoreApplication::processEvents();
  EXPECT_TRUE(near(view.grab().toImage().pixelColor(20, 15), QColor(Qt::white)));
}

TEST_F(StyleTokens, AppearanceAwareViewWithoutBackgroundPaintsNothing) {
  QWidget parent;
  parent.resize(40, 30);
  parent.setAutoFillBackground(true);
  QPalette p = style::lightPalette();
  p.setColor(QPalette::Window, QColor(200, 10, 10));
  parent.setPalette(p);
  auto* view = new AppearanceAwareView(&parent);
  view->setGeometry(0, 0, 40, 30);
  EXPECT_FALSE(view->currentBackground().has_value());
  EXPECT_EQ(parent.grab().toImage().pixelColor(20, 15), QColor(200, 10, 10));
}

TEST_F(StyleTokens, HairlineDividerIsOnePixelAtAnyWidthAndKeepsItsColour) {
  QApplication::setPalette(style::lightPalette());
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  layout->addWidget(new QLabel("above"));
  auto* divider = new HairlineDivider;
  layout->addWidget(divider);
  layout->addWidget(new QLabel("below"));
  const QColor made = divider->lineColor();
  for (QSize size : {QSize(120, 80), QSize(800, 600), QSize(60, 400)}) {
    window.resize(size);
    window.show();
    layout->activate();
    EXPECT_EQ(divider->height(), 1) << size.width() << "x" << size.height();
    EXPECT_GT(divider->width(), size.width() / 2);
  }
  QApplication::setPalette(style::darkPalette());
  QCoreApplication::processEvents();
  EXPECT_EQ(divider->lineColor(), made);
}

TEST_F(StyleTokens, BoundRoleFollowsPaletteAndDoesNotFeedBack) {
  QApplication::setPalette(style::lightPalette());
  QWidget window;
  auto* label = new QLabel("x", &window);
  style::bindColor(label, QPalette::WindowText, style::Colors::codeInlineFg);
  style::bindColor(&window, QPalette::Window, chatContentBg);
  EXPECT_TRUE(near(label->palette().color(QPalette::WindowText), QColor::fromRgbF(0.68f, 0.18f, 0.20f)));
  EXPECT_TRUE(near(window.palette().color(QPalette::Window), QColor(Qt::white)));
  QApplication::setPalette(style::darkPalette());
  QCoreApplication::processEvents();
  EXPECT_TRUE(near(label->palette().color(QPalette::WindowText), QColor::fromRgbF(0.94f, 0.55f, 0.45f)));
  EXPECT_TRUE(near(window.palette().color(QPalette::Window), grey(0.11)));
}

TEST_F(StyleTokens, FontsAndSpacing) {
  EXPECT_EQ(style::Fonts::cardTitle().pixelSize(), 15);
  EXPECT_EQ(style::Fonts::cardTitle().weight(), QFont::DemiBold);
  EXPECT_EQ(style::Fonts::diagnosisLabel().weight(), QFont::Bold);
  EXPECT_EQ(style::Fonts::bannerBody().weight(), QFont::Medium);
  EXPECT_EQ(style::Fonts::stampLabel().pixelSize(), 10);
  const QFont italic = style::Fonts::detailItalic();
  EXPECT_EQ(italic.pixelSize(), 13);
  EXPECT_EQ(italic.weight(), QFont::Normal);
  // Italic only when the family really has an italic face.
  EXPECT_EQ(italic.italic(), QFontInfo(italic).italic());
  EXPECT_EQ(style::Spacing::pillRadius * 2, style::Spacing::pillHeight);
  FlippedView flipped;
  EXPECT_TRUE(flipped.isFlipped());
}

}  // namespace
}  // namespace fennowl::app
