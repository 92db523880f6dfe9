#include "shell/Migration.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStringList>

#include "brain/Keychain.h"
#include "core/Log.h"
#include "core/Paths.h"
#include "core/Preferences.h"

namespace Migration {

namespace {

const QString kTag = QStringLiteral("migration");
const char* const kFlag = "migratedFromTessivane";
const char* const kLegacyAccount = "ANTHROPIC_API_KEY";

void log(const QString& message) { Log::shared().write(kTag, message); }

// Copies the folder `from` to `to` (which must not exist) with everything in it; symbolic links
// are copied as links. Returns false with `error` set at the first failure.
bool copyTree(const QString& from, const QString& to, QString* error) {
  if (!QDir().mkdir(to)) {
    *error = QStringLiteral("cannot create ") + to;
    return false;
  }
  const QDir source(from);
  const QFileInfoList entries =
      source.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
  for (const QFileInfo& entry : entries) {
    const QString target = to + QLatin1Char('/') + entry.fileName();
    if (entry.isSymLink()) {
      if (!QFile::link(entry.symLinkTarget(), target)) {
        *error = QStringLiteral("cannot copy the link ") + entry.filePath();
        return false;
      }
    } else if (entry.isDir()) {
      if (!copyTree(entry.filePath(), target, error)) return false;
    } else {
      QFile file(entry.filePath());
      if (!file.copy(target)) {
        *error = file.errorString() + QStringLiteral(" (") + entry.filePath() + QStringLiteral(")");
        return false;
      }
    }
  }
  return true;
}

void migrateAppSupport() {
  const QString oldDir = formerDataDir();
  const QString newDir = Paths::dataDir();
  if (!QFileInfo(oldDir).isDir()) return;
  for (const QString& name : {QStringLiteral("personas"), QStringLiteral("sessions")}) {
    const QString from = oldDir + QLatin1Char('/') + name;
    const QString to = newDir + QLatin1Char('/') + name;
    if (!QFileInfo::exists(from)) continue;
    if (QFileInfo::exists(to) || QFileInfo(to).isSymLink()) continue;  // never merged into, never overwritten
    QDir().mkpath(newDir);                                              // errors show in the copy

    // Copy beside the target and move it into place at the end, so that a failed copy leaves
    // no half-filled folder behind (a half personas folder would stop the starter set).
    const QString staging = newDir + QStringLiteral("/.") + name + QStringLiteral(".migrating");
    QDir(staging).removeRecursively();
    QString error;
    bool ok = QFileInfo(from).isDir() ? copyTree(from, staging, &error)
                                      : (error = QStringLiteral("not a folder"), false);
    if (ok && !QDir().rename(staging, to)) {
      ok = false;
      error = QStringLiteral("cannot move the copy into place");
    }
    // The lines name the former folder by its real path, as a Linux user would look for it.
    if (ok) {
      log(QStringLiteral("copied ") + from);
    } else {
      QDir(staging).removeRecursively();
      log(QStringLiteral("copy failed for ") + from + QStringLiteral(": ") + error);
    }
  }
}

void migrateKeychain() {
  const QString account = QString::fromLatin1(kLegacyAccount);
  QString error;
  if (Keychain::read(account, QString::fromLatin1(Keychain::defaultService), &error)) return;
  // When the keyring could not say whether a key is there, copying might replace it: leave it.
  if (!error.isEmpty()) return;
  const std::optional<QString> former = Keychain::read(account, QString::fromLatin1(formerKeychainService));
  if (!former) return;
  const QString value = former->trimmed();
  if (Keychain::write(account, value)) log(QStringLiteral("API key copied to new keyring service"));
}

void migrateDefaults() {
  const QString file = formerPreferencesFile();
  if (!QFileInfo(file).isFile()) return;
  const QSettings former(file, QSettings::IniFormat);
  if (former.status() != QSettings::NoError) return;
  int count = 0;
  for (const char* key : {"selectedMicID", "whisperModel", "vadSensitivity", "debugLogging", "activePersona"}) {
    const QString k = QString::fromLatin1(key);
    if (Preferences::contains(k)) continue;
    if (!former.contains(k)) continue;
    Preferences::setValue(k, former.value(k));
    ++count;
  }
  if (count >= 1) log(QStringLiteral("copied ") + QString::number(count) + QStringLiteral(" preference keys"));
}

}  // namespace

QString formerDataDir() { return Paths::dataHome() + QStringLiteral("/Tessivane"); }

QString formerPreferencesFile() { return Paths::configHome() + QStringLiteral("/Tessivane/Tessivane.conf"); }

void runIfNeeded() {
  if (Preferences::boolean(QString::fromLatin1(kFlag), false)) return;
  migrateAppSupport();
  migrateKeychain();
  migrateDefaults();
  Preferences::setValue(QString::fromLatin1(kFlag), true);
  log(QStringLiteral("Tessivane -> Quillmere migration complete"));
}

}  // namespace Migration
