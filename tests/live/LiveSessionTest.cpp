// The live pipeline with its real parts, without a display or any widget: the test sound server,
// the keyring, the Whisper engine with the small fixture model served by a fake hub on 127.0.0.1,
// and a fake AI provider.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <atomic>
#include <cmath>
#include <thread>

#include "AppTestSupport.h"
#include "Faults.h"
#include "ServiceSupport.h"
#include "TestSupport.h"
#include "audio/AudioEngine.h"
#include "brain/ApiKeyStore.h"
#include "brain/Brain.h"
#include "core/Paths.h"
#include "core/Preferences.h"
#include "core/SessionStore.h"
#include "live/LiveSession.h"
#include "personas/PersonaStore.h"
#include "speech/ChannelVAD.h"
#include "speech/Transcriber.h"

using apptest::recordsOf;
using servicesupport::FakeServer;
using servicesupport::LogTail;
using testsupport::waitUntil;

namespace {

std::vector<float> tone(double level, std::size_t n = 1600) {
  // A square wave whose RMS is exactly `level`.
  std::vector<float> s(n);
  for (std::size_t i = 0; i < n; ++i) s[i] = float(i % 2 ? level : -level);
  return s;
}

class LiveSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Preferences::setValue("hosts.modelHub", hub.base());
    Preferences::setValue("hosts.anthropic", provider.base());
    Preferences::setValue("whisperModel", "base.en");
    QDir(Paths::sessionsDir()).removeRecursively();
  }
  void TearDown() override {
    session.reset();
    keyStore.reset();
    personaStore.reset();
    QFile::remove(Paths::preferencesFile());
  }

  // An enabled Anthropic key in the keyring, as the settings window would add it.
  void addKey() {
    const QString error = apptest::addTestKey();
    ASSERT_TRUE(error.isEmpty()) << "the test keyring must be running: " << error.toStdString();
  }

  // The session with the stores the application gives it.
  void create() {
    personaStore = std::make_unique<PersonaStore>();
    keyStore = std::make_unique<ApiKeyStore>();
    session = std::make_unique<LiveSession>(*personaStore, *keyStore);
  }

  FakeServer hub{apptest::hubReply};
  FakeServer provider{apptest::transcriptionPanels};
  std::unique_ptr<PersonaStore> personaStore;
  std::unique_ptr<ApiKeyStore> keyStore;
  std::unique_ptr<LiveSession> session;
};

}  // namespace

TEST_F(LiveSessionTest, LevelsKeepThePeakUntilTheTimerShowsIt) {
  create();
  session->handleSamples(0, tone(0.2));
  session->handleSamples(0, tone(0.5));
  session->handleSamples(0, {});  // an empty buffer changes nothing
  session->handleSamples(7, tone(0.9));  // a channel without a meter or gate
  EXPECT_NEAR(session->pendingLevels()[0], 0.5, 1e-6);
  EXPECT_EQ(session->pendingLevels()[1], 0.0);

  session->levelTick();
  EXPECT_EQ(session->pendingLevels()[0], 0.0);
  EXPECT_NEAR(session->state().rms()[0], 0.3, 1e-6);  // max(0, 0.5) × 0.6
  session->handleSamples(0, tone(0.1));
  session->levelTick();
  EXPECT_NEAR(session->state().rms()[0], 0.18, 1e-6);  // max(0.3, 0.1) × 0.6
  // Both gates are there: their thresholds reach the meters.
  EXPECT_NEAR(session->state().vadGates()[0], double(session->transcriber().vad(0).effectiveGate()), 1e-12);
  EXPECT_NEAR(session->state().vadGates()[1], double(session->transcriber().vad(1).effectiveGate()), 1e-12);
}

