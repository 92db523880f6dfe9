#pragma once
// The on-disk record of each session: one folder per session under the sessions folder, named
// by the local time at which the session started, holding "session.jsonl" with one compact JSON
// object per line (all values strings). Records may be handed over from any thread; all file
// work runs on the store's own serial queue. The data and sessions folders and every session's folder are
// made 0700, the session files 0600 (earlier ones are tightened when the store starts).
//
// A record reaches the file whole or not at all: a write that the disk cuts short is undone.
// Records that cannot be written (a full disk, a file or folder that refuses writes) wait in
// memory, in order, and are written as soon as the file takes them again; the store retries
// every second while records wait. The wait is bounded by count and by bytes: past either bound
// panels records go first, then the newest records. Reports say once that recording to disk is
// failing, once that records are being dropped, and once that it recovered.
//
// At quit the records still waiting get a last try; what the disk still refuses is written to a
// fallback file in another folder, and what cannot be written anywhere is counted. Both are
// reported, and left as a notice that the next start reports once.
#include <sys/types.h>

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/AppState.h"
#include "core/SerialQueue.h"

class SessionStore {
 public:
  // The tag of the session area's log lines (the record, the export).
  static inline const QString logTag = QStringLiteral("session");

  using Clock = std::function<QDateTime()>;
  // What a report on recording to disk is about, beside its text.
  enum class Report {
    failing,         // records cannot be written and wait in memory (and, past a bound, are dropped)
    recovered,       // the waiting records were written
    failedAtQuit,    // at quit: records saved to a fallback file, or lost
    earlierSession,  // the notice an earlier run left at quit, said at the next start
  };
  // Receives the user-facing reports on recording to disk with their kind, on the store's queue.
  using LogHandler = std::function<void(Report, const QString&)>;

  // At most this many records, and this many bytes of them, wait in memory for the disk. Past
  // either bound panels records are dropped first, the oldest first (a later set of panels says
  // more), then the newest other records; a session's start record stays.
  static constexpr std::size_t maxWaitingRecords = 10'000;
  static constexpr std::size_t maxWaitingBytes = 64 * 1024 * 1024;
  // How often waiting records are tried again when no new record comes.
  static constexpr std::chrono::milliseconds retryInterval{1000};

  // Starts the first session in `root` (the sessions folder unless told otherwise). `clock`
  // gives the current moment; it is called on the thread that makes a record.
  explicit SessionStore(QString root = QString(), Clock clock = {});
  // Finishes as finish() does, then closes the files.
  ~SessionStore();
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

  // One record as its line in the file: a compact JSON object of string values, every control
  // character and line separator escaped so that the record never spans two lines, ended by a
  // line feed.
  static QByteArray recordLine(const std::vector<std::pair<QString, QString>>& fields);

  const QString& root() const { return root_; }
  // The current session's folder (`root()` before the first session). Any thread.
  QString sessionDir();
  // Waits until every record handed over so far has been written, or is waiting for the disk
  // after one more try.
  void flush();

  // At quit: every record handed over so far is written, or gets a last try when it waits for
  // the disk. Those the session file still refuses go, in order, to a fallback file named after
  // the session ("<session folder name>.jsonl") in the first fallback folder that takes them;
  // those no folder takes are lost. Both are reported (log and handler) with their number and
  // where they went, and left as a notice for the next start. From here on records do not wait:
  // one the session file refuses goes the same way at once. Returns the reports it made, in
  // order, for a caller that cannot wait for the handler. Not on the store's queue.
  QStringList finish();
  // Reports once (log and handler) the notices that earlier runs left at quit, then removes
  // them. Not on the store's queue.
  void reportEarlierSessions();

  // "unsaved-sessions" in the state folder, then in the runtime folder when there is one that
  // only this user may write to (Paths::runtimeDir()).
  static QStringList defaultFallbackDirs();
  // The fallback folders, in order of preference (tests). Any thread.
  void setFallbackDirs(QStringList dirs);

  // Reports from now on go to `handler` as well as to the log; a failure still under way is
  // reported to it at once. Any thread.
  void setOnLog(LogHandler handler);
  // How many records wait in memory for the disk, and their size in bytes. Any thread.
  std::size_t waitingRecords();
  std::size_t waitingBytes();

 private:
  enum class Kind { start, line, steer, panels };
  struct Record {
    QByteArray line;
    Kind kind;
  };
  // A fallback file of one session in one fallback folder, made at quit when needed.
  struct Spill {
    QString path;
    int fd = -1;
    off_t cutAt = -1;
    std::size_t written = 0;
  };
  // A session's file and the records still on their way to it.
  struct SessionFile {
    QString dir;                  // the session folder
    bool dirMade = false;         // the folder exists (made by this store)
    int fd = -1;                  // the open "session.jsonl"; -1 until it could be created
    off_t cutAt = -1;             // a record cut off at this length could not be undone yet
    std::deque<Record> waiting;   // records not yet in the file, oldest first
    std::size_t held = 0;         // how many of the first `waiting` a failed write held back
    std::vector<Spill> spills;    // one per fallback folder
  };

  void appendEvent(Kind kind, std::vector<std::pair<QString, QString>> fields);
  QString nowIso() const;
  static QString isoUtc(const QDateTime& moment);
  static QString dirStamp(const QDateTime& moment);
  static int appendWhole(int fd, off_t& cutAt, const QByteArray& line);
  // Queue jobs.
  void enqueue(Record record);
  void writeWaiting();
  bool openFile(SessionFile& file, int* error);
  static void closeFile(const SessionFile& file);
  void forget(SessionFile& file, std::size_t index);
  void makeRoom();
  bool dropOne();
  void spillWaiting();
  bool openSpill(const SessionFile& file, Spill& spill, const QString& dir);
  void leaveNotice(const QString& text);
  void tightenEarlierSessions();
  void failed(int error);
  void report(Report kind, const QString& text);
  void armRetry(bool armed);
  void retryLoop();

  const QString root_;
  const Clock clock_;
  // Owned by the queue: touched only by jobs running on `q_`. The last file is the current
  // session's; earlier ones stay only while records wait for them.
  std::deque<SessionFile> files_;
  QStringList fallbackDirs_;
  std::size_t waitingCount_ = 0;
  std::size_t waitingBytes_ = 0;
  std::size_t waitingPanels_ = 0;
  bool failing_ = false;            // recording to disk has failed and not yet recovered
  QString failingReport_;           // what was said when it failed
  std::size_t writtenLate_ = 0;     // waiting records written since the failure
  std::size_t dropped_ = 0;         // records dropped since the failure, for want of room
  std::size_t droppedPanels_ = 0;   // how many of them were panels
  bool finished_ = false;           // the application quits: records no longer wait
  bool closing_ = false;
  LogHandler onLog_;
  QStringList* said_ = nullptr;     // where finish() collects its reports
  std::thread retryThread_;         // started at the first failure

  // The retry clock, shared between the queue and the retry thread.
  std::mutex retryMutex_;
  std::condition_variable retryWake_;
  bool retryArmed_ = false;
  bool retryQuit_ = false;
  // Declared last so that it is destroyed first: its destructor runs the jobs still waiting,
  // and they need the fields above.
  SerialQueue q_{"quillmere.session"};
};
