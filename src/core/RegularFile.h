#pragma once
// Reading files that someone else may have put in our folders, and saving the user's files whole.
// Opening a FIFO for reading waits for a writer, possibly forever, and a device may never end:
// the reading helpers open without waiting and accept regular files only. Any thread.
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

// Where save() cannot make its new file beside the target (a folder the user may not write in).
enum class WhenNoRoomBeside { fail, writeInPlace };

// Replaces the content of the file at `path` with `bytes` in one step: the new content is written
// to a file beside it that is then renamed over it, so a failure leaves the former file as it was
// (or no file) and never a half-written one. A file that exists keeps its mode; a new one gets
// 0666 less the umask. With `writeInPlace` a file in a folder that takes no new file is written
// in place instead. False with the reason in `error` when it could not be saved.
bool save(const QString& path, const QByteArray& bytes, QString* error,
          WhenNoRoomBeside whenNoRoom = WhenNoRoomBeside::fail);

}  // namespace RegularFile
