// What the quillmere program shows when something stops it from working, on the test X server
// with trayer as the tray and driven through X: a first start without a key and without the
// network, a model that cannot be had, a key whose secret the keyring does not hold. The model
// hub is down (nothing listens at its address) at the start and comes up later. Screenshots are
// left in the artefacts folder.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QUuid>

#include "AppTestSupport.h"
#include "RealApp.h"
#include "ServiceSupport.h"
#include "TestSupport.h"
#include "brain/ApiKeyStore.h"
#include "brain/Keychain.h"
#include "core/Paths.h"
#include "core/Preferences.h"
#include "ui/UiStyle.h"

using servicesupport::FakeServer;
using servicesupport::Reply;
using servicesupport::Request;
using testsupport::waitUntil;
using namespace realapp;
using namespace std::chrono_literals;

namespace {

const QString kNoKey = QStringLiteral("no API key \u2014 open Settings (gear) to add an AI key");

// Texts as the overlay draws them (its status line is the SUMMARY panel's placeholder) and as the
// windows draw them.

using apptest::checkKey;

// The hub has every model but distil-large-v3.
Reply hubWithoutDistil(const Request& r) {
  if (r.path.find("distil") != std::string::npos) return Reply{404, "Entry not found", "text/plain"};
  return apptest::hubReply(r);
}

class ProblemsSurfaceTest : public RealAppTest {
 protected:
  void SetUp() override {
    Preferences::setValue("hosts.modelHub", hub.base());
    Preferences::setValue("hosts.anthropic", anthropic.base());
    Preferences::setValue("migratedFromTessivane", true);
    for (const char* key : {"whisperModel", "apiKeys.meta", "apiKeys.primary"}) Preferences::remove(key);
    Keychain::deleteItem(QString::fromLatin1(ApiKeyStore::legacyAccount));
    QDir(Paths::cacheDir() + "/models").removeRecursively();
  }

  void start(const QProcessEnvironment& extra = QProcessEnvironment()) {
    startApp(extra);
    ASSERT_TRUE(waitUntil([&] { return !overlay().isEmpty(); }, 20s)) << log().toStdString();
    overlayFrame = windowGeometry(overlay());
  }

  // Waits until the log has `count` lines holding `text`.
  bool logCount(const QString& text, int count, std::chrono::milliseconds timeout) {
    return waitUntil([&] { return log().count(text) >= count; }, timeout);
  }

  QString openSettings() {
    EXPECT_TRUE(chooseFromTrayMenu(QStringLiteral("Settings\u2026")));
    return waitForWindow(QStringLiteral("Quillmere \u2014 Settings"));
  }

  void quitApp() {
    app.terminate();
    expectAppEnds();
    trayer.terminate();
    trayer.waitForFinished(5000);
  }

  void copyCachedModel(const QString& model) {
    QDir().mkpath(Paths::cacheDir() + "/models");
    ASSERT_TRUE(QFile::copy(testsupport::fixturePath("whisper-tiny-en/model.bin"),
                            Paths::cacheDir() + "/models/ggml-" + model + ".bin"));
  }

  apptest::LateServer hub{apptest::hubReply};
  FakeServer anthropic{checkKey};
  QRect overlayFrame;
};

}  // namespace

