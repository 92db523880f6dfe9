// The overlay's root view: the header controls and the callbacks that leave it.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QComboBox>
#include <QMenu>
#include <QMessageBox>
#include <QTest>
#include <QTextDocumentFragment>
#include <QToolButton>

#include "OverlayTestSupport.h"
#include "core/Preferences.h"
#include "overlay/BrainPane.h"
#include "overlay/ContentView.h"
#include "overlay/Meters.h"
#include "overlay/OverlayWidgets.h"
#include "overlay/SteerBox.h"
#include "overlay/TranscriptPane.h"
#include "ui/UiStyle.h"

namespace {

// Runs the real view on a real state, with callbacks that only write down what they were told.
// Tests change the state and look at the widgets, or use the widgets and look at the calls;
// nothing carries a call back into the state, so each direction is tested alone.
class ContentViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ContentView::Callbacks cb;
    // Each callback adds one tagged text to the same list, so a comparison with the list checks
    // the arguments, the order and that nothing else was called.
    cb.onSteer = [this](const QString& t) { calls << "steer:" + t; };
    cb.onPickMic = [this](const QString& id) { calls << "mic:" + id; };
    cb.onPickPersona = [this](const QString& name) { calls << "persona:" + name; };
    cb.onOpenPersonas = [this] { calls << "openPersonas"; };
    cb.onOpenSettings = [this] { calls << "openSettings"; };
    cb.onNewSession = [this] { calls << "newSession"; };
    cb.onCheckForUpdates = [this] { calls << "checkForUpdates"; };
    cb.onSensitivity = [this](const QString& value) { calls << "sensitivity:" + value; };
    // This one is a question from the view and not a report, so it adds nothing to the calls. Its
    // "low" is what the header test finds preselected as segment 0.
    cb.storedSensitivity = [] { return QStringLiteral("low"); };
    view = std::make_unique<ContentView>(state, cb);
    view->resize(760, 540);
    view->show();
    overlaytest::settle();
  }

  // The view refers to the state, and its callbacks write to the calls. Members are destroyed in
  // reverse order, so the view must stay declared last to go before both.
  AppState state;
  QStringList calls;
  std::unique_ptr<ContentView> view;
};

}  // namespace

TEST_F(ContentViewTest, HeaderRowShowsItsItemsInOrder) {
  EXPECT_EQ(view->minimumSize(), QSize(720, 500));
  QList<QWidget*> items = view->headerRowItems();
  // Items not currently shown are left out of the list, so the indexes below depend on the state.
  // Six is the smallest row: no spinner, no pass-through badge and no update button.
  ASSERT_EQ(items.size(), 6);
  EXPECT_EQ(items[2], view->micPicker()->parentWidget()) << "the microphone chip";
  EXPECT_EQ(items[3], view->personaButton());
  EXPECT_EQ(items[4], view->newSessionButton());
  EXPECT_EQ(items[5], view->settingsButton());
  EXPECT_EQ(view->settingsButton()->toolTip(), "Settings");
  EXPECT_EQ(view->newSessionButton()->toolTip(),
            QStringLiteral("New session \u2014 clear transcript, summary, highlights, advice"));

  // Switches on the three optional items, which makes 6 + 3 = 9. The spinner and the badge come in
  // at 2 and 3 and push the microphone chip back, while the update button joins at the end.
  state.setBrainBusy(true);
  state.setClickThrough(true);
  state.setUpdateAvailable(QString("2.0"));
  items = view->headerRowItems();
  ASSERT_EQ(items.size(), 9);
  EXPECT_EQ(items[2], static_cast<QWidget*>(view->spinner()));
  EXPECT_EQ(items[3], static_cast<QWidget*>(view->passThroughBadge()));
  EXPECT_EQ(view->passThroughBadge()->text(), "pass-through");
  EXPECT_EQ(items[8], view->updateButton());
  // The tooltip is rich text. Turning it back into plain text compares what the user reads,
  // whatever markup surrounds it.
  EXPECT_EQ(QTextDocumentFragment::fromHtml(view->updateButton()->toolTip()).toPlainText(),
            QStringLiteral("Update to 2.0 \u2014 opens the download page"));
  // The version comes from outside, so its markup has to be escaped. Left as it is, the <b> would
  // be taken as formatting and vanish from the plain text.
  state.setUpdateAvailable(QString("<b>3</b> & more"));
  EXPECT_EQ(QTextDocumentFragment::fromHtml(view->updateButton()->toolTip()).toPlainText(),
            QStringLiteral("Update to <b>3</b> & more \u2014 opens the download page"))
      << "a version from the feed is shown as typed";
  // Whether a value is present decides about the button, not whether the text is empty; only
  // nullopt hides it.
  state.setUpdateAvailable(QString(""));
  EXPECT_TRUE(view->updateButton()->isVisibleTo(view.get())) << "even an empty version text";
  state.setUpdateAvailable(std::nullopt);
  state.setBrainBusy(false);
  // The spinner and the update button are gone but click-through is still on, so the badge
  // remains: 6 + 1 = 7.
  EXPECT_EQ(view->headerRowItems().size(), 7);

  // The meters read both channels; the sensitivity starts from the stored one.
  EXPECT_EQ(view->meter(0)->label(), QStringLiteral("Outgoing \u00B7 You (mic)"));
  EXPECT_EQ(view->meter(1)->label(), QStringLiteral("Incoming \u00B7 Them (system)"));
  state.setRms(1, 0.0625);
  // A level of 0.0625 has to fill exactly half the bar, so this fails if the scale of the meter
  // changes.
  EXPECT_NEAR(view->meter(1)->fillRect().width(), view->meter(1)->barRect().width() / 2, 0.01);
  EXPECT_TRUE(view->sensitivity()->segment(0)->isChecked());
}

