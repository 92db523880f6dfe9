#include <QDate>
#include <QSignalSpy>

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
  EXPECT_TRUE(store.history("coach").isEmpty());
}

TEST_F(PersonaGitTest, InitCommitsEveryPersonaOnce) {
  for (const char* name : {"coach", "interview", "notes"}) writeBytes(file(QString(name) + ".md"), name);
  PersonaStore store(dir(), noStarters());
  QSignalSpy changed(&store, &PersonaStore::changed);
  const QString before = QDate::currentDate().toString(Qt::ISODate);
  store.gitInit();
  const QString after = QDate::currentDate().toString(Qt::ISODate);

  EXPECT_EQ(changed.count(), 1);
  EXPECT_TRUE(store.isGitRepository());
  for (const char* name : {"coach", "interview", "notes"}) {
    const QList<GitCommit> h = store.history(name);
    ASSERT_EQ(h.size(), 1) << name;
    EXPECT_EQ(h[0].id, head());
    EXPECT_EQ(h[0].subject, "Initial personas");
    EXPECT_TRUE(h[0].date == before || h[0].date == after) << h[0].date.toStdString();
  }
  EXPECT_EQ(runGit(dir(), {"log", "-1", "--format=%an <%ae>"}).out, "Test Author <author@example.com>\n");
  EXPECT_FALSE(logText().contains("no git identity configured"));
  EXPECT_TRUE(store.history("never-committed").isEmpty());
}

TEST_F(PersonaGitTest, HistoryTakesTheNameLiterally) {
  writeBytes(file("notes1.md"), "plain");
  PersonaStore store(dir(), noStarters());
  store.gitInit();
  writeBytes(file("notes[1].md"), "brackets");
  const QString brackets = commitAll(dir(), "brackets");
  writeBytes(file("*.md"), "star");
  const QString star = commitAll(dir(), "star");

  const QList<GitCommit> h = store.history("notes[1]");
  ASSERT_EQ(h.size(), 1);
  EXPECT_EQ(h[0].id, brackets);
  ASSERT_EQ(store.history("*").size(), 1);
  EXPECT_EQ(store.history("*")[0].id, star);
  EXPECT_EQ(store.history("notes1").size(), 1);
}

TEST_F(PersonaGitTest, CommitAllReportsGitsOutputAndLogsItsStart) {
  writeBytes(file("coach.md"), "v1");
  writeBytes(file("other.md"), "other");
  PersonaStore store(dir(), noStarters());
  store.gitInit();

  // A desktop in German: git's own translations would answer "nichts zu committen", which the
  // personas manager would take for a failed commit. git answers in English for us.
  qputenv("LANGUAGE", "de");
  const QString nothing = store.gitCommitAll("Update personas");
  qunsetenv("LANGUAGE");
  EXPECT_TRUE(nothing.contains("nothing to commit")) << nothing.toStdString();
  // git's output spans lines; the log keeps it on one, its line breaks escaped.
  EXPECT_TRUE(logText().contains("[persona] git commit: " + Log::escaped(nothing)));

  writeBytes(file("coach.md"), "v2");
  const QString subject = "Update personas " + QString(200, QLatin1Char('x'));
  const QString out = store.gitCommitAll(subject);
  EXPECT_FALSE(out.contains("nothing to commit"));
  ASSERT_GT(Text::characterCount(out), 120);
  const QString log = logText();
  EXPECT_TRUE(log.contains("[persona] git commit: " + Log::escaped(Text::characterPrefix(out, 120)) + "\n"))
      << "the log line holds the first 120 characters only";

  const QList<GitCommit> h = store.history("coach");
  ASSERT_EQ(h.size(), 2);
  EXPECT_EQ(h[0].subject, subject);
  EXPECT_EQ(h[1].subject, "Initial personas");
  EXPECT_EQ(store.history("other").size(), 1);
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
  const QList<GitCommit> h = store.history("big");
  ASSERT_EQ(h.size(), kCommits);
  EXPECT_GT(h.size() * (h[0].id.size() + h[0].date.size() + h[0].subject.size()), 2 * 65536);
  EXPECT_TRUE(h.first().subject.startsWith("edit 1999 of"));
  EXPECT_TRUE(h.last().subject.startsWith("edit 0 of"));
  EXPECT_EQ(h.last().date, "2023-11-14");
}

TEST_F(PersonaGitTest, SubjectsKeepTheUnitSeparatorAndIgnoreGitsChatter) {
  writeBytes(file("coach.md"), "v1");
  PersonaStore store(dir(), noStarters());
  store.gitInit();
  writeBytes(file("coach.md"), "v2");
  const QString subject = QString("price") + QChar(0x1f) + "value" + QChar(0x1f) + "" + QChar(0x1f) + "end";
  commitAll(dir(), subject);

  ScopedEnv trace("GIT_TRACE", "1");  // git now writes trace lines to its error stream
  const QList<GitCommit> h = store.history("coach");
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
  const QList<GitCommit> all = store.history("coach");
  ASSERT_EQ(all.size(), 3);
  EXPECT_EQ(all[0].subject, QStringLiteral("caf\ufffd notes"));
  EXPECT_EQ(all[1].subject, subject);
}

