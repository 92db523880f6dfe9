/*
 * Pins down how AppState turns finished speech into transcript lines and how a PanelBuffer reveals
 * a new answer beside the old one. The transcript tests feed appendFinal and appendSteer, then
 * read back the lines, the version and the rendered text. The panel tests give setTarget a text
 * and call revealTick until incomingFull is empty, which is the moment the text has become stable.
 * Merging depends on time, so those tests run on a clock moved by hand. Where a signal test needs
 * setup, its spies are attached afterwards, so their counts cover only the call under test.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "core/AppState.h"
#include "core/Text.h"

namespace {

// An AppState whose clock the test moves by hand.
struct ClockedState : ::testing::Test {
  AppState state;
  QDateTime now = QDateTime::fromString(QStringLiteral("2026-03-01T10:00:00.000"), Qt::ISODateWithMs);
  void SetUp() override {
    // The lambda reads now at each call, so advance() takes effect without setting the clock
    // again.
    state.setClock([this] { return now; });
  }
  void advance(qint64 ms) { now = now.addMSecs(ms); }
};

// Two regional indicator code points that form one visible character but take four UTF-16 code
// units. Text built from it tells counting by characters apart from counting by code units.
const QString kFlag = QString::fromUtf8("\U0001F1EB\U0001F1F7");

}  // namespace

// A final text joins the last line when the channel is the same, less than 20 s have passed and
// that line is still below 600 characters. Each row breaks or barely meets one of these. The
// length is tested before joining, so a line may end up over the limit: 599 characters plus a
// space plus " second" gives 607.
TEST_F(ClockedState, MergesOnlyWithinTheGapAndBelowTheBlockLimit) {
  struct Case {
    const char* what;
    qint64 gapMs;
    int firstLength;
    Channel secondChannel;
    bool merges;
  } cases[] = {
      {"19.9 s apart", 19'900, 5, 1, true},
      {"exactly 20.0 s apart", 20'000, 5, 1, false},
      {"clock set back", -5'000, 5, 1, true},
      {"last line of 599 characters", 1'000, 599, 1, true},
      {"last line of exactly 600 characters", 1'000, 600, 1, false},
      {"other channel", 1'000, 5, 0, false},
  };
  for (const auto& c : cases) {
    // Puts the version back to 0, so that the check for 2 at the end of the loop holds for every
    // row. The clock is not rewound; only the gap within a row matters.
    state.resetSession();
    const QString first(c.firstLength, QLatin1Char('a'));
    state.appendFinal(1, first);
    const QUuid firstId = state.lines().last().id;
    advance(c.gapMs);
    state.appendFinal(c.secondChannel, QStringLiteral(" second"));
    if (c.merges) {
      ASSERT_EQ(state.lines().size(), 1) << c.what;
      // Two spaces: one is put between the pieces, the other is the new text's own leading space.
      EXPECT_EQ(state.lines()[0].text, first + QStringLiteral("  second")) << c.what;  // not trimmed
      // Joining moves the line's time to that of the newest piece, even backwards in the row where
      // the clock was set back, while the id stays that of the first piece.
      EXPECT_EQ(state.lines()[0].time, now) << c.what;
      EXPECT_EQ(state.lines()[0].id, firstId) << c.what;
    } else {
      ASSERT_EQ(state.lines().size(), 2) << c.what;
      EXPECT_EQ(state.lines()[1].channel, c.secondChannel) << c.what;
      EXPECT_EQ(state.lines()[1].text, QStringLiteral(" second")) << c.what;
    }
    // The version counts changes, not lines: two appends give 2 whether or not they were joined.
    EXPECT_EQ(state.transcriptVersion(), 2) << c.what;
  }
}

TEST_F(ClockedState, BlockLimitCountsCharactersNotCodeUnits) {
  // 599 flags are 1,198 UTF-16 code units but 599 characters: the merge still happens.
  QString flags;
  // With four code units per flag, size() is 2,396, far over 600, while the character count is one
  // below the limit. A limit checked with size() would start a second line here.
  for (int i = 0; i < 599; ++i) flags += kFlag;
  state.appendFinal(0, flags);
  state.appendFinal(0, QStringLiteral("x"));
  EXPECT_EQ(state.lines().size(), 1);
}

// The clock stands still and all three texts are on channel 0, so only the steering flag keeps
// them apart. It works in both directions: the steering line does not join "hello", and "again"
// does not join the steering line.
TEST_F(ClockedState, SteeringLinesAreNeverMerged) {
  state.appendFinal(0, QStringLiteral("hello"));
  state.appendSteer(QStringLiteral("be brief"));
  state.appendFinal(0, QStringLiteral("again"));
  ASSERT_EQ(state.lines().size(), 3);
  EXPECT_TRUE(state.lines()[1].isSteer);
  EXPECT_EQ(state.lines()[1].channel, 0);
  EXPECT_FALSE(state.lines()[2].isSteer);
  EXPECT_EQ(state.transcriptVersion(), 3);
}

TEST_F(ClockedState, FinalTextClearsOnlyItsOwnChannelsInterim) {
  state.setInterimChannel(1);
  state.setInterim(QStringLiteral("they are say"));
  // The interim text belongs to channel 1 here, so a final text from channel 0 must leave it
  // standing. Once channel 1 delivers its own final text the interim is emptied, but the channel
  // number stays.
  state.appendFinal(0, QStringLiteral("mine"));
  EXPECT_EQ(state.interim(), QStringLiteral("they are say"));
  state.appendFinal(1, QStringLiteral("they are saying"));
  EXPECT_EQ(state.interim(), QString());
  EXPECT_EQ(state.interimChannel(), 1);
  state.appendSteer(QStringLiteral("note"));
  state.setInterim(QStringLiteral("x"));
  state.appendSteer(QStringLiteral("note 2"));
  EXPECT_EQ(state.interim(), QStringLiteral("x"));
}

// A reset drops what belongs to the conversation and keeps what belongs to the setup. The kept
// values differ from the start values (interim channel 0 instead of 1, gates 0.01 and 0.02 instead
// of 0.003), so a reset that restored defaults would fail here.
TEST_F(ClockedState, ResetKeepsDevicesPersonasAndMeters) {
  state.appendFinal(1, QStringLiteral("a"));
  state.setPanels(QStringLiteral("s"), QStringLiteral("h"), QStringLiteral("a"));
  state.setInterim(QStringLiteral("i"));
  state.setActivePersona(QStringLiteral("Coach"));
  state.setMics({AudioInputDevice{QStringLiteral("m1"), QStringLiteral("Mic"), true}});
  state.setSelectedMicID(QStringLiteral("m1"));
  state.setRms(0, 0.5);
  state.setVadGates(0.01, 0.02);
  state.setInterimChannel(0);

  state.resetSession();
  EXPECT_TRUE(state.lines().isEmpty());
  EXPECT_TRUE(state.interim().isEmpty());
  EXPECT_EQ(state.transcriptVersion(), 0);
  EXPECT_EQ(state.summaryPanel(), PanelBuffer{});
  EXPECT_EQ(state.highlightsPanel(), PanelBuffer{});
  EXPECT_EQ(state.advicePanel(), PanelBuffer{});
  EXPECT_EQ(state.status(), QString::fromUtf8("new session \u2014 listening"));
  EXPECT_EQ(state.activePersona(), QStringLiteral("Coach"));
  EXPECT_EQ(state.mics().size(), 1);
  EXPECT_EQ(state.selectedMicID(), std::optional<QString>(QStringLiteral("m1")));
  EXPECT_EQ(state.rms(), (QList<double>{0.5, 0.0}));
  EXPECT_EQ(state.vadGates(), (QList<double>{0.01, 0.02}));
  EXPECT_EQ(state.interimChannel(), 0);
}

TEST(AppStateStart, StartValues) {
  AppState state;
  EXPECT_EQ(state.status(), QString::fromUtf8("starting\u2026"));
  EXPECT_EQ(state.interimChannel(), 1);
  EXPECT_EQ(state.rms(), (QList<double>{0.0, 0.0}));
  EXPECT_EQ(state.vadGates(), (QList<double>{0.003, 0.003}));
  EXPECT_FALSE(state.selectedMicID().has_value());
  EXPECT_FALSE(state.updateAvailable().has_value());
  // Starts true; the first reveal to complete turns it false, as the PanelBuffer tests show.
  EXPECT_TRUE(state.summaryPanel().stableOnLeft);
}

TEST(AppStateTranscript, RendersTheLastLinesWithLabels) {
  AppState state;
  EXPECT_EQ(state.transcriptText(60), QString());
  for (int i = 0; i < 100; ++i) {
    state.appendSteer(QString::number(i));  // steering lines never merge: one line each
  }
  EXPECT_EQ(state.transcriptText(0), QString());
  const QStringList rendered = state.transcriptText(60).split(QLatin1Char('\n'));
  ASSERT_EQ(rendered.size(), 60);
  // The lines are numbered 0 to 99, so the last 60 begin at 40.
  EXPECT_EQ(rendered.first(), QString::fromUtf8("[PRIVATE STEER from the user to you \u2014 not spoken aloud]: 40"));
  EXPECT_TRUE(rendered.last().endsWith(QStringLiteral(": 99")));

  AppState labels;
  labels.appendFinal(0, QStringLiteral("hi"));
  labels.appendFinal(1, QStringLiteral("hello"));
  // Channel 0 is labelled "You"; channel 2 gets "Them" just as channel 1 does.
  labels.appendFinal(2, QStringLiteral("third"));
  EXPECT_EQ(labels.transcriptText(60), QStringLiteral("You: hi\nThem: hello\nThem: third"));
}

// While idle, only stable holds text. During a reveal incomingFull holds the whole new text and
// incomingShown the part revealed so far, with stable untouched until the end.
TEST(PanelBufferTest, SetTargetKeepsOrReplacesTheReveal) {
  PanelBuffer p;
  p.stable = QStringLiteral("old");
  const PanelBuffer idle = p;

  p.setTarget(QStringLiteral("old"));  // the stable text while nothing is revealed
  EXPECT_EQ(p, idle);
  p.setTarget(QString());  // an empty answer never clears a panel
  EXPECT_EQ(p, idle);

  p.setTarget(QStringLiteral("a new answer"));
  p.revealTick();
  const PanelBuffer revealing = p;
  // A tick adds a thirtieth of the remaining characters but at least four: 12 / 30 is 0, so four
  // are shown.
  EXPECT_EQ(p.incomingShown, QStringLiteral("a ne"));
  p.setTarget(QStringLiteral("a new answer"));  // the text being revealed: undisturbed
  EXPECT_EQ(p, revealing);

  p.setTarget(QStringLiteral("other"));  // replaces the reveal, starting from nothing
  EXPECT_EQ(p.incomingFull, QStringLiteral("other"));
  EXPECT_EQ(p.incomingShown, QString());
  EXPECT_EQ(p.stable, QStringLiteral("old"));

  p.setTarget(QString());  // cancels the reveal, keeps the stable text
  EXPECT_EQ(p, idle);
}

TEST(PanelBufferTest, CanonicallyEqualTargetChangesNothing) {
  PanelBuffer p;
  p.stable = QString::fromUtf8("caf\u00E9");
  const PanelBuffer before = p;
  // The same word with a precomposed é and with e plus a combining accent. QString's == compares
  // code units and would call them different, so setTarget has to compare by canonical equivalence
  // or it would reveal a text that looks the same.
  p.setTarget(QString::fromUtf8("cafe\u0301"));
  EXPECT_EQ(p, before);
}

TEST(PanelBufferTest, RevealStepsAreRecomputedFromWhatRemains) {
  PanelBuffer shortText;
  shortText.setTarget(QStringLiteral("abc"));
  // Three characters are fewer than the minimum step of four, so a single tick finishes: the text
  // moves to stable and the incoming fields are emptied.
  shortText.revealTick();
  EXPECT_EQ(shortText.stable, QStringLiteral("abc"));
  EXPECT_TRUE(shortText.incomingFull.isEmpty());
  EXPECT_FALSE(shortText.stableOnLeft);

  PanelBuffer longText;
  longText.setTarget(QString(300, QLatin1Char('x')));
  longText.revealTick();
  EXPECT_EQ(longText.incomingShown.size(), 10);
  longText.revealTick();
  // The step is worked out anew each tick: 300 / 30 is 10, then 290 / 30 is 9, which makes 19.
  EXPECT_EQ(longText.incomingShown.size(), 19);
  while (!longText.incomingFull.isEmpty()) longText.revealTick();
  EXPECT_EQ(longText.stable.size(), 300);
  EXPECT_TRUE(longText.incomingShown.isEmpty());
  EXPECT_FALSE(longText.stableOnLeft);

  // 120 characters reveal 4 at a time: 30 ticks, 1.2 s at the reveal timer's 0.04 s.
  PanelBuffer answer;
  answer.setTarget(QString(120, QLatin1Char('y')));
  int ticks = 0;
  // The cap turns a reveal that never finishes into a failed count instead of an endless loop.
  while (!answer.incomingFull.isEmpty() && ticks < 1000) {
    answer.revealTick();
    ++ticks;
  }
  EXPECT_EQ(ticks, 30);

  PanelBuffer flags;
  flags.setTarget(kFlag + kFlag + kFlag + kFlag + kFlag);
  flags.revealTick();
  // The minimum step is four whole characters. Four code units would show just one flag.
  EXPECT_EQ(flags.incomingShown, kFlag + kFlag + kFlag + kFlag);
  flags.revealTick();
  EXPECT_EQ(flags.stable, kFlag + kFlag + kFlag + kFlag + kFlag);
  EXPECT_FALSE(flags.stableOnLeft);
}

TEST(AppStateSignals, MorphTickNotifiesOnlyRevealingPanels) {
  AppState state;
  state.setPanels(QStringLiteral("summary text"), QString(), QString());
  QSignalSpy summary(&state, &AppState::summaryPanelChanged);
  QSignalSpy highlights(&state, &AppState::highlightsPanelChanged);
  QSignalSpy advice(&state, &AppState::advicePanelChanged);
  state.morphTick();
  EXPECT_EQ(summary.count(), 1);
  EXPECT_EQ(highlights.count(), 0);
  EXPECT_EQ(advice.count(), 0);
  // The target is the full text, although one tick has revealed only its first four characters.
  EXPECT_EQ(state.summaryTarget(), QStringLiteral("summary text"));
  EXPECT_EQ(state.highlightsTarget(), QString());
}

TEST(AppStateSignals, TranscriptChangesNotify) {
  AppState state;
  QSignalSpy lines(&state, &AppState::linesChanged);
  QSignalSpy version(&state, &AppState::transcriptVersionChanged);
  state.appendFinal(1, QStringLiteral("a"));
  // The number of lines stays at one here, so a view that watched only the count would miss this
  // change.
  state.appendFinal(1, QStringLiteral("b"));  // merged: still a change
  state.appendSteer(QStringLiteral("c"));
  EXPECT_EQ(lines.count(), 3);
  EXPECT_EQ(version.count(), 3);
}

TEST(AppStateLevels, DecayScalesBothMetersAndKeepsTwoEntries) {
  AppState state;
  state.setRms(0, 0.5);
  state.setRms(1, 0.25);
  state.setRms(2, 0.9);  // no third meter
  QSignalSpy rms(&state, &AppState::rmsChanged);
  // Gives 0.5 × 0.6 = 0.3 and 0.25 × 0.6 = 0.15, with one signal for both meters together.
  state.decayLevels(0.6);
  ASSERT_EQ(state.rms().size(), 2);
  EXPECT_DOUBLE_EQ(state.rms()[0], 0.3);
  EXPECT_DOUBLE_EQ(state.rms()[1], 0.15);
  EXPECT_EQ(rms.count(), 1);
}

TEST(PanelBufferTest, ALongAnswerRevealsAsAShortOneDoes) {
  // Each tick walks only what it adds; the steps are still a thirtieth of what remains, counted
  // in characters (letters, and emoji of two code units), until four are taken per tick.
  const QString face = QString::fromUtf8("\U0001F600");
  QString answer;
  // Every pass adds two code units, 40,000 in all, but only 37,142 characters, because 2,858
  // passes add an emoji. The first step is therefore 37,142 / 30 = 1,238 characters.
  for (int i = 0; i < 20000; ++i) answer += (i % 7 ? QStringLiteral("ab") : face);
  PanelBuffer p;
  p.setTarget(answer);
  qsizetype expectedShown = 0;
  const qsizetype total = Text::characterCount(answer);
  int ticks = 0;
  while (!p.incomingFull.isEmpty()) {
    expectedShown += std::max<qsizetype>((total - expectedShown) / 30, 4);
    p.revealTick();
    ++ticks;
    // The finishing tick empties incomingShown, so the prefix can be compared only while the
    // reveal runs. The last step may also carry expectedShown past the total.
    if (!p.incomingFull.isEmpty()) {
      ASSERT_EQ(p.incomingShown, Text::characterPrefix(answer, expectedShown));
    }
  }
  EXPECT_EQ(p.stable, answer);
  EXPECT_GE(expectedShown, total);
  EXPECT_GT(ticks, 100);

  // A long answer of a script whose characters are found through the Unicode tables (Thai, with
  // its marks) may be counted over a few ticks, a few milliseconds each, before it shows; from
  // then on its steps are the same.
  QString thai;
  for (int i = 0; thai.size() < 70000; ++i) thai += QString::fromUtf8(i % 2 ? "\u0E19\u0E49\u0E33 " : "\u0E20\u0E32\u0E29\u0E32 ");
  const qsizetype thaiTotal = Text::characterCount(thai);
  PanelBuffer t;
  t.setTarget(thai);
  int counting = 0;
  // Ticks that only count show nothing. The loop stops at the first tick that shows text, and the
  // expected values below start from that first step.
  for (; t.incomingShown.isEmpty() && !t.incomingFull.isEmpty(); ++counting) t.revealTick();
  EXPECT_LT(counting, 1000);
  qsizetype thaiShown = std::max<qsizetype>(thaiTotal / 30, 4);
  // thaiShown counts characters while thaiEnd is an offset in code units. Each step walks on from
  // the previous end, so the test does not measure the long text again from its start.
  qsizetype thaiEnd = Text::advanceCharacters(thai, 0, thaiShown);
  while (!t.incomingFull.isEmpty()) {
    ASSERT_EQ(t.incomingShown, QStringView(thai).first(thaiEnd));
    const qsizetype step = std::max<qsizetype>((thaiTotal - thaiShown) / 30, 4);
    thaiEnd = Text::advanceCharacters(thai, thaiEnd, step);
    thaiShown += step;
    t.revealTick();
  }
  EXPECT_EQ(t.stable, thai);

  // A reveal replaced half-way starts the new answer from nothing.
  p.setTarget(answer + QStringLiteral("!"));
  p.revealTick();
  p.revealTick();
  // The two ticks before this leave a reveal under way with its own position and step size. None
  // of that may carry over: the first tick on "short" must show exactly four characters.
  p.setTarget(QStringLiteral("short"));
  p.revealTick();
  EXPECT_EQ(p.incomingShown, QStringLiteral("shor"));
}
