// The transcript pane: the window of the last 60 lines, bubble headers and sides, the interim
// bubble, and scrolling to the newest line.
#include <gtest/gtest.h>

#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include "OverlayTestSupport.h"
#include "TestSupport.h"
#include "overlay/TranscriptPane.h"
#include "ui/UiStyle.h"

using overlaytest::line;

TEST(TranscriptPane, HeaderTexts) {
  struct Case {
    TranscriptLine line;
    QString header;
  };
  const QList<Case> cases{
      {line(0, "x", QTime(14, 3, 7), true), QStringLiteral("YOU (STEER) \u00B7 14:03:07")},
      {line(0, "x", QTime(8, 0, 1)), QStringLiteral("YOU \u00B7 08:00:01")},
      {line(1, "x", QTime(9, 5, 0)), QStringLiteral("THEM \u00B7 09:05:00")},
      {line(2, "x", QTime(9, 5, 0)), QStringLiteral("THEM \u00B7 09:05:00")},
      {line(1, "x", QTime(21, 30, 0)), QStringLiteral("THEM \u00B7 21:30:00")},
  };
  for (const Case& c : cases) EXPECT_EQ(TranscriptPane::headerText(c.line), c.header);
}

TEST(TranscriptPane, ShowsOnlyTheLastSixtyLines) {
  QList<TranscriptLine> lines;
  for (int i = 1; i <= 75; ++i) lines << line(i % 2, QString::number(i), QTime(10, 0, 0));
  const QList<TranscriptLine> shown = TranscriptPane::visibleLines(lines);
  ASSERT_EQ(shown.size(), 60);
  EXPECT_EQ(shown.first().text, "16");
  EXPECT_EQ(shown.last().text, "75");
  EXPECT_EQ(TranscriptPane::visibleLines(lines.mid(0, 3)).size(), 3);
}

class TranscriptPaneWidget : public ::testing::Test {
 protected:
  void SetUp() override {
    pane.resize(360, 420);
    pane.show();
    overlaytest::settle();
  }
  // The bubble's horizontal place in the pane: -1 at the left edge, 1 at the right edge.
  int side(BubbleView* b) {
    const QRect r(b->mapTo(&pane, QPoint(0, 0)), b->size());
    const int viewport = pane.scrollArea()->viewport()->width();
    if (r.left() <= 1 && r.right() < viewport - TranscriptPane::farSideSpace) return -1;
    if (r.left() >= TranscriptPane::farSideSpace) return 1;
    return 0;
  }
  AppState state;
  TranscriptPane pane{state};
};

TEST_F(TranscriptPaneWidget, BubblesSitOnTheirSpeakersSide) {
  state.setClock([] { return QDateTime(QDate(2026, 3, 4), QTime(14, 3, 7)); });
  state.appendFinal(1, "Hello from the other side");
  state.appendFinal(0, "My own line");
  state.appendSteer("ask about the budget");
  state.appendFinal(1, QString(150, QLatin1Char('w')));  // one long word wraps inside its bubble
  overlaytest::settle();
  const QList<BubbleView*> bubbles = pane.bubbles();
  ASSERT_EQ(bubbles.size(), 4);
  EXPECT_EQ(bubbles[0]->headerText(), QStringLiteral("THEM \u00B7 14:03:07"));
  EXPECT_EQ(side(bubbles[0]), -1);
  EXPECT_EQ(side(bubbles[1]), 1);
  EXPECT_EQ(bubbles[2]->kind(), BubbleView::Kind::steer);
  EXPECT_EQ(bubbles[2]->headerText(), QStringLiteral("YOU (STEER) \u00B7 14:03:07"));
  EXPECT_TRUE(bubbles[2]->hasDashedOutline());
  EXPECT_EQ(side(bubbles[2]), 1);
  EXPECT_EQ(bubbles[3]->bodyText().size(), 150);
  EXPECT_LE(bubbles[3]->width(), pane.scrollArea()->viewport()->width() - TranscriptPane::farSideSpace)
      << "at least 40 free on the far side";

  // The colours on screen: cyan tint on the left, green on the right.
  const QImage image = overlaytest::saveArtifact(&pane, "transcript-pane");
  auto tint = [&](BubbleView* b) { return image.pixelColor(b->mapTo(&pane, QPoint(b->width() - 4, 3))); };
  const QColor them = tint(bubbles[0]), you = tint(bubbles[1]);
  EXPECT_GT(them.blue(), them.red()) << "Them is cyan";
  EXPECT_GT(you.green(), you.blue()) << "You is green";
  EXPECT_GT(you.green(), you.red());
}