TEST_F(ContentViewTest, TheUpdateButtonAndTheSensitivityLeaveOnlyThroughTheirCallbacks) {
  state.setUpdateAvailable(QString("2.0"));
  QTest::mouseClick(view->updateButton(), Qt::LeftButton);
  QTest::mouseClick(view->sensitivity()->segment(2), Qt::LeftButton);
  QTest::mouseClick(view->sensitivity()->segment(2), Qt::LeftButton);  // already chosen: nothing
  EXPECT_EQ(calls, (QStringList{"checkForUpdates", "sensitivity:high"}));
  EXPECT_FALSE(Preferences::contains("vadSensitivity")) << "the view itself stores nothing";
}

TEST_F(ContentViewTest, TheStatusDotTurnsOrangeWhileAProblemStopsTheProduct) {
  QWidget* dot = view->headerRowItems().first();
  // Grabs the widget anew at each call, so the colour is the one painted for the current state.
  // The pixel at 3, 3 has to lie inside the dot.
  const auto colour = [&] { return dot->grab().toImage().pixelColor(3, 3); };
  EXPECT_EQ(colour(), UiStyle::green);
  EXPECT_TRUE(dot->toolTip().isEmpty());

  // Problems are kept under a key, so two can stand at once and each is cleared on its own. The
  // dot stays orange until the last one is gone.
  state.setProblem("model", "whisper failed to load: <b>no network</b>");
  state.setProblem("keys", "no API key \u2014 open Settings (gear) to add an AI key");
  EXPECT_EQ(colour(), UiStyle::orange);
  EXPECT_EQ(QTextDocumentFragment::fromHtml(dot->toolTip()).toPlainText(),
            QStringLiteral("whisper failed to load: <b>no network</b>\nno API key \u2014 open Settings (gear) to add an AI key"))
      << "each problem as typed, one a line";

  state.clearProblem("model");
  EXPECT_EQ(colour(), UiStyle::orange) << "one problem is left";
  state.clearProblem("keys");
  EXPECT_EQ(colour(), UiStyle::green);
  EXPECT_TRUE(dot->toolTip().isEmpty());
}

