/*
 * Exercises the one-time copy of a user's data from the former application's folders, keyring
 * service and preferences file to the current ones. A test lays out former, and sometimes current,
 * state on disk and in the real keyring, runs Migration::runIfNeeded, then checks the log lines
 * and what ended up where. Disk, keyring and preferences outlive a single test, so the fixture
 * clears them before the next one starts. A LogTail has to exist before the run whose messages it
 * collects.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QSettings>

#include "RawSecret.h"
#include "ShellSupport.h"
#include "TestSupport.h"
#include "core/Paths.h"
#include "core/Preferences.h"
#include "shell/Migration.h"

using shellsupport::LogTail;

namespace {

// A key is found by service plus account, so the one account name under these two services gives
// two separate items.
const std::string kOwn = "com.oakhollow.quillmere";
const std::string kFormer = "com.oakhollow.tessivane";
const std::string kAccount = "ANTHROPIC_API_KEY";

// A failed ASSERT here leaves only this helper; the calling test goes on without the file. The
// bytes are flushed when f is destroyed on return, so a migration started afterwards reads the
// whole file.
void writeFile(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(bytes);
}

class MigrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QDir(Paths::dataDir()).removeRecursively();
    // removeRecursively does nothing when a plain file sits at this path, as one test arranges, so
    // that case needs its own removal.
    QFile::remove(Paths::dataDir());
    QDir(Migration::formerDataDir()).removeRecursively();
    QDir(QFileInfo(Migration::formerPreferencesFile()).path()).removeRecursively();
    // The mark of a finished migration is a preference; if it survived, the next test's run would
    // do nothing.
    QFile::remove(Paths::preferencesFile());
    // The keyring is a service of the test run: without it these tests cannot say anything.
    ASSERT_TRUE(rawsecret::write("org.quillmere.probe", "probe", "x")) << "the test keyring is not running";
    // A current key left over from an interrupted run would make the migration skip its key step.
    rawsecret::remove(kOwn, kAccount);
    rawsecret::remove(kFormer, kAccount);
  }
  void TearDown() override {
    rawsecret::remove(kOwn, kAccount);
    rawsecret::remove(kFormer, kAccount);
  }
  QString former(const QString& rel) const { return Migration::formerDataDir() + "/" + rel; }
  QString own(const QString& rel) const { return Paths::dataDir() + "/" + rel; }
};

}  // namespace

TEST_F(MigrationTest, FreshUserRunsOnceFindingNothing) {
  LogTail log;
  Migration::runIfNeeded();
  // Completion is logged and marked even when there was nothing to copy, and the data folder is
  // not created on the way.
  EXPECT_EQ(log.messages("migration"), QStringList{"Tessivane -> Quillmere migration complete"});
  EXPECT_TRUE(Preferences::boolean("migratedFromTessivane"));
  EXPECT_FALSE(QFileInfo::exists(Paths::dataDir()));

  LogTail second;
  Migration::runIfNeeded();
  EXPECT_TRUE(second.messages("migration").isEmpty());
}

TEST_F(MigrationTest, CopiesFoldersKeyAndPreferencesOnce) {
  writeFile(former("personas/Coach.md"), "# Coach\n");
  writeFile(former("sessions/2025-01-01_100000/session.jsonl"), "{\"t\":\"start\"}\n");
  // The trailing newline shows the trimming: the copy reads back as "sk-former-key" while the
  // former item keeps its newline.
  ASSERT_TRUE(rawsecret::write(kFormer, kAccount, "sk-former-key\n"));
  {
    // The inner scope ends the QSettings object, which writes its file out before the migration
    // reads it.
    QSettings prefs(Migration::formerPreferencesFile(), QSettings::IniFormat);
    prefs.setValue("whisperModel", "base.en");
    prefs.setValue("debugLogging", true);
    prefs.setValue("unrelated", "x");
  }
  // Already set on the current side, so the former "base.en" must not replace it. Of the three
  // former preferences only debugLogging is carried over, which is the 1 in the expected log line.
  Preferences::setValue("whisperModel", "small.en");

  LogTail log;
  Migration::runIfNeeded();
  EXPECT_EQ(log.messages("migration"),
            (QStringList{"copied " + former("personas"), "copied " + former("sessions"),
                         "API key copied to new keyring service", "copied 1 preference keys",
                         "Tessivane -> Quillmere migration complete"}));
  EXPECT_EQ(testsupport::readFile(own("personas/Coach.md")), "# Coach\n");
  EXPECT_EQ(testsupport::readFile(own("sessions/2025-01-01_100000/session.jsonl")), "{\"t\":\"start\"}\n");
  EXPECT_TRUE(QFileInfo::exists(former("personas/Coach.md"))) << "the former data stays";
  EXPECT_EQ(rawsecret::read(kOwn, kAccount), std::optional<std::string>("sk-former-key"));
  EXPECT_EQ(rawsecret::read(kFormer, kAccount), std::optional<std::string>("sk-former-key\n"));
  EXPECT_EQ(Preferences::string("whisperModel", {}), "small.en");
  EXPECT_TRUE(Preferences::boolean("debugLogging"));
  EXPECT_FALSE(Preferences::contains("unrelated"));
  Preferences::remove("debugLogging");
  Preferences::remove("whisperModel");
}

TEST_F(MigrationTest, NeverMergesIntoOrOverwritesWhatExists) {
  writeFile(former("personas/Old.md"), "old");
  writeFile(own("personas/New.md"), "new");
  ASSERT_TRUE(rawsecret::write(kFormer, kAccount, "sk-former"));
  ASSERT_TRUE(rawsecret::write(kOwn, kAccount, "sk-current"));

  LogTail log;
  Migration::runIfNeeded();
  EXPECT_EQ(log.messages("migration"), QStringList{"Tessivane -> Quillmere migration complete"});
  EXPECT_FALSE(QFileInfo::exists(own("personas/Old.md")));
  EXPECT_EQ(testsupport::readFile(own("personas/New.md")), "new");
  EXPECT_EQ(rawsecret::read(kOwn, kAccount), std::optional<std::string>("sk-current"));
}

TEST_F(MigrationTest, AFailedCopyIsLoggedLeavesNothingHalfDoneAndIsNotRetried) {
  writeFile(former("personas/A.md"), "a");
  writeFile(former("sessions/s/session.jsonl"), "{}");
  // With a file in the folder's place nothing can be created below it, so both folder copies fail.
  writeFile(Paths::dataDir(), "a file where the data folder belongs");

  LogTail log;
  Migration::runIfNeeded();
  const QStringList lines = log.messages("migration");
  ASSERT_EQ(lines.size(), 3) << lines.join('\n').toStdString();
  EXPECT_TRUE(lines[0].startsWith("copy failed for " + former("personas") + ": ")) << lines[0].toStdString();
  EXPECT_TRUE(lines[1].startsWith("copy failed for " + former("sessions") + ": ")) << lines[1].toStdString();
  EXPECT_EQ(lines[2], "Tessivane -> Quillmere migration complete");

  // With the obstacle gone a retry could succeed; the silent second run shows that the mark was
  // set despite the failures.
  QFile::remove(Paths::dataDir());
  LogTail second;
  Migration::runIfNeeded();
  EXPECT_TRUE(second.messages("migration").isEmpty());
  EXPECT_FALSE(QFileInfo::exists(own("personas")));
}

TEST_F(MigrationTest, AFolderThatFailsMidwayLeavesNoHalfCopyBehind) {
  writeFile(former("personas/A.md"), "a");
  // A socket cannot be read as a file: the copy fails after A.md.
  QLocalServer socket;
  // The folder must exist before a socket can be bound in it; writing A.md has created it.
  ASSERT_TRUE(socket.listen(former("personas/z.sock"))) << socket.errorString().toStdString();
  writeFile(former("sessions/s/session.jsonl"), "{}");

  LogTail log;
  Migration::runIfNeeded();
  const QStringList lines = log.messages("migration");
  // One line each for the failed personas, the copied sessions and the completion: a folder that
  // fails does not stop the next.
  ASSERT_EQ(lines.size(), 3) << lines.join('\n').toStdString();
  EXPECT_TRUE(lines[0].startsWith("copy failed for " + former("personas") + ": ")) << lines[0].toStdString();
  EXPECT_EQ(lines[1], "copied " + former("sessions"));
  // No partial personas folder (which would stop the starter set), and nothing else left over.
  EXPECT_EQ(QDir(Paths::dataDir()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            QStringList{"sessions"});
  EXPECT_EQ(testsupport::readFile(own("sessions/s/session.jsonl")), "{}");
}
