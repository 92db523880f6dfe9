/*
 * Runs Migration::runIfNeeded against former data folders, preferences and keyring entries that
 * the tests build, and checks what arrives in the current places. The usual path is to seed the
 * former state, start a LogTail, run the migration, then compare the logged lines with the files,
 * links, key and preferences found afterwards. A finished migration is remembered, so a second
 * call, or a second process, stands for a later launch and has to stay silent. The tests share the
 * data folders, the preferences file and two keyring entries, so each one depends on the fixture's
 * clean-up and they can't run side by side in one sandbox.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QCoreApplication>
#include <QLocalServer>
#include <QProcess>
#include <QSettings>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>

#include "RawKeyring.h"
#include "ServiceSupport.h"
#include "TestSupport.h"
#include "core/Paths.h"
#include "core/Preferences.h"
#include "services/Migration.h"

using testsupport::LogTail;
using testsupport::rawDelete;
using testsupport::rawRead;
using testsupport::rawWrite;

namespace {

// The former and the current key are stored under the same account name, so the service name alone
// tells the two entries apart.
const QString kOwn = "com.oakhollow.quillmere";
const QString kFormer = "com.oakhollow.tessivane";
const QString kAccount = "ANTHROPIC_API_KEY";

// Creates missing parent folders first, because QFile::open does not. The fatal assertion leaves
// only this helper, so after a failed open the calling test still runs on.
void writeFile(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(bytes);
}

// Gives every test a user with no data, no preferences and no key in either keyring service. Tests
// add just the former or current state they are about.
class MigrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QDir(Paths::dataDir()).removeRecursively();
    // The data path can also be a plain file, as one test makes it, and removing a folder's
    // contents does not get rid of that.
    QFile::remove(Paths::dataDir());
    QDir(Migration::formerDataDir()).removeRecursively();
    QDir(QFileInfo(Migration::formerPreferencesFile()).path()).removeRecursively();
    // The mark of a finished migration is a preference, so leaving this file would turn the next
    // test's run into a no-op.
    QFile::remove(Paths::preferencesFile());
    // The keyring is a service of the test run: without it these tests cannot say anything.
    ASSERT_TRUE(rawWrite("org.quillmere.probe", "probe", "x", "text/plain")) << "the test keyring is not running";
    // A key left behind by an aborted run would look like one the migration had copied or found in
    // place.
    rawDelete(kOwn, kAccount);
    rawDelete(kFormer, kAccount);
  }
  void TearDown() override {
    rawDelete(kOwn, kAccount);
    rawDelete(kFormer, kAccount);
  }
  QString former(const QString& rel) const { return Migration::formerDataDir() + "/" + rel; }
  QString own(const QString& rel) const { return Paths::dataDir() + "/" + rel; }
};

}  // namespace

// With nothing to bring over, the run still logs its completion and sets the mark, so that the
// next launch doesn't search again.
TEST_F(MigrationTest, FreshUserRunsOnceFindingNothing) {
  LogTail log;
  Migration::runIfNeeded();
  // The whole list is compared, here and in most tests below, so an unexpected extra line fails as
  // surely as a missing one.
  EXPECT_EQ(log.messages("migration"), QStringList{"Tessivane -> Quillmere migration complete"});
  EXPECT_TRUE(Preferences::boolean("migratedFromTessivane"));
  // The data folder must not come into being just because the migration looked for something to
  // copy.
  EXPECT_FALSE(QFileInfo::exists(Paths::dataDir()));

  // A fresh LogTail leaves out the first run's completion line, so an empty list speaks for the
  // second run alone.
  LogTail second;
  Migration::runIfNeeded();
  EXPECT_TRUE(second.messages("migration").isEmpty());
}

TEST_F(MigrationTest, CopiesFoldersKeyAndPreferencesOnce) {
  writeFile(former("personas/Coach.md"), "# Coach\n");
  writeFile(former("sessions/2025-01-01_100000/session.jsonl"), "{\"t\":\"start\"}\n");
  ASSERT_TRUE(rawWrite(kFormer, kAccount, "sk-former-key\n", "text/plain"));
  {
    // The inner block matters: QSettings writes its values out at the latest in its destructor, so
    // the file is complete before the migration reads it.
    QSettings prefs(Migration::formerPreferencesFile(), QSettings::IniFormat);
    prefs.setValue("whisperModel", "base.en");
    prefs.setValue("debugLogging", true);
    prefs.setValue("unrelated", "x");
  }
  Preferences::setValue("whisperModel", "small.en");

  LogTail log;
  Migration::runIfNeeded();
  // Folders come first, then the key, then preferences. The count is 1 out of three seeded keys:
  // whisperModel already has a current value, unrelated is not carried over, and debugLogging
  // remains.
  EXPECT_EQ(log.messages("migration"),
            (QStringList{"copied " + former("personas"), "copied " + former("sessions"),
                         "API key copied to new keyring service", "copied 1 preference keys",
                         "Tessivane -> Quillmere migration complete"}));
  EXPECT_EQ(testsupport::readFile(own("personas/Coach.md")), "# Coach\n");
  EXPECT_EQ(testsupport::readFile(own("sessions/2025-01-01_100000/session.jsonl")), "{\"t\":\"start\"}\n");
  EXPECT_TRUE(QFileInfo::exists(former("personas/Coach.md"))) << "the former data stays";
  // The key was seeded with a trailing newline. The new entry holds it without one, while the
  // former entry keeps its bytes unchanged.
  EXPECT_EQ(rawRead(kOwn, kAccount), std::optional<QByteArray>("sk-former-key"));
  EXPECT_EQ(rawRead(kFormer, kAccount), std::optional<QByteArray>("sk-former-key\n"));
  EXPECT_EQ(Preferences::string("whisperModel", {}), "small.en");
  EXPECT_TRUE(Preferences::boolean("debugLogging"));
  EXPECT_FALSE(Preferences::contains("unrelated"));
  // Debug logging left on would add lines to the exact log comparisons of later tests.
  Preferences::remove("debugLogging");
  Preferences::remove("whisperModel");
}

// An existing target folder is left alone as a whole: Old.md is not added beside New.md, even
// though the names don't clash. The existing key wins likewise, and neither skip is logged.
TEST_F(MigrationTest, NeverMergesIntoOrOverwritesWhatExists) {
  writeFile(former("personas/Old.md"), "old");
  writeFile(own("personas/New.md"), "new");
  ASSERT_TRUE(rawWrite(kFormer, kAccount, "sk-former", "text/plain"));
  ASSERT_TRUE(rawWrite(kOwn, kAccount, "sk-current", "text/plain"));

  LogTail log;
  Migration::runIfNeeded();
  EXPECT_EQ(log.messages("migration"), QStringList{"Tessivane -> Quillmere migration complete"});
  EXPECT_FALSE(QFileInfo::exists(own("personas/Old.md")));
  EXPECT_EQ(testsupport::readFile(own("personas/New.md")), "new");
  EXPECT_EQ(rawRead(kOwn, kAccount), std::optional<QByteArray>("sk-current"));
}

TEST_F(MigrationTest, AFailedCopyIsLoggedLeavesNothingHalfDoneAndIsNotRetried) {
  writeFile(former("personas/A.md"), "a");
  writeFile(former("sessions/s/session.jsonl"), "{}");
  // With a plain file at the data path, no folder can be created below it, so both copies fail for
  // a reason that is easy to remove afterwards.
  writeFile(Paths::dataDir(), "a file where the data folder belongs");

  LogTail log;
  Migration::runIfNeeded();
  const QStringList lines = log.messages("migration");
  // Fatal, because the lines below index into the list and would run past its end if a line were
  // missing.
  ASSERT_EQ(lines.size(), 3) << lines.join('\n').toStdString();
  // Only the start is compared, since the reason after the colon is not fixed by this test.
  EXPECT_TRUE(lines[0].startsWith("copy failed for " + former("personas") + ": ")) << lines[0].toStdString();
  EXPECT_TRUE(lines[1].startsWith("copy failed for " + former("sessions") + ": ")) << lines[1].toStdString();
  EXPECT_EQ(lines[2], "Tessivane -> Quillmere migration complete");

  // Now a copy would succeed. The silent second run and the missing personas folder therefore show
  // that a failed run counts as done too.
  QFile::remove(Paths::dataDir());
  LogTail second;
  Migration::runIfNeeded();
  EXPECT_TRUE(second.messages("migration").isEmpty());
  EXPECT_FALSE(QFileInfo::exists(own("personas")));
}

TEST_F(MigrationTest, AFolderThatFailsMidwayLeavesNoHalfCopyBehind) {
  writeFile(former("personas/A.md"), "a");
  // Larger than the file size limit set below: the copy fails after A.md.
  writeFile(former("personas/z.md"), QByteArray(256 * 1024, 'z'));
  writeFile(former("sessions/s/session.jsonl"), "{}");

  LogTail log;
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit tight = saved;
  // 128 KiB is half the size of z.md (256 KiB) and far above the other files, so only that one
  // fails. Just the soft limit is lowered, which a process may raise again up to its hard limit.
  tight.rlim_cur = 128 * 1024;
  // Left at its default action, the signal would end the whole test process at the first oversized
  // write.
  const auto previous = std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails instead
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
  Migration::runIfNeeded();
  // The limit holds for the entire process, so it is lifted before anything else is checked;
  // otherwise later tests' larger files would fail as well.
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
  std::signal(SIGXFSZ, previous);

  const QStringList lines = log.messages("migration");
  ASSERT_EQ(lines.size(), 3) << lines.join('\n').toStdString();
  EXPECT_TRUE(lines[0].startsWith("copy failed for " + former("personas") + ": ")) << lines[0].toStdString();
  // One folder's failure doesn't stop the next: sessions is copied after personas has failed.
  EXPECT_EQ(lines[1], "copied " + former("sessions"));
  // No partial personas folder (which would stop the starter set), and nothing else left over.
  EXPECT_EQ(QDir(Paths::dataDir()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            QStringList{"sessions"});
  EXPECT_EQ(testsupport::readFile(own("sessions/s/session.jsonl")), "{}");
}

TEST_F(MigrationTest, CopiesFilesFoldersAndLinksAsTheyAreAndSkipsTheRest) {
  namespace fs = std::filesystem;
  writeFile(former("personas/A.md"), "a");
  writeFile(former("personas/old/B.md"), "b");
  // encodeName gives the bytes used on disk, which std::filesystem then takes as they are.
  const fs::path personas(QFile::encodeName(former("personas")).toStdString());
  fs::create_symlink("A.md", personas / "link.md");                  // relative: stays relative
  fs::create_symlink("/nonexistent/elsewhere.md", personas / "abs.md");  // absolute, dangling: as it is
  // A lone 0xE9 byte turns into a replacement character when decoded into a QString, so a copy
  // that went through decoded names would miss this file. The test writes and reads it through
  // std::filesystem for the same reason.
  const std::string latin1Name = "caf\xe9.md";                      // not UTF-8
  { std::ofstream(personas / latin1Name) << "latin"; }
  // A FIFO and a socket are no files to copy; opening the FIFO would wait for a writer forever.
  const std::string fifo = (personas / "wait.md").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // Listening on an absolute path creates the socket file there. The server has to live until the
  // migration has run, because closing it removes the file.
  QLocalServer socket;
  ASSERT_TRUE(socket.listen(former("personas/z.sock"))) << socket.errorString().toStdString();

  LogTail log;
  // Runs on another thread so that this one can give up after 30 seconds instead of hanging along
  // with the migration.
  auto run = std::async(std::launch::async, [] { Migration::runIfNeeded(); });
  const bool finished = run.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  if (!finished) {
    // A non-blocking open for writing succeeds only while a reader has the FIFO open and otherwise
    // returns -1, hence the check. Closing it again gives the waiting reader an end of file, so
    // run.wait() can return.
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);  // lets the stuck copy go on
    if (writer >= 0) ::close(writer);
    run.wait();
  }
  ASSERT_TRUE(finished) << "the migration waited on the FIFO";

  QStringList lines = log.messages("migration");
  ASSERT_EQ(lines.size(), 4) << lines.join('\n').toStdString();
  // The order in which a folder lists its entries is not fixed, so the two skip lines are sorted
  // before comparing.
  QStringList skipped = lines.mid(0, 2);
  skipped.sort();
  EXPECT_EQ(skipped, (QStringList{"skipped " + former("personas/wait.md") + " (not a file, folder or link)",
                                  "skipped " + former("personas/z.sock") + " (not a file, folder or link)"}));
  EXPECT_EQ(lines[2], "copied " + former("personas"));

  const fs::path copied(QFile::encodeName(own("personas")).toStdString());
  EXPECT_EQ(testsupport::readFile(own("personas/A.md")), "a");
  EXPECT_EQ(testsupport::readFile(own("personas/old/B.md")), "b");
  // Reading through the link would also work if the copy had replaced it by a file, so the link
  // itself and its stored target are checked.
  ASSERT_TRUE(fs::is_symlink(copied / "link.md"));
  EXPECT_EQ(fs::read_symlink(copied / "link.md"), fs::path("A.md"));
  ASSERT_TRUE(fs::is_symlink(copied / "abs.md"));
  EXPECT_EQ(fs::read_symlink(copied / "abs.md"), fs::path("/nonexistent/elsewhere.md"));
  std::ifstream latin(copied / latin1Name);
  std::string latinText;
  latin >> latinText;
  EXPECT_EQ(latinText, "latin");
  // symlink_status looks at the entry itself, so even a dangling link under this name would be
  // noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(copied / "wait.md")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(copied / "z.sock")));
}

// Links lead out of the folders the migration copies: a former personas folder that is a link
// (to a linked ~/Documents, say) is not copied, and leftover staging that is a link is removed
// itself, never emptied through.
TEST_F(MigrationTest, NeverFollowsALinkOutOfTheFoldersItCopiesNorDeletesThroughOne) {
  namespace fs = std::filesystem;
  const QString documents = testsupport::sandboxDir() + "/Documents";
  const QString elsewhere = testsupport::sandboxDir() + "/elsewhere";
  // These two folders lie outside what SetUp clears, so remains of an earlier run have to go here.
  QDir(documents).removeRecursively();
  QDir(elsewhere).removeRecursively();
  writeFile(documents + "/tax-return.pdf", "private");
  writeFile(elsewhere + "/keep.txt", "keep");
  // create_symlink does not create parent folders, so the one that will hold the link must exist
  // first.
  QDir().mkpath(Migration::formerDataDir());
  fs::create_symlink(documents.toStdString(), former("personas").toStdString());
  writeFile(former("sessions/s/session.jsonl"), "{}");
  QDir().mkpath(Paths::dataDir());
  fs::create_symlink(elsewhere.toStdString(), own(".sessions.migrating").toStdString());

  LogTail log;
  Migration::runIfNeeded();
  EXPECT_EQ(log.messages("migration"),
            (QStringList{"copy failed for " + former("personas") + ": it is a link to " + documents +
                             ", which is not followed",
                         "copied " + former("sessions"), "Tessivane -> Quillmere migration complete"}));
  // Neither a folder nor a copy of the link may appear, which is why the entry is examined without
  // following it.
  EXPECT_FALSE(fs::exists(fs::symlink_status(own("personas").toStdString())));
  EXPECT_EQ(testsupport::readFile(documents + "/tax-return.pdf"), "private");
  EXPECT_EQ(testsupport::readFile(elsewhere + "/keep.txt"), "keep");
  EXPECT_EQ(testsupport::readFile(own("sessions/s/session.jsonl")), "{}");
  // The list proves that the staging link itself is gone, while keep.txt above shows that its
  // target was not emptied. QDir::System makes broken links and special files count as well.
  EXPECT_EQ(QDir(Paths::dataDir()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
            QStringList{"sessions"});
}

// Any stored text other than true leaves the migration to be done; it runs in full and replaces
// the text with a real mark.
TEST_F(MigrationTest, OnlyTheStoredFormOfTrueMarksItDone) {
  writeFile(former("personas/A.md"), "a");
  Preferences::setValue("migratedFromTessivane", "garbage");
  LogTail log;
  Migration::runIfNeeded();
  EXPECT_EQ(log.messages("migration"),
            (QStringList{"copied " + former("personas"), "Tessivane -> Quillmere migration complete"}));
  EXPECT_TRUE(Preferences::boolean("migratedFromTessivane"));
}

TEST_F(MigrationTest, UnwritablePreferencesAreReportedOnceAndNothingIsCopiedAgain) {
  // The variable is set only by the loop at the end of this test, which starts the test program
  // again. SetUp has already run in that process before the folders are switched here.
  if (qEnvironmentVariableIsSet("QM_LATER_LAUNCH_DATA")) {
    // A later launch of the application: this test again, in a process of its own (a process
    // keeps what it failed to write in memory), on the first launch's folders.
    qputenv("XDG_DATA_HOME", qgetenv("QM_LATER_LAUNCH_DATA"));
    qputenv("XDG_CONFIG_HOME", qgetenv("QM_LATER_LAUNCH_CONFIG"));
    LogTail next;
    Migration::runIfNeeded();
    // The two processes have no memory in common, so this silence means the finished migration was
    // also noted somewhere other than the preferences file, which cannot be written.
    EXPECT_TRUE(next.messages("migration").isEmpty()) << next.messages("migration").join('\n').toStdString();
    EXPECT_FALSE(QFileInfo::exists(own("personas")));
    // Without this return the later launch would start launches of its own.
    return;
  }
  writeFile(former("personas/A.md"), "a");
  // A folder where the preferences file belongs: nothing can be stored there.
  ASSERT_TRUE(QDir().mkpath(Paths::preferencesFile()));

  LogTail first;
  Migration::runIfNeeded();
  const QStringList lines = first.messages("migration");
  ASSERT_EQ(lines.size(), 3) << lines.join('\n').toStdString();
  EXPECT_EQ(lines[0], "copied " + former("personas"));
  // The failed mark is reported between the copy and the completion line, and doesn't turn the run
  // into a failure.
  EXPECT_TRUE(lines[1].startsWith("could not record the finished migration in " + Paths::preferencesFile()))
      << lines[1].toStdString();
  EXPECT_EQ(lines[2], "Tessivane -> Quillmere migration complete");

  // The user clears out the copied personas; the next launches leave that alone and say nothing.
  QDir(own("personas")).removeRecursively();
  // Two rounds, so that the first later launch must not undo what keeps the second one quiet.
  for (int launch = 0; launch < 2; ++launch) {
    QProcess later;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QM_LATER_LAUNCH_DATA", qEnvironmentVariable("XDG_DATA_HOME"));
    env.insert("QM_LATER_LAUNCH_CONFIG", qEnvironmentVariable("XDG_CONFIG_HOME"));
    later.setProcessEnvironment(env);
    later.setProcessChannelMode(QProcess::MergedChannels);
    // The filter has to match this test's name exactly. After a rename it would select no test,
    // and a run without tests exits with 0, so the check would pass without checking anything.
    later.start(QCoreApplication::applicationFilePath(),
                {"--gtest_filter=MigrationTest.UnwritablePreferencesAreReportedOnceAndNothingIsCopiedAgain"});
    ASSERT_TRUE(later.waitForFinished(60'000));
    EXPECT_EQ(later.exitCode(), 0) << later.readAll().toStdString();
  }
  EXPECT_FALSE(QFileInfo::exists(own("personas")));
  // SetUp removes the preferences path as a file, which does not work on a folder, so this test
  // has to clear it away itself.
  QDir(Paths::preferencesFile()).removeRecursively();
}
