// The application wired together with its real components: the test sound server, the keyring,
// the Whisper engine with the small fixture model served by a fake hub on 127.0.0.1, and a fake
// AI provider.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cmath>
#include <thread>

#include "AppTestSupport.h"
#include "ShellSupport.h"
#include "TestSupport.h"
#include "audio/AudioEngine.h"
#include "brain/ApiKeyStore.h"
#include "brain/Brain.h"
#include "core/Log.h"
#include "core/Paths.h"
#include "core/Preferences.h"
#include "personas/PersonaStore.h"
#include "app/AppDelegate.h"
#include "settings/SettingsModel.h"
#include "shell/PermissionsModel.h"
#include "shell/Updater.h"
#include "speech/ChannelVAD.h"
#include "speech/Transcriber.h"
#include "speech/VADConfig.h"

using shellsupport::FakeServer;
using shellsupport::LogTail;
using shellsupport::Reply;
using shellsupport::Request;
using testsupport::waitUntil;

namespace {

// The newest session record's lines, each decoded.
QList<QJsonObject> sessionRecords() {
  QList<QJsonObject> out;
  for (const QByteArray& line : testsupport::readFile(apptest::newestSessionFile()).split('\n')) {
    if (!line.isEmpty()) out << QJsonDocument::fromJson(line).object();
  }
  return out;
}

QList<QJsonObject> recordsOf(const QString& type) {
  QList<QJsonObject> out;
  for (const QJsonObject& r : sessionRecords()) {
    if (r["t"].toString() == type) out << r;
  }
  return out;
}

std::vector<float> tone(double level, std::size_t n = 1600) {
  // A square wave whose RMS is exactly `level`.
  std::vector<float> s(n);
  for (std::size_t i = 0; i < n; ++i) s[i] = float(i % 2 ? level : -level);
  return s;
}

QByteArray anthropicPanels(const QString& summary, const QStringList& highlights, const QStringList& advice) {
  const QJsonObject panels{{"summary", summary},
                           {"highlights", QJsonArray::fromStringList(highlights)},
                           {"advice", QJsonArray::fromStringList(advice)}};
  const QJsonObject body{
      {"id", "msg_1"},
      {"type", "message"},
      {"role", "assistant"},
      {"content", QJsonArray{QJsonObject{
                      {"type", "text"},
                      {"text", QString::fromUtf8(QJsonDocument(panels).toJson(QJsonDocument::Compact))}}}}};
  return QJsonDocument(body).toJson(QJsonDocument::Compact);
}

class AppDelegateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Preferences::setValue("hosts.modelHub", hub.base());
    Preferences::setValue("hosts.anthropic", provider.base());
    Preferences::setValue("hosts.website", website.base());
    Preferences::setValue("hosts.analytics", analytics.base());
    Preferences::setValue("usageReportingEnabled", true);
    Preferences::setValue("whisperModel", "base.en");
    Preferences::setValue("migratedFromTessivane", true);
    QDir(Paths::sessionsDir()).removeRecursively();
  }
  void TearDown() override {
    delegate.reset();
    QFile::remove(Paths::preferencesFile());
  }

  // An enabled Anthropic key in the keyring, as the settings window would add it.
  void addKey() {
    ApiKeyStore keys;
    const QString error = apptest::addKey(keys, LLMProvider::anthropic, "test", "sk-test-key");
    ASSERT_TRUE(error.isEmpty()) << "the test keyring must be running: " << error.toStdString();
  }

  void create() { delegate = std::make_unique<AppDelegate>(); }

  FakeServer hub{apptest::hubReply};
  FakeServer provider{[](const Request&) {
    return Reply{200, anthropicPanels("They are testing transcription.", {"A test is running"}, {"Say hello back"})};
  }};
  FakeServer website{[](const Request&) { return Reply{200, R"({"version":"99.0"})"}; }};
  FakeServer analytics{[](const Request&) { return Reply{200, "{}"}; }};
  std::unique_ptr<AppDelegate> delegate;
};

}  // namespace

