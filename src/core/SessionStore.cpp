#include "core/SessionStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <cerrno>
#include <algorithm>
#include <iterator>
#include <exception>
#include <system_error>

#include "core/Background.h"
#include "core/Log.h"
#include "core/Paths.h"
#include "core/RegularFile.h"

namespace {

const QString& tag = SessionStore::logTag;

// Upper bound on "-2", "-3", ... suffixes tried for sessions started within one second.
constexpr int kMaxFolderSuffix = 1000;

// The notice an application that quits leaves for the next start, in each fallback folder.
const QString kNoticeName = QStringLiteral(".notice");
// A notice is a few lines; more than this is not read.
constexpr qsizetype kMaxNoticeBytes = 64 * 1024;

const QString kFailing = QStringLiteral("recording to disk is failing \u2014 ");
const QString kFailed = QStringLiteral("recording to disk failed \u2014 ");
const QString kEndedSaved = QStringLiteral("an earlier session ended with records saved elsewhere \u2014 ");
const QString kEndedLost = QStringLiteral("an earlier session ended with records lost \u2014 ");

QString count(std::size_t n) { return QString::number(qulonglong(n)); }
// "1 record", "2 records".
QString records(std::size_t n) { return count(n) + (n == 1 ? QStringLiteral(" record") : QStringLiteral(" records")); }

void appendEscaped(QString& out, const QString& text) {
  static const char hex[] = "0123456789abcdef";
  auto unicodeEscape = [&out](char16_t c) {
    out += QLatin1String("\\u");
    out += QLatin1Char(hex[(c >> 12) & 0xf]);
    out += QLatin1Char(hex[(c >> 8) & 0xf]);
    out += QLatin1Char(hex[(c >> 4) & 0xf]);
    out += QLatin1Char(hex[c & 0xf]);
  };
  out += QLatin1Char('"');
  const qsizetype n = text.size();
  for (qsizetype i = 0; i < n; ++i) {
    const char16_t c = text.at(i).unicode();
    switch (c) {
      case u'"': out += QLatin1String("\\\""); continue;
      case u'\\': out += QLatin1String("\\\\"); continue;
      case u'\b': out += QLatin1String("\\b"); continue;
      case u'\f': out += QLatin1String("\\f"); continue;
      case u'\n': out += QLatin1String("\\n"); continue;
      case u'\r': out += QLatin1String("\\r"); continue;
      case u'\t': out += QLatin1String("\\t"); continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f || c == 0x85 || c == 0x2028 || c == 0x2029) {
      // Control characters and the characters some readers take for line ends.
      unicodeEscape(c);
    } else if (QChar::isHighSurrogate(c) && i + 1 < n && QChar::isLowSurrogate(text.at(i + 1).unicode())) {
      out += text.at(i);
      out += text.at(++i);
    } else if (QChar::isSurrogate(c)) {
      out += QChar(QChar::ReplacementCharacter);  // a lone half of a pair has no UTF-8 form
    } else {
      out += QChar(c);
    }
  }
  out += QLatin1Char('"');
}

}  // namespace

SessionStore::SessionStore(QString root, Clock clock)
    : root_(root.isEmpty() ? Paths::sessionsDir() : QDir::cleanPath(root)),
      clock_(clock ? std::move(clock) : Clock([] { return QDateTime::currentDateTime(); })),
      fallbackDirs_(defaultFallbackDirs()) {
  startNewSession();
  q_.async([this] { tightenEarlierSessions(); });
}

SessionStore::~SessionStore() {
  q_.sync([this] {
    finished_ = true;
    writeWaiting();
    spillWaiting();
    closing_ = true;
    for (const SessionFile& file : files_) closeFile(file);
    files_.clear();
  });
  {
    std::lock_guard lock(retryMutex_);
    retryQuit_ = true;
  }
  retryWake_.notify_all();
  if (retryThread_.joinable()) retryThread_.join();
}

QString SessionStore::dirStamp(const QDateTime& moment) {
  return moment.toLocalTime().toString(QStringLiteral("yyyy-MM-dd_HHmmss"));
}

QString SessionStore::isoUtc(const QDateTime& moment) {
  return moment.toUTC().toString(Qt::ISODate);
}

QString SessionStore::nowIso() const { return isoUtc(clock_()); }

