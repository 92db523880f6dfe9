// The look every window shares: our icons drawn in one colour at every pixel ratio, text colours
// that leave a disabled control looking disabled, ampersands shown as typed, and the named
// colours that the overlay and the windows have in common.
#include <gtest/gtest.h>

#include <QAction>
#include <QImage>
#include <QKeySequence>
#include <QLabel>
#include <QPalette>
#include <QPushButton>

#include "ui/UiStyle.h"

namespace {

// The colours of the pixels a drawing covers, opacity aside.
QList<QColor> ink(const QImage& image) {
  QList<QColor> out;
  const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
  for (int y = 0; y < argb.height(); ++y)
    for (int x = 0; x < argb.width(); ++x) {
      const QColor c = argb.pixelColor(x, y);
      if (c.alpha() > 200) out.append(QColor(c.red(), c.green(), c.blue()));
    }
  return out;
}

// The same colour, but for the rounding of premultiplied pixels.
bool sameColour(const QColor& a, const QColor& b) {
  return qAbs(a.red() - b.red()) <= 2 && qAbs(a.green() - b.green()) <= 2 && qAbs(a.blue() - b.blue()) <= 2;
}

}  // namespace

TEST(UiStyle, IconsAreDrawnInTheirTintAtEveryRatioAndOnlyForOurDrawings) {
  for (const QString& name : {QStringLiteral("gear"), QStringLiteral("settings-trash"), QStringLiteral("personas-plus")}) {
    const QIcon icon = UiStyle::icon(name, 14, UiStyle::orange);
    ASSERT_FALSE(icon.isNull()) << name.toStdString();
    for (qreal ratio : {1.0, 2.0}) {
      const QPixmap pixmap = icon.pixmap(QSize(14, 14), ratio);
      EXPECT_EQ(pixmap.size(), QSize(14, 14) * ratio) << name.toStdString() << " at " << ratio;
      const QList<QColor> drawn = ink(pixmap.toImage());
      EXPECT_FALSE(drawn.isEmpty()) << name.toStdString() << " at " << ratio;
      for (const QColor& c : drawn)
        ASSERT_TRUE(sameColour(c, UiStyle::orange)) << name.toStdString() << " at " << ratio << ": "
                                                    << c.name().toStdString();
    }
  }
  // Without a tint the drawing keeps its own colours; an unknown name gives no icon at all.
  EXPECT_FALSE(ink(UiStyle::iconPixmap(QStringLiteral("brain"), 32).toImage()).isEmpty());
  EXPECT_TRUE(UiStyle::icon(QStringLiteral("no-such-drawing"), 14, UiStyle::orange).isNull());
}

TEST(UiStyle, TextColourLeavesADisabledControlLookingDisabled) {
  QPushButton button(QStringLiteral("Activate"));
  QLabel label(QStringLiteral("note"));
  const QColor disabledBefore = button.palette().color(QPalette::Disabled, QPalette::ButtonText);
  UiStyle::setTextColor(&button, UiStyle::green);
  UiStyle::setTextColor(&label, UiStyle::green);
  for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
    EXPECT_EQ(button.palette().color(group, QPalette::ButtonText), UiStyle::green);
    EXPECT_EQ(label.palette().color(group, QPalette::WindowText), UiStyle::green);
  }
  EXPECT_EQ(button.palette().color(QPalette::Disabled, QPalette::ButtonText), disabledBefore);
}

TEST(UiStyle, AmpersandsFromOutsideShowAsTyped) {
  const std::pair<QString, QString> cases[] = {
      {QStringLiteral("Tom & Jerry"), QStringLiteral("Tom && Jerry")},
      {QStringLiteral("&&"), QStringLiteral("&&&&")},
      {QStringLiteral("plain"), QStringLiteral("plain")},
  };
  for (const auto& [text, literal] : cases) {
    EXPECT_EQ(UiStyle::literalMnemonic(text), literal);
    QAction action(UiStyle::literalMnemonic(text));
    EXPECT_TRUE(QKeySequence::mnemonic(action.text()).isEmpty()) << "no shortcut key: " << text.toStdString();
    EXPECT_EQ(action.iconText(), text) << "shown as typed: " << text.toStdString();
  }
}

TEST(UiStyle, WindowsOnADarkPaletteUseTheOverlaysNamedColours) {
  QPalette dark;
  dark.setColor(QPalette::Window, QColor(0x2C, 0x2C, 0x2E));
  QPalette light;
  light.setColor(QPalette::Window, QColor(0xEF, 0xEF, 0xEF));
  const std::pair<UiStyle::Tint, QColor> named[] = {{UiStyle::Tint::green, UiStyle::green},
                                                   {UiStyle::Tint::orange, UiStyle::orange},
                                                   {UiStyle::Tint::red, UiStyle::red},
                                                   {UiStyle::Tint::blue, UiStyle::blue}};
  for (const auto& [tint, colour] : named) {
    EXPECT_EQ(UiStyle::color(tint, dark), colour);
    EXPECT_NE(UiStyle::color(tint, light), colour) << "a darker shade that reads on a light window";
  }
}