TEST_F(ContentViewTest, MicPickerReportsOnlyTheUsersChoice) {
  state.setMics({{"a", "Mic & Co", false}, {"b", "Headset", true}});
  EXPECT_EQ(view->micPicker()->count(), 2);
  EXPECT_EQ(view->micPicker()->itemText(0), "Mic & Co") << "names as they are";
  EXPECT_EQ(view->micPicker()->currentIndex(), -1) << "no selection: no current entry";
  // An id that is not in the list, such as that of an unplugged microphone, must show no entry and
  // not quietly the first one.
  state.setSelectedMicID(QString("gone"));
  EXPECT_EQ(view->micPicker()->currentIndex(), -1);
  state.setSelectedMicID(QString("b"));
  EXPECT_EQ(view->micPicker()->currentIndex(), 1);
  // The selection follows the id and not the position or the name: the first entry is replaced, b
  // is still selected and its index is found again after the refill.
  state.setMics({{"c", "USB", false}, {"b", "Headset", true}});  // a refill
  EXPECT_EQ(view->micPicker()->currentIndex(), 1);
  EXPECT_TRUE(calls.isEmpty()) << "refilling the list calls nothing";

  // Qt sends activated only for a choice by the user, not when code changes the index. Emitting it
  // here stands for that choice and leaves the picker's own index alone.
  emit view->micPicker()->activated(0);
  EXPECT_EQ(calls, QStringList{"mic:c"});
  EXPECT_EQ(state.selectedMicID(), std::optional<QString>("b")) << "the view never writes the state";
  EXPECT_EQ(view->micPicker()->currentIndex(), 1) << "it shows the choice once the application stores it";
}

TEST_F(ContentViewTest, PersonaMenuListsThePersonasAndManage) {
  QList<QAction*> actions = view->personaMenu()->actions();
  // Without personas the menu still has its fixed end, the separator and the manage entry, so the
  // personas can be reached from an empty list.
  ASSERT_EQ(actions.size(), 2);
  EXPECT_TRUE(actions[0]->isSeparator());
  EXPECT_EQ(actions[1]->text(), QStringLiteral("Manage personas\u2026"));
  EXPECT_EQ(view->personaButton()->text().trimmed(), "persona");
  EXPECT_EQ(view->personaButton()->toolTip(), QStringLiteral("Active persona \u2014 applies on the next brain update"));

  state.setPersonas({"Sales & Co", "coach"});
  state.setActivePersona("coach");
  // Fetched again because the earlier list is a copy from before the personas were set. Two
  // personas and the two fixed entries make four.
  actions = view->personaMenu()->actions();
  ASSERT_EQ(actions.size(), 4);
  EXPECT_EQ(actions[0]->text(), "Sales && Co") << "the & is shown, not a shortcut";
  EXPECT_TRUE(actions[0]->icon().isNull());
  EXPECT_FALSE(actions[1]->icon().isNull()) << "the active one carries the checkmark";
  EXPECT_EQ(view->personaButton()->text().trimmed(), "coach");
  // Choosing the active persona again is reported each time, unlike the sensitivity, where a
  // second click on the chosen segment is silent.
  actions[1]->trigger();
  actions[1]->trigger();
  actions[0]->trigger();
  actions[3]->trigger();
  // The callback gets the name as stored, with a single &; the doubled one exists only in the menu
  // text. A name taken from the menu would match no persona.
  EXPECT_EQ(calls, (QStringList{"persona:coach", "persona:coach", "persona:Sales & Co", "openPersonas"}));

  view->settingsButton()->click();
  EXPECT_EQ(calls.last(), "openSettings");
}