QString SessionStore::sessionDir() {
  QString dir;
  q_.sync([&] { dir = files_.empty() ? root_ : files_.back().dir; });
  return dir;
}

void SessionStore::flush() {
  q_.sync([this] { writeWaiting(); });
}

void SessionStore::setOnLog(LogHandler handler) {
  q_.sync([&] {
    onLog_ = std::move(handler);
    // A failure that began before (the first session is started with the store) is news too.
    if (failing_ && onLog_) onLog_(Report::failing, failingReport_);
  });
}

std::size_t SessionStore::waitingRecords() {
  std::size_t n = 0;
  q_.sync([&] { n = waitingCount_; });
  return n;
}

std::size_t SessionStore::waitingBytes() {
  std::size_t n = 0;
  q_.sync([&] { n = waitingBytes_; });
  return n;
}

QStringList SessionStore::defaultFallbackDirs() {
  QStringList dirs{Paths::logDir() + QStringLiteral("/unsaved-sessions")};
  const QString runtime = Paths::runtimeDir();
  if (!runtime.isEmpty()) dirs << runtime + QStringLiteral("/unsaved-sessions");
  return dirs;
}

void SessionStore::setFallbackDirs(QStringList dirs) {
  q_.sync([&] { fallbackDirs_ = std::move(dirs); });
}

QStringList SessionStore::finish() {
  QStringList said;
  q_.sync([&] {
    said_ = &said;
    finished_ = true;
    writeWaiting();
    spillWaiting();
    said_ = nullptr;
  });
  return said;
}

// Session folders and files recorded before (by an earlier version, or copied in) may have
// been made with wider rights. A link is not followed.
void SessionStore::tightenEarlierSessions() {
  if (root_ == Paths::sessionsDir()) Paths::makePrivate(Paths::dataDir());
  Paths::makePrivate(root_);
  const QDir root(root_);
  for (const QString& name : root.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks | QDir::Hidden)) {
    const QString dir = root_ + QLatin1Char('/') + name;
    Paths::makePrivate(dir);
    Paths::makePrivate(dir + QStringLiteral("/session.jsonl"));
  }
}

void SessionStore::startNewSession() {
  const QDateTime started = clock_();
  // The start record is queued in the same job that opens the file: a record handed over from
  // another thread meanwhile (the transcriber's) lands after it, never before it.
  Record start{recordLine({{QStringLiteral("t"), QStringLiteral("start")}, {QStringLiteral("at"), isoUtc(started)}}),
               Kind::start};
  q_.sync([&] {
    // The current file is done with; it stays open only while records still wait for it.
    if (!files_.empty() && files_.back().waiting.empty()) {
      closeFile(files_.back());
      files_.pop_back();
    }
    SessionFile file;
    file.dir = root_ + QLatin1Char('/') + dirStamp(started);
    int error = 0;
    openFile(file, &error);  // a failure is retried with the records below
    Log::shared().write(tag, QStringLiteral("recording to ") + file.dir + QStringLiteral("/session.jsonl"));
    files_.push_back(std::move(file));
    enqueue(std::move(start));
  });
}

// Makes the session's folder (once) and creates its file. Two sessions started within one
// second would share a name: the later one gets the next free suffix, so an earlier session's
// file is never reopened or emptied.
bool SessionStore::openFile(SessionFile& file, int* error) {
  if (file.fd >= 0) return true;
  if (!file.dirMade) {
    Paths::makePrivateDir(root_);
    const QString base = file.dir;
    QString dir = base;
    for (int n = 2;; ++n) {
      if (::mkdir(QFile::encodeName(dir).constData(), 0700) == 0) break;
      if (errno != EEXIST || n > kMaxFolderSuffix) {
        *error = errno;
        return false;
      }
      dir = base + QLatin1Char('-') + QString::number(n);
    }
    file.dir = dir;
    file.dirMade = true;
  }
  // O_EXCL: an existing file (in a folder we did not create) is never truncated.
  file.fd = ::open(QFile::encodeName(file.dir + QStringLiteral("/session.jsonl")).constData(),
                   O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600);
  if (file.fd < 0) {
    *error = errno;
    return false;
  }
  return true;
}

