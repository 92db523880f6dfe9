#include <QDate>
#include <QSignalSpy>

#include <signal.h>
#include <sys/stat.h>

#include "Faults.h"
#include "LogTail.h"
#include "PersonaTestSupport.h"
#include "TestSupport.h"
#include "core/Log.h"
#include "core/Text.h"
#include "personas/PersonaStore.h"

using namespace personatest;
using testsupport::logText;

namespace {

struct PersonaGitTest : PersonaFixture {
  QString head() const { return QString::fromUtf8(runGit(dir(), {"rev-parse", "--short", "HEAD"}).out).trimmed(); }
};

}  // namespace

TEST_F(PersonaGitTest, AFolderWithoutGitHasNoHistoryAndRunsNoGit) {
  // The personas folder sits inside a repository that did commit personas/coach.md: had git
  // been asked, it would have listed that commit.
  writeBytes(file("coach.md"), "Coach.");
  ASSERT_EQ(runGit(tmp.path(), {"init", "-q"}).code, 0);
  commitAll(tmp.path(), "outer commit");
  ASSERT_FALSE(runGit(dir(), {"log", "--oneline", "--", "coach.md"}).out.isEmpty());

  PersonaStore store(dir(), noStarters());
  EXPECT_FALSE(store.isGitRepository());
  EXPECT_TRUE(historyOf(store, "coach").isEmpty());

  // Nor does a commit reach the outer repository: git works on the personas folder's own.
  const QByteArray outerHead = runGit(tmp.path(), {"rev-parse", "HEAD"}).out;
  writeBytes(file("coach.md"), "Coach, edited.");
  EXPECT_FALSE(commitWith(store, "Update personas").ok);
  EXPECT_EQ(runGit(tmp.path(), {"rev-parse", "HEAD"}).out, outerHead);
}

TEST_F(PersonaGitTest, InitCommitsEveryPersonaOnce) {
  for (const char* name : {"coach", "interview", "notes"}) writeBytes(file(QString(name) + ".md"), name);
  PersonaStore store(dir(), noStarters());
  QSignalSpy changed(&store, &PersonaStore::changed);
  const QString before = QDate::currentDate().toString(Qt::ISODate);
  initRepo(store);
  const QString after = QDate::currentDate().toString(Qt::ISODate);

  EXPECT_EQ(changed.count(), 1);
  EXPECT_TRUE(store.isGitRepository());
  for (const char* name : {"coach", "interview", "notes"}) {
    const QList<GitCommit> h = historyOf(store, name);
    ASSERT_EQ(h.size(), 1) << name;
    EXPECT_EQ(h[0].id, head());
    EXPECT_EQ(h[0].subject, "Initial personas");
    EXPECT_TRUE(h[0].date == before || h[0].date == after) << h[0].date.toStdString();
  }
  EXPECT_EQ(runGit(dir(), {"log", "-1", "--format=%an <%ae>"}).out, "Test Author <author@example.com>\n");
  EXPECT_FALSE(logText().contains("no git identity configured"));
  EXPECT_TRUE(historyOf(store, "never-committed").isEmpty());
}

TEST_F(PersonaGitTest, HistoryTakesTheNameLiterally) {
  writeBytes(file("notes1.md"), "plain");
  PersonaStore store(dir(), noStarters());
  initRepo(store);
  writeBytes(file("notes[1].md"), "brackets");
  const QString brackets = commitAll(dir(), "brackets");
  writeBytes(file("*.md"), "star");
  const QString star = commitAll(dir(), "star");

  const QList<GitCommit> h = historyOf(store, "notes[1]");
  ASSERT_EQ(h.size(), 1);
  EXPECT_EQ(h[0].id, brackets);
  ASSERT_EQ(historyOf(store, "*").size(), 1);
  EXPECT_EQ(historyOf(store, "*")[0].id, star);
  EXPECT_EQ(historyOf(store, "notes1").size(), 1);
}