TEST_F(ProblemsSurfaceTest, AFirstStartWithoutKeyOrNetworkShowsWhatStopsItUntilEachIsSolved) {
  // The waits between the program's own tries last a tenth of their length here.
  QProcessEnvironment paced;
  paced.insert("QUILLMERE_TEST_PACE", "10");
  start(paced);
  screenshot("first-start-00s");
  ASSERT_TRUE(logHas("[audio] audio tap started")) << log().toStdString();
  ASSERT_TRUE(logHas("[stt] Whisper (CPU) load FAILED")) << log().toStdString();

  // Both problems stay in the status line after the routine lines of the start.
  const Shape noKey = overlayText(kNoKey);
  const Shape noModel = overlayText(QStringLiteral("whisper failed to load:"));
  EXPECT_FALSE(waitFor(noKey, overlayFrame).isNull()) << "the missing key";
  EXPECT_FALSE(waitFor(noModel, overlayFrame).isNull()) << "the missing speech model";
  screenshot("first-start-problems");

  // Through the first minute (tries after 5, 10 and 20 s) the model is tried again on its own, and
  // after each try both problems are said again (during a try the model line says it loads).
  for (int tries : {2, 3, 4}) {
    ASSERT_TRUE(logCount("[stt] Whisper (CPU) load FAILED", tries, 20s)) << "tried again on its own";
    EXPECT_FALSE(waitFor(noModel, overlayFrame).isNull()) << "after try " << tries;
    EXPECT_FALSE(find(screenshot(QStringLiteral("first-start-try-%1").arg(tries)), noKey, overlayFrame).isEmpty())
        << "after try " << tries;
  }
  for (const char* wait : {"5 s", "10 s", "20 s"})
    EXPECT_TRUE(log().contains(QStringLiteral("[stt] trying 'small.en' again in ") + wait)) << wait;

  // A steering note without a key says so.
  click(QPoint(overlayFrame.x() + 380, overlayFrame.bottom() - 28));
  type("keep it short\n");
  EXPECT_FALSE(waitFor(overlayText(QStringLiteral("no API key \u2014 steering needs an AI key")), overlayFrame).isNull());
  EXPECT_FALSE(waitFor(overlayText(QStringLiteral("keep it short")), overlayFrame).isNull()) << "the note's bubble";
  screenshot("first-start-steer-without-key");

  // The settings say how the model stands, and offer to try again.
  const QString settings = openSettings();
  ASSERT_FALSE(settings.isEmpty());
  const QRect frame = windowGeometry(settings);
  const Shape failed = text(QStringLiteral("\u2717 small.en failed: The model hub cannot be reached"), 10);
  EXPECT_FALSE(waitFor(failed, frame).isNull());
  const Shape tryAgain = text(QStringLiteral("Try again"), 11);
  EXPECT_FALSE(waitFor(tryAgain, frame).isNull());
  screenshot("first-start-settings-model-failed");
  EXPECT_TRUE(hub.paths().isEmpty());

  // The network is back: "Try again" fetches the model at once, and its problem goes.
  ASSERT_TRUE(hub.up());
  ASSERT_TRUE(clickOn(tryAgain, frame));
  EXPECT_FALSE(waitFor(text(QStringLiteral("\u2713 small.en ready"), 10), frame, 60s).isNull());
  EXPECT_TRUE(logHas("[stt] Whisper (CPU) ready (small.en)"));
  EXPECT_EQ(hub.paths().value(0).toStdString(), "/ggerganov/whisper.cpp/resolve/main/ggml-small.en.bin");
  EXPECT_TRUE(waitUntilGone(noModel, overlayFrame));
  // The program stores the model once it is in use, a moment after it says so.
  EXPECT_TRUE(waitUntil([] { return Preferences::string("whisperModel") == std::optional<QString>("small.en"); }))
      << Preferences::string("whisperModel").value_or("(none)").toStdString();

  // A key is added: the last problem goes.
  ASSERT_TRUE(clickOn(text(QStringLiteral("sk-ant-\u2026"), 12, QFont::Normal, true), frame));
  type("sk-ant-accepted-1");
  ASSERT_TRUE(clickOn(text("Validate & Add"), frame));
  EXPECT_FALSE(waitFor(text(QStringLiteral("\u2713 valid \u2014 added to your keys"), 11), frame).isNull());
  EXPECT_TRUE(waitUntilGone(noKey, overlayFrame));
  screenshot("first-start-solved");
  quitApp();
  ApiKeyStore keys;
  for (const ApiKeyEntry& e : keys.entries()) keys.remove(e.id);
}

