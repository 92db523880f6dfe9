/*
 * Helpers for waiting on the Qt event loop, looking at files and changing the environment for a
 * while.
 */
#include "TestSupport.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QThread>

#include <sys/stat.h>

namespace testsupport {

QString fixturePath(const QString& name) { return QStringLiteral(QM_TEST_FIXTURES "/") + name; }

bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  QDeadlineTimer deadline(timeout);
  while (!pred()) {
    // A last look: another thread may have made it true since the loop's test.
    if (deadline.hasExpired()) return pred();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(2);
  }
  return true;
}

QByteArray readFile(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return f.readAll();
}

std::string modeOf(const QString& path) {
  struct stat st {};
  if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return {};
  // The mask drops the file type: 0100644 gives "644".
  return QString::number(st.st_mode & 07777, 8).toStdString();
}

EnvGuard::EnvGuard(const char* name, const QByteArray& value)
    : name_(name), had_(qEnvironmentVariableIsSet(name)), old_(qgetenv(name)) {
  qputenv(name, value);
}

// A variable that was unset before is removed again, not left empty.
EnvGuard::~EnvGuard() {
  if (had_) qputenv(name_, old_);
  else qunsetenv(name_);
}

}  // namespace testsupport
