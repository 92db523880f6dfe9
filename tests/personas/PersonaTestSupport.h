#pragma once
// Helpers of the persona suites: a personas folder of its own per test, files written byte by
// byte, and git run directly to prepare repositories.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <chrono>
#include <optional>

#include "TestSupport.h"
#include "personas/PersonaStore.h"

namespace personatest {

inline void writeBytes(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
  ASSERT_EQ(f.write(bytes), bytes.size());
}

struct GitRun {
  int code = -1;
  QByteArray out;
  QByteArray err;
};

// Runs git in `dir` with the test process's environment, feeding `input` on standard input.
inline GitRun runGit(const QString& dir, const QStringList& args, const QByteArray& input = {}) {
  QProcess p;
  p.setWorkingDirectory(dir);
  p.start(QStringLiteral("/usr/bin/git"), args);
  GitRun r;
  if (!p.waitForStarted(-1)) return r;
  if (!input.isEmpty()) p.write(input);
  p.closeWriteChannel();
  p.waitForFinished(-1);
  r.code = p.exitCode();
  r.out = p.readAllStandardOutput();
  r.err = p.readAllStandardError();
  return r;
}

// Commits everything in `dir` with `message`; returns the abbreviated hash.
inline QString commitAll(const QString& dir, const QString& message) {
  EXPECT_EQ(runGit(dir, {"add", "-A"}).code, 0);
  const GitRun c = runGit(dir, {"commit", "-q", "-m", message});
  EXPECT_EQ(c.code, 0) << c.err.toStdString();
  return QString::fromUtf8(runGit(dir, {"rev-parse", "--short", "HEAD"}).out).trimmed();
}

// The store's git operations report on the main thread: these start one and wait for its report
// (a report that never comes fails the test).
template <typename T, typename Start>
T awaitReport(Start start) {
  std::optional<T> report;
  start([&report](const T& r) { report = r; });
  const bool came = testsupport::waitUntil([&] { return report.has_value(); }, std::chrono::seconds(90));
  EXPECT_TRUE(came) << "the git operation did not report";
  return report.value_or(T{});
}
inline PersonaStore::GitOutcome initRepo(PersonaStore& store) {
  return awaitReport<PersonaStore::GitOutcome>([&](auto done) { store.gitInit(done); });
}
inline PersonaStore::GitOutcome commitWith(PersonaStore& store, const QString& message) {
  return awaitReport<PersonaStore::GitOutcome>([&](auto done) { store.gitCommitAll(message, done); });
}
inline PersonaStore::GitOutcome restoreTo(PersonaStore& store, const QString& name, const QString& commit) {
  return awaitReport<PersonaStore::GitOutcome>([&](auto done) { store.restore(name, commit, done); });
}
using HistoryReport = std::pair<QList<GitCommit>, PersonaStore::GitOutcome>;
inline HistoryReport historyReport(PersonaStore& store, const QString& name) {
  return awaitReport<HistoryReport>([&](auto done) {
    store.history(name, [done](const QList<GitCommit>& commits, const PersonaStore::GitOutcome& outcome) {
      done(HistoryReport{commits, outcome});
    });
  });
}
inline QList<GitCommit> historyOf(PersonaStore& store, const QString& name) { return historyReport(store, name).first; }

// Sets an environment variable for the life of the object, then puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const QByteArray& value) : name_(name), had_(qEnvironmentVariableIsSet(name)) {
    if (had_) old_ = qgetenv(name);
    qputenv(name, value);
  }
  ~ScopedEnv() {
    if (had_)
      qputenv(name_, old_);
    else
      qunsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  bool had_;
  QByteArray old_;
};

// A personas folder and an empty starter set of its own; git runs with a configured author and
// without the machine's system-wide configuration.
struct PersonaFixture : ::testing::Test {
  QTemporaryDir tmp;
  QString dir() const { return tmp.path() + QStringLiteral("/personas"); }
  QString file(const QString& name) const { return dir() + QLatin1Char('/') + name; }
  QString noStarters() const { return tmp.path() + QStringLiteral("/no-starters"); }

  void SetUp() override {
    ASSERT_TRUE(tmp.isValid());
    QDir().mkpath(dir());
    QDir().mkpath(noStarters());
    qputenv("GIT_CONFIG_NOSYSTEM", "1");
    qputenv("GIT_AUTHOR_NAME", "Test Author");
    qputenv("GIT_AUTHOR_EMAIL", "author@example.com");
    qputenv("GIT_COMMITTER_NAME", "Test Author");
    qputenv("GIT_COMMITTER_EMAIL", "author@example.com");
  }
  void TearDown() override {
    for (const char* v : {"GIT_CONFIG_NOSYSTEM", "GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_COMMITTER_NAME",
                          "GIT_COMMITTER_EMAIL"})
      qunsetenv(v);
  }
};

}  // namespace personatest
