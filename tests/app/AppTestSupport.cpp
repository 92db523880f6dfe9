#include "AppTestSupport.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <vector>

#include "TestSupport.h"
#include "core/Paths.h"

namespace apptest {

QString newestSessionFile() {
  QString newest;
  QDirIterator it(Paths::sessionsDir(), {QStringLiteral("session.jsonl")}, QDir::Files, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    if (newest.isEmpty() || QFileInfo(path).path() > QFileInfo(newest).path()) newest = path;
  }
  return newest;
}

shellsupport::Reply hubReply(const shellsupport::Request& request) {
  if (request.path.size() > 4 && request.path.ends_with(".bin")) {
    return shellsupport::Reply{200, testsupport::readFile(testsupport::fixturePath("whisper-tiny-en/model.bin")),
                               "application/octet-stream"};
  }
  return shellsupport::Reply{404, "not found", "text/plain"};
}

bool services(const QString& command) {
  return shellsupport::run(QStringLiteral("bash"),
                           {QStringLiteral("-c"), QStringLiteral("source \"$0\" && ") + command,
                            QStringLiteral(QM_SOURCE_DIR "/scripts/services.sh")},
                           nullptr, 60'000);
}

SmallDisk::SmallDisk(const QString& dir, int kib) : dir_(dir) {
  QDir().mkpath(dir);
  const QByteArray options = "size=" + QByteArray::number(kib) + "k";
  if (::mount("tmpfs", QFile::encodeName(dir).constData(), "tmpfs", MS_NOSUID | MS_NODEV, options.constData()) == 0)
    mounted_ = true;
  else
    error_ = QStringLiteral("cannot mount a small file system (the tests run as root): ") + qt_error_string(errno);
}

SmallDisk::~SmallDisk() {
  free();
  if (mounted_) ::umount2(QFile::encodeName(dir_).constData(), MNT_DETACH);
}

bool SmallDisk::fill() {
  const int fd = ::open(QFile::encodeName(dir_ + QStringLiteral("/filler")).constData(),
                        O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const std::vector<char> chunk(4096, 'f');
  for (std::size_t size = chunk.size(); size > 0; size /= 2) {
    while (::write(fd, chunk.data(), size) > 0) {
    }
  }
  const bool full = errno == ENOSPC;
  ::close(fd);
  return full;
}

void SmallDisk::free() { QFile::remove(dir_ + QStringLiteral("/filler")); }

bool Immutable::change(bool on) {
  const int fd = ::open(QFile::encodeName(path_).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
  ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return ok;
}

}  // namespace apptest