TEST_F(AppDelegateTest, SpeechOnTheMicrophoneBecomesARecordALineAndPanels) {
  addKey();
  // Speech with a second of silence after it, so that the gate closes the utterance.
  const QString wav = testsupport::sandboxDir() + "/speech.wav";
  ASSERT_TRUE(shellsupport::run("espeak-ng", {"-w", wav, "Hello, this is a test of the live transcription."}));

  LogTail log;
  create();
  delegate->applicationDidFinishLaunching();
  AppState& state = delegate->state();
  ASSERT_TRUE(waitUntil([&] { return delegate->transcriber().whisper() != nullptr; }, std::chrono::seconds(30)))
      << state.status().toStdString();
  ASSERT_TRUE(waitUntil([&] { return delegate->audio().micBuffers() > 0 && delegate->audio().sysBuffers() > 0; }))
      << "the test sound server must be running";
  EXPECT_TRUE(hub.requests().at(0).path.ends_with("/ggml-base.en.bin")) << hub.requests().at(0).path;
  double micPeak = 0;
  QObject::connect(&state, &AppState::rmsChanged, [&] { micPeak = std::max(micPeak, state.rms()[0]); });
  // The chosen microphone reaches the live state through the main thread's queue.
  ASSERT_TRUE(waitUntil([&] { return state.selectedMicID().has_value(); }));
  EXPECT_EQ(*state.selectedMicID(), "virtual_mic");

  ASSERT_TRUE(shellsupport::run("paplay", {"-d", "mic_feed", wav}, nullptr, 30000));
  ASSERT_TRUE(waitUntil([&] { return !state.lines().isEmpty(); }, std::chrono::seconds(20)));

  const TranscriptLine line = state.lines().first();
  EXPECT_EQ(line.channel, 0);
  EXPECT_FALSE(line.isSteer);
  EXPECT_FALSE(line.text.trimmed().isEmpty());
  // The record was written before the line was shown.
  const QList<QJsonObject> lines = recordsOf("line");
  ASSERT_FALSE(lines.isEmpty());
  EXPECT_EQ(lines.first()["speaker"].toString(), "You");
  EXPECT_EQ(lines.first()["text"].toString(), line.text);

  // The brain is offered a tick at once: the provider sees the transcript and its answer reaches the panels.
  ASSERT_TRUE(waitUntil([&] { return state.summaryTarget() == "They are testing transcription."; }));
  EXPECT_EQ(state.highlightsTarget(), QStringLiteral("\u2022 A test is running"));
  EXPECT_EQ(state.adviceTarget(), QStringLiteral("\u2022 Say hello back"));
  ASSERT_GE(provider.count(), 1u);
  EXPECT_EQ(provider.requests().front().path, "/v1/messages");
  EXPECT_TRUE(provider.requests().front().body.contains(line.text.toUtf8()));
  ASSERT_TRUE(waitUntil([&] { return !recordsOf("panels").isEmpty(); }));
  EXPECT_EQ(recordsOf("panels").first()["summary"].toString(), "They are testing transcription.");
  // The reveal timer shows the new text.
  EXPECT_TRUE(waitUntil([&] { return state.summaryPanel().stable == "They are testing transcription."; }));
  // The meters saw the microphone.
  EXPECT_GT(micPeak, 0.01);
  EXPECT_EQ(log.messages("app").value(0), QStringLiteral("launched \u2014 log file: ") + Log::shared().url());

  // A development build neither polls the version document nor pings.
  EXPECT_EQ(website.count(), 0u);
  EXPECT_EQ(analytics.count(), 0u);
}

