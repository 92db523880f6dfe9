#pragma once
// Helpers for the brain suites: debug lines on or off, and collecting the texts a brain reports
// from its call thread. The log lines written during a test: testsupport::LogTail.
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>

#include "LogTail.h"

// Readable QString values in test failure messages.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace brainsupport {

// The shared log tail (LogTail.h), also by this name.
using testsupport::LogTail;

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