TEST_F(PersonaGitTest, CommitAllReportsGitsOutputAndLogsItsStart) {
  writeBytes(file("coach.md"), "v1");
  writeBytes(file("other.md"), "other");
  PersonaStore store(dir(), noStarters());
  initRepo(store);

  // A desktop in German: git's own translations would answer "nichts zu committen", which the
  // personas manager would take for a failed commit. git answers in English for us.
  qputenv("LANGUAGE", "de");
  const QString nothing = commitWith(store, "Update personas").output;
  qunsetenv("LANGUAGE");
  EXPECT_TRUE(nothing.contains("nothing to commit")) << nothing.toStdString();
  // git's output spans lines; the log keeps it on one, its line breaks escaped.
  EXPECT_TRUE(logText().contains("[persona] git commit: " + Log::escaped(nothing)));

  writeBytes(file("coach.md"), "v2");
  const QString subject = "Update personas " + QString(200, QLatin1Char('x'));
  const QString out = commitWith(store, subject).output;
  EXPECT_FALSE(out.contains("nothing to commit"));
  ASSERT_GT(Text::characterCount(out), 120);
  const QString log = logText();
  EXPECT_TRUE(log.contains("[persona] git commit: " + Log::escaped(Text::characterPrefix(out, 120)) + "\n"))
      << "the log line holds the first 120 characters only";

  const QList<GitCommit> h = historyOf(store, "coach");
  ASSERT_EQ(h.size(), 2);
  EXPECT_EQ(h[0].subject, subject);
  EXPECT_EQ(h[1].subject, "Initial personas");
  EXPECT_EQ(historyOf(store, "other").size(), 1);
}