TEST_F(AppDelegateTest, LaunchWithOnlyDisabledKeysShowsTheNoKeyStatusAndStartsTheTimers) {
  QUuid disabled;
  {
    ApiKeyStore keys;
    const QString error = apptest::addKey(keys, LLMProvider::anthropic, "off", "sk-off");
    ASSERT_TRUE(error.isEmpty()) << "the test keyring must be running: " << error.toStdString();
    disabled = keys.entries().last().id;
    keys.setEnabled(disabled, false);
  }
  create();
  delegate->applicationDidFinishLaunching();
  const QString noKey = QStringLiteral("no API key \u2014 open Settings (gear) to add an AI key");
  AppState& state = delegate->state();
  EXPECT_EQ(state.problems(), QStringList{noKey});
  // It stays below the routine lines that come after it, until a key can be used.
  state.setStatus(QStringLiteral("audio tap started (system audio + microphone @ 16kHz mono)"));
  EXPECT_EQ(state.status(), QStringLiteral("audio tap started (system audio + microphone @ 16kHz mono)\n") + noKey);
  // A steering note without a usable key says why nothing answers it.
  delegate->handleSteer(QStringLiteral("be brief"));
  EXPECT_EQ(state.routineStatus(),
            QStringLiteral("no API key \u2014 steering needs an AI key: open Settings (gear) to add one"));
  delegate->keyStore().setEnabled(disabled, true);
  EXPECT_TRUE(state.problems().isEmpty()) << "solved: the key can be used";
  EXPECT_FALSE(state.status().contains(noKey));
  delegate->keyStore().setEnabled(disabled, false);
  EXPECT_EQ(state.problems(), QStringList{noKey}) << "and back when no key is left";
  ASSERT_NE(delegate->brain(), nullptr);
  ASSERT_NE(delegate->levelTimer(), nullptr);
  EXPECT_EQ(delegate->levelTimer()->interval(), 100);
  EXPECT_EQ(delegate->morphTimer()->interval(), 40);
  EXPECT_EQ(delegate->brainTimer()->interval(), 4000);
  EXPECT_TRUE(delegate->levelTimer()->isActive() && delegate->brainTimer()->isActive());
  // The reveal timer ticks only while a panel reveals: 120 characters take 30 ticks, then it rests.
  EXPECT_FALSE(delegate->morphTimer()->isActive());
  delegate->state().setPanels(QString(120, QLatin1Char('s')), QString(), QString());
  EXPECT_TRUE(delegate->morphTimer()->isActive());
  EXPECT_TRUE(waitUntil([&] { return delegate->state().summaryPanel().stable == QString(120, QLatin1Char('s')); }));
  EXPECT_FALSE(delegate->morphTimer()->isActive());

  // A persona added to the folder reaches the live state through the store's change announcement.
  {
    QFile f(delegate->personaStore().dir() + "/Negotiator.md");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("Negotiate.");
  }
  delegate->personaStore().reload();
  EXPECT_TRUE(waitUntil([&] { return delegate->state().personas().contains("Negotiator"); }));

  // The settings window reports a new model through the model's callback, installed with the brain.
  ASSERT_TRUE(delegate->settingsModel().onModelChanged);
  delegate->settingsModel().onModelChanged("small.en");
  EXPECT_EQ(delegate->state().routineStatus(), QStringLiteral("switching transcription model to small.en\u2026"));
}

TEST_F(AppDelegateTest, LevelsKeepThePeakUntilTheTimerShowsIt) {
  create();
  delegate->handleSamples(0, tone(0.2));
  delegate->handleSamples(0, tone(0.5));
  delegate->handleSamples(0, {});  // an empty buffer changes nothing
  delegate->handleSamples(7, tone(0.9));  // a channel without a meter or gate
  EXPECT_NEAR(delegate->pendingLevels()[0], 0.5, 1e-6);
  EXPECT_EQ(delegate->pendingLevels()[1], 0.0);

  delegate->levelTick();
  EXPECT_EQ(delegate->pendingLevels()[0], 0.0);
  EXPECT_NEAR(delegate->state().rms()[0], 0.3, 1e-6);  // max(0, 0.5) × 0.6
  delegate->handleSamples(0, tone(0.1));
  delegate->levelTick();
  EXPECT_NEAR(delegate->state().rms()[0], 0.18, 1e-6);  // max(0.3, 0.1) × 0.6
  // Both gates are there: their thresholds reach the meters.
  EXPECT_NEAR(delegate->state().vadGates()[0], double(delegate->transcriber().vad(0).effectiveGate()), 1e-12);
  EXPECT_NEAR(delegate->state().vadGates()[1], double(delegate->transcriber().vad(1).effectiveGate()), 1e-12);
}

