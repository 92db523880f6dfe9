#pragma once
// The on-disk record of each session: one folder per session under the sessions folder, named
// by the local time at which the session started, holding "session.jsonl" with one compact JSON
// object per line (all values strings). Records may be handed over from any thread; all file
// work runs on the store's own serial queue. The same class renders the live state as the
// Markdown document of the export.
#include <QDateTime>
#include <QString>
#include <functional>
#include <utility>
#include <vector>

#include "core/AppState.h"
#include "core/SerialQueue.h"

class SessionStore {
 public:
  using Clock = std::function<QDateTime()>;

  // Starts the first session in `root` (the sessions folder unless told otherwise). `clock`
  // gives the current moment; it is called on the thread that makes a record.
  explicit SessionStore(QString root = QString(), Clock clock = {});
  ~SessionStore();  // writes every record handed over so far, then closes the file
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;

  // Closes the current session's file and opens a new folder and file; returns once the new
  // file exists and holds its start record. Must not be called on the store's queue.
  void startNewSession();

  // A final utterance: "speaker" is "You" for channel 0, "Them" otherwise. Any thread.
  void appendUtterance(Channel channel, const QString& text);
  // A steering note of the user. Any thread.
  void appendSteering(const QString& text);
  // The three panels of one brain answer, as the brain formatted them. Any thread.
  void recordPanels(const QString& summary, const QString& highlights, const QString& advice);

  // The export document of the live state. Main thread (it reads the live state).
  static QString markdown(const AppState& state, const QString& persona);

  // One record as its line in the file: a compact JSON object of string values, every control
  // character and line separator escaped so that the record never spans two lines, ended by a
  // line feed.
  static QByteArray recordLine(const std::vector<std::pair<QString, QString>>& fields);

  const QString& root() const { return root_; }
  // The current session's folder (`root()` before the first session). Any thread.
  QString sessionDir();
  // Waits until every record handed over so far has been written.
  void flush() { q_.drain(); }

 private:
  void appendEvent(std::vector<std::pair<QString, QString>> fields);
  QString nowIso() const;
  static QString isoUtc(const QDateTime& moment);
  static QString dirStamp(const QDateTime& moment);

  const QString root_;
  const Clock clock_;
  // Owned by the queue: touched only by jobs running on `q_`.
  QString sessionDir_;
  int handle_ = -1;
  // Declared last so that it is destroyed first: its destructor runs the jobs still waiting,
  // and they need the fields above.
  SerialQueue q_{"quillmere.session"};
};