TEST_F(LiveSessionTest, TheMicrophoneGateIsRaisedWhileTheOtherSideSpeaks) {
  create();
  Transcriber& t = session->transcriber();
  // Gates fed the same buffers by hand, with the boost each buffer should get.
  ChannelVAD mic(0), sys(1);
  const std::vector<float> quiet = tone(0.0001, 640), loud = tone(0.3, 640);

  session->handleSamples(0, quiet);
  mic.add(quiet, 1.0f);
  EXPECT_EQ(t.vad(0).effectiveGate(), mic.effectiveGate()) << "the other side is silent: no boost";

  // The other side speaks loudly: its gate is in speech, and is itself never boosted.
  for (int i = 0; i < 10 && !t.vad(1).inSpeech(); ++i) {
    session->handleSamples(1, loud);
    sys.add(loud, 1.0f);
  }
  ASSERT_TRUE(t.vad(1).inSpeech());
  EXPECT_EQ(t.vad(1).effectiveGate(), sys.effectiveGate());

  session->handleSamples(0, quiet);
  mic.add(quiet, 3.0f);
  EXPECT_EQ(t.vad(0).effectiveGate(), mic.effectiveGate());
  EXPECT_GT(t.vad(0).effectiveGate(), 2.9f * ChannelVAD::minGate);
}

TEST(LiveSessionPreferredMic, SavedThenDefaultThenFirst) {
  const QList<AudioInputDevice> devices{{"a", "Mic A", false}, {"b", "Mic B", true}, {"c", "Mic C", false}};
  Preferences::setValue("selectedMicID", "c");
  EXPECT_EQ(LiveSession::preferredMic(devices)->id, "c");
  Preferences::setValue("selectedMicID", "gone");
  EXPECT_EQ(LiveSession::preferredMic(devices)->id, "b");
  EXPECT_EQ(LiveSession::preferredMic({{"a", "Mic A", false}, {"c", "Mic C", false}})->id, "a");
  EXPECT_FALSE(LiveSession::preferredMic({}).has_value());
  EXPECT_EQ(Preferences::string("selectedMicID", {}), "gone") << "the saved choice is kept";
  Preferences::remove("selectedMicID");
  EXPECT_EQ(LiveSession::preferredMic(devices)->id, "b");
}

TEST_F(LiveSessionTest, PickingAMicrophoneRestartsTheCaptureWithIt) {
  create();
  session->startAudio();
  session->waitForCaptureQueue();
  ASSERT_TRUE(waitUntil([&] { return !session->state().mics().isEmpty(); }));
  const AudioInputDevice mic = session->state().mics().first();

  LogTail log;
  session->handlePickMic("no-such-source");
  session->handlePickMic(mic.id);  // asked for while the first switch may still run
  session->waitForCaptureQueue();
  EXPECT_EQ(log.messages("audio").filter("mic switched to: "),
            (QStringList{"mic switched to: no-such-source", "mic switched to: " + mic.name}));
  EXPECT_EQ(session->audio().micDeviceID(), mic.id) << "the last pick wins";
  EXPECT_EQ(session->state().selectedMicID(), std::optional<QString>(mic.id));
  EXPECT_EQ(Preferences::string("selectedMicID", {}), mic.id);
  const auto before = session->audio().micBuffers();
  EXPECT_TRUE(waitUntil([&] { return session->audio().micBuffers() > before + 3; }));
}

TEST_F(LiveSessionTest, SteeringPersonasAndNewSessions) {
  addKey();
  create();
  session->setupBrain();
  AppState& state = session->state();

  session->handleSteer("ask about the budget");
  ASSERT_EQ(state.lines().size(), 1);
  EXPECT_TRUE(state.lines().first().isSteer);
  // Recorded on the store's own queue: it reaches the file a moment later.
  EXPECT_TRUE(waitUntil([&] { return recordsOf("steer").size() == 1; }));
  EXPECT_EQ(session->brain()->steering(), QStringList{"ask about the budget"});
  ASSERT_TRUE(waitUntil([&] { return provider.count() >= 1; }));

  ASSERT_TRUE(waitUntil([&] { return !session->brain()->busy(); }));
  const std::size_t calls = provider.count();
  session->activatePersona("Interviewer");
  EXPECT_EQ(state.status(), QStringLiteral("persona: Interviewer (applies on next update)"));
  EXPECT_TRUE(waitUntil([&] { return provider.count() > calls; })) << "the activation forces a call";

  LogTail log;
  session->newSession();
  EXPECT_TRUE(state.lines().isEmpty());
  EXPECT_EQ(log.messages("app"), QStringList{"new session started (persona kept: Interviewer)"});
  EXPECT_EQ(state.activePersona(), "Interviewer");
  EXPECT_TRUE(session->brain()->steering().isEmpty());

  // Without an active persona the parentheses hold nothing.
  personaStore->setActive(QString());
  LogTail none;
  session->newSession();
  EXPECT_EQ(none.messages("app"), QStringList{"new session started (persona kept: )"});
}

