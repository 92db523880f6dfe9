// What the quillmere program shows while a service it needs is away or failing, on the test X
// server with trayer as the tray and driven through X: a sound server that starts after the
// program, a session bus without a keyring, a model hub that is offline at the first start and
// then slow, and the problems that stop recording or advice once the panels hold text (a lost
// sound server, every key failing, the notice of records the last run saved elsewhere).
// Screenshots are left in the artefacts folder.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <atomic>

#include "AppTestSupport.h"
#include "Faults.h"
#include "KeySupport.h"
#include "RealApp.h"
#include "ServiceSupport.h"
#include "TestSupport.h"
#include "brain/ApiKeyStore.h"
#include "brain/Keychain.h"
#include "core/Paths.h"
#include "core/Preferences.h"
#include "core/SessionStore.h"
#include "ui/UiStyle.h"

using servicesupport::FakeServer;
using servicesupport::Reply;
using servicesupport::Request;
using testsupport::waitUntil;
using namespace realapp;
using namespace std::chrono_literals;

namespace {

// The overlay's status line is the SUMMARY panel's placeholder; the settings' key rows.

// A provider that accepts every key.
Reply anyKey(const Request&) { return Reply{200, R"({"data":[]})"}; }

class StartupFaultsTest : public RealAppTest {
 protected:
  void SetUp() override {
    Preferences::setValue("migratedFromTessivane", true);
    Preferences::setValue("hosts.anthropic", provider.base());
    // A model in the cache, so that only the test's own fault shows.
    Preferences::setValue("whisperModel", "base.en");
    QDir().mkpath(Paths::cacheDir() + "/models");
    QFile::copy(testsupport::fixturePath("whisper-tiny-en/model.bin"), Paths::cacheDir() + "/models/ggml-base.en.bin");
    for (const char* key : {"apiKeys.meta", "apiKeys.primary"}) Preferences::remove(key);
  }

  void start(const QProcessEnvironment& extra = QProcessEnvironment()) {
    from_ = log().size();
    startApp(extra);
    ASSERT_TRUE(waitUntil([&] { return !overlay().isEmpty(); }, 20s)) << log().toStdString();
    frame = windowGeometry(overlay());
  }
  // The log since the last start.
  QString newLog() const { return log().mid(from_); }
  bool newLogHas(const QString& line, std::chrono::milliseconds timeout = 20s) const {
    return waitUntil([&] { return newLog().contains(line); }, timeout);
  }
  void quit() {
    app.terminate();
    expectAppEnds();
    trayer.terminate();
    trayer.waitForFinished(5000);
  }
  // The status dot at the left of the overlay's header, in a colour.
  bool dotIs(const QColor& color) const {
    int count = 0;
    findColor(screenshot(), QRect(frame.x(), frame.y(), 40, 40), color, 40, &count);
    return count >= 8;
  }
  bool dotBecomes(const QColor& color) const {
    return waitUntil([&] { return dotIs(color); }, 15s);
  }

  FakeServer provider{anyKey};
  QRect frame;

 private:
  qsizetype from_ = 0;
};

}  // namespace

// The sound server starts after the program, as at login: the program keeps trying, and once the
// server answers the capture starts, the microphones are listed and the problem goes.
TEST_F(StartupFaultsTest, ASoundServerThatStartsAfterTheProgramIsConnected) {
  ASSERT_TRUE(testsupport::SoundServerRestart::available()) << "run the tests through scripts/test";
  testsupport::SoundServerRestart server;
  ASSERT_TRUE(server.kill());
  QProcessEnvironment extra;
  extra.insert(QStringLiteral("QUILLMERE_TEST_PACE"), QStringLiteral("10"));  // the waits between its tries
  start(extra);
  ASSERT_TRUE(newLogHas("[audio] failed to start capture: cannot connect to the sound server")) << newLog().toStdString();
  const Shape away = overlayText(QStringLiteral("failed to start capture: cannot connect"));
  EXPECT_FALSE(waitFor(away, frame).isNull());
  EXPECT_TRUE(dotBecomes(UiStyle::orange));
  screenshot("late-sound-server-away");

  ASSERT_TRUE(server.start());
  EXPECT_TRUE(newLogHas("[audio] connected to the sound server", 30s)) << newLog().toStdString();
  EXPECT_TRUE(newLogHas("[audio] audio tap started (system audio + microphone @ 16kHz mono)")) << newLog().toStdString();
  EXPECT_TRUE(waitUntilGone(away, frame));
  // The microphone list has filled: the chip shows the test microphone.
  EXPECT_FALSE(waitFor(text(QStringLiteral("Test-Virtual-Mic"), 11), QRect(frame.x(), frame.y(), frame.width(), 60)).isNull());
  screenshot("late-sound-server-connected");
  quit();
}