TEST_F(AppDelegateTest, TheMicrophoneGateIsRaisedWhileTheOtherSideSpeaks) {
  create();
  Transcriber& t = delegate->transcriber();
  // Gates fed the same buffers by hand, with the boost each buffer should get.
  ChannelVAD mic(0), sys(1);
  const std::vector<float> quiet = tone(0.0001, 640), loud = tone(0.3, 640);

  delegate->handleSamples(0, quiet);
  mic.add(quiet, 1.0f);
  EXPECT_EQ(t.vad(0).effectiveGate(), mic.effectiveGate()) << "the other side is silent: no boost";

  // The other side speaks loudly: its gate is in speech, and is itself never boosted.
  for (int i = 0; i < 10 && !t.vad(1).inSpeech(); ++i) {
    delegate->handleSamples(1, loud);
    sys.add(loud, 1.0f);
  }
  ASSERT_TRUE(t.vad(1).inSpeech());
  EXPECT_EQ(t.vad(1).effectiveGate(), sys.effectiveGate());

  delegate->handleSamples(0, quiet);
  mic.add(quiet, 3.0f);
  EXPECT_EQ(t.vad(0).effectiveGate(), mic.effectiveGate());
  EXPECT_GT(t.vad(0).effectiveGate(), 2.9f * ChannelVAD::minGate);
}

TEST(AppDelegatePreferredMic, SavedThenDefaultThenFirst) {
  const QList<AudioInputDevice> devices{{"a", "Mic A", false}, {"b", "Mic B", true}, {"c", "Mic C", false}};
  Preferences::setValue("selectedMicID", "c");
  EXPECT_EQ(AppDelegate::preferredMic(devices)->id, "c");
  Preferences::setValue("selectedMicID", "gone");
  EXPECT_EQ(AppDelegate::preferredMic(devices)->id, "b");
  EXPECT_EQ(AppDelegate::preferredMic({{"a", "Mic A", false}, {"c", "Mic C", false}})->id, "a");
  EXPECT_FALSE(AppDelegate::preferredMic({}).has_value());
  EXPECT_EQ(Preferences::string("selectedMicID", {}), "gone") << "the saved choice is kept";
  Preferences::remove("selectedMicID");
  EXPECT_EQ(AppDelegate::preferredMic(devices)->id, "b");
}

TEST_F(AppDelegateTest, PickingAMicrophoneRestartsTheCaptureWithIt) {
  create();
  delegate->startAudio();
  delegate->waitForCaptureQueue();
  ASSERT_TRUE(waitUntil([&] { return !delegate->state().mics().isEmpty(); }));
  const AudioInputDevice mic = delegate->state().mics().first();

  LogTail log;
  delegate->handlePickMic("no-such-source");
  delegate->handlePickMic(mic.id);  // asked for while the first switch may still run
  delegate->waitForCaptureQueue();
  EXPECT_EQ(log.messages("audio").filter("mic switched to: "),
            (QStringList{"mic switched to: no-such-source", "mic switched to: " + mic.name}));
  EXPECT_EQ(delegate->audio().micDeviceID(), mic.id) << "the last pick wins";
  EXPECT_EQ(delegate->state().selectedMicID(), std::optional<QString>(mic.id));
  EXPECT_EQ(Preferences::string("selectedMicID", {}), mic.id);
  const auto before = delegate->audio().micBuffers();
  EXPECT_TRUE(waitUntil([&] { return delegate->audio().micBuffers() > before + 3; }));
}

TEST_F(AppDelegateTest, SteeringPersonasAndNewSessions) {
  addKey();
  create();
  delegate->setupBrain();
  AppState& state = delegate->state();

  delegate->handleSteer("ask about the budget");
  ASSERT_EQ(state.lines().size(), 1);
  EXPECT_TRUE(state.lines().first().isSteer);
  // Recorded on the store's own queue: it reaches the file a moment later.
  EXPECT_TRUE(waitUntil([&] { return recordsOf("steer").size() == 1; }));
  EXPECT_EQ(delegate->brain()->steering(), QStringList{"ask about the budget"});
  ASSERT_TRUE(waitUntil([&] { return provider.count() >= 1; }));

  ASSERT_TRUE(waitUntil([&] { return !delegate->brain()->busy(); }));
  const std::size_t calls = provider.count();
  delegate->activatePersona("Interviewer");
  EXPECT_EQ(state.status(), QStringLiteral("persona: Interviewer (applies on next update)"));
  EXPECT_TRUE(waitUntil([&] { return provider.count() > calls; })) << "the activation forces a call";

  LogTail log;
  delegate->newSession();
  EXPECT_TRUE(state.lines().isEmpty());
  EXPECT_EQ(log.messages("app"), QStringList{"new session started (persona kept: Interviewer)"});
  EXPECT_EQ(state.activePersona(), "Interviewer");
  EXPECT_TRUE(delegate->brain()->steering().isEmpty());

  // Without an active persona the parentheses hold nothing.
  delegate->personaStore().setActive(QString());
  LogTail none;
  delegate->newSession();
  EXPECT_EQ(none.messages("app"), QStringList{"new session started (persona kept: )"});
}

