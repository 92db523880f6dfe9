// One quillmere per user: the program on the test X server started again as a person starts it
// (the menu entry clicked twice, autostart and a click), at the same moment, after a crash, and
// with another configuration beside it.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTest>
#include <QWidget>
#include <algorithm>
#include <functional>
#include <future>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "RealApp.h"
#include "TestSupport.h"
#include "app/SingleInstance.h"
#include "core/Paths.h"
#include "core/Preferences.h"

using testsupport::waitUntil;
using namespace realapp;

namespace {

int sessionRecords() {
  return int(QDir(Paths::sessionsDir()).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

// Starts quillmere again as the same user; its exit code (-1 when it did not end by itself).
int launchAgain(QString* output = nullptr) {
  QProcess again;
  again.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
  again.setProcessChannelMode(QProcess::MergedChannels);
  again.start(QStringLiteral(QM_APP_BINARY), {});
  if (!again.waitForFinished(60000)) {
    again.kill();
    again.waitForFinished(5000);
    return -1;
  }
  if (output) *output = QString::fromLocal8Bit(again.readAll());
  return again.exitStatus() == QProcess::NormalExit ? again.exitCode() : -1;
}

class SingleInstanceTest : public RealAppTest {
 protected:
  void SetUp() override {
    // The model download fails at once: no transcription is needed here.
    Preferences::setValue("hosts.modelHub", "http://127.0.0.1:9");
    Preferences::setValue("migratedFromTessivane", true);
  }

  void startAndWait() {
    startApp();
    ASSERT_TRUE(logHas("[app] launched")) << app.readAll().toStdString();
    ASSERT_TRUE(waitUntil([&] { return !overlay().isEmpty(); }, std::chrono::seconds(20))) << log().toStdString();
  }

  int launches() const { return int(log().count("[app] launched \u2014")); }
};

// The position of window `id` in the stack, 0 at the top (-1 when it is not shown).
qsizetype stackPosition(const QString& id) { return stackingOrder().indexOf(id); }

}  // namespace

TEST_F(SingleInstanceTest, ASecondLaunchBringsTheRunningOverlayForwardAndEnds) {
  ASSERT_NO_FATAL_FAILURE(startAndWait());
  const QString overlayWindow = overlay();

  // Another program's window over the overlay (without a window manager the newest is on top).
  QWidget cover;
  cover.setWindowTitle("Another program");
  cover.setGeometry(windowGeometry(overlayWindow).adjusted(-20, -20, 20, 20));
  cover.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&cover));
  const QString coverWindow = QString::number(cover.winId());
  ASSERT_TRUE(waitUntil([&] { return stackPosition(coverWindow) < stackPosition(overlayWindow); }));

  QString said;
  EXPECT_EQ(launchAgain(&said), 0) << said.toStdString();
  EXPECT_TRUE(said.contains("already running")) << said.toStdString();
  EXPECT_TRUE(waitUntil([&] { return stackPosition(overlayWindow) >= 0 && stackPosition(overlayWindow) < stackPosition(coverWindow); }))
      << "the overlay comes up above the other window";
  screenshot("second-launch-overlay-in-front");

  // Hidden with Alt+Space, it shows again.
  cover.hide();
  key("alt+space");
  ASSERT_TRUE(waitUntil([&] { return overlay().isEmpty(); })) << "Alt+Space hides the overlay";
  EXPECT_EQ(launchAgain(&said), 0) << said.toStdString();
  EXPECT_TRUE(waitUntil([&] { return overlay() == overlayWindow; })) << "the same overlay shows again";

  // Nothing of a second program: one launch, one session record, one tray icon's program.
  EXPECT_EQ(app.state(), QProcess::Running);
  EXPECT_EQ(launches(), 1) << log().toStdString();
  EXPECT_EQ(log().count("[app] started again \u2014 bringing the overlay forward"), 2);
  EXPECT_EQ(sessionRecords(), 1);
  EXPECT_EQ(log().count("[====] session start"), 1);
}

TEST_F(SingleInstanceTest, LaunchesAtTheSameMomentStartOneProgram) {
  std::vector<std::unique_ptr<QProcess>> launched;
  for (int i = 0; i < 3; ++i) {
    launched.push_back(std::make_unique<QProcess>());
    launched.back()->setProcessEnvironment(QProcessEnvironment::systemEnvironment());
    launched.back()->setProcessChannelMode(QProcess::MergedChannels);
  }
  for (auto& p : launched) p->start(QStringLiteral(QM_APP_BINARY), {});
  const auto ended = [&] {
    int n = 0;
    for (auto& p : launched) n += p->state() == QProcess::NotRunning ? 1 : 0;
    return n;
  };
  EXPECT_TRUE(waitUntil([&] { return ended() == 2; }, std::chrono::seconds(60)));
  EXPECT_TRUE(waitUntil([&] { return !overlay().isEmpty(); }, std::chrono::seconds(20))) << log().toStdString();
  // The overlay is the one that keeps running.
  const qint64 shown = xdotool({"getwindowpid", overlay()}).toLongLong();
  EXPECT_TRUE(std::any_of(launched.begin(), launched.end(), [&](const auto& p) {
    return p->processId() == shown && p->state() == QProcess::Running;
  })) << "one program keeps running";
  EXPECT_EQ(ended(), 2);
  for (auto& p : launched) {
    if (p->state() != QProcess::NotRunning) continue;
    EXPECT_EQ(p->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p->exitCode(), 0) << p->readAll().toStdString();
  }
  EXPECT_EQ(launches(), 1) << log().toStdString();
  EXPECT_EQ(sessionRecords(), 1);
  for (auto& p : launched) {
    if (p->state() == QProcess::NotRunning) continue;
    p->terminate();
    EXPECT_TRUE(p->waitForFinished(10000));
  }
}