// Appends one record whole to the file `fd`. Returns 0, or the error that kept the record out
// of the file; the file then ends where it ended before (a fragment the disk let in is cut off
// again, now or, at `cutAt`, before the next write).
int SessionStore::appendWhole(int fd, off_t& cutAt, const QByteArray& line) {
  if (cutAt >= 0) {
    if (::ftruncate(fd, cutAt) != 0) return errno;
    cutAt = -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  const off_t start = st.st_size;
  const char* p = line.constData();
  qsizetype left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, size_t(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = n < 0 ? errno : ENOSPC;
      if (left < line.size() && ::ftruncate(fd, start) != 0) cutAt = start;
      return error;
    }
    p += n;
    left -= qsizetype(n);
  }
  return 0;
}

void SessionStore::enqueue(Record record) {
  if (closing_ || files_.empty()) return;
  ++waitingCount_;
  waitingBytes_ += std::size_t(record.line.size());
  if (record.kind == Kind::panels) ++waitingPanels_;
  files_.back().waiting.push_back(std::move(record));
  writeWaiting();
  if (finished_) return spillWaiting();
  makeRoom();
}

// Closes a session's file and its fallback files; a failing close changes nothing here.
void SessionStore::closeFile(const SessionFile& file) {
  if (file.fd >= 0) ::close(file.fd);
  for (const Spill& spill : file.spills) {
    if (spill.fd >= 0) ::close(spill.fd);
  }
}

// Takes one waiting record out of the queue (written, dropped or spilled).
void SessionStore::forget(SessionFile& file, std::size_t index) {
  const Record& record = file.waiting[index];
  --waitingCount_;
  waitingBytes_ -= std::size_t(record.line.size());
  if (record.kind == Kind::panels) --waitingPanels_;
  if (index < file.held) --file.held;
  file.waiting.erase(file.waiting.begin() + qsizetype(index));
}

// Keeps the waiting records within both bounds; the first drop of a failure is said once.
void SessionStore::makeRoom() {
  const bool overBytes = waitingBytes_ > maxWaitingBytes;
  if (waitingCount_ <= maxWaitingRecords && !overBytes) return;
  const bool firstDrop = dropped_ == 0;
  while ((waitingCount_ > maxWaitingRecords || waitingBytes_ > maxWaitingBytes) && dropOne()) {
  }
  if (!firstDrop || dropped_ == 0) return;
  const QString waiting = overBytes ? count(maxWaitingBytes / (1024 * 1024)) + QStringLiteral(" MB of records are waiting")
                                    : count(maxWaitingRecords) + QStringLiteral(" records are waiting");
  report(Report::failing, kFailing + waiting +
         QStringLiteral("; panels are dropped first, then newer records, until the disk takes them"));
}

// Drops the oldest panels record, else the newest record that is not a session's start.
bool SessionStore::dropOne() {
  if (waitingPanels_ > 0) {
    for (SessionFile& file : files_) {
      for (std::size_t i = 0; i < file.waiting.size(); ++i) {
        if (file.waiting[i].kind != Kind::panels) continue;
        forget(file, i);
        ++dropped_;
        ++droppedPanels_;
        return true;
      }
    }
  }
  for (auto file = files_.rbegin(); file != files_.rend(); ++file) {
    for (std::size_t i = file->waiting.size(); i-- > 0;) {
      if (file->waiting[i].kind == Kind::start) continue;
      forget(*file, i);
      ++dropped_;
      return true;
    }
  }
  return false;
}

// Writes the waiting records, each file's oldest first. A file that refuses them keeps its
// records waiting without holding up the other files.
void SessionStore::writeWaiting() {
  if (closing_) return;
  int firstError = 0;
  for (SessionFile& file : files_) {
    if (file.waiting.empty()) continue;
    int error = 0;
    if (openFile(file, &error)) {
      while (!file.waiting.empty()) {
        error = appendWhole(file.fd, file.cutAt, file.waiting.front().line);
        if (error) break;
        if (file.held > 0) ++writtenLate_;
        forget(file, 0);
      }
    }
    if (error) {
      file.held = file.waiting.size();
      if (!firstError) firstError = error;
    }
  }
  // Earlier sessions' files are done with once nothing waits for them.
  for (auto it = files_.begin(); it != files_.end() && std::next(it) != files_.end();) {
    if (!it->waiting.empty()) {
      ++it;
      continue;
    }
    closeFile(*it);
    it = files_.erase(it);
  }
  if (firstError) return failed(firstError);
  if (!failing_) return;
  failing_ = false;
  armRetry(false);
  QString text = QStringLiteral("recording to disk recovered \u2014 ") + count(writtenLate_) +
                 QStringLiteral(" waiting records written");
  if (dropped_ > 0) {
    text += QStringLiteral(", ") + count(dropped_) + QStringLiteral(" dropped");
    if (droppedPanels_ > 0) text += QStringLiteral(" (") + count(droppedPanels_) + QStringLiteral(" of them panels)");
  }
  writtenLate_ = 0;
  dropped_ = 0;
  droppedPanels_ = 0;
  report(Report::recovered, text);
}