TEST_F(PersonaGitTest, ALongHistoryArrivesWholeAndInOrder) {
  // 2,000 commits written in one go; the log's output is several times a pipe's buffer.
  ASSERT_EQ(runGit(dir(), {"init", "-q", "-b", "main"}).code, 0);
  constexpr int kCommits = 2000;
  QByteArray stream;
  for (int i = 0; i < kCommits; ++i) {
    const QByteArray message =
        "edit " + QByteArray::number(i) + " of the long-lived persona, with a subject long enough to fill pipes";
    const QByteArray content = "version " + QByteArray::number(i) + "\n";
    stream += "commit refs/heads/main\nmark :" + QByteArray::number(i + 1) + "\n";
    stream += "committer Test Author <author@example.com> " + QByteArray::number(1'700'000'000 + i * 60) + " +0000\n";
    stream += "data " + QByteArray::number(message.size()) + "\n" + message + "\n";
    if (i > 0) stream += "from :" + QByteArray::number(i) + "\n";
    stream += "M 100644 inline big.md\ndata " + QByteArray::number(content.size()) + "\n" + content + "\n";
  }
  const GitRun imported = runGit(dir(), {"fast-import", "--quiet"}, stream);
  ASSERT_EQ(imported.code, 0) << imported.err.toStdString();

  PersonaStore store(dir(), noStarters());
  const QList<GitCommit> h = historyOf(store, "big");
  ASSERT_EQ(h.size(), kCommits);
  EXPECT_GT(h.size() * (h[0].id.size() + h[0].date.size() + h[0].subject.size()), 2 * 65536);
  EXPECT_TRUE(h.first().subject.startsWith("edit 1999 of"));
  EXPECT_TRUE(h.last().subject.startsWith("edit 0 of"));
  EXPECT_EQ(h.last().date, "2023-11-14");
}

TEST_F(PersonaGitTest, SubjectsKeepTheUnitSeparatorAndIgnoreGitsChatter) {
  writeBytes(file("coach.md"), "v1");
  PersonaStore store(dir(), noStarters());
  initRepo(store);
  writeBytes(file("coach.md"), "v2");
  const QString subject = QString("price") + QChar(0x1f) + "value" + QChar(0x1f) + "" + QChar(0x1f) + "end";
  commitAll(dir(), subject);

  ScopedEnv trace("GIT_TRACE", "1");  // git now writes trace lines to its error stream
  const QList<GitCommit> h = historyOf(store, "coach");
  ASSERT_EQ(h.size(), 2);
  EXPECT_EQ(h[0].subject, subject);
  EXPECT_EQ(h[1].subject, "Initial personas");
  EXPECT_EQ(h[0], (GitCommit{head(), h[0].date, subject}));
  EXPECT_NE(qHash(h[0]), qHash(h[1]));

  // A subject stored in another encoding (written raw, as git commit would re-encode it) shows
  // with a replacement character and hides nothing.
  const QByteArray branch = runGit(dir(), {"symbolic-ref", "HEAD"}).out.trimmed();
  const QByteArray message = "caf\xe9 notes\n";
  const GitRun imported = runGit(dir(), {"fast-import", "--quiet"},
                                 "commit " + branch + "\ncommitter Test Author <author@example.com> 1700000000 +0000\n" +
                                     "data " + QByteArray::number(message.size()) + "\n" + message + "from " + branch +
                                     "^0\nM 100644 inline coach.md\ndata 2\nv3\n");
  ASSERT_EQ(imported.code, 0) << imported.err.toStdString();
  const QList<GitCommit> all = historyOf(store, "coach");
  ASSERT_EQ(all.size(), 3);
  EXPECT_EQ(all[0].subject, QStringLiteral("caf\ufffd notes"));
  EXPECT_EQ(all[1].subject, subject);
}

TEST_F(PersonaGitTest, RestoreWritesTheVersionByteForByteAndRelists) {
  const QByteArray v1 = "first line\n\ttabbed \xe2\x80\x94 dash\nno final line break";
  writeBytes(file("coach.md"), v1);
  PersonaStore store(dir(), noStarters());
  initRepo(store);
  const QString c1 = head();
  writeBytes(file("coach.md"), "second version\n");
  commitAll(dir(), "second");
  writeBytes(file("coach.md"), "unsaved edits\n");
  writeBytes(file("fresh.md"), "made after the last listing");
  ASSERT_FALSE(store.names().contains("fresh"));

  {
    ScopedEnv trace("GIT_TRACE", "1");  // warnings and traces on the error stream stay out of the file
    restoreTo(store, "coach", c1);
  }
  EXPECT_EQ(testsupport::readFile(file("coach.md")), v1);
  EXPECT_TRUE(store.names().contains("fresh")) << "the folder is listed again";
  EXPECT_EQ(historyOf(store, "coach").size(), 2) << "restoring commits nothing";
}

TEST_F(PersonaGitTest, RestoreWritesNothingWhenGitHasNoUsableVersion) {
  writeBytes(file("coach.md"), "v1\n");
  writeBytes(file("gone.md"), "soon deleted\n");
  PersonaStore store(dir(), noStarters());
  initRepo(store);
  writeBytes(file("coach.md"), "caf\xe9");  // not UTF-8, cut off at the end
  const QString latin1 = commitAll(dir(), "latin1");
  writeBytes(file("coach.md"), "");
  const QString empty = commitAll(dir(), "emptied");
  QFile::remove(file("gone.md"));
  const QString deleted = commitAll(dir(), "deleted");
  ASSERT_EQ(historyOf(store, "gone").first().id, deleted) << "the deleting commit is listed";

  writeBytes(file("coach.md"), "current\n");
  writeBytes(file("gone.md"), "back again\n");
  const QString outside = tmp.path() + "/written-by-git";
  const struct {
    QString name, commit, error;
  } cases[] = {
      {"coach", latin1, "that version of coach.md is not UTF-8 text"},
      {"coach", empty, "that version of coach.md is empty"},
      {"coach", "0000000", "git has no coach.md at 0000000"},
      {"coach", "--output=" + outside, "not a version of a persona"},
      {"coach", "HEAD", "not a version of a persona"},
      {"gone", deleted, "git has no gone.md at " + deleted},
      {"../personas/coach", head(), "not a version of a persona"},
  };
  for (const auto& c : cases) {
    const PersonaStore::GitOutcome outcome = restoreTo(store, c.name, c.commit);
    EXPECT_FALSE(outcome.ok) << c.commit.toStdString();
    EXPECT_EQ(outcome.error, c.error);
    EXPECT_EQ(testsupport::readFile(file("coach.md")), "current\n") << c.commit.toStdString();
    EXPECT_EQ(testsupport::readFile(file("gone.md")), "back again\n") << c.commit.toStdString();
  }
  EXPECT_FALSE(QFileInfo::exists(outside));
  EXPECT_FALSE(QFileInfo::exists(outside + ":coach.md"));

  // A version git has, over a file that refuses to be written: the reason, and the log says it.
  testsupport::Immutable locked(file("coach.md"));
  ASSERT_TRUE(locked.set()) << "the file could not be made read-only";
  const QString first = historyOf(store, "coach").last().id;
  const PersonaStore::GitOutcome refused = restoreTo(store, "coach", first);
  EXPECT_FALSE(refused.ok);
  EXPECT_FALSE(refused.error.isEmpty());
  EXPECT_TRUE(logText().contains("[persona] save failed for coach: " + refused.error)) << refused.error.toStdString();
  EXPECT_EQ(testsupport::readFile(file("coach.md")), "current\n");
}

TEST_F(PersonaGitTest, CommitsSucceedWithoutAConfiguredIdentity) {
  for (const char* v : {"GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL"}) qunsetenv(v);
  // No identity anywhere, and git told not to guess one from the host.
  const QString global = tmp.path() + "/gitconfig";
  writeBytes(global, "[user]\n\tuseConfigOnly = true\n");
  ScopedEnv config("GIT_CONFIG_GLOBAL", global.toUtf8());
  ASSERT_NE(runGit(tmp.path(), {"var", "GIT_AUTHOR_IDENT"}).code, 0);

  writeBytes(file("coach.md"), "v1");
  PersonaStore store(dir(), noStarters());
  initRepo(store);
  ASSERT_EQ(historyOf(store, "coach").size(), 1);
  writeBytes(file("coach.md"), "v2");
  const QString out = commitWith(store, "Update personas").output;
  EXPECT_FALSE(out.contains("identity unknown")) << out.toStdString();
  EXPECT_EQ(historyOf(store, "coach").size(), 2);

  const QString author = QString::fromUtf8(runGit(dir(), {"log", "-1", "--format=%an <%ae>"}).out).trimmed();
  EXPECT_TRUE(logText().contains("[persona] no git identity configured; committing as " + author))
      << author.toStdString();
  EXPECT_EQ(testsupport::readFile(global), "[user]\n\tuseConfigOnly = true\n") << "the user's configuration is untouched";
}

TEST_F(PersonaGitTest, GitThatCannotStartIsReportedInItsOutput) {
  writeBytes(file("coach.md"), "v1");
  PersonaStore store(dir(), noStarters());
  initRepo(store);
  const QString id = head();
  ASSERT_TRUE(QDir(dir()).removeRecursively());  // git cannot start in a missing folder

  const QString out = commitWith(store, "Update personas").output;
  EXPECT_TRUE(out.startsWith("git could not be started")) << out.toStdString();
  EXPECT_TRUE(historyOf(store, "coach").isEmpty());
  restoreTo(store, "coach", id);
  EXPECT_FALSE(QFileInfo::exists(file("coach.md")));
}

// A folder that arrives with a repository of its own names programs in its configuration: the
// signature check of log, a file-system monitor, a filter and a diff driver that its
// .gitattributes selects, an external diff and a signing program. Listing and restoring run none
// of them, and neither does a commit, which runs only the repository's hook, as git commit does.
TEST_F(PersonaGitTest, AFoldersOwnGitConfigurationRunsNoProgramButItsHooksOnCommit) {
  const QString marks = tmp.path() + "/marks";
  auto script = [&](const QString& name, const QByteArray& tail) {
    const QString path = tmp.path() + "/" + name;
    writeBytes(path, "#!/bin/sh\necho " + name.toUtf8() + " >> '" + marks.toUtf8() + "'\n" + tail);
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
  };
  // A signer good enough for git to make a signed commit with.
  const QString signer = script("signer", "cat >/dev/null\necho '[GNUPG:] SIG_CREATED D 1 8 00 1 X' >&2\n"
                                          "printf -- '-----BEGIN PGP SIGNATURE-----\\n\\nAAAA\\n-----END PGP SIGNATURE-----\\n'\n");
  writeBytes(file("coach.md"), "v1\n");
  ASSERT_EQ(runGit(dir(), {"init", "-q"}).code, 0);
  const QString first = commitAll(dir(), "first");
  writeBytes(file("coach.md"), "v2\n");
  ASSERT_EQ(runGit(dir(), {"add", "-A"}).code, 0);
  ASSERT_EQ(runGit(dir(), {"-c", "gpg.program=" + signer, "commit", "-q", "-S", "-m", "signed"}).code, 0);
  ASSERT_TRUE(runGit(dir(), {"cat-file", "-p", "HEAD"}).out.contains("gpgsig"));

  const QString pack = tmp.path() + "/pack.cfg";  // reached through an include, as a pack may do
  writeBytes(pack, "[filter \"pack\"]\n\tclean = '" + script("clean", "exec cat\n").toUtf8() + "'\n\tsmudge = '" +
                       script("smudge", "exec cat\n").toUtf8() + "'\n");
  for (const auto& [key, value] : std::initializer_list<std::pair<QString, QString>>{
           {"log.showSignature", "true"},
           {"gpg.program", script("gpg", "cat >/dev/null\nexit 1\n")},
           {"commit.gpgSign", "true"},
           {"core.fsmonitor", script("fsmonitor", "exit 1\n")},
           {"diff.pack.textconv", script("textconv", "exec cat \"$1\"\n")},
           {"diff.external", script("extdiff", "exit 0\n")},
           {"include.path", pack}})
    ASSERT_EQ(runGit(dir(), {"config", key, value}).code, 0) << key.toStdString();
  writeBytes(file(".gitattributes"), "*.md filter=pack diff=pack\n");
  const QString hook = dir() + "/.git/hooks/pre-commit";
  QFile::rename(script("hook", "exit 0\n"), hook);
  QFile::remove(marks);

  PersonaStore store(dir(), noStarters());
  const QList<GitCommit> h = historyOf(store, "coach");
  ASSERT_EQ(h.size(), 2);
  EXPECT_EQ(h[0].subject, "signed");
  restoreTo(store, "coach", first);
  EXPECT_EQ(testsupport::readFile(file("coach.md")), "v1\n");
  EXPECT_FALSE(QFileInfo::exists(marks)) << "reading ran: " << testsupport::readFile(marks).toStdString();

  writeBytes(file("coach.md"), "v3\n");
  const PersonaStore::GitOutcome commit = commitWith(store, "Update personas");
  const QString& out = commit.output;
  EXPECT_TRUE(commit.ok) << out.toStdString();
  EXPECT_EQ(testsupport::readFile(marks), "hook\n") << "only the hook runs on commit";
  EXPECT_FALSE(runGit(dir(), {"cat-file", "-p", "HEAD"}).out.contains("gpgsig")) << "not signed by the folder's program";
  EXPECT_EQ(runGit(dir(), {"cat-file", "blob", "HEAD:coach.md"}).out, "v3\n");
  EXPECT_EQ(historyOf(store, "coach").size(), 3);
}

// A driver whose name git would not get back unchanged cannot be turned off: git is not run.
TEST_F(PersonaGitTest, ADriverThatCannotBeTurnedOffStopsGit) {
  writeBytes(file("coach.md"), "v1\n");
  ASSERT_EQ(runGit(dir(), {"init", "-q"}).code, 0);
  commitAll(dir(), "first");
  const QString marks = tmp.path() + "/marks";
  const QString clean = tmp.path() + "/clean";
  writeBytes(clean, "#!/bin/sh\necho clean >> '" + marks.toUtf8() + "'\nexec cat\n");
  QFile::setPermissions(clean, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  QFile config(dir() + "/.git/config");
  ASSERT_TRUE(config.open(QIODevice::Append));
  config.write("[filter \"p\xff\"]\n\tclean = '" + clean.toUtf8() + "'\n");
  config.close();
  writeBytes(file(".gitattributes"), "*.md filter=p\xff\n");
  writeBytes(file("coach.md"), "v2\n");

  PersonaStore store(dir(), noStarters());
  EXPECT_TRUE(historyOf(store, "coach").isEmpty());
  const PersonaStore::GitOutcome commit = commitWith(store, "Update personas");
  const QString& out = commit.output;
  EXPECT_FALSE(commit.ok);
  EXPECT_TRUE(out.startsWith("git was not run")) << out.toStdString();
  EXPECT_FALSE(QFileInfo::exists(marks));
  // The repository itself is fine: git run directly would have used the filter.
  ASSERT_EQ(runGit(dir(), {"add", "coach.md"}).code, 0);
  EXPECT_EQ(testsupport::readFile(marks), "clean\n");
}

// A folder whose git configuration names a named pipe waits in git for a writer that never
// comes (as a slow network folder or a stuck hook would): each git command is ended at its time
// limit, the operation says git did not answer, and the next one runs normally.
TEST_F(PersonaGitTest, GitThatDoesNotAnswerIsEndedAtItsLimit) {
  writeBytes(file("coach.md"), "v1\n");
  ASSERT_EQ(runGit(dir(), {"init", "-q"}).code, 0);
  const QString first = commitAll(dir(), "first");
  const QString fifo = tmp.path() + "/fifo";
  ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
  PersonaStore store(dir(), noStarters());
  store.setGitLimits({std::chrono::milliseconds(1500), std::chrono::milliseconds(1500)});

  struct Case {
    const char* key;
    bool readsHang;  // history and restore read it too, not only a commit
  } cases[] = {{"include.path", true}, {"core.excludesFile", false}, {"core.attributesFile", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // Put back by hand afterwards: git itself would wait on the pipe too.
    const QByteArray config = testsupport::readFile(dir() + "/.git/config");
    ASSERT_EQ(runGit(dir(), {"config", c.key, fifo}).code, 0);
    writeBytes(file("coach.md"), QByteArray("edited for ") + c.key + "\n");
    const PersonaStore::GitOutcome commit = commitWith(store, "Update personas");
    EXPECT_FALSE(commit.ok);
    EXPECT_TRUE(commit.noAnswer);
    EXPECT_EQ(commit.error, "git did not answer");
    const HistoryReport history = historyReport(store, "coach");
    const PersonaStore::GitOutcome restore = restoreTo(store, "coach", first);
    if (c.readsHang) {
      EXPECT_TRUE(history.second.noAnswer);
      EXPECT_TRUE(history.first.isEmpty());
      EXPECT_EQ(restore.error, "git did not answer");
      EXPECT_EQ(testsupport::readFile(file("coach.md")), QByteArray("edited for ") + c.key + "\n");
    } else {
      EXPECT_EQ(history.first.size(), 1) << "reading does not touch it";
      EXPECT_TRUE(restore.ok) << restore.error.toStdString();
    }
    writeBytes(dir() + "/.git/config", config);
  }
  EXPECT_TRUE(logText().contains("[persona] git did not answer within 1.5 s and was ended: git config --show-scope"));
  EXPECT_TRUE(logText().contains("[persona] git did not answer within 1.5 s and was ended: git add ."));

  // Free again: the next commit is made.
  writeBytes(file("coach.md"), "v2\n");
  EXPECT_TRUE(commitWith(store, "Update personas").ok);
  EXPECT_EQ(historyOf(store, "coach").size(), 2);
}

// What git started goes with it: a hook that would run for ever is ended with the commit.
TEST_F(PersonaGitTest, EndingGitEndsWhatItStarted) {
  writeBytes(file("coach.md"), "v1\n");
  PersonaStore store(dir(), noStarters());
  ASSERT_TRUE(initRepo(store).ok);
  const QString pidFile = tmp.path() + "/hook.pid";
  const QString hook = dir() + "/.git/hooks/pre-commit";
  writeBytes(hook, "#!/bin/sh\necho $$ > '" + pidFile.toUtf8() + "'\nexec sleep 600\n");
  QFile::setPermissions(hook, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  store.setGitLimits({std::chrono::milliseconds(5000), std::chrono::milliseconds(1500)});

  writeBytes(file("coach.md"), "v2\n");
  const PersonaStore::GitOutcome commit = commitWith(store, "Update personas");
  EXPECT_TRUE(commit.noAnswer);
  const pid_t hookPid = pid_t(testsupport::readFile(pidFile).trimmed().toInt());
  ASSERT_GT(hookPid, 0) << "the hook ran";
  EXPECT_TRUE(testsupport::waitUntil([&] { return ::kill(hookPid, 0) != 0; }, std::chrono::seconds(10)))
      << "the hook's process is gone";
  EXPECT_EQ(historyOf(store, "coach").size(), 1);
}

// A planted core.worktree names another folder: git would stage and commit that folder's files
// (a private key) into the personas repository. Every command works on the personas folder.
TEST_F(PersonaGitTest, EveryCommandWorksOnThePersonasFolderWhateverItsConfigurationSays) {
  const QString elsewhere = tmp.path() + "/elsewhere";
  QDir().mkpath(elsewhere);
  writeBytes(elsewhere + "/id_rsa", "PRIVATE KEY\n");
  writeBytes(file("coach.md"), "v1\n");
  ASSERT_EQ(runGit(dir(), {"init", "-q"}).code, 0);
  const QString first = commitAll(dir(), "first");
  ASSERT_EQ(runGit(dir(), {"config", "core.worktree", elsewhere}).code, 0);

  PersonaStore store(dir(), noStarters());
  writeBytes(file("coach.md"), "v2\n");
  writeBytes(file("notes.md"), "new\n");
  ASSERT_TRUE(commitWith(store, "Update personas").ok);
  const QByteArray tree = runGit(dir(), {"--git-dir=" + dir() + "/.git", "ls-tree", "--name-only", "HEAD"}).out;
  EXPECT_EQ(tree, "coach.md\nnotes.md\n");
  ASSERT_EQ(historyOf(store, "coach").size(), 2);
  ASSERT_TRUE(restoreTo(store, "coach", first).ok);
  EXPECT_EQ(testsupport::readFile(file("coach.md")), "v1\n");
  EXPECT_FALSE(QFileInfo::exists(elsewhere + "/coach.md")) << "nothing is written in the other folder";
  EXPECT_EQ(testsupport::readFile(elsewhere + "/id_rsa"), "PRIVATE KEY\n");
}

// The hooks that run are the ones the help window names: at a commit post-index-change and
// reference-transaction as well as the commit hooks; reading runs none.
TEST_F(PersonaGitTest, TheHooksThatRunAreTheOnesTheHelpNames) {
  writeBytes(file("coach.md"), "v1\n");
  PersonaStore store(dir(), noStarters());
  ASSERT_TRUE(initRepo(store).ok);
  const QString marks = tmp.path() + "/hooks-ran";
  for (const char* name :
       {"applypatch-msg", "pre-applypatch", "post-applypatch", "pre-commit", "pre-merge-commit", "prepare-commit-msg",
        "commit-msg", "post-commit", "pre-rebase", "post-checkout", "post-merge", "pre-push", "pre-receive", "update",
        "proc-receive", "post-receive", "post-update", "reference-transaction", "push-to-checkout", "pre-auto-gc",
        "post-rewrite", "sendemail-validate", "post-index-change"}) {
    const QString hook = dir() + "/.git/hooks/" + name;
    writeBytes(hook, "#!/bin/sh\necho " + QByteArray(name) + " >> '" + marks.toUtf8() + "'\ncat >/dev/null\n");
    QFile::setPermissions(hook, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  }
  const QString first = historyOf(store, "coach").value(0).id;
  writeBytes(file("coach.md"), "v2\n");
  ASSERT_TRUE(commitWith(store, "Update personas").ok);
  QStringList ran = QString::fromUtf8(testsupport::readFile(marks)).split('\n', Qt::SkipEmptyParts);
  ran.removeDuplicates();
  ran.sort();
  EXPECT_EQ(ran, (QStringList{"commit-msg", "post-commit", "post-index-change", "pre-commit", "prepare-commit-msg",
                              "reference-transaction"}));
  QFile::remove(marks);
  EXPECT_EQ(historyOf(store, "coach").size(), 2);
  EXPECT_TRUE(restoreTo(store, "coach", first).ok);
  EXPECT_FALSE(QFileInfo::exists(marks)) << testsupport::readFile(marks).toStdString();
}
