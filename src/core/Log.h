#pragma once
// The process-wide logger. Each line, "HH:mm:ss.zzz [tag] message", goes to standard error and
// to quillmere.log in the log folder; the writing happens on a serial queue of its own, so a
// caller (even a capture thread) only pays for building the line, and a debug line that is off
// only for a look at the environment and the debug switch kept in memory. Control characters in a tag or
// message are written escaped ("\n", "\r", "\t", "\u001b" ...), so every call is one line.
// The log folder is made 0700 and the files 0600 (tightened at start when they are wider).
#include <QString>
#include <chrono>
#include <memory>

#include "core/SerialQueue.h"
#include "core/Setting.h"

class Log {
 public:
  enum class Level { info = 0, debug = 1 };

  static constexpr qint64 rotationLimitBytes = 5'242'880;

  // The shared logger, created on first use (thread-safe).
  static Log& shared();
  // A logger writing into `folder` instead of the log folder: for tests only.
  static std::unique_ptr<Log> createForTesting(const QString& folder);

  ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // Callable from any thread; returns before the line is written.
  void write(const QString& tag, const QString& message, Level level = Level::info);
  // The log file's path.
  const QString& url() const { return url_; }
  // The switch of the settings window's "debug logging"; off by default.
  static const CachedSwitch debugPreference;

  // QUILLMERE_DEBUG=1 forces debug lines on; otherwise debugPreference decides. The environment
  // is looked at on every call; the preference is kept in memory and follows every change this
  // process stores.
  bool debugEnabled() const;
  // Waits until every line handed over so far has been written.
  void flush() { q_.drain(); }

  // `text` with every control character (C0, DEL, C1, U+2028, U+2029) written as an escape.
  static QString escaped(const QString& text);

  // The time stamp of a moment, local time "%02d:%02d:%02d.%03d".
  static QString stamp(std::chrono::system_clock::time_point at = std::chrono::system_clock::now());

 private:
  explicit Log(const QString& folder);

  SerialQueue q_{"quillmere.log"};
  int handle_ = -1;
  QString url_;
};
