/*
 * Reads the shared log back from its file. The two base readers, logText() and bytes(), flush the
 * log and then open the file afresh; the other tail methods build on bytes(), so each call reads
 * the file again and may return more lines than the last.
 */
#include "LogTail.h"

#include <QFile>
#include <QFileInfo>

#include "core/Log.h"

namespace testsupport {

namespace {
QString prefixOf(const QString& tag) { return QLatin1Char('[') + tag + QStringLiteral("] "); }
}  // namespace

QString logText() {
  Log::shared().flush();
  QFile file(Log::shared().url());
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(file.readAll());
}

LogTail::LogTail() {
  // Without this, older lines still queued would land past start_ and count as new.
  Log::shared().flush();
  start_ = QFileInfo(Log::shared().url()).size();
}

QByteArray LogTail::bytes() const {
  Log::shared().flush();
  QFile file(Log::shared().url());
  if (!file.open(QIODevice::ReadOnly)) return {};
  file.seek(start_);
  return file.readAll();
}

QString LogTail::text() const { return QString::fromUtf8(bytes()); }

QStringList LogTail::lines() const {
  QStringList result;
  for (const QString& line : text().split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
    // "12:34:56.789 [net] up" becomes "[net] up"; a line without a space stays whole.
    const qsizetype space = line.indexOf(QLatin1Char(' '));  // after "HH:mm:ss.zzz"
    result << (space >= 0 ? line.mid(space + 1) : line);
  }
  return result;
}

QStringList LogTail::tagged(const QString& tag) const {
  const QString prefix = prefixOf(tag);
  QStringList result;
  for (const QString& line : lines())
    if (line.startsWith(prefix)) result << line;
  return result;
}

QStringList LogTail::messages(const QString& tag) const {
  const qsizetype skip = prefixOf(tag).size();
  QStringList result;
  for (const QString& line : tagged(tag)) result << line.mid(skip);
  return result;
}

int LogTail::count(const QString& line) const { return int(lines().count(line)); }

}  // namespace testsupport