// At quit: the records that still wait go to fallback files, in order, and are counted.
void SessionStore::spillWaiting() {
  for (SessionFile& file : files_) {
    if (file.waiting.empty()) continue;
    const QString sessionFile = file.dir + QStringLiteral("/session.jsonl");
    QString text = kFailed + records(file.waiting.size()) + QStringLiteral(" could not be written to ") + sessionFile;
    file.spills.resize(std::size_t(fallbackDirs_.size()));
    for (std::size_t d = 0; d < file.spills.size() && !file.waiting.empty(); ++d) {
      Spill& spill = file.spills[d];
      if (!openSpill(file, spill, fallbackDirs_[qsizetype(d)])) continue;
      std::size_t saved = 0;
      while (!file.waiting.empty() && appendWhole(spill.fd, spill.cutAt, file.waiting.front().line) == 0) {
        forget(file, 0);
        ++saved;
      }
      spill.written += saved;
      if (saved > 0) {
        text += QStringLiteral("; ") + count(saved) + QStringLiteral(" saved to ") + spill.path;
        leaveNotice(kEndedSaved + records(saved) + QStringLiteral(" of ") + sessionFile +
                    (saved == 1 ? QStringLiteral(" is in ") : QStringLiteral(" are in ")) + spill.path);
      } else if (spill.written == 0) {
        // An empty file would only puzzle the user.
        ::close(spill.fd);
        ::unlink(QFile::encodeName(spill.path).constData());
        spill = Spill{};
      }
    }
    const std::size_t lost = file.waiting.size();
    while (!file.waiting.empty()) forget(file, 0);
    if (lost > 0) {
      text += QStringLiteral("; ") + count(lost) + QStringLiteral(" lost");
      leaveNotice(kEndedLost + records(lost) + QStringLiteral(" of ") + sessionFile +
                  QStringLiteral(" could not be written anywhere"));
    }
    report(Report::failedAtQuit, text);
  }
  if (dropped_ > 0) {
    QString text = records(dropped_) + (dropped_ == 1 ? QStringLiteral(" was") : QStringLiteral(" were")) +
                   QStringLiteral(" dropped while waiting for the disk");
    if (droppedPanels_ > 0) text += QStringLiteral(" (") + count(droppedPanels_) + QStringLiteral(" of them panels)");
    report(Report::failedAtQuit, kFailed + text);
    leaveNotice(kEndedLost + text);
  }
  // What failed is told: a later failure is a new one.
  failing_ = false;
  writtenLate_ = 0;
  dropped_ = 0;
  droppedPanels_ = 0;
  armRetry(false);
}

// A fallback file named after the session, so that the user finds it beside the session's name.
bool SessionStore::openSpill(const SessionFile& file, Spill& spill, const QString& dir) {
  if (spill.fd >= 0) return true;
  if (!Paths::makePrivateDir(dir)) return false;
  const QString base = dir + QLatin1Char('/') + QFileInfo(file.dir).fileName();
  QString path = base + QStringLiteral(".jsonl");
  for (int n = 2;; ++n) {
    spill.fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOFOLLOW,
                      0600);
    if (spill.fd >= 0) break;
    if (errno != EEXIST || n > kMaxFolderSuffix) return false;
    path = base + QLatin1Char('-') + QString::number(n) + QStringLiteral(".jsonl");
  }
  spill.path = path;
  return true;
}

// One line of the notice for the next start, in the first fallback folder that takes it.
void SessionStore::leaveNotice(const QString& text) {
  const QByteArray line = (Log::escaped(text) + QLatin1Char('\n')).toUtf8();
  for (const QString& dir : fallbackDirs_) {
    if (!Paths::makePrivateDir(dir)) continue;
    const int fd = ::open(QFile::encodeName(dir + QLatin1Char('/') + kNoticeName).constData(),
                          O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) continue;
    off_t cutAt = -1;
    const int error = appendWhole(fd, cutAt, line);
    ::close(fd);
    if (!error) return;
  }
}

