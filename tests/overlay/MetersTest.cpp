// The input meters and the sensitivity control.
#include <gtest/gtest.h>

#include <QToolButton>

#include "OverlayTestSupport.h"
#include "core/Preferences.h"
#include "overlay/Meters.h"
#include "ui/UiStyle.h"

// Checks how a level and a gate become a meter's bar, first through the static functions, then
// through a widget's geometry and its painted pixels. The last test clicks through the sensitivity
// segments and records which values reach the callback.
TEST(MeterScale, Table) {
  struct Case {
    double x, s;
  };
  // The expected values follow twice the square root of x, held between 0 and 1: 0.01 gives 2 *
  // 0.1 = 0.2, and anything from 0.25 up is full.
  for (const Case& c : {Case{0, 0}, Case{0.01, 0.2}, Case{0.0625, 0.5}, Case{0.25, 1}, Case{0.5, 1}, Case{4, 1},
                        Case{0.003, 0.10954451}, Case{-1, 0}}) {
    EXPECT_NEAR(MeterView::scale(c.x), c.s, 1e-6) << c.x;
  }
  EXPECT_EQ(MeterView::fillWidth(200, 0), 2.0) << "silence still shows 2 px";
  EXPECT_EQ(MeterView::fillWidth(200, 0.25), 200.0);
  EXPECT_EQ(MeterView::fillOpacity(0.01, 0.01), 0.35) << "level equal to the gate is not above it";
  EXPECT_EQ(MeterView::fillOpacity(0.0100001, 0.01), 0.95);
  // Opacity compares the raw values, since both would scale to 1 and look equal.
  EXPECT_EQ(MeterView::fillOpacity(0.6, 0.5), 0.95) << "both past full still compare by value";
  EXPECT_EQ(MeterView::fillOpacity(0.5, 0.6), 0.35);
}

TEST(MeterView, DrawsTheFillAndTheTickWhereTheValuesSay) {
  MeterView meter("Outgoing \u00B7 You (mic)", UiStyle::green);
  meter.resize(460, 14);
  meter.setValues(0, 0.003);
  const QRectF bar = meter.barRect();
  EXPECT_EQ(bar.x(), MeterView::labelWidth + 8);
  EXPECT_EQ(bar.height(), 10);
  EXPECT_EQ(meter.fillRect().width(), 2.0);
  EXPECT_EQ(meter.currentFillOpacity(), 0.35);
  EXPECT_NEAR((meter.tickRect().x() - bar.x()) / bar.width(), 0.1095, 0.001);
  EXPECT_EQ(meter.tickRect().width(), 1.5);

  meter.setValues(0.5, 0.3);
  EXPECT_EQ(meter.fillRect().width(), bar.width());
  EXPECT_EQ(meter.currentFillOpacity(), 0.95);
  EXPECT_DOUBLE_EQ(meter.tickRect().x(), bar.right()) << "the tick stands just past the bar's end";
  EXPECT_LE(meter.tickRect().right(), meter.width()) << "and is still drawn";

  // The picture: a bright green fill, the tick in white.
  meter.setValues(0.0625, 0.01);
  const QImage image = overlaytest::saveArtifact(&meter, "meter-half");
  const int y = int(bar.center().y());
  // Level 0.0625 fills half the bar and gate 0.01 puts the tick at a fifth, so a quarter along is
  // fill without tick.
  const QColor fill = image.pixelColor(int(bar.x() + bar.width() * 0.25), y);
  EXPECT_GT(fill.green(), 150);
  EXPECT_LT(fill.red(), 100);
  const QColor tick = image.pixelColor(int(meter.tickRect().x() + 0.5), y);
  EXPECT_GT(tick.red(), 150);
  EXPECT_GT(tick.blue(), 150);
}

TEST(SensitivityControl, StartsFromThePreferenceAndCallsOnlyOnAChange) {
  // Declared outside the block because the callbacks hold it by reference and must not outlive it.
  QStringList calls;
  {
    SensitivityControl control("low", [&](const QString& v) { calls << v; });
    EXPECT_TRUE(control.segment(0)->isChecked());
    EXPECT_EQ(control.width(), 130);
    EXPECT_EQ(control.toolTip(),
              QStringLiteral("Microphone sensitivity \u2014 High picks up quiet speech, Low ignores room noise"));
    EXPECT_TRUE(calls.isEmpty()) << "the start value is not passed on";
    control.segment(0)->click();
    EXPECT_TRUE(calls.isEmpty()) << "the selected segment again";
    // Segments run low, medium, high, so clicking 2 and then 1 reports "high" before "medium".
    control.segment(2)->click();
    control.segment(1)->click();
    EXPECT_EQ(calls, (QStringList{"high", "medium"}));
    EXPECT_EQ(control.value(), "medium");
  }
  SensitivityControl unknown("loud", [&](const QString& v) { calls << v; });
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(unknown.segment(i)->isChecked()) << "an unknown text selects nothing";
}