TEST_F(ProblemsSurfaceTest, AFailedSwitchKeepsTheModelInUseAndAStartWithoutTheChosenModelUsesTheCache) {
  apptest::LateServer distilLess(hubWithoutDistil);
  Preferences::setValue("hosts.modelHub", distilLess.base());
  ASSERT_TRUE(distilLess.up());
  copyCachedModel("base.en");
  Preferences::setValue("whisperModel", "base.en");
  start();
  ASSERT_TRUE(logHas("[stt] Whisper (CPU) ready (base.en)")) << log().toStdString();

  // The hub has no distil-large-v3: the switch fails, base.en goes on, the settings say why.
  const QString settings = openSettings();
  ASSERT_FALSE(settings.isEmpty());
  const QRect frame = windowGeometry(settings);
  const Shape distil = text(QStringLiteral("distil-large-v3 \u2014 most accurate, ~1.5 GB"));
  // The picker's list; a click that came too early to open it is made again, as a person would.
  for (int attempt = 0; attempt < 3 && find(screenshot(), distil, QRect()).isEmpty(); ++attempt) {
    ASSERT_TRUE(clickOn(text(QStringLiteral("base.en \u2014 fastest")), frame));
    waitUntil([&] { return !find(screenshot(), distil, QRect()).isEmpty(); }, 5s);
  }
  ASSERT_TRUE(clickOn(distil));
  const Shape failed =
      text(QStringLiteral("\u2717 distil-large-v3 failed: The model hub does not have this model (HTTP 404)."), 10);
  EXPECT_FALSE(waitFor(failed, frame, 30s).isNull());
  EXPECT_FALSE(waitFor(text(QStringLiteral("Try again"), 11), frame).isNull());
  screenshot("settings-after-failed-switch");
  EXPECT_TRUE(logHas("[stt] Whisper (CPU) load FAILED: download of the Whisper model ggml-distil-large-v3.bin failed: "
                     "the model hub answered HTTP 404"))
      << "the log keeps the whole reason";
  EXPECT_EQ(Preferences::string("whisperModel"), std::optional<QString>("base.en")) << "the failed model is not stored";
  EXPECT_TRUE(distilLess.paths().contains("/distil-whisper/distil-large-v3-ggml/resolve/main/ggml-distil-large-v3.bin"));
  quitApp();

  // Restarted: base.en, from the cache, transcribes as before.
  const qsizetype before = log().size();
  startApp();
  ASSERT_TRUE(waitUntil([&] { return log().mid(before).contains("[stt] Whisper (CPU) ready (base.en)"); }, 30s))
      << log().mid(before).toStdString();
  quitApp();

  // The model chosen another day cannot be had at start-up (the hub is down): the cached base.en
  // transcribes meanwhile and the status line says so until the chosen one arrives.
  distilLess.down();
  Preferences::setValue("whisperModel", "small.en");
  const qsizetype again = log().size();
  start();
  ASSERT_TRUE(waitUntil([&] { return log().mid(again).contains("[stt] using the cached 'base.en' until 'small.en' can be loaded"); }, 30s))
      << log().mid(again).toStdString();
  const Shape fallback = overlayText(QStringLiteral("whisper 'small.en' could not be loaded"));
  EXPECT_FALSE(waitFor(fallback, overlayFrame).isNull());
  screenshot("start-with-cached-model");
  ASSERT_TRUE(distilLess.up());
  EXPECT_TRUE(waitUntil([&] { return log().mid(again).contains("[stt] Whisper (CPU) ready (small.en)"); }, 60s))
      << log().mid(again).toStdString();
  EXPECT_TRUE(waitUntilGone(fallback, overlayFrame));
  quitApp();
}