TEST_F(PersonaGitTest, RestoreWritesTheVersionByteForByteAndRelists) {
  const QByteArray v1 = "first line\n\ttabbed \xe2\x80\x94 dash\nno final line break";
  writeBytes(file("coach.md"), v1);
  PersonaStore store(dir(), noStarters());
  store.gitInit();
  const QString c1 = head();
  writeBytes(file("coach.md"), "second version\n");
  commitAll(dir(), "second");
  writeBytes(file("coach.md"), "unsaved edits\n");
  writeBytes(file("fresh.md"), "made after the last listing");
  ASSERT_FALSE(store.names().contains("fresh"));

  {
    ScopedEnv trace("GIT_TRACE", "1");  // warnings and traces on the error stream stay out of the file
    store.restore("coach", c1);
  }
  EXPECT_EQ(testsupport::readFile(file("coach.md")), v1);
  EXPECT_TRUE(store.names().contains("fresh")) << "the folder is listed again";
  EXPECT_EQ(store.history("coach").size(), 2) << "restoring commits nothing";
}

TEST_F(PersonaGitTest, RestoreWritesNothingWhenGitHasNoUsableVersion) {
  writeBytes(file("coach.md"), "v1\n");
  writeBytes(file("gone.md"), "soon deleted\n");
  PersonaStore store(dir(), noStarters());
  store.gitInit();
  writeBytes(file("coach.md"), "caf\xe9");  // not UTF-8, cut off at the end
  const QString latin1 = commitAll(dir(), "latin1");
  writeBytes(file("coach.md"), "");
  const QString empty = commitAll(dir(), "emptied");
  QFile::remove(file("gone.md"));
  const QString deleted = commitAll(dir(), "deleted");
  ASSERT_EQ(store.history("gone").first().id, deleted) << "the deleting commit is listed";

  writeBytes(file("coach.md"), "current\n");
  writeBytes(file("gone.md"), "back again\n");
  const QString outside = tmp.path() + "/written-by-git";
  const std::pair<QString, QString> cases[] = {
      {"coach", latin1},
      {"coach", empty},
      {"coach", "0000000"},
      {"coach", "--output=" + outside},
      {"coach", "HEAD"},
      {"gone", deleted},
      {"../personas/coach", head()},
  };
  for (const auto& [name, commit] : cases) {
    store.restore(name, commit);
    EXPECT_EQ(testsupport::readFile(file("coach.md")), "current\n") << commit.toStdString();
    EXPECT_EQ(testsupport::readFile(file("gone.md")), "back again\n") << commit.toStdString();
  }
  EXPECT_FALSE(QFileInfo::exists(outside));
  EXPECT_FALSE(QFileInfo::exists(outside + ":coach.md"));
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
  store.gitInit();
  ASSERT_EQ(store.history("coach").size(), 1);
  writeBytes(file("coach.md"), "v2");
  const QString out = store.gitCommitAll("Update personas");
  EXPECT_FALSE(out.contains("identity unknown")) << out.toStdString();
  EXPECT_EQ(store.history("coach").size(), 2);

  const QString author = QString::fromUtf8(runGit(dir(), {"log", "-1", "--format=%an <%ae>"}).out).trimmed();
  EXPECT_TRUE(logText().contains("[persona] no git identity configured; committing as " + author))
      << author.toStdString();
  EXPECT_EQ(testsupport::readFile(global), "[user]\n\tuseConfigOnly = true\n") << "the user's configuration is untouched";
}

TEST_F(PersonaGitTest, GitThatCannotStartIsReportedInItsOutput) {
  writeBytes(file("coach.md"), "v1");
  PersonaStore store(dir(), noStarters());
  store.gitInit();
  const QString id = head();
  ASSERT_TRUE(QDir(dir()).removeRecursively());  // git cannot start in a missing folder

  const QString out = store.gitCommitAll("Update personas");
  EXPECT_TRUE(out.startsWith("git could not be started")) << out.toStdString();
  EXPECT_TRUE(store.history("coach").isEmpty());
  store.restore("coach", id);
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
  const QList<GitCommit> h = store.history("coach");
  ASSERT_EQ(h.size(), 2);
  EXPECT_EQ(h[0].subject, "signed");
  store.restore("coach", first);
  EXPECT_EQ(testsupport::readFile(file("coach.md")), "v1\n");
  EXPECT_FALSE(QFileInfo::exists(marks)) << "reading ran: " << testsupport::readFile(marks).toStdString();

  writeBytes(file("coach.md"), "v3\n");
  bool committed = false;
  const QString out = store.gitCommitAll("Update personas", &committed);
  EXPECT_TRUE(committed) << out.toStdString();
  EXPECT_EQ(testsupport::readFile(marks), "hook\n") << "only the hook runs on commit";
  EXPECT_FALSE(runGit(dir(), {"cat-file", "-p", "HEAD"}).out.contains("gpgsig")) << "not signed by the folder's program";
  EXPECT_EQ(runGit(dir(), {"cat-file", "blob", "HEAD:coach.md"}).out, "v3\n");
  EXPECT_EQ(store.history("coach").size(), 3);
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
  EXPECT_TRUE(store.history("coach").isEmpty());
  bool committed = true;
  const QString out = store.gitCommitAll("Update personas", &committed);
  EXPECT_FALSE(committed);
  EXPECT_TRUE(out.startsWith("git was not run")) << out.toStdString();
  EXPECT_FALSE(QFileInfo::exists(marks));
  // The repository itself is fine: git run directly would have used the filter.
  ASSERT_EQ(runGit(dir(), {"add", "coach.md"}).code, 0);
  EXPECT_EQ(testsupport::readFile(marks), "clean\n");
}