void SessionStore::reportEarlierSessions() {
  q_.sync([this] {
    for (const QString& dir : fallbackDirs_) {
      const QString path = dir + QLatin1Char('/') + kNoticeName;
      const int fd = RegularFile::openForReading(QFile::encodeName(path), false);
      if (fd < 0) continue;
      QByteArray notice(kMaxNoticeBytes, Qt::Uninitialized);
      qsizetype size = 0;
      while (size < notice.size()) {
        const ssize_t n = ::read(fd, notice.data() + size, size_t(notice.size() - size));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        size += qsizetype(n);
      }
      ::close(fd);
      // Said once: the notice goes, the saved records stay.
      ::unlink(QFile::encodeName(path).constData());
      notice.truncate(size);
      for (const QByteArray& line : notice.split('\n')) {
        if (!line.trimmed().isEmpty()) report(Report::earlierSession, QString::fromUtf8(line));
      }
    }
  });
}

void SessionStore::failed(int error) {
  armRetry(true);
  if (failing_) return;
  failing_ = true;
  failingReport_ = kFailing +
                   QString::fromStdString(std::generic_category().message(error)) +
                   QStringLiteral("; records wait in memory until they can be written");
  report(Report::failing, failingReport_);
}

void SessionStore::report(Report kind, const QString& text) {
  Log::shared().write(tag, text);
  if (onLog_) onLog_(kind, text);
  if (said_) *said_ << text;
}

// Starts or stops the retries of waiting records (queue jobs only).
void SessionStore::armRetry(bool armed) {
  {
    std::lock_guard lock(retryMutex_);
    if (retryArmed_ == armed) return;
    retryArmed_ = armed;
  }
  retryWake_.notify_all();
  if (!armed || retryThread_.joinable()) return;
  // Refused, the waiting records are still tried with every new record.
  retryThread_ = startThread(tag, QStringLiteral("retrying the session record"), "session-retry", [this] { retryLoop(); });
}

void SessionStore::retryLoop() {
  std::unique_lock lock(retryMutex_);
  while (!retryQuit_) {
    if (!retryArmed_) {
      retryWake_.wait(lock);
      continue;
    }
    if (retryWake_.wait_for(lock, retryInterval, [this] { return retryQuit_ || !retryArmed_; })) continue;
    lock.unlock();
    q_.async([this] { writeWaiting(); });
    lock.lock();
  }
}

void SessionStore::appendUtterance(Channel channel, const QString& text) {
  appendEvent(Kind::line, {{QStringLiteral("t"), QStringLiteral("line")},
               {QStringLiteral("at"), nowIso()},
               {QStringLiteral("speaker"), channelLabel(channel)},
               {QStringLiteral("text"), text}});
}

void SessionStore::appendSteering(const QString& text) {
  appendEvent(Kind::steer, {{QStringLiteral("t"), QStringLiteral("steer")},
               {QStringLiteral("at"), nowIso()},
               {QStringLiteral("text"), text}});
}

void SessionStore::recordPanels(const QString& summary, const QString& highlights, const QString& advice) {
  appendEvent(Kind::panels, {{QStringLiteral("t"), QStringLiteral("panels")},
               {QStringLiteral("at"), nowIso()},
               {QStringLiteral("summary"), summary},
               {QStringLiteral("highlights"), highlights},
               {QStringLiteral("advice"), advice}});
}

QByteArray SessionStore::recordLine(const std::vector<std::pair<QString, QString>>& fields) {
  QString json;
  json += QLatin1Char('{');
  bool first = true;
  for (const auto& [key, value] : fields) {
    if (!first) json += QLatin1Char(',');
    first = false;
    appendEscaped(json, key);
    json += QLatin1Char(':');
    appendEscaped(json, value);
  }
  json += QLatin1String("}\n");
  return json.toUtf8();
}

void SessionStore::appendEvent(Kind kind, std::vector<std::pair<QString, QString>> fields) {
  // The line is made on the queue: a long answer's is megabytes, too long for the main thread.
  q_.async([this, kind, fields = std::move(fields)] { enqueue(Record{recordLine(fields), kind}); });
}
