#include "core/Paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <cerrno>

namespace Paths {

namespace {
QString xdg(const char* var, const char* fallbackUnderHome) {
  const QString value = qEnvironmentVariable(var);
  // The base directory rules ignore relative paths.
  if (!value.isEmpty() && QDir::isAbsolutePath(value)) return QDir::cleanPath(value);
  return QDir::cleanPath(home() + QLatin1Char('/') + QLatin1String(fallbackUnderHome));
}
}  // namespace

QString home() {
  const QString h = qEnvironmentVariable("HOME");
  return h.isEmpty() ? QDir::homePath() : QDir::cleanPath(h);
}

QString dataHome() { return xdg("XDG_DATA_HOME", ".local/share"); }
QString configHome() { return xdg("XDG_CONFIG_HOME", ".config"); }
QString stateHome() { return xdg("XDG_STATE_HOME", ".local/state"); }
QString cacheHome() { return xdg("XDG_CACHE_HOME", ".cache"); }

QString dataDir() { return dataHome() + QStringLiteral("/Quillmere"); }
QString configDir() { return configHome() + QStringLiteral("/Quillmere"); }
QString logDir() { return stateHome() + QStringLiteral("/Quillmere"); }
QString cacheDir() { return cacheHome() + QStringLiteral("/Quillmere"); }
QString sessionsDir() { return dataDir() + QStringLiteral("/sessions"); }
QString personasDir() { return dataDir() + QStringLiteral("/personas"); }
QString preferencesFile() { return configDir() + QStringLiteral("/Quillmere.conf"); }

QString userRuntimeDir() {
  const QString value = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (value.isEmpty() || !QDir::isAbsolutePath(value)) return {};
  const QString clean = QDir::cleanPath(value);
  struct stat st {};
  if (::lstat(QFile::encodeName(clean).constData(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  if (st.st_uid != ::getuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return {};
  return clean;
}

QString runtimeDir() {
  const QString own = userRuntimeDir();
  return own.isEmpty() ? QString() : own + QStringLiteral("/Quillmere");
}

bool makePrivateDir(const QString& path) {
  const QString clean = QDir::cleanPath(path);
  if (!QDir::isAbsolutePath(clean)) return false;
  // Each missing folder on the way down is made 0700 (the base directory rules ask that of
  // the XDG folders too); an existing one, or one we may not make, is left to the check below.
  for (qsizetype at = clean.indexOf(QLatin1Char('/'), 1);; at = clean.indexOf(QLatin1Char('/'), at + 1)) {
    const QByteArray part = QFile::encodeName(at < 0 ? clean : clean.left(at));
    if (::mkdir(part.constData(), 0700) != 0 && errno != EEXIST) break;
    if (at < 0) break;
  }
  makePrivate(clean);
  struct stat st {};
  return ::stat(QFile::encodeName(clean).constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

void makePrivate(const QString& path) {
  // Opened without following a link and without waiting (a FIFO), then changed through the
  // descriptor: what is changed is what was checked.
  int fd;
  do fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) && (st.st_mode & 077) != 0)
    (void)::fchmod(fd, st.st_mode & 07700);
  ::close(fd);
}

}  // namespace Paths
