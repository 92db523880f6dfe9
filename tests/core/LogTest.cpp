/*
 * Checks what a Log writes, where it goes and who may read it. Most tests make a Log on a
 * temporary folder, write to it, flush it and only then read the file back. Making the Log already
 * does work: it moves an oversized file aside, tightens access rights and writes the session-start
 * line. That line also goes to standard error, so a test that looks at standard error captures or
 * replaces it before the Log exists.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <sys/stat.h>
#include <unistd.h>

#include "TestSupport.h"
#include "core/Log.h"
#include "core/Paths.h"
#include "core/Preferences.h"

using testsupport::modeOf;

namespace {

// An ASSERT returns only from the function it stands in, so a failed open is recorded here but the
// calling test carries on.
void writeBytes(const QString& path, qint64 size, char fill) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(QByteArray(size, fill));
}

QString fileText(const QString& path) { return QString::fromUtf8(testsupport::readFile(path)); }

struct LogFolder : ::testing::Test {
  QTemporaryDir dir;
  QString path(const char* name) const { return dir.path() + QLatin1Char('/') + QLatin1String(name); }
  // Runs even when a test stops at a failed ASSERT. Both switches belong to the whole process, so
  // one left on would show debug lines in later tests and change their session-start line.
  void TearDown() override {
    qunsetenv("QUILLMERE_DEBUG");
    Preferences::remove(QStringLiteral("debugLogging"));
  }
};

}  // namespace

// A file of exactly the limit stays in place; one byte more moves it aside. The 10-byte previous
// log shows which happened: it is replaced by the big file on rotation and keeps its size
// otherwise.
TEST_F(LogFolder, RotatesOnlyFilesLargerThanTheLimit) {
  struct Case {
    qint64 size;
    bool rotates;
  } cases[] = {{Log::rotationLimitBytes, false}, {Log::rotationLimitBytes + 1, true}};
  for (const auto& c : cases) {
    QFile::remove(path("quillmere.log"));
    writeBytes(path("quillmere.log.1"), 10, 'o');  // an older previous log
    writeBytes(path("quillmere.log"), c.size, 'x');
    {
      auto log = Log::createForTesting(dir.path());
      log->flush();
    }
    const QByteArray current = testsupport::readFile(path("quillmere.log"));
    if (c.rotates) {
      EXPECT_EQ(QFileInfo(path("quillmere.log.1")).size(), c.size);
      // A fresh file whose first line is the session-start line.
      EXPECT_FALSE(current.contains('x'));
      // The time stamp takes 12 characters, as in 09:05:03.007, and a space follows, so the tag
      // begins at index 13.
      EXPECT_EQ(current.indexOf("[====] session start"), 13);
      EXPECT_EQ(current.count('\n'), 1);
    } else {
      EXPECT_EQ(QFileInfo(path("quillmere.log.1")).size(), 10);
      EXPECT_GT(current.size(), c.size);
      EXPECT_TRUE(current.startsWith(QByteArray(16, 'x')));
      // Without rotation the new session is appended: the old bytes stay in front and the start
      // line follows them.
      EXPECT_TRUE(current.mid(c.size).contains("[====] session start"));
    }
  }
}

TEST_F(LogFolder, LineFormatGoesToStandardErrorAndTheFile) {
  testing::internal::CaptureStderr();
  {
    auto log = Log::createForTesting(dir.path());
    log->write(QStringLiteral("app"), QString::fromUtf8("hello \u2014 world"), Log::Level::info);
    log->flush();
  }
  const QString err = QString::fromStdString(testing::internal::GetCapturedStderr());
  const QString file = fileText(path("quillmere.log"));
  // The start line carries two times: the usual stamp without a date, and a full date and time in
  // UTC, marked by the Z.
  const QRegularExpression start(QString::fromUtf8(
      "^\\d\\d:\\d\\d:\\d\\d\\.\\d{3} \\[====\\] session start \u2014 "
      "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ \\(debug off\\)\n"));
  const QRegularExpression line(QString::fromUtf8("\n\\d\\d:\\d\\d:\\d\\d\\.\\d{3} \\[app\\] hello \u2014 world\n$"));
  for (const QString& out : {err, file}) {
    EXPECT_TRUE(start.match(out).hasMatch()) << out.toStdString();
    EXPECT_TRUE(line.match(out).hasMatch()) << out.toStdString();
  }
}

TEST(LogStamp, IsLocalTimeWithTruncatedMilliseconds) {
  std::tm local{};
  local.tm_year = 2026 - 1900;
  local.tm_mon = 2;
  local.tm_mday = 4;
  local.tm_hour = 9;
  local.tm_min = 5;
  local.tm_sec = 3;
  local.tm_isdst = -1;
  // 7,999 microseconds are 7.999 ms, which must be cut to 007 and not rounded to 008. The -1 in
  // tm_isdst lets mktime work out daylight saving time itself, so the result holds in any time
  // zone.
  const auto at = std::chrono::system_clock::from_time_t(std::mktime(&local)) + std::chrono::microseconds(7999);
  EXPECT_EQ(Log::stamp(at), QStringLiteral("09:05:03.007"));
}

TEST_F(LogFolder, DebugSwitchIsReadOnEveryCall) {
  // The same Log serves the whole test, so each change of the switch must take effect without
  // making a new one.
  auto log = Log::createForTesting(dir.path());
  log->write(QStringLiteral("vad"), QStringLiteral("hidden"), Log::Level::debug);
  Preferences::setValue(QStringLiteral("debugLogging"), true);
  log->write(QStringLiteral("vad"), QStringLiteral("shown by preference"), Log::Level::debug);
  Preferences::setValue(QStringLiteral("debugLogging"), false);
  log->write(QStringLiteral("vad"), QStringLiteral("hidden again"), Log::Level::debug);
  // The preference is false at this point, so this line can only appear because "1" in the
  // environment overrides it.
  qputenv("QUILLMERE_DEBUG", "1");
  log->write(QStringLiteral("vad"), QStringLiteral("shown by environment"), Log::Level::debug);
  qputenv("QUILLMERE_DEBUG", "0");  // not "1": the preference decides
  Preferences::setValue(QStringLiteral("debugLogging"), true);
  log->write(QStringLiteral("vad"), QStringLiteral("shown despite 0"), Log::Level::debug);
  log->flush();
  const QString file = fileText(path("quillmere.log"));
  // One check covers both suppressed messages, since "hidden again" contains the same word.
  EXPECT_FALSE(file.contains(QStringLiteral("hidden")));
  EXPECT_TRUE(file.contains(QStringLiteral("[vad] shown by preference\n")));
  EXPECT_TRUE(file.contains(QStringLiteral("[vad] shown by environment\n")));
  EXPECT_TRUE(file.contains(QStringLiteral("[vad] shown despite 0\n")));
}

TEST_F(LogFolder, ADebugLineReadsNoPreferencesFile) {
  auto log = Log::createForTesting(dir.path());
  log->write(QStringLiteral("vad"), QStringLiteral("off"), Log::Level::debug);
  // Changed by another program: this process keeps the switch it knows, and a debug line does
  // not open the file to look again.
  {
    // Writes to the file with a QSettings of its own, past Preferences::setValue, so the switch
    // held in this process hears nothing of it.
    QSettings outside(Paths::preferencesFile(), QSettings::IniFormat);
    outside.setValue(QStringLiteral("debugLogging"), true);
  }
  log->write(QStringLiteral("vad"), QStringLiteral("still off"), Log::Level::debug);
  // Sets the switch in memory directly; the next debug line appears without the file having been
  // read.
  Log::debugPreference.set(true);
  log->write(QStringLiteral("vad"), QStringLiteral("on"), Log::Level::debug);
  log->flush();
  const QString file = fileText(path("quillmere.log"));
  // Matches the ends of both "off" and "still off", but not the session-start line, where a
  // bracket stands between "off" and the line break.
  EXPECT_FALSE(file.contains(QStringLiteral("off\n")));
  EXPECT_TRUE(file.contains(QStringLiteral("[vad] on\n")));
}

TEST_F(LogFolder, SessionStartLineReportsForcedDebug) {
  // Must come before the Log is made, because the session-start line is written at that point.
  qputenv("QUILLMERE_DEBUG", "1");
  {
    auto log = Log::createForTesting(dir.path());
    log->flush();
  }
  EXPECT_TRUE(fileText(path("quillmere.log")).contains(QStringLiteral(" (debug ON)\n")));
}

TEST_F(LogFolder, UnopenableFileStillReachesStandardError) {
  // A folder where the log file should be makes opening it fail.
  ASSERT_TRUE(QDir().mkpath(path("quillmere.log")));
  testing::internal::CaptureStderr();
  {
    // Making the Log still succeeds without a file, and write and flush stay usable.
    auto log = Log::createForTesting(dir.path());
    log->write(QStringLiteral("app"), QStringLiteral("still here"));
    log->flush();
  }
  EXPECT_NE(testing::internal::GetCapturedStderr().find("[app] still here\n"), std::string::npos);
}

TEST_F(LogFolder, StandardErrorWithoutAReaderIsIgnored) {
  // Standard error becomes a pipe nobody reads: writing to it fails, and must not end the process.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Keeps a second descriptor for the real standard error, so it can be put back after the test.
  // Both original pipe ends are then closed, leaving standard error as a write end with no reader.
  // By default a write to such a pipe raises SIGPIPE, which ends the process.
  const int savedErr = ::dup(STDERR_FILENO);
  ASSERT_GE(savedErr, 0);
  ::dup2(fds[1], STDERR_FILENO);
  ::close(fds[1]);
  ::close(fds[0]);
  {
    auto log = Log::createForTesting(dir.path());
    log->write(QStringLiteral("app"), QStringLiteral("after the reader left"));
    log->flush();
  }
  ::dup2(savedErr, STDERR_FILENO);
  ::close(savedErr);
  // The failed writes to standard error must not keep the same lines from reaching the file.
  EXPECT_TRUE(fileText(path("quillmere.log")).contains(QStringLiteral("[app] after the reader left\n")));
}

TEST(LogShared, LivesInTheStateFolder) {
  EXPECT_EQ(Log::shared().url(), testsupport::sandboxDir() + QStringLiteral("/state/Quillmere/quillmere.log"));
}

TEST_F(LogFolder, ControlCharactersOfAMessageAreWrittenEscaped) {
  // Unescaped, the text after the first line break would look like a log line of its own. U+0085,
  // U+2028 and U+2029 are included because some viewers break lines at them as well.
  const QString forged = QString::fromUtf8("9.9\n12:00:00.000 [keys] forged\r\t\x1b[2J\x7f\u0085\u2028\u2029 \\ end");
  testing::internal::CaptureStderr();
  {
    auto log = Log::createForTesting(dir.path());
    log->write(QStringLiteral("updater"), forged, Log::Level::info);
    // Built from a QChar because fromUtf8 on a C string would stop at the zero character.
    log->write(QStringLiteral("app"), QString(QChar(0)) + QStringLiteral("nul"), Log::Level::info);
    log->flush();
  }
  const QString err = QString::fromStdString(testing::internal::GetCapturedStderr());
  const QString file = fileText(path("quillmere.log"));
  for (const QString& out : {err, file}) {
    const QStringList lines = out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // The session start and the two messages, one line each: no line break inside a message has
    // survived.
    ASSERT_EQ(lines.size(), 3) << out.toStdString();
    EXPECT_TRUE(lines[1].endsWith(QStringLiteral(
        "[updater] 9.9\\n12:00:00.000 [keys] forged\\r\\t\\u001b[2J\\u007f\\u0085\\u2028\\u2029 \\ end")))
        << lines[1].toStdString();
    EXPECT_TRUE(lines[2].endsWith(QStringLiteral("[app] \\u0000nul"))) << lines[2].toStdString();
  }
}

// The log holds every final transcript line: its folder and files are the user's alone under a
// usual umask, and those made earlier with wider rights are tightened when the log starts.
TEST_F(LogFolder, FolderAndFilesAreThePrivateOfTheUser) {
  // Under this umask new folders would normally get 755 and new files 644, so the 700 and 600
  // expected below can only come from the Log itself.
  const mode_t umaskBefore = ::umask(022);
  // Two levels are missing here, so the Log has to create the parent folder as well.
  const QString fresh = path("fresh") + QStringLiteral("/Quillmere");
  const QString earlier = path("earlier");
  ASSERT_EQ(::mkdir(QFile::encodeName(earlier).constData(), 0755), 0);
  for (const char* name : {"/quillmere.log", "/quillmere.log.1"}) {
    writeBytes(earlier + QLatin1String(name), 10, 'o');
    ::chmod(QFile::encodeName(earlier + QLatin1String(name)).constData(), 0644);
  }
  for (const QString& folder : {fresh, earlier}) {
    auto log = Log::createForTesting(folder);
    log->flush();
  }
  ::umask(umaskBefore);
  EXPECT_EQ(modeOf(path("fresh")), "700") << "a missing parent is made private too";
  for (const QString& folder : {fresh, earlier}) {
    EXPECT_EQ(modeOf(folder), "700") << folder.toStdString();
    EXPECT_EQ(modeOf(folder + QStringLiteral("/quillmere.log")), "600") << folder.toStdString();
  }
  // The 10-byte log is too small to be rotated, so this is still the file made above with 644: the
  // previous log is tightened too, not just the current one.
  EXPECT_EQ(modeOf(earlier + QStringLiteral("/quillmere.log.1")), "600");
}