TEST_F(ContentViewTest, NewSessionAsksFirst) {
  view->newSessionButton()->click();
  // An assert and not an expect, because the lines below use the box and must not run without one.
  ASSERT_TRUE(view->confirmNewSession());
  QMessageBox* box = view->confirmation();
  EXPECT_EQ(box->text(), "Start a new session?");
  EXPECT_EQ(box->informativeText(),
            "Transcript, summary, highlights and advice will be cleared. The persona stays active.");
  EXPECT_TRUE(calls.isEmpty()) << "the button alone calls nothing";
  // Finds a button by its text, or gives null. The cast is needed because all returns of a lambda
  // without a declared type must have the same type.
  auto button = [&](const QString& text) {
    for (QAbstractButton* b : box->buttons()) {
      if (b->text() == text) return b;
    }
    return static_cast<QAbstractButton*>(nullptr);
  };
  ASSERT_NE(button("Clear everything"), nullptr);
  EXPECT_EQ(box->buttonRole(button("Clear everything")), QMessageBox::DestructiveRole);
  overlaytest::settle();
  overlaytest::saveArtifact(box, "new-session-confirmation");
  button("Cancel")->click();
  // Lets the event loop finish closing the box before the view is asked whether it still has one.
  overlaytest::settle();
  EXPECT_FALSE(view->confirmNewSession());
  EXPECT_TRUE(calls.isEmpty());

  view->newSessionButton()->click();
  ASSERT_TRUE(view->confirmNewSession());
  // Looks the buttons up again, since the second click on the header button opened a new question
  // and the earlier box was already dismissed.
  for (QAbstractButton* b : view->confirmation()->buttons()) {
    if (b->text() == "Clear everything") b->click();
  }
  overlaytest::settle();
  EXPECT_EQ(calls, QStringList{"newSession"});
  EXPECT_FALSE(view->confirmNewSession());
}

TEST_F(ContentViewTest, AWholeOverlayWithAConversation) {
  state.setMics({{"virtual_mic", "Test-Virtual-Mic", true}});
  state.setSelectedMicID(QString("virtual_mic"));
  state.setPersonas({"meeting-navigator"});
  state.setActivePersona("meeting-navigator");
  // A fixed time keeps the transcript's time stamps, and so the saved pictures, the same on every
  // run.
  state.setClock([] { return QDateTime(QDate(2026, 3, 4), QTime(14, 3, 7)); });
  state.appendFinal(1, "So what's the timeline for the migration?");
  state.appendFinal(0, "We're aiming for the end of the quarter, give or take two weeks.");
  state.appendSteer("ask about the budget");
  state.setInterimChannel(1);
  state.setInterim("and the budget for");
  state.setPanels("They are planning a **migration** this quarter.\n\n# Not a heading\n- not a list",
                  "\u2022 Timeline: end of quarter\n\u2022 Budget still open",
                  "\u2022 Ask: \"What budget is set aside?\"\n```sql\nSELECT budget FROM plans;\n```");
  // Enough ticks to bring the new texts well along before the first picture; without them the
  // panels would show just the start of the reveal.
  for (int i = 0; i < 60; ++i) state.morphTick();
  state.setRms(0, 0.05);
  state.setRms(1, 0.002);
  state.setVadGates(0.01, 0.003);
  view->steer()->field()->setText("remind me of the deadline");
  const QImage image = overlaytest::saveArtifact(view.get(), "content-view");
  // The picture is in device pixels and the view's size in logical ones, so on a display with a
  // ratio of 2 it is twice as wide and high.
  EXPECT_EQ(image.size(), view->size() * view->devicePixelRatio());
  // The next answer grows on the left beside the one shown.
  state.setPanels("The budget question is still open; they will **decide next week**.", state.highlightsTarget(),
                  state.adviceTarget());
  // Stops after a few ticks on purpose, to catch the new summary half grown beside the old one.
  for (int i = 0; i < 8; ++i) state.morphTick();
  overlaytest::saveArtifact(view.get(), "content-view-revealing");
  state.setBrainBusy(true);
  state.setClickThrough(true);
  state.setUpdateAvailable(QString("2.1"));
  overlaytest::saveArtifact(view.get(), "content-view-busy-pass-through-update");
  view->steer()->field()->setFocus();
  QTest::keyClick(view->steer()->field(), Qt::Key_Return);
  // The steer text is the only call of the whole test, so none of the state changes above, from
  // microphones to updates, was reported as if the user had made it.
  EXPECT_EQ(calls, QStringList{"steer:remind me of the deadline"});
}