// Without a Secret Service on the bus a key cannot be kept: the key row says that it cannot be
// used now, and the status line says what to do, before and after a restart, instead of "no
// API key".
TEST_F(StartupFaultsTest, WithoutAKeyringTheKeysAndTheStatusLineSaySo) {
  keysupport::BareBus bus(testsupport::sandboxDir() + QStringLiteral("/bare-app-bus"));
  ASSERT_TRUE(bus.ok());
  QProcessEnvironment extra;
  extra.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus.address());
  const Shape noKeyring = overlayText(QStringLiteral("desktop keyring not available"));
  const Shape noKey = overlayText(QStringLiteral("no API key"));
  const Shape rowNote = text(QStringLiteral("desktop keyring not available \u2014 this key can't be used now"), 10);

  start(extra);
  EXPECT_FALSE(waitFor(noKeyring, frame).isNull()) << newLog().toStdString();
  screenshot("no-keyring-first-start");

  // A key is added: the keyring cannot keep it.
  ASSERT_TRUE(chooseFromTrayMenu(QStringLiteral("Settings\u2026")));
  const QString settings = waitForWindow(QStringLiteral("Quillmere \u2014 Settings"));
  ASSERT_FALSE(settings.isEmpty());
  QRect window = windowGeometry(settings);
  // Typed as a person would: when the keys went nowhere (the window was not ready for them yet),
  // the form says so and the key is typed again.
  const Shape keyField = textShape(QStringLiteral("sk-ant-\u2026"), UiStyle::monoFont(12, QFont::Normal));
  const Shape validate = textShape(QStringLiteral("Validate & Add"), QApplication::font());
  const Shape empty = text(QStringLiteral("paste a key first"), 11);
  for (int attempt = 0; attempt < 3; ++attempt) {
    ASSERT_TRUE(clickOn(keyField, window));
    type("sk-ant-no-keyring-1");
    ASSERT_TRUE(clickOn(validate, window));
    if (waitUntil([&] {
          const QImage shot = screenshot();
          return !find(shot, rowNote, window).isEmpty() || !find(shot, empty, window).isEmpty();
        }, 15s) &&
        find(screenshot(), empty, window).isEmpty())
      break;
  }
  EXPECT_FALSE(waitFor(rowNote, window).isNull());
  screenshot("no-keyring-key-added");
  closeWindow(settings);
  ASSERT_TRUE(waitUntil([&] { return visibleWindow(QStringLiteral("Quillmere \u2014 Settings")).isEmpty(); }));
  EXPECT_FALSE(waitFor(noKeyring, frame).isNull()) << "the status line still says what is missing";
  EXPECT_TRUE(find(screenshot("no-keyring-overlay-after-add"), noKey, frame).isEmpty()) << "not \"no API key\"";
  quit();

  // Started again, still without a keyring: the key is listed and says it cannot be used.
  start(extra);
  EXPECT_FALSE(waitFor(noKeyring, frame).isNull()) << newLog().toStdString();
  EXPECT_TRUE(find(screenshot(), noKey, frame).isEmpty());
  ASSERT_TRUE(chooseFromTrayMenu(QStringLiteral("Settings\u2026")));
  const QString again = waitForWindow(QStringLiteral("Quillmere \u2014 Settings"));
  ASSERT_FALSE(again.isEmpty());
  window = windowGeometry(again);
  EXPECT_FALSE(waitFor(rowNote, window).isNull());
  screenshot("no-keyring-after-restart");
  quit();
}

// Offline at the first start the model's line says when it is tried again and where to act;
// while the model then downloads it says which model, how large and how far.
TEST_F(StartupFaultsTest, OfflineAtTheFirstStartTheModelLineSaysWhatHappensNext) {
  QDir(Paths::cacheDir() + "/models").removeRecursively();
  Preferences::setValue("whisperModel", "small.en");
  apptest::LateServer hub(apptest::hubReply);
  Preferences::setValue("hosts.modelHub", hub.base());
  start();
  const Shape retry = overlayText(QStringLiteral("trying again in"));
  EXPECT_FALSE(waitFor(retry, frame, 30s).isNull()) << newLog().toStdString();
  EXPECT_FALSE(waitFor(overlayText(QStringLiteral("Settings \u203A Transcription model")), frame).isNull());
  screenshot("offline-first-start-model-line");

  // The network is back but slow: the download shows while it lasts.
  hub.holdHalfway(true);
  ASSERT_TRUE(hub.up());
  ASSERT_TRUE(waitUntil([&] { return hub.holding(); }, 30s)) << "tried again on its own";
  EXPECT_FALSE(waitFor(overlayText(QStringLiteral("downloading whisper 'small.en'")), frame).isNull());
  EXPECT_FALSE(waitFor(overlayText(QStringLiteral("of 8.2 MB)")), frame).isNull());
  screenshot("offline-first-start-downloading");
  hub.holdHalfway(false);
  EXPECT_TRUE(newLogHas("[stt] Whisper (CPU) ready (small.en)", 60s));
  EXPECT_TRUE(waitUntilGone(overlayText(QStringLiteral("downloading whisper")), frame));
  quit();
}