TEST_F(SingleInstanceTest, AProgramThatCrashedDoesNotBlockTheNextStart) {
  ASSERT_NO_FATAL_FAILURE(startAndWait());
  QString problem;
  const QString socket = SingleInstance::runtimeFolder(&problem) + "/quillmere-" +
                         SingleInstance::keyFor(Paths::configDir()) + ".socket";
  ASSERT_TRUE(QFileInfo::exists(socket)) << socket.toStdString() << problem.toStdString();
  app.kill();  // as a crash ends it: nothing is cleaned up
  ASSERT_TRUE(app.waitForFinished(10000));
  ASSERT_TRUE(QFileInfo::exists(socket)) << "the crashed program's socket is left behind";

  app.start(QStringLiteral(QM_APP_BINARY), {});
  ASSERT_TRUE(app.waitForStarted());
  ASSERT_TRUE(waitUntil([&] { return launches() == 2; }, std::chrono::seconds(30))) << log().toStdString();
  EXPECT_TRUE(waitUntil([&] { return !overlay().isEmpty(); }, std::chrono::seconds(20)));
  EXPECT_EQ(sessionRecords(), 2);
  // The new program answers the next launch.
  EXPECT_EQ(launchAgain(), 0);
  EXPECT_EQ(log().count("[app] started again"), 1);
  EXPECT_EQ(app.state(), QProcess::Running);
}

TEST_F(SingleInstanceTest, AnotherConfigurationRunsBesideIt) {
  ASSERT_NO_FATAL_FAILURE(startAndWait());
  const QString other = testsupport::sandboxDir() + "/other-user";
  QDir(other).removeRecursively();
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("HOME", other);
  for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) env.remove(name);
  env.insert("QT_QPA_PLATFORM", "offscreen");
  QProcess second;
  second.setProcessEnvironment(env);
  second.setProcessChannelMode(QProcess::MergedChannels);
  second.start(QStringLiteral(QM_APP_BINARY), {});
  const QString otherLog = other + "/.local/state/Quillmere/quillmere.log";
  // One that had found the first running would have handed over and ended before launching.
  EXPECT_TRUE(waitUntil([&] { return testsupport::readFile(otherLog).contains("[app] launched"); }, std::chrono::seconds(30)))
      << second.readAll().toStdString();
  EXPECT_EQ(second.state(), QProcess::Running) << second.readAll().toStdString();
  EXPECT_EQ(app.state(), QProcess::Running);
  EXPECT_EQ(log().count("[app] started again"), 0);
  second.terminate();
  EXPECT_TRUE(second.waitForFinished(10000));
}

// XDG_RUNTIME_DIR names the user's own folder, but one that everyone may write to (0777), and
// another account holds a lock there under this configuration's name: the program does not take
// that folder, starts, and keeps its lock and socket in its own private folder.
TEST_F(SingleInstanceTest, ALockHeldInARuntimeFolderOthersMayWriteToDoesNotKeepItFromStarting) {
  const QString runtime = testsupport::sandboxDir() + "/open-runtime";
  QDir(runtime).removeRecursively();
  ASSERT_TRUE(QDir().mkpath(runtime));
  ASSERT_EQ(::chmod(QFile::encodeName(runtime).constData(), 0777), 0);
  const QString name = "quillmere-" + SingleInstance::keyFor(Paths::configDir());
  const QString planted = runtime + "/" + name + ".lock";
  // The other account's lock, held as long as this test runs (the kernel's lock does not ask
  // whose process holds it).
  const int held = ::open(QFile::encodeName(planted).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::fchown(held, 65534, 65534), 0) << "the tests run as root";
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

  QProcessEnvironment env;
  env.insert("XDG_RUNTIME_DIR", runtime);
  startApp(env);
  EXPECT_TRUE(logHas("[app] launched")) << app.readAll().toStdString();
  EXPECT_TRUE(waitUntil([&] { return !overlay().isEmpty(); }, std::chrono::seconds(20))) << log().toStdString();
  EXPECT_FALSE(app.readAll().contains("already running"));
  const QString own = QDir::tempPath() + "/quillmere-" + QString::number(::getuid());
  EXPECT_TRUE(waitUntil([&] { return QFileInfo::exists(own + "/" + name + ".socket"); }))
      << "it answers later launches from its own folder";
  EXPECT_EQ(QDir(runtime).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System),
            QStringList{name + ".lock"})
      << "nothing of its own in the open folder";
  ::close(held);
}

