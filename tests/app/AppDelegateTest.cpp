// The application wired together with its real components: the test sound server, the keyring,
// the Whisper engine with the small fixture model served by a fake hub on 127.0.0.1, and a fake
// AI provider.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonObject>

#include "AppTestSupport.h"
#include "ServiceSupport.h"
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
#include "services/PermissionsModel.h"
#include "services/Updater.h"
#include "speech/Transcriber.h"
#include "speech/VADConfig.h"

using apptest::recordsOf;
using servicesupport::FakeServer;
using servicesupport::LogTail;
using servicesupport::Reply;
using servicesupport::Request;
using testsupport::waitUntil;

namespace {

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
    const QString error = apptest::addTestKey();
    ASSERT_TRUE(error.isEmpty()) << "the test keyring must be running: " << error.toStdString();
  }

  void create() { delegate = std::make_unique<AppDelegate>(); }

  FakeServer hub{apptest::hubReply};
  FakeServer provider{apptest::transcriptionPanels};
  FakeServer website{[](const Request&) { return Reply{200, R"({"version":"99.0"})"}; }};
  FakeServer analytics{[](const Request&) { return Reply{200, "{}"}; }};
  std::unique_ptr<AppDelegate> delegate;
};

}  // namespace

TEST_F(AppDelegateTest, SpeechOnTheMicrophoneBecomesARecordALineAndPanels) {
  addKey();
  // Speech with a second of silence after it, so that the gate closes the utterance.
  const QString wav = testsupport::sandboxDir() + "/speech.wav";
  ASSERT_TRUE(servicesupport::run("espeak-ng", {"-w", wav, "Hello, this is a test of the live transcription."}));

  LogTail log;
  create();
  delegate->applicationDidFinishLaunching();
  AppState& state = delegate->live().state();
  ASSERT_TRUE(waitUntil([&] { return delegate->live().transcriber().whisper() != nullptr; }, std::chrono::seconds(30)))
      << state.status().toStdString();
  ASSERT_TRUE(waitUntil([&] { return delegate->live().audio().micBuffers() > 0 && delegate->live().audio().sysBuffers() > 0; }))
      << "the test sound server must be running";
  EXPECT_TRUE(hub.requests().at(0).path.ends_with("/ggml-base.en.bin")) << hub.requests().at(0).path;
  double micPeak = 0;
  QObject::connect(&state, &AppState::rmsChanged, [&] { micPeak = std::max(micPeak, state.rms()[0]); });
  // The chosen microphone reaches the live state through the main thread's queue.
  ASSERT_TRUE(waitUntil([&] { return state.selectedMicID().has_value(); }));
  EXPECT_EQ(*state.selectedMicID(), "virtual_mic");

  ASSERT_TRUE(servicesupport::run("paplay", {"-d", "mic_feed", wav}, nullptr, 30000));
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
  AppState& state = delegate->live().state();
  EXPECT_EQ(state.problems(), QStringList{noKey});
  // It stays below the routine lines that come after it, until a key can be used.
  state.setStatus(QStringLiteral("audio tap started (system audio + microphone @ 16kHz mono)"));
  EXPECT_EQ(state.status(), QStringLiteral("audio tap started (system audio + microphone @ 16kHz mono)\n") + noKey);
  // A steering note without a usable key says why nothing answers it.
  delegate->live().handleSteer(QStringLiteral("be brief"));
  EXPECT_EQ(state.routineStatus(),
            QStringLiteral("no API key \u2014 steering needs an AI key: open Settings (gear) to add one"));
  delegate->keyStore().setEnabled(disabled, true);
  EXPECT_TRUE(state.problems().isEmpty()) << "solved: the key can be used";
  EXPECT_FALSE(state.status().contains(noKey));
  delegate->keyStore().setEnabled(disabled, false);
  EXPECT_EQ(state.problems(), QStringList{noKey}) << "and back when no key is left";
  ASSERT_NE(delegate->live().brain(), nullptr);
  ASSERT_NE(delegate->live().levelTimer(), nullptr);
  EXPECT_EQ(delegate->live().levelTimer()->interval(), 100);
  EXPECT_EQ(delegate->live().morphTimer()->interval(), 40);
  EXPECT_EQ(delegate->live().brainTimer()->interval(), 4000);
  EXPECT_TRUE(delegate->live().levelTimer()->isActive() && delegate->live().brainTimer()->isActive());
  // The reveal timer ticks only while a panel reveals: 120 characters take 30 ticks, then it rests.
  EXPECT_FALSE(delegate->live().morphTimer()->isActive());
  delegate->live().state().setPanels(QString(120, QLatin1Char('s')), QString(), QString());
  EXPECT_TRUE(delegate->live().morphTimer()->isActive());
  EXPECT_TRUE(waitUntil([&] { return delegate->live().state().summaryPanel().stable == QString(120, QLatin1Char('s')); }));
  EXPECT_FALSE(delegate->live().morphTimer()->isActive());

  // A persona added to the folder reaches the live state through the store's change announcement.
  {
    QFile f(delegate->personaStore().dir() + "/Negotiator.md");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("Negotiate.");
  }
  delegate->personaStore().reload();
  EXPECT_TRUE(waitUntil([&] { return delegate->live().state().personas().contains("Negotiator"); }));

  // The settings window reports a new model through the model's callback, installed with the brain.
  ASSERT_TRUE(delegate->settingsModel().onModelChanged);
  delegate->settingsModel().onModelChanged("small.en");
  EXPECT_EQ(delegate->live().state().routineStatus(), QStringLiteral("switching transcription model to small.en\u2026"));
}

TEST_F(AppDelegateTest, PermissionsReachTheCapture) {
  create();
  PermissionsModel& perms = delegate->permsModel();
  perms.runFlowCheck();
  EXPECT_FALSE(perms.checking()) << "not connected yet";
  delegate->connectPermissions();
  delegate->live().startAudio();
  perms.runFlowCheck();
  ASSERT_TRUE(waitUntil([&] { return !perms.checking(); }, std::chrono::seconds(10)));
  EXPECT_TRUE(perms.micFlow().startsWith(QStringLiteral("\u2713 flowing ("))) << perms.micFlow().toStdString();
  EXPECT_TRUE(perms.sysFlow().startsWith(QStringLiteral("\u2713 flowing ("))) << perms.sysFlow().toStdString();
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
