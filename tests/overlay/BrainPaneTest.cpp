// The three panels: placeholders, the reveal with the old text beside the growing one, and the
// sides the texts take.
#include <gtest/gtest.h>

#include "OverlayTestSupport.h"
#include "overlay/BrainPane.h"
#include "overlay/RichText.h"

namespace {
QStringList shown(PanelView* panel) {
  QStringList out;
  for (PlaneView* plane : panel->visiblePlanes()) out << (plane->isDimmed() ? "~" : "") + plane->text().toString();
  return out;
}

void revealAll(AppState& state) {
  for (int i = 0; i < 200 && !state.summaryPanel().incomingFull.isEmpty(); ++i) state.morphTick();
}
}  // namespace

TEST(BrainPane, PlaceholdersTitlesAndTheRevealMatrix) {
  AppState state;
  BrainPane pane(state);
  pane.resize(380, 420);
  pane.show();
  EXPECT_EQ(pane.summary()->title(), "SUMMARY");
  EXPECT_EQ(pane.highlights()->title(), QStringLiteral("HIGHLIGHTS \u00B7 for you"));
  EXPECT_EQ(pane.advice()->title(), QStringLiteral("ADVICE \u00B7 what to say"));

  // Nothing yet: the status in SUMMARY, a dash in the others.
  state.setStatus("listening");
  EXPECT_TRUE(pane.summary()->showsPlaceholder());
  EXPECT_EQ(pane.summary()->placeholderText(), "listening");
  EXPECT_EQ(pane.advice()->placeholderText(), QStringLiteral("\u2014"));
  EXPECT_FALSE(pane.summary()->isUpdating());

  // A first answer: an empty dimmed plane at once, then it grows alone.
  state.setPanels("First answer.", "\u2022 one", "\u2022 say this");
  EXPECT_TRUE(pane.summary()->isUpdating());
  EXPECT_EQ(shown(pane.summary()), QStringList{"~"});
  state.morphTick();
  EXPECT_EQ(shown(pane.summary()), QStringList{"~Firs"});
  revealAll(state);
  EXPECT_FALSE(pane.summary()->isUpdating());
  EXPECT_EQ(shown(pane.summary()), QStringList{"First answer."});
  PlaneView* firstPlane = pane.summary()->visiblePlanes().first();

  // The second answer grows on the left; the first stays readable on the right, same widget.
  state.setPanels("Second answer here.", "\u2022 one", "\u2022 say this");
  state.morphTick();
  EXPECT_EQ(shown(pane.summary()), (QStringList{"~Seco", "First answer."}));
  EXPECT_EQ(pane.summary()->visiblePlanes().last(), firstPlane);
  PlaneView* growing = pane.summary()->visiblePlanes().first();
  state.setStatus("status changes do not disturb the answer");
  EXPECT_FALSE(pane.summary()->showsPlaceholder());
  revealAll(state);
  EXPECT_EQ(shown(pane.summary()), QStringList{"Second answer here."});
  // Revealed, it stays in the plane it grew in (a long answer is not laid out again elsewhere);
  // the plane that showed the first answer is put away empty.
  EXPECT_EQ(pane.summary()->visiblePlanes().first(), growing);
  EXPECT_TRUE(firstPlane->text().isEmpty());

  // The third grows on the right.
  state.setPanels("Third.", "\u2022 one", "\u2022 say this");
  state.morphTick();
  EXPECT_EQ(shown(pane.summary()), (QStringList{"Second answer here.", "~Thir"}));

  // A blank stable text shows an empty area, not the placeholder.
  AppState blank;
  BrainPane other(blank);
  blank.setPanels("   ", "", "");
  revealAll(blank);
  EXPECT_FALSE(other.summary()->showsPlaceholder());
  ASSERT_EQ(other.summary()->visiblePlanes().size(), 1);
  EXPECT_TRUE(other.summary()->visiblePlanes().first()->richText()->rows().isEmpty());

  // A new session brings the placeholders back.
  state.resetSession();
  EXPECT_TRUE(pane.summary()->showsPlaceholder());
  EXPECT_EQ(pane.summary()->placeholderText(), QStringLiteral("new session \u2014 listening"));
  EXPECT_TRUE(pane.highlights()->showsPlaceholder());
}
