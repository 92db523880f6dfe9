#include "services/Migration.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStringList>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "brain/Keychain.h"
#include "core/Log.h"
#include "core/Paths.h"
#include "core/Preferences.h"
#include "core/Setting.h"

namespace Migration {

namespace {

const QString kTag = QStringLiteral("migration");
const char* const kFlag = "migratedFromTessivane";
const char* const kLegacyAccount = "ANTHROPIC_API_KEY";

void log(const QString& message) { Log::shared().write(kTag, message); }

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

QString shown(const QByteArray& path) { return QFile::decodeName(path); }

// The system's reason for the last failure, with the path it concerns.
QString osError(const QByteArray& path, int code = errno) {
  return QString::fromLocal8Bit(std::strerror(code)) + QStringLiteral(" (") + shown(path) + QLatin1Char(')');
}

// The names in the open folder `folder`, without "." and "..", sorted. Reads through a
// duplicate of the descriptor, which keeps `folder` open for the caller.
bool entryNames(int folder, std::vector<QByteArray>* names) {
  const int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  DIR* dir = copy >= 0 ? ::fdopendir(copy) : nullptr;
  if (!dir) {
    if (copy >= 0) ::close(copy);
    return false;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const QByteArray name(entry->d_name);
    if (name != "." && name != "..") names->push_back(name);
  }
  ::closedir(dir);
  std::sort(names->begin(), names->end());
  return true;
}

// Opens the folder `name` inside the open folder `parent` (or a path, with AT_FDCWD); a link
// is not followed: it fails with ELOOP or ENOTDIR.
int openFolder(int parent, const QByteArray& name) {
  return ::openat(parent, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Copies the regular file `name` of the open folder `from` to the new file `to` with its
// permission bits. A link, a FIFO or a device in its place is not opened.
bool copyFile(int from, const QByteArray& name, const QByteArray& fromPath, const QByteArray& to, QString* error) {
  const Fd in{::openat(from, name.constData(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC)};
  struct stat st {};
  if (in.fd < 0 || ::fstat(in.fd, &st) != 0) {
    *error = osError(fromPath);
    return false;
  }
  if (!S_ISREG(st.st_mode) || ::fcntl(in.fd, F_SETFL, ::fcntl(in.fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    *error = osError(fromPath, S_ISREG(st.st_mode) ? errno : EINVAL);
    return false;
  }
  const Fd out{::open(to.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, st.st_mode & 07777)};
  if (out.fd < 0) {
    *error = osError(to);
    return false;
  }
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = osError(fromPath);
      return false;
    }
    if (n == 0) return true;
    for (const char* p = buffer; n > 0;) {
      const ssize_t written = ::write(out.fd, p, size_t(n));
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) {
        *error = osError(to, written < 0 ? errno : EIO);
        return false;
      }
      p += written;
      n -= written;
    }
  }
}

// Copies the open folder `from` (at `fromPath`, for messages) to `to` (which must not exist)
// with everything in it: folders, regular files and symbolic links, each link with its target
// text as it stands (a relative link stays relative). Every entry is reached through its open
// folder and never through a link, so nothing outside `from` is read, even when an entry is
// swapped for a link while the copy runs. Anything else (a FIFO, a socket, a device) is left out
// with a log line: opening a FIFO would wait for a writer forever. Names are taken as bytes, so
// a name that is not UTF-8 is copied too. Returns false with `error` set at the first failure.
bool copyTree(int from, const QByteArray& fromPath, const QByteArray& to, QString* error) {
  struct stat folder {};
  if (::fstat(from, &folder) != 0) {
    *error = osError(fromPath);
    return false;
  }
  if (::mkdir(to.constData(), 0700) != 0) {  // opened up to the original's mode once filled
    *error = QStringLiteral("cannot create ") + shown(to);
    return false;
  }
  std::vector<QByteArray> names;
  if (!entryNames(from, &names)) {
    *error = osError(fromPath);
    return false;
  }

  for (const QByteArray& name : names) {
    const QByteArray source = fromPath + '/' + name;
    const QByteArray target = to + '/' + name;
    struct stat st {};
    if (::fstatat(from, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      *error = osError(source);
      return false;
    }
    if (S_ISLNK(st.st_mode)) {
      std::vector<char> link(size_t(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
      const ssize_t n = ::readlinkat(from, name.constData(), link.data(), link.size());
      if (n < 0 || size_t(n) >= link.size() ||
          ::symlink(QByteArray(link.data(), n).constData(), target.constData()) != 0) {
        *error = QStringLiteral("cannot copy the link ") + shown(source);
        return false;
      }
    } else if (S_ISDIR(st.st_mode)) {
      const Fd sub{openFolder(from, name)};
      if (sub.fd < 0) {
        *error = osError(source);
        return false;
      }
      if (!copyTree(sub.fd, source, target, error)) return false;
    } else if (S_ISREG(st.st_mode)) {
      if (!copyFile(from, name, source, target, error)) return false;
    } else {
      log(QStringLiteral("skipped ") + shown(source) + QStringLiteral(" (not a file, folder or link)"));
    }
  }
  ::chmod(to.constData(), folder.st_mode & 07777);
  return true;
}

// Removes the entry `name` of the open folder `parent` (or a path, with AT_FDCWD): a folder with
// everything in it, anything else as the entry itself. A link is removed, never followed, so
// nothing outside is deleted. True when nothing is left.
bool removeEntry(int parent, const QByteArray& name) {
  struct stat st {};
  if (::fstatat(parent, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(parent, name.constData(), 0) == 0 || errno == ENOENT;
  {
    const Fd folder{openFolder(parent, name)};
    std::vector<QByteArray> names;
    if (folder.fd < 0 || !entryNames(folder.fd, &names)) return false;
    for (const QByteArray& entry : names) removeEntry(folder.fd, entry);
  }
  return ::unlinkat(parent, name.constData(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

// Where a link points, for the log line that says it was not followed.
QString linkTarget(const QByteArray& path) {
  std::vector<char> link(PATH_MAX + 1);
  const ssize_t n = ::readlink(path.constData(), link.data(), link.size());
  return n < 0 ? QString() : shown(QByteArray(link.data(), std::min<ssize_t>(n, PATH_MAX)));
}

void migrateAppSupport() {
  const QString oldDir = formerDataDir();
  const QString newDir = Paths::dataDir();
  if (!QFileInfo(oldDir).isDir()) return;
  for (const QString& name : {QStringLiteral("personas"), QStringLiteral("sessions")}) {
    const QString from = oldDir + QLatin1Char('/') + name;
    const QString to = newDir + QLatin1Char('/') + name;
    const QByteArray fromPath = QFile::encodeName(from);
    struct stat st {};
    if (::lstat(fromPath.constData(), &st) != 0) continue;               // no such folder
    if (QFileInfo::exists(to) || QFileInfo(to).isSymLink()) continue;  // never merged into, never overwritten
    QDir().mkpath(newDir);                                              // errors show in the copy

    // Copy beside the target and move it into place at the end, so that a failed copy leaves
    // no half-filled folder behind (a half personas folder would stop the starter set). Whatever
    // an earlier run left there goes first; a link there is removed itself, never emptied.
    const QString staging = newDir + QStringLiteral("/.") + name + QStringLiteral(".migrating");
    const QByteArray stagingPath = QFile::encodeName(staging);
    removeEntry(AT_FDCWD, stagingPath);
    QString error;
    bool ok = false;
    if (S_ISLNK(st.st_mode)) {
      // A link leads out of the former folder (a linked ~/Documents, say): not followed.
      error = QStringLiteral("it is a link to ") + linkTarget(fromPath) + QStringLiteral(", which is not followed");
    } else if (!S_ISDIR(st.st_mode)) {
      error = QStringLiteral("not a folder");
    } else if (const Fd folder{openFolder(AT_FDCWD, fromPath)}; folder.fd < 0) {
      error = osError(fromPath);
    } else {
      ok = copyTree(folder.fd, fromPath, stagingPath, &error);
    }
    if (ok && !QDir().rename(staging, to)) {
      ok = false;
      error = QStringLiteral("cannot move the copy into place");
    }
    // The lines name the former folder by its real path, as a Linux user would look for it.
    if (ok) {
      log(QStringLiteral("copied ") + from);
    } else {
      removeEntry(AT_FDCWD, stagingPath);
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
  for (const DeclaredSetting* setting : DeclaredSetting::all()) {
    if (!setting->carriedFromFormerApp()) continue;
    const QString k = setting->key();
    if (Preferences::contains(k)) continue;
    if (!former.contains(k)) continue;
    if (Preferences::setValue(k, former.value(k))) ++count;
  }
  if (count >= 1) log(QStringLiteral("copied ") + QString::number(count) + QStringLiteral(" preference keys"));
}

}  // namespace

QString formerDataDir() { return Paths::dataHome() + QStringLiteral("/Tessivane"); }

QString formerPreferencesFile() { return Paths::configHome() + QStringLiteral("/Tessivane/Tessivane.conf"); }

QString doneMarkerFile() { return Paths::dataDir() + QStringLiteral("/.migratedFromTessivane"); }

void runIfNeeded() {
  const QString flag = QString::fromLatin1(kFlag);
  if (Preferences::boolean(flag, false)) return;
  if (QFileInfo::exists(doneMarkerFile())) {
    Preferences::setValue(flag, true);  // the preferences may be writable again
    return;
  }
  migrateAppSupport();
  migrateKeychain();
  migrateDefaults();
  if (!Preferences::setValue(flag, true)) {
    // Without a record the next launch would copy again, over whatever the user has changed since:
    // remember it beside the copied data instead, and say so this once.
    QDir().mkpath(Paths::dataDir());
    QFile marker(doneMarkerFile());
    const bool remembered = marker.open(QIODevice::WriteOnly) && marker.flush();
    log(QStringLiteral("could not record the finished migration in ") + Paths::preferencesFile() +
        (remembered ? QStringLiteral("; remembered in ") + doneMarkerFile() + QStringLiteral(" instead")
                    : QStringLiteral(" nor in ") + doneMarkerFile() + QStringLiteral(": ") + marker.errorString()));
  }
  log(QStringLiteral("Tessivane -> Quillmere migration complete"));
}

}  // namespace Migration
