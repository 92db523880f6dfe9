#pragma once
// Helpers for the brain suites: reading what the shared log wrote during a test, and collecting
// the texts a brain reports from its call thread.
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>

// Readable QString values in test failure messages.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace brainsupport {

// The lines the shared log writes from construction on (the log file may hold older lines).
class LogTail {
 public:
  LogTail();
  // Every new line, without its time stamp ("[tag] message").
  QStringList lines() const;
  // The messages of the new lines with this tag.
  QStringList messages(const QString& tag) const;
  // The new part of the log file, as bytes.
  QByteArray bytes() const;

 private:
  qint64 start_ = 0;
};

// Turns debug lines on, or off, for this process.
void enableDebugLog();
void disableDebugLog();

// A thread-safe list of reported texts.
class Reports {
 public:
  std::function<void(const QString&)> callback();
  QStringList all() const;

 private:
  struct Shared {
    mutable std::mutex mutex;
    QStringList items;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace brainsupport
