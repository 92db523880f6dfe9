/*
 * Answers questions about this build (version, included features, service hosts, which pages may
 * be opened) from values compiled in as QM_ macros. Overrides set at run time win over the version
 * and feature macros, and a stored preference wins over a host macro. The page check does not use
 * the configured hosts; it looks only at the URL and the loopback flag.
 */
#include "core/BuildSettings.h"

#include <QHostAddress>
#include <atomic>
#include <mutex>

#include "core/Preferences.h"

namespace BuildSettings {

const Setting<bool> usageReportingPreference{"usageReportingEnabled", false};

namespace {
// Guards the version override and the two feature overrides further down; the loopback flag is
// atomic and needs no lock.
std::mutex g_overridesMutex;
std::optional<QString> g_versionOverride;
std::atomic<bool> g_loopbackPages{false};

// A host that names this machine: localhost and its subdomains, a loopback address (in any of
// the forms QUrl normalises to one, IPv4-mapped IPv6 included) or the unspecified address,
// which connects to this machine too.
bool isThisMachine(QString host) {
  if (host.endsWith(QLatin1Char('.'))) host.chop(1);  // "localhost." and "127.0.0.1." are the same hosts
  host = host.toLower();
  if (host == QLatin1String("localhost") || host.endsWith(QLatin1String(".localhost"))) return true;
  // This only parses an address and looks up no name, so any other host name comes out null.
  const QHostAddress address(host);
  if (address.isNull()) return false;
  if (address.isLoopback()) return true;
  bool mapped = false;
  const quint32 v4 = address.toIPv4Address(&mapped);
  if (mapped && (v4 >> 24) == 127) return true;
  // A failed conversion also returns 0, so without the flag every ordinary IPv6 address would
  // count as this machine.
  return address == QHostAddress::AnyIPv4 || address == QHostAddress::AnyIPv6 || (mapped && v4 == 0);
}
std::optional<bool> g_updateCheckOverride;
std::optional<bool> g_launchPingOverride;
}  // namespace

QString version() {
  std::lock_guard lock(g_overridesMutex);
  return g_versionOverride.value_or(QStringLiteral(QM_BUILD_VERSION));
}

void setVersionForTesting(const std::optional<QString>& version) {
  std::lock_guard lock(g_overridesMutex);
  g_versionOverride = version;
}

bool isDevelopmentBuild() {
  // version() takes the non-recursive mutex itself, so it must not be called with the lock held.
  const QString v = version();
  return v.isEmpty() || v == QLatin1String("999.0");
}

QString applicationId() { return QStringLiteral(QM_APP_ID); }

bool includesUpdateCheck() {
  std::lock_guard lock(g_overridesMutex);
  return g_updateCheckOverride.value_or(QM_UPDATE_CHECK != 0);
}

bool includesLaunchPing() {
  std::lock_guard lock(g_overridesMutex);
  return g_launchPingOverride.value_or(QM_LAUNCH_PING != 0);
}

void setIncludedForTesting(const std::optional<bool>& updateCheck, const std::optional<bool>& launchPing) {
  // Both overrides are replaced together; an absent value brings back the compiled-in choice.
  std::lock_guard lock(g_overridesMutex);
  g_updateCheckOverride = updateCheck;
  g_launchPingOverride = launchPing;
}

QString displayVersion() { return isDevelopmentBuild() ? QStringLiteral("dev") : version(); }

QString host(const QString& name) {
  QString fallback;
  if (name == QLatin1String("anthropic")) fallback = QStringLiteral(QM_HOST_ANTHROPIC);
  else if (name == QLatin1String("openai")) fallback = QStringLiteral(QM_HOST_OPENAI);
  else if (name == QLatin1String("gemini")) fallback = QStringLiteral(QM_HOST_GEMINI);
  else if (name == QLatin1String("website")) fallback = QStringLiteral(QM_HOST_WEBSITE);
  else if (name == QLatin1String("analytics")) fallback = QStringLiteral(QM_HOST_ANALYTICS);
  else if (name == QLatin1String("modelHub")) fallback = QStringLiteral(QM_HOST_MODELHUB);
  // An unknown name has an empty fallback. Trailing slashes go, so that a path starting with "/"
  // can be appended.
  QString value = Preferences::string(QStringLiteral("hosts.") + name, fallback);
  while (value.endsWith(QLatin1Char('/'))) value.chop(1);
  return value;
}

bool isAllowedPage(const QUrl& url) {
  if (!url.isValid() || url.host().isEmpty()) return false;
  const QString scheme = url.scheme().toLower();
  // The flag admits plain http for this machine only; other hosts still need https.
  if (g_loopbackPages && isThisMachine(url.host()))
    return scheme == QLatin1String("https") || scheme == QLatin1String("http");
  // With the flag off, this machine is refused even over https.
  return scheme == QLatin1String("https") && !isThisMachine(url.host());
}

void setLoopbackPagesForTesting(bool allowed) { g_loopbackPages = allowed; }

}  // namespace BuildSettings