TEST_F(AppDelegateTest, TranscriberTextsReachTheLiveStateOnlyWhileTheDelegateLives) {
  create();
  delegate->setupTranscriber();
  const auto onFinal = delegate->transcriber().onFinal;
  const auto onInterim = delegate->transcriber().onInterim;
  AppState& state = delegate->state();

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

  // Once the delegate is gone the callbacks do nothing.
  delegate.reset();
  std::thread([&] {
    onInterim(0, "late");
    onFinal(0, "Too late.");
  }).join();
  waitUntil([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(recordsOf("line").size(), 1);
}

TEST_F(AppDelegateTest, PermissionsReachTheCapture) {
  create();
  PermissionsModel& perms = delegate->permsModel();
  perms.runFlowCheck();
  EXPECT_FALSE(perms.checking()) << "not connected yet";
  delegate->connectPermissions();
  delegate->startAudio();
  perms.runFlowCheck();
  ASSERT_TRUE(waitUntil([&] { return !perms.checking(); }, std::chrono::seconds(10)));
  EXPECT_TRUE(perms.micFlow().startsWith(QStringLiteral("\u2713 flowing ("))) << perms.micFlow().toStdString();
  EXPECT_TRUE(perms.sysFlow().startsWith(QStringLiteral("\u2713 flowing ("))) << perms.sysFlow().toStdString();
}

TEST_F(AppDelegateTest, AKeyWhoseSecretTheKeyringLacksIsFoundAtLaunchAndNotCounted) {
  // Listed in the preferences, but the keyring has no secret for it (it refused it once).
  const ApiKeyEntry entry{QUuid::createUuid(), LLMProvider::anthropic, "Work", "claude-sonnet-4-6", true};
  Preferences::setValue("apiKeys.meta", ApiKeyStore::encodeEntries({entry}));
  Preferences::setValue("apiKeys.primary", ApiKeyStore::canonicalText(entry.id));
  create();
  delegate->setupBrain();
  ASSERT_TRUE(waitUntil([&] { return delegate->keyStore().secretState(entry.id) == SecretState::missing; }))
      << "asked in the background at launch";
  EXPECT_EQ(delegate->keyStore().usableKeyCount(), 0);
  EXPECT_TRUE(delegate->state().hasProblem("keys"));
  EXPECT_TRUE(delegate->state().status().contains(QStringLiteral("no API key \u2014 open Settings (gear) to add an AI key")));
  // A key added that the keyring keeps solves it.
  const QString error = apptest::addKey(delegate->keyStore(), LLMProvider::anthropic, "Good", "sk-good");
  ASSERT_TRUE(error.isEmpty()) << error.toStdString();
  EXPECT_FALSE(delegate->state().hasProblem("keys"));
  ApiKeyStore& keys = delegate->keyStore();
  while (!keys.entries().isEmpty()) keys.remove(keys.entries().first().id);
}

// The migration copies the settings declared to be carried over; the program links every owner,
// so the set is the whole one: the former application's five preferences, with their defaults.
TEST(AppDelegateDeclaredSettings, TheFormerApplicationsPreferencesAreCarriedOver) {
  QStringList carried, own;
  for (const DeclaredSetting* s : DeclaredSetting::all()) (s->carriedFromFormerApp() ? carried : own) << s->key();
  carried.sort();
  EXPECT_EQ(carried, (QStringList{"activePersona", "debugLogging", "selectedMicID", "vadSensitivity", "whisperModel"}));
  EXPECT_TRUE(own.contains("usageReportingEnabled"));
  EXPECT_EQ(Transcriber::modelPreference.fallback(), "small.en");
  EXPECT_EQ(VADConfig::sensitivityPreference.fallback(), "medium");
  EXPECT_FALSE(Log::debugPreference.fallback());
}
