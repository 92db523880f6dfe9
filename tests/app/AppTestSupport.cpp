#include "AppTestSupport.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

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

}  // namespace apptest
