#pragma once
// Reading files that someone else may have put in our folders. Opening a FIFO for reading waits
// for a writer, possibly forever, and a device may never end: these helpers open without waiting
// and accept regular files only.
#include <QByteArray>
#include <QString>
#include <optional>

namespace RegularFile {

// Opens `path` (bytes, as the file system names it) for reading without blocking and returns
// the descriptor, or -1 with errno set: EINVAL when it is no regular file (a folder, a FIFO, a
// socket, a device), ELOOP when it is a link and `followLinks` is false. The descriptor is
// close-on-exec and in blocking mode again.
int openForReading(const QByteArray& path, bool followLinks = true);

// The whole content of the regular file at `path`; absent when it cannot be opened or read, or
// is no regular file.
std::optional<QByteArray> read(const QString& path);

}  // namespace RegularFile
