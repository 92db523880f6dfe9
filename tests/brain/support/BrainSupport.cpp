#include "BrainSupport.h"

#include <QFile>
#include <QFileInfo>

#include "core/Log.h"

namespace brainsupport {

LogTail::LogTail() {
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

QStringList LogTail::lines() const {
  QStringList result;
  for (const QString& line : QString::fromUtf8(bytes()).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
    const qsizetype space = line.indexOf(QLatin1Char(' '));  // after "HH:mm:ss.zzz"
    result << (space >= 0 ? line.mid(space + 1) : line);
  }
  return result;
}

QStringList LogTail::messages(const QString& tag) const {
  const QString prefix = QLatin1Char('[') + tag + QStringLiteral("] ");
  QStringList result;
  for (const QString& line : lines())
    if (line.startsWith(prefix)) result << line.mid(prefix.size());
  return result;
}

void enableDebugLog() { qputenv("QUILLMERE_DEBUG", "1"); }
void disableDebugLog() { qunsetenv("QUILLMERE_DEBUG"); }

std::function<void(const QString&)> Reports::callback() {
  return [shared = shared_](const QString& text) {
    std::lock_guard lock(shared->mutex);
    shared->items << text;
  };
}

QStringList Reports::all() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->items;
}

}  // namespace brainsupport
