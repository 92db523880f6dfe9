#pragma once
// The shared log as the tests read it: the whole file, or the lines written since a point
// (tests of one process share one log file). Each read first waits for the log's queue, so a
// line handed to the log before the read is in what it returns. Main thread or any other.
#include <QByteArray>
#include <QString>
#include <QStringList>

namespace testsupport {

// The whole log file as text.
QString logText();

// The lines the shared log writes from construction on (the log file may hold older lines).
class LogTail {
 public:
  LogTail();

  // The new part of the log file, as bytes and as text.
  QByteArray bytes() const;
  QString text() const;
  // Every new line without its time stamp: "[tag] message".
  QStringList lines() const;
  // The new lines with this tag, whole ("[tag] message").
  QStringList tagged(const QString& tag) const;
  // The messages of the new lines with this tag, in order (without "[tag] ").
  QStringList messages(const QString& tag) const;
  // How many new lines are exactly `line` ("[tag] message").
  int count(const QString& line) const;

 private:
  qint64 start_ = 0;
};

}  // namespace testsupport