TEST(SingleInstanceClaim, ALaterClaimAsksTheFirstAndTakesOverWhenItEnds) {
  const QString config = testsupport::sandboxDir() + "/claims/config";
  auto first = std::make_unique<SingleInstance>(config);
  ASSERT_EQ(first->role(), SingleInstance::Role::primary) << first->problem().toStdString();
  SingleInstance second(config);
  ASSERT_EQ(second.role(), SingleInstance::Role::secondary);
  EXPECT_EQ(second.holderPid(), QCoreApplication::applicationPid());
  EXPECT_EQ(SingleInstance(config + "-other").role(), SingleInstance::Role::primary) << "another configuration";

  // Not served yet (the first program is still starting): no answer within the time given.
  EXPECT_EQ(second.bringRunningForward(std::chrono::milliseconds(300)), SingleInstance::Outcome::noAnswer);

  int launches = 0;
  first->serve([&] { ++launches; });
  // The request queued above is answered too; the next one waits for the event loop here.
  auto asked = std::async(std::launch::async, [&] { return second.bringRunningForward(std::chrono::seconds(30)); });
  ASSERT_TRUE(waitUntil([&] { return asked.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                        std::chrono::seconds(40)));
  EXPECT_EQ(asked.get(), SingleInstance::Outcome::broughtForward);
  EXPECT_GE(launches, 1);

  first.reset();  // the first program ends
  EXPECT_EQ(second.bringRunningForward(std::chrono::seconds(5)), SingleInstance::Outcome::becamePrimary);
  EXPECT_EQ(second.role(), SingleInstance::Role::primary);
  EXPECT_TRUE(QFileInfo::exists(second.socketPath()));
}

TEST(SingleInstanceClaim, TheUsersRuntimeFolderElseAPrivateOneOfItsOwn) {
  const QString base = testsupport::sandboxDir() + "/runtime-folders";
  QDir(base).removeRecursively();
  ASSERT_TRUE(QDir().mkpath(base + "/xdg") && QDir().mkpath(base + "/tmp"));
  const QString fallback = base + "/tmp/quillmere-" + QString::number(::getuid());
  const QByteArray savedRuntime = qgetenv("XDG_RUNTIME_DIR"), savedTmp = qgetenv("TMPDIR");
  qputenv("TMPDIR", QFile::encodeName(base + "/tmp"));
  struct Case {
    const char* what;
    QByteArray runtime;
    std::function<void()> prepare;
    QString expected;  // empty: no folder (the guard is off)
  };
  const QList<Case> cases{
      {"the session's folder", QFile::encodeName(base + "/xdg"), [] {}, base + "/xdg"},
      {"none: a private folder under the temporary folder", "", [] {}, fallback},
      {"a relative path is ignored", "relative/run", [] {}, fallback},
      // Another account could hold the lock in a folder it may write to, or in its own.
      {"the user's folder that others may write to (0777)", QFile::encodeName(base + "/xdg"),
       [&] { ::chmod(QFile::encodeName(base + "/xdg").constData(), 0777); }, fallback},
      {"a shared folder (1777)", QFile::encodeName(base + "/xdg"),
       [&] { ::chmod(QFile::encodeName(base + "/xdg").constData(), 01777); }, fallback},
      {"the user's folder that its group may write to", QFile::encodeName(base + "/xdg"),
       [&] { ::chmod(QFile::encodeName(base + "/xdg").constData(), 0770); }, fallback},
      {"another account's folder", QFile::encodeName(base + "/xdg"), [&] {
         ::chmod(QFile::encodeName(base + "/xdg").constData(), 0700);
         ASSERT_EQ(::chown(QFile::encodeName(base + "/xdg").constData(), 65534, 65534), 0) << "the tests run as root";
       }, fallback},
      {"a fallback that others can enter is refused", "", [&] { QFile::setPermissions(fallback, QFileDevice::Permissions(0x7755)); }, ""},
      {"a fallback that is a link is refused", "", [&] {
         QDir(fallback).removeRecursively();
         QFile::link(base + "/xdg", fallback);
       }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qputenv("XDG_RUNTIME_DIR", c.runtime);
    c.prepare();
    QString problem;
    EXPECT_EQ(SingleInstance::runtimeFolder(&problem), c.expected);
    EXPECT_EQ(problem.isEmpty(), !c.expected.isEmpty()) << problem.toStdString();
    if (c.expected == fallback) {
      EXPECT_EQ(QFileInfo(fallback).permissions() & 0x0077, 0) << "only the user may enter it";
    }
  }
  qputenv("XDG_RUNTIME_DIR", savedRuntime);
  if (savedTmp.isNull()) qunsetenv("TMPDIR");
  else qputenv("TMPDIR", savedTmp);
}