// Once the panels hold text the status line is out of sight: what stops recording or advice is
// kept as a problem (the dot turns orange, its help text says why) while it lasts, and the
// notice of records the last run saved elsewhere stays after the routine lines of the start.
TEST_F(StartupFaultsTest, WhatStopsRecordingOrAdviceIsKeptAsAProblem) {
  // The last run left a notice.
  const QString notice =
      QStringLiteral("an earlier session ended with records saved elsewhere \u2014 3 records of /x/session.jsonl are in "
                     "/y/2026.jsonl");
  ASSERT_TRUE(apptest::leaveNotice(notice));
  // A key, and a provider that serves until told otherwise; then its answers are over the cap
  // (5 MiB).
  std::atomic<bool> failing{false};
  const QByteArray huge = apptest::panelsReply(QString(5 * 1024 * 1024, QLatin1Char('x')), {}, {});
  FakeServer flaky([&](const Request& r) {
    if (failing) return Reply{200, huge};
    return apptest::transcriptionPanels(r);
  });
  Preferences::setValue("hosts.anthropic", flaky.base());
  ASSERT_TRUE(apptest::addTestKey().isEmpty());

  start();
  ASSERT_TRUE(newLogHas("[audio] audio tap started")) << newLog().toStdString();
  const Shape noticeShape = overlayText(QStringLiteral("an earlier session ended with records"));
  EXPECT_FALSE(waitFor(noticeShape, frame).isNull()) << "kept after the capture's start";
  EXPECT_TRUE(dotBecomes(UiStyle::orange));
  screenshot("problems-notice-after-start");

  // A note to the brain fills the panels.
  click(QPoint(frame.x() + 380, frame.bottom() - 28));
  type("summarise please\n");
  const QRect summaryArea(frame.center().x() + 10, frame.y() + 100, 360, 150);
  ASSERT_FALSE(waitFor(overlayText(QStringLiteral("They are testing transcription.")), summaryArea, 30s).isNull());

  // The provider's answers are too large from now on: every key fails, and that shows although the
  // panels hold text.
  failing = true;
  click(QPoint(frame.x() + 380, frame.bottom() - 28));
  type("and now?\n");
  ASSERT_TRUE(newLogHas("[brain] key 'test' (anthropic) failed")) << newLog().toStdString();
  EXPECT_TRUE(newLog().contains(
      "[brain] anthropic reply too large: the reply for 'test' was too large (5.0 MiB; the limit is 4 MiB)"));
  EXPECT_TRUE(dotBecomes(UiStyle::orange));
  // The dot's help text lists the problems.
  const QRect dotArea(frame.x(), frame.y(), 40, 40);
  const QPoint dot = findColor(screenshot(), dotArea, UiStyle::orange, 40);
  ASSERT_FALSE(dot.isNull());
  const QString tip = newWindowAfter([&] { xdotool({"mousemove", QString::number(dot.x()), QString::number(dot.y())}); });
  EXPECT_FALSE(tip.isEmpty()) << "the dot's help text";
  EXPECT_FALSE(waitFor(textShape(QStringLiteral("every AI key failed"), QApplication::font()), QRect()).isNull());
  screenshot("problems-every-key-failing");

  // The sound server goes away: that is a problem too until it is back.
  ASSERT_TRUE(testsupport::SoundServerRestart::available());
  testsupport::SoundServerRestart server;
  failing = false;
  ASSERT_TRUE(server.kill());
  ASSERT_TRUE(newLogHas("[audio] stream stopped:")) << newLog().toStdString();
  xdotool({"mousemove", QString::number(frame.x() + 200), QString::number(frame.y() + 300)});
  xdotool({"mousemove", QString::number(dot.x()), QString::number(dot.y())});
  EXPECT_FALSE(waitFor(textShape(QStringLiteral("sound server lost"), QApplication::font()), QRect()).isNull());
  screenshot("problems-sound-server-lost");
  ASSERT_TRUE(server.start());
  EXPECT_TRUE(newLogHas("[audio] reconnected to the sound server", 30s));
  quit();
}
