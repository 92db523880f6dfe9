#include "core/Paths.h"

#include <QDir>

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

}  // namespace Paths