TEST_F(TranscriptPaneWidget, InterimBubbleFollowsItsChannelAndNeverScrolls) {
  for (int i = 0; i < 30; ++i) state.appendFinal(i % 2, QStringLiteral("line %1").arg(i));
  overlaytest::settle();
  QScrollBar* bar = pane.scrollArea()->verticalScrollBar();
  ASSERT_GT(bar->maximum(), 0);
  const BubbleView* last = pane.bubbles().last();
  // The last line's bottom sits at the bottom of the visible area.
  EXPECT_EQ(last->row()->geometry().bottom() + 1 - bar->value(), pane.scrollArea()->viewport()->height());

  ASSERT_TRUE(testsupport::waitUntil([&] { return !pane.followsLastLine(); })) << "the list has settled";
  bar->setValue(0);
  state.setInterimChannel(1);
  state.setInterim("still talking");
  overlaytest::settle();
  ASSERT_NE(pane.interimBubble(), nullptr);
  EXPECT_EQ(pane.interimBubble()->bodyText(), QStringLiteral("\u25B6 still talking"));
  EXPECT_EQ(side(pane.interimBubble()), -1);
  EXPECT_EQ(bar->value(), 0) << "an interim change alone does not scroll";
  state.setInterimChannel(0);
  state.setInterim("mine now");
  overlaytest::settle();
  EXPECT_EQ(side(pane.interimBubble()), 1);
  state.setInterim("");
  overlaytest::settle();
  EXPECT_EQ(pane.interimBubble(), nullptr);

  // A merged line keeps its bubble; the version change scrolls to it.
  BubbleView* before = pane.bubbles().last();
  state.setClock([] { return QDateTime::currentDateTime().addSecs(1); });
  state.appendFinal(1, "merged");
  overlaytest::settle();
  EXPECT_EQ(pane.bubbles().last(), before);
  EXPECT_TRUE(before->bodyText().endsWith(" merged"));
  EXPECT_GT(bar->value(), 0);

  // A new session clears the pane without scrolling anywhere.
  state.resetSession();
  overlaytest::settle();
  EXPECT_TRUE(pane.bubbles().isEmpty());
}

TEST_F(TranscriptPaneWidget, SeventyFiveLinesShowSixteenToSeventyFive) {
  for (int i = 1; i <= 75; ++i) {
    state.appendSteer(QString::number(i));  // steering lines never merge
  }
  overlaytest::settle();
  const QList<BubbleView*> bubbles = pane.bubbles();
  ASSERT_EQ(bubbles.size(), 60);
  EXPECT_EQ(bubbles.first()->bodyText(), "16");
  EXPECT_EQ(bubbles.last()->bodyText(), "75");
  pane.scrollArea()->verticalScrollBar()->setValue(0);
  overlaytest::settle();
  EXPECT_EQ(pane.bubbles().first()->bodyText(), "16") << "line 15 is out of reach";
}

TEST_F(TranscriptPaneWidget, DirectionControlsInALineReachNothingBeyondWhereTheyAre) {
  // A line (or the interim text) with an override or an isolate shows as written: the rest of the
  // line does not read backwards, and the next line is untouched.
  const QString written = QStringLiteral("Send the 100 USD to account 4711 now");
  const QStringList hostile{QStringLiteral("Send the 100 USD to \u202Eaccount 4711 now"),
                            QStringLiteral("Send the \u2067100 USD\u2069 to \u202Daccount 4711 now\u202C")};
  state.setClock([] { return QDateTime(QDate(2026, 3, 4), QTime(14, 3, 7)); });
  for (const QString& text : hostile) state.appendSteer(text);  // steering lines never merge
  state.appendSteer(written);
  state.setInterimChannel(1);
  state.setInterim(hostile[0]);
  overlaytest::settle();
  const QList<BubbleView*> bubbles = pane.bubbles();
  ASSERT_EQ(bubbles.size(), 3);
  for (BubbleView* bubble : bubbles) EXPECT_EQ(bubble->bodyText(), written);
  ASSERT_NE(pane.interimBubble(), nullptr);
  EXPECT_EQ(pane.interimBubble()->bodyText(), QStringLiteral("\u25B6 ") + written);
  // Drawn in the written order: the same picture as the plain line.
  const QImage plain = bubbles[2]->grab().toImage();
  EXPECT_EQ(bubbles[0]->grab().toImage(), plain);
  EXPECT_EQ(bubbles[1]->grab().toImage(), plain);
  overlaytest::saveArtifact(&pane, QStringLiteral("transcript-direction-controls"));
}
