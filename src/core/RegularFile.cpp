/*
 * Reading goes through one guarded open that checks the file type on the descriptor itself, so
 * what was checked is what is read. Saving goes through QSaveFile, which puts the new content in
 * place only at commit.
 */
#include "core/RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QSaveFile>
#include <cerrno>

namespace RegularFile {

int openForReading(const QByteArray& path, bool followLinks) {
  const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (followLinks ? 0 : O_NOFOLLOW);
  int fd;
  do fd = ::open(path.constData(), flags);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    // Set after close(), which may change errno itself.
    errno = EINVAL;
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

std::optional<QByteArray> read(const QString& path) {
  const int fd = openForReading(QFile::encodeName(path));
  if (fd < 0) return std::nullopt;
  QByteArray content;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // A failure midway drops what was read so far, so the caller does not take part of a file for
    // the whole.
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    // An empty file ends here at once and yields an empty array, not an absent value.
    if (n == 0) break;
    content.append(buffer, qsizetype(n));
  }
  ::close(fd);
  return content;
}

bool save(const QString& path, const QByteArray& bytes, QString* error, WhenNoRoomBeside whenNoRoom) {
  QSaveFile file(path);
  file.setDirectWriteFallback(whenNoRoom == WhenNoRoomBeside::writeInPlace);
  QString why;
  if (!file.open(QIODevice::WriteOnly)) {
    why = file.errorString();
  } else if (file.write(bytes) != bytes.size()) {
    why = file.errorString();
    file.cancelWriting();
  } else if (!file.commit()) {
    why = file.errorString();
  }
  // `why` is filled by whichever step failed; on success `error` is left untouched.
  if (why.isEmpty()) return true;
  if (error) *error = why;
  return false;
}

}  // namespace RegularFile
