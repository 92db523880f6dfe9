// The quillmere program itself, started as a user would start it.
#include <gtest/gtest.h>

#include <QDir>
#include <QProcess>

#include <sys/stat.h>

#include "RealApp.h"
#include "ServiceSupport.h"
#include "TestSupport.h"

using testsupport::waitUntil;
using testsupport::modeOf;

TEST(Application, StartsWithoutADisplayMigratesFirstAndRuns) {
  // A home of its own, with data left by the former name.
  const QString home = testsupport::sandboxDir() + "/app-home";
  QDir(home).removeRecursively();
  QDir().mkpath(home + "/share/Tessivane/personas");
  {
    QFile persona(home + "/share/Tessivane/personas/Coach.md");
    ASSERT_TRUE(persona.open(QIODevice::WriteOnly));
    persona.write("Coach me.\n");
  }
  servicesupport::FakeServer hub([](const servicesupport::Request&) {
    return servicesupport::Reply{200, testsupport::readFile(testsupport::fixturePath("whisper-tiny-en/model.bin")),
                               "application/octet-stream"};
  });
  QDir().mkpath(home + "/config/Quillmere");
  {
    QFile prefs(home + "/config/Quillmere/Quillmere.conf");
    ASSERT_TRUE(prefs.open(QIODevice::WriteOnly));
    prefs.write(QStringLiteral("[General]\nwhisperModel=base.en\nhosts.modelHub=%1\n").arg(hub.base()).toUtf8());
  }
  // Left open to everyone by an earlier version (the preferences name hosts, providers, key labels).
  ASSERT_EQ(::chmod(QFile::encodeName(home + "/config/Quillmere").constData(), 0755), 0);
  ASSERT_EQ(::chmod(QFile::encodeName(home + "/config/Quillmere/Quillmere.conf").constData(), 0644), 0);

  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("HOME", home);
  env.insert("XDG_DATA_HOME", home + "/share");
  env.insert("XDG_CONFIG_HOME", home + "/config");
  env.insert("XDG_STATE_HOME", home + "/state");
  env.insert("XDG_CACHE_HOME", home + "/cache");
  env.insert("QT_QPA_PLATFORM", "offscreen");
  env.remove("DISPLAY");
  QProcess app;
  ASSERT_NO_FATAL_FAILURE(realapp::startProgram(app, env));

  const QString logFile = home + "/state/Quillmere/quillmere.log";
  const bool ready = waitUntil([&] { return testsupport::readFile(logFile).contains("[stt] Whisper (CPU) ready"); },
                               std::chrono::seconds(20));
  const bool running = app.state() == QProcess::Running;
  // A logout's SIGTERM ends the application the ordinary way.
  app.terminate();
  realapp::expectCleanExit(app);
  const QString log = QString::fromUtf8(testsupport::readFile(logFile));
  ASSERT_TRUE(ready) << log.toStdString() << realapp::programReport(app);
  EXPECT_TRUE(running);

  // Each line without its time stamp.
  QStringList lines;
  for (const QString& line : log.split('\n', Qt::SkipEmptyParts)) lines << line.mid(line.indexOf(' ') + 1);
  const auto at = [&](const QString& prefix) {
    for (int i = 0; i < lines.size(); ++i) {
      if (lines[i].startsWith(prefix)) return i;
    }
    return -1;
  };
  EXPECT_EQ(at("[====] session start"), 0);
  EXPECT_EQ(at("[migration] copied " + home + "/share/Tessivane/personas"), 1) << log.toStdString();
  EXPECT_GT(at("[migration] Tessivane -> Quillmere migration complete"), 1);
  // The persona store finds the migrated persona and seeds nothing beside it.
  EXPECT_GE(at("[persona] store at " + home + "/share/Quillmere/personas; 1 personas; active=Coach; git=false"), 0)
      << log.toStdString();
  EXPECT_GT(at("[app] launched \u2014 log file: " + logFile), at("[migration] Tessivane -> Quillmere migration complete"));
  EXPECT_GE(at("[hotkey] registration failed (no X11 display)"), 0);
  // Without a tray the overlay is still shown, and the log says so once.
  EXPECT_EQ(log.count("no system tray available"), 1) << log.toStdString();
  // The preferences were tightened at start, like the data and log folders.
  EXPECT_EQ(modeOf(home + "/config/Quillmere"), "700");
  EXPECT_EQ(modeOf(home + "/config/Quillmere/Quillmere.conf"), "600");
  EXPECT_TRUE(testsupport::readFile(home + "/config/Quillmere/Quillmere.conf").contains("whisperModel=base.en"));
}

// A first start: the preferences folder and file it makes are the user's alone, whatever the umask
// lets a new file be.
TEST(Application, AFirstStartMakesThePreferencesTheUsersAlone) {
  const QString home = testsupport::sandboxDir() + "/first-home";
  QDir(home).removeRecursively();
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("HOME", home);
  for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) env.remove(name);
  env.insert("QT_QPA_PLATFORM", "offscreen");
  env.remove("DISPLAY");
  const mode_t umaskBefore = ::umask(022);
  QProcess app;
  realapp::startProgram(app, env);
  ::umask(umaskBefore);
  const QString logFile = home + "/.local/state/Quillmere/quillmere.log";
  const bool launched =
      waitUntil([&] { return testsupport::readFile(logFile).contains("[app] launched"); }, std::chrono::seconds(20));
  app.terminate();
  realapp::expectCleanExit(app);
  ASSERT_TRUE(launched) << realapp::programReport(app);
  const QString prefs = home + "/.config/Quillmere/Quillmere.conf";
  EXPECT_TRUE(testsupport::readFile(prefs).contains("migratedFromTessivane=true")) << "the first start wrote to it";
  EXPECT_EQ(modeOf(home + "/.config/Quillmere"), "700");
  EXPECT_EQ(modeOf(prefs), "600");
}