TEST_F(LiveSessionTest, TranscriberTextsReachTheLiveStateOnlyWhileTheSessionLives) {
  create();
  session->setupTranscriber({});
  const auto onFinal = session->transcriber().onFinal;
  const auto onInterim = session->transcriber().onInterim;
  AppState& state = session->state();

  // Both arrive on the transcriber's thread.
  std::thread([&] { onInterim(0, "partial wor"); }).join();
  ASSERT_TRUE(waitUntil([&] { return state.interim() == "partial wor"; }));
  EXPECT_EQ(state.interimChannel(), 0);
  std::thread([&] { onFinal(0, "Partial words, then all of them."); }).join();
  ASSERT_TRUE(waitUntil([&] { return !state.lines().isEmpty(); }));
  EXPECT_EQ(state.lines().first().text, "Partial words, then all of them.");
  EXPECT_EQ(state.lines().first().channel, 0);
  EXPECT_TRUE(state.interim().isEmpty()) << "a final text of the interim's channel clears it";
  ASSERT_TRUE(waitUntil([&] { return recordsOf("line").size() == 1; }));
  EXPECT_EQ(recordsOf("line").first()["speaker"].toString(), "You");

  // Once the session is gone the callbacks do nothing.
  session.reset();
  std::thread([&] {
    onInterim(0, "late");
    onFinal(0, "Too late.");
  }).join();
  waitUntil([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(recordsOf("line").size(), 1);
}

// At quit the session lives on, but the threads that outlive the application reach it no more:
// their texts and states are dropped, and a model that failed to load is not tried again.
TEST_F(LiveSessionTest, AfterTheCallbacksEndNothingReachesTheSessionAndNoLoadIsTriedAgain) {
  Preferences::setValue("hosts.modelHub", "http://127.0.0.1:9");  // every attempt fails at once
  create();
  session->setupTranscriber({});
  session->transcriber().setRetryBackoff(std::chrono::milliseconds(20), std::chrono::milliseconds(20));
  session->transcriber().load(QStringLiteral("base.en")).wait();
  ASSERT_TRUE(waitUntil([&] { return session->state().hasProblem(QStringLiteral("model")); }));
  const auto onFinal = session->transcriber().onFinal;
  const auto onLog = session->transcriber().onLog;

  session->endCallbacks();
  QCoreApplication::processEvents();  // what was handed over before the end still arrives
  const QString status = session->state().status();
  const LogTail after;
  std::thread([&] {
    onFinal(0, "Too late.");
    onLog(QStringLiteral("too late"));
  }).join();
  QCoreApplication::processEvents();
  EXPECT_TRUE(session->state().lines().isEmpty());
  EXPECT_EQ(session->state().status(), status);
  waitUntil([] { return false; }, std::chrono::milliseconds(200));  // ten retry waits
  // An attempt under way at the end may still begin its log line; none starts after it.
  EXPECT_LE(after.text().count(QStringLiteral("] loading Whisper")), 1) << "no attempt after the end";
}

TEST_F(LiveSessionTest, AKeyWhoseSecretTheKeyringLacksIsFoundAtLaunchAndNotCounted) {
  // Listed in the preferences, but the keyring has no secret for it (it refused it once).
  const ApiKeyEntry entry{QUuid::createUuid(), LLMProvider::anthropic, "Work", "claude-sonnet-4-6", true};
  Preferences::setValue("apiKeys.meta", ApiKeyStore::encodeEntries({entry}));
  Preferences::setValue("apiKeys.primary", ApiKeyStore::canonicalText(entry.id));
  create();
  session->setupBrain();
  ASSERT_TRUE(waitUntil([&] { return keyStore->secretState(entry.id) == SecretState::missing; }))
      << "asked in the background at launch";
  EXPECT_EQ(keyStore->usableKeyCount(), 0);
  EXPECT_TRUE(session->state().hasProblem("keys"));
  EXPECT_TRUE(session->state().status().contains(QStringLiteral("no API key \u2014 open Settings (gear) to add an AI key")));
  // A key added that the keyring keeps solves it.
  const QString error = apptest::addKey(*keyStore, LLMProvider::anthropic, "Good", "sk-good");
  ASSERT_TRUE(error.isEmpty()) << error.toStdString();
  EXPECT_FALSE(session->state().hasProblem("keys"));
  ApiKeyStore& keys = *keyStore;
  while (!keys.entries().isEmpty()) keys.remove(keys.entries().first().id);
}

// The capture's reports become problems by their kind, whatever their words: a lost or missing
// sound server and a missing microphone stay in the status line (and turn the dot orange) until
// capture runs again; a note never does.
TEST_F(LiveSessionTest, CaptureReportsAreProblemsByTheirKind) {
  create();
  session->startAudio();
  session->waitForCaptureQueue();
  AppState& state = session->state();
  ASSERT_TRUE(waitUntil([&] { return state.routineStatus().startsWith("audio tap started"); })) << state.status().toStdString();
  const AudioEngine::LogHandler report = session->audio().onLog;
  ASSERT_TRUE(report);
  using R = AudioEngine::Report;
  const auto say = [&](R kind, const QString& text) {
    std::thread([&] { report(kind, text); }).join();  // as from a capture thread
    ASSERT_TRUE(waitUntil([&] { return state.routineStatus() == text; }));
  };

  say(R::note, "MICROPHONE DENIED, failed to start capture: words that once counted");
  EXPECT_TRUE(state.problems().isEmpty()) << state.problems().join('\n').toStdString();

  say(R::serverLost, "stream stopped: gone");
  ASSERT_EQ(state.problems().size(), 1);
  EXPECT_EQ(state.problems().first(), QStringLiteral("sound server lost \u2014 nothing is heard; reconnecting\u2026 "
                                                     "(stream stopped: gone)"));
  state.setStatus("a routine line");
  EXPECT_TRUE(state.status().contains("sound server lost")) << "kept under the routine lines";
  say(R::microphoneUnavailable, "any words at all");
  EXPECT_EQ(state.problems().size(), 2);

  // Back: both go, and the microphones are listed again.
  state.setMics({});
  say(R::connected, "reconnected to the sound server");
  EXPECT_TRUE(state.problems().isEmpty()) << state.problems().join('\n').toStdString();
  EXPECT_TRUE(waitUntil([&] { return !state.mics().isEmpty(); })) << "listed again";
  EXPECT_EQ(state.selectedMicID(), std::optional<QString>("virtual_mic"));

  say(R::serverUnreachable, "failed to start capture: no server");
  say(R::microphoneFailed, "failed to start capture: microphone: none");
  EXPECT_EQ(state.problems().size(), 2);
  say(R::startedSystemAudioOnly, "audio tap started (system audio only @ 16kHz mono)");
  EXPECT_EQ(state.problems(), QStringList{"failed to start capture: microphone: none"}) << "the server answers";
  say(R::microphoneMoved, "microphone now records from \u201CX\u201D");
  EXPECT_TRUE(state.problems().isEmpty());
}

// Recording to disk failing is a problem while it lasts; what the last run saved elsewhere at
// quit is one too, until the overlay has shown it for a while, so that no routine line that
// follows at once (the capture's start) takes its place unseen.
TEST_F(LiveSessionTest, RecordingFailuresAndTheLastRunsNoticeStayUntilSolvedOrSeen) {
  const QString notice = QStringLiteral(
      "an earlier session ended with records saved elsewhere \u2014 2 records of /x/session.jsonl are in /y/z.jsonl");
  ASSERT_TRUE(apptest::leaveNotice(notice));

  create();
  AppState& state = session->state();
  session->setNoticeViewTime(std::chrono::milliseconds(300));
  session->run();
  ASSERT_TRUE(waitUntil([&] { return state.hasProblem("notice"); }));
  EXPECT_EQ(state.problems(), QStringList{notice});
  state.setStatus("audio tap started (system audio + microphone @ 16kHz mono)");
  EXPECT_TRUE(state.status().contains(notice));
  // In view for a moment only: it stays.
  session->setOverlayInView(true);
  session->setOverlayInView(false);
  EXPECT_TRUE(state.hasProblem("notice"));
  session->setOverlayInView(true);
  EXPECT_TRUE(waitUntil([&] { return !state.hasProblem("notice"); })) << "seen for long enough";

  // The session file refuses writes: recording to disk is failing until it takes them again.
  testsupport::Immutable locked(apptest::newestSessionFile());
  ASSERT_TRUE(locked.set()) << "cannot make the session file immutable";
  session->sessionStore().appendUtterance(0, "kept in memory");
  ASSERT_TRUE(waitUntil([&] { return state.hasProblem("recording"); }));
  EXPECT_TRUE(state.problems().first().startsWith("recording to disk is failing \u2014 Operation not permitted"));
  ASSERT_TRUE(locked.clear());
  EXPECT_TRUE(waitUntil([&] { return !state.hasProblem("recording"); }, std::chrono::seconds(10)));
  EXPECT_TRUE(state.routineStatus().startsWith("recording to disk recovered"));
}

// While every key fails no advice comes: that is a problem with what stopped the last key,
// until a key serves again.
TEST_F(LiveSessionTest, EveryKeyFailingIsAProblemUntilAKeyServes) {
  std::atomic<bool> failing{true};
  FakeServer flaky([&](const servicesupport::Request& r) {
    if (failing) return servicesupport::Reply{529, R"({"error":"overloaded"})"};
    return apptest::transcriptionPanels(r);
  });
  Preferences::setValue("hosts.anthropic", flaky.base());
  addKey();
  create();
  session->setupBrain();
  AppState& state = session->state();
  session->handleSteer("what next?");
  ASSERT_TRUE(waitUntil([&] { return state.hasProblem("answers"); })) << state.status().toStdString();
  EXPECT_EQ(state.problems(), QStringList{"every AI key failed \u2014 brain HTTP 529 (test)"});

  failing = false;
  ASSERT_TRUE(waitUntil([&] { return !session->brain()->busy(); }));
  session->handleSteer("and now?");
  EXPECT_TRUE(waitUntil([&] { return !state.hasProblem("answers"); }));
  EXPECT_FALSE(state.summaryTarget().isEmpty());
  ApiKeyStore& keys = *keyStore;
  while (!keys.entries().isEmpty()) keys.remove(keys.entries().first().id);
}

// Offline at the first start the model's line says what happens next, counting down to the next
// attempt; while the model downloads it says which, how large and how far.
TEST_F(LiveSessionTest, TheModelLineSaysWhenItIsTriedAgainAndHowItsDownloadGoes) {
  apptest::LateServer later(apptest::hubReply);
  Preferences::setValue("hosts.modelHub", later.base());
  Preferences::setValue("whisperModel", "small.en");
  create();
  AppState& state = session->state();
  session->setupTranscriber({});
  const QString reason = QStringLiteral("whisper failed to load: The model hub cannot be reached \u2014 is this computer online?");
  ASSERT_TRUE(waitUntil([&] { return state.hasProblem("model"); }, std::chrono::seconds(20)));
  EXPECT_EQ(state.problems().first(),
            reason + QStringLiteral("\ntrying again in 5 s \u2014 Settings \u203A Transcription model"));
  EXPECT_TRUE(waitUntil([&] { return state.problems().value(0).contains("trying again in 4 s"); })) << "counted down";

  later.holdHalfway(true);
  ASSERT_TRUE(later.up());
  ASSERT_TRUE(waitUntil([&] { return later.holding(); }, std::chrono::seconds(20))) << "tried again on its own";
  ASSERT_TRUE(waitUntil([&] { return state.problems().value(0).startsWith("downloading whisper 'small.en' \u2014 "); }));
  EXPECT_TRUE(state.problems().first().endsWith(" of 8.2 MB)")) << state.problems().first().toStdString();
  later.holdHalfway(false);
  EXPECT_TRUE(waitUntil([&] { return !state.hasProblem("model"); }, std::chrono::seconds(60)));
}