TEST_F(ProblemsSurfaceTest, AKeyWhoseSecretTheKeyringLacksIsMarkedAndCountsAsNoKey) {
  // A key listed in the preferences whose secret the keyring never stored (it refused it).
  const ApiKeyEntry entry{QUuid::createUuid(), LLMProvider::anthropic, "Work", "claude-sonnet-4-6", true};
  Preferences::setValue("apiKeys.meta", ApiKeyStore::encodeEntries({entry}));
  Preferences::setValue("apiKeys.primary", ApiKeyStore::canonicalText(entry.id));
  Preferences::setValue("hosts.modelHub", "http://127.0.0.1:9");
  start();
  EXPECT_FALSE(waitFor(overlayText(kNoKey), overlayFrame).isNull()) << "no usable key";
  const QString settings = openSettings();
  ASSERT_FALSE(settings.isEmpty());
  const QRect frame = windowGeometry(settings);
  EXPECT_FALSE(waitFor(text("Work", 12, QFont::DemiBold), frame).isNull());
  EXPECT_FALSE(waitFor(text(QStringLiteral("secret not stored \u2014 not used"), 10), frame).isNull());
  screenshot("settings-key-without-secret");
  quitApp();
}

TEST_F(ProblemsSurfaceTest, ADownloadThatDoesNotMatchTheHubsChecksumIsSaidSoInTheSettings) {
  // The hub names a checksum that the file it sends does not have.
  apptest::LateServer altered([](const Request& r) {
    Reply reply = apptest::hubReply(r);
    if (reply.status == 200) reply.headers = {{"X-Linked-Etag", '"' + std::string(64, '0') + '"'}};
    return reply;
  });
  ASSERT_TRUE(altered.up());
  Preferences::setValue("hosts.modelHub", altered.base());
  start();
  ASSERT_TRUE(logHas("[stt] Whisper (CPU) load FAILED")) << log().toStdString();
  EXPECT_TRUE(log().contains("the download does not match the model hub's SHA-256 checksum")) << "the log keeps the whole reason";

  const QString settings = openSettings();
  ASSERT_FALSE(settings.isEmpty());
  const QRect frame = windowGeometry(settings);
  EXPECT_FALSE(waitFor(text(QStringLiteral("\u2717 small.en failed: The downloaded file did not match the model hub's "
                                           "checksum."),
                            10),
                       frame)
                   .isNull());
  screenshot("settings-model-checksum-mismatch");
  EXPECT_TRUE(QDir(Paths::cacheDir() + "/models").entryList(QDir::Files).isEmpty()) << "nothing of it is kept";
  quitApp();
}

TEST_F(ProblemsSurfaceTest, OpenSoundSettingsWithoutAProgramForItSaysSoInTheWindow) {
  const QString bin = testsupport::sandboxDir() + "/bin-without-sound-settings";
  QDir(bin).removeRecursively();
  ASSERT_TRUE(QDir().mkpath(bin));
  Preferences::setValue("hosts.modelHub", "http://127.0.0.1:9");
  QProcessEnvironment env;
  env.insert("PATH", bin);
  // No sound server: both audio rows offer to open the sound settings.
  env.insert("PULSE_SERVER", "unix:/nonexistent/quillmere-test/native");
  startApp(env);
  ASSERT_TRUE(waitUntil([&] { return !overlay().isEmpty(); }, 20s)) << log().toStdString();
  const QString settings = openSettings();
  ASSERT_FALSE(settings.isEmpty());
  const QRect frame = windowGeometry(settings);

  const Shape open = text(QStringLiteral("Open Sound Settings"), 11);
  ASSERT_TRUE(clickOn(open, frame));
  const Shape said = text(
      QStringLiteral("No sound settings program is installed \u2014 install pavucontrol to choose the devices."), 10);
  EXPECT_FALSE(waitFor(said, frame).isNull());
  EXPECT_TRUE(logHas("[perms] no sound settings program found"));
  screenshot("settings-no-sound-settings-program");

  // Installed meanwhile: the next click opens it at the microphones, and the line goes.
  const QString record = testsupport::sandboxDir() + "/sound-settings-args";
  QFile::remove(record);
  {
    QFile script(bin + "/pavucontrol");
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    script.write(QStringLiteral("#!/bin/sh\necho \"$@\" >> '%1'\n").arg(record).toUtf8());
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  }
  ASSERT_TRUE(clickOn(open, frame));
  EXPECT_TRUE(waitUntil([&] { return testsupport::readFile(record) == "--tab=4\n"; }));
  EXPECT_TRUE(waitUntilGone(said, frame));
  quitApp();
}
