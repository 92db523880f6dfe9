// The overlay window: where it opens and where a saved frame goes back to.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>

#include "core/Preferences.h"
#include "overlay/OverlayPanel.h"

// Pins down the overlay's frame arithmetic with plain rectangles, then runs a real panel through
// its opening sequence. A saved frame is resized and moved to fit a screen, falling back to the
// primary one when its own is gone, while a tray rectangle can shrink the usable area further. The
// panel test depends on order: the stored frame is cleared, the default position is checked, and
// only then is a frame saved and restored.
TEST(OverlayPanel, PlaceOnScreensKeepsTheFrameVisible) {
  const QRect left(0, 0, 1280, 800), right(1280, 0, 1920, 1080);
  const QSize minimum(720, 500);
  struct Case {
    const char* name;
    QRect saved;
    QList<QRect> screens;
    QRect expected;
  };
  // In the overlap case the frame covers 80 px of the left screen and 680 px of the right one, so
  // it moves to x = 1280.
  const QList<Case> cases{
      {"fully inside stays", QRect(100, 50, 760, 540), {left}, QRect(100, 50, 760, 540)},
      {"hanging off the right edge is pulled in", QRect(1000, 100, 760, 540), {left}, QRect(520, 100, 760, 540)},
      {"above the top is pulled down", QRect(100, -300, 760, 540), {left}, QRect(100, 0, 760, 540)},
      {"on the screen it overlaps most", QRect(1200, 10, 760, 540), {left, right}, QRect(1280, 10, 760, 540)},
      {"a screen that is gone: top-right of the primary", QRect(3500, 200, 760, 540), {left},
       QRect(1280 - 760 - 24, 24, 760, 540)},
      {"larger than the screen is shrunk to it", QRect(0, 0, 2000, 1000), {left}, QRect(0, 0, 1280, 800)},
      {"smaller than the minimum grows to it", QRect(10, 10, 300, 200), {left}, QRect(10, 10, 720, 500)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OverlayPanel::placeOnScreens(c.saved, c.screens, left, minimum, 24), c.expected) << c.name;
  }
}

TEST(OverlayPanel, FitOnScreenKeepsItWholeAndOffTheTray) {
  const QRect screen(0, 0, 640, 480);
  const QSize minimum(720, 500);
  const QRect trayTop(610, 0, 30, 30), trayBottom(610, 450, 30, 30);
  struct Case {
    const char* name;
    QRect frame;
    QRect keepClear;
    QRect expected;
  };
  // The 640x480 screen is smaller than the minimum, so the screen's size wins; a 30 px tray at
  // either edge then leaves 480 - 30 = 450 px of height.
  const QList<Case> cases{
      {"larger than a small screen: as large as it, below the minimum", QRect(300, 200, 760, 540), QRect(),
       QRect(0, 0, 640, 480)},
      {"over a tray at the top: below it", QRect(0, 0, 760, 540), trayTop, QRect(0, 30, 640, 450)},
      {"over a tray at the bottom: above it", QRect(0, 0, 760, 540), trayBottom, QRect(0, 0, 640, 450)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OverlayPanel::fitOnScreen(c.frame, screen, minimum, c.keepClear), c.expected) << c.name;
  }
  // On a screen with room: the usual minimum, pulled in whole; clear of the tray it stays put.
  const QRect large(0, 0, 1280, 800);
  // Growth comes before the move: 300x200 becomes 720x500, then x is 1280 - 720 = 560 and y is 800
  // - 500 = 300.
  EXPECT_EQ(OverlayPanel::fitOnScreen(QRect(1200, 700, 300, 200), large, minimum, QRect()), QRect(560, 300, 720, 500));
  EXPECT_EQ(OverlayPanel::fitOnScreen(QRect(100, 10, 760, 540), large, minimum, QRect(1250, 0, 30, 30)),
            QRect(100, 10, 760, 540));
}

TEST(OverlayPanel, OpensTopRightThenWhereTheUserLeftIt) {
  // A frame left in the preferences by an earlier run would make the first restore succeed.
  Preferences::remove(OverlayPanel::frameKey("TestFrame"));
  auto* content = new QWidget;
  content->setMinimumSize(720, 500);
  OverlayPanel panel(content, QSize(760, 540));
  EXPECT_EQ(panel.size(), QSize(760, 540));
  EXPECT_FALSE(panel.restoreFrame("TestFrame"));
  panel.positionTopRight(24);
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  // QRect::right() is the last pixel inside, hence the + 1 to reach the edge.
  EXPECT_EQ(panel.pos(), QPoint(area.right() + 1 - 760 - 24, area.top() + 24));

  Preferences::setValue(OverlayPanel::frameKey("TestFrame"), "20 30 740 520");
  EXPECT_TRUE(panel.restoreFrame("TestFrame"));
  EXPECT_EQ(panel.geometry(), QRect(20, 30, 740, 520));
  // Four readable numbers are not enough: a frame of zero size is refused too.
  for (const char* broken : {"", "1 2 3", "a b c d", "0 0 0 0"}) {
    Preferences::setValue(OverlayPanel::frameKey("TestFrame"), broken);
    EXPECT_FALSE(panel.restoreFrame("TestFrame")) << broken;
  }
}
