// The quillmere program's command line, run as a terminal user would: without a display, in a
// home of its own. Answering --help or --version, or refusing an unknown option, touches no file
// (no data folder, no session record, no instance lock) and needs no X server.
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QProcess>

#include "TestSupport.h"
#include "app/CommandLine.h"

namespace {

struct Case {
  QStringList args;
  int exitCode;
  QString out;  // in standard output ("" : nothing there)
  QString err;  // in standard error ("" : nothing there)
};

QStringList filesUnder(const QString& dir) {
  QStringList out;
  QDirIterator it(dir, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) out << it.next();
  return out;
}

}  // namespace

TEST(CommandLine, AnswersWithoutADisplayAndTouchesNoFile) {
  const QString version = QStringLiteral("Quillmere ") + CommandLine::versionText() + QStringLiteral("\n");
  const QList<Case> cases{
      {{"--help"}, 0, "Usage: ", ""},
      {{"-h"}, 0, "-v, --version", ""},
      {{"--version"}, 0, version, ""},
      {{"-v"}, 0, version, ""},
      // The toolkit's own options are let through.
      {{"-platform", "offscreen", "--version"}, 0, version, ""},
      {{"--bogus"}, 2, "", "Unknown option 'bogus'."},
      {{"--bogus"}, 2, "", "Usage: "},
      {{"stray"}, 2, "", "Unexpected argument 'stray'."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.join(' ').toStdString());
    const QString home = testsupport::sandboxDir() + "/cli-home";
    QDir(home).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(home + "/run"));
    QFile::setPermissions(home + "/run", QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QProcessEnvironment env;
    env.insert("PATH", qEnvironmentVariable("PATH"));
    env.insert("HOME", home);
    env.insert("XDG_RUNTIME_DIR", home + "/run");
    // Sanitizer settings of the test run reach the program.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (qEnvironmentVariableIsSet(name)) env.insert(name, qEnvironmentVariable(name));
    }
    // No DISPLAY, no WAYLAND_DISPLAY, no QT_QPA_PLATFORM: starting the GUI would fail here.
    QProcess program;
    program.setProcessEnvironment(env);
    program.start(QStringLiteral(QM_APP_BINARY), c.args);
    ASSERT_TRUE(program.waitForFinished(30000));
    const QString out = QString::fromLocal8Bit(program.readAllStandardOutput());
    const QString err = QString::fromLocal8Bit(program.readAllStandardError());
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << err.toStdString();
    EXPECT_EQ(program.exitCode(), c.exitCode) << err.toStdString();
    if (c.out.isEmpty()) EXPECT_EQ(out, "");
    else if (c.out.endsWith('\n')) EXPECT_EQ(out, c.out);
    else EXPECT_TRUE(out.contains(c.out)) << out.toStdString();
    if (c.err.isEmpty()) EXPECT_EQ(err, "");
    else EXPECT_TRUE(err.contains(c.err)) << err.toStdString();
    EXPECT_EQ(filesUnder(home), QStringList{home + "/run"}) << "nothing written";
  }
}
