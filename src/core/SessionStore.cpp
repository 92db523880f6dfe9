#include "core/SessionStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <cerrno>
#include <algorithm>
#include <iterator>
#include <exception>
#include <system_error>

#include "core/Background.h"
#include "core/Log.h"
#include "core/Paths.h"

namespace {

const QString tag = QStringLiteral("session");

// Upper bound on "-2", "-3", ... suffixes tried for sessions started within one second.
constexpr int kMaxFolderSuffix = 1000;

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
      clock_(clock ? std::move(clock) : Clock([] { return QDateTime::currentDateTime(); })) {
  startNewSession();
}

SessionStore::~SessionStore() {
  q_.sync([this] {
    writeWaiting();
    closing_ = true;
    if (waitingCount_ > 0)
      Log::shared().write(tag, QStringLiteral("recording to disk failed \u2014 ") + QString::number(waitingCount_) +
                                   QStringLiteral(" records could not be written"));
    for (SessionFile& file : files_) {
      if (file.fd >= 0) ::close(file.fd);
    }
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
    if (failing_ && onLog_) onLog_(failingReport_);
  });
}

std::size_t SessionStore::waitingRecords() {
  std::size_t count = 0;
  q_.sync([&] { count = waitingCount_; });
  return count;
}

void SessionStore::startNewSession() {
  const QDateTime started = clock_();
  // The start record is queued in the same job that opens the file: a record handed over from
  // another thread meanwhile (the transcriber's) lands after it, never before it.
  QByteArray startLine =
      recordLine({{QStringLiteral("t"), QStringLiteral("start")}, {QStringLiteral("at"), isoUtc(started)}});
  q_.sync([&] {
    // The current file is done with; it stays open only while records still wait for it.
    if (!files_.empty() && files_.back().waiting.empty()) {
      if (files_.back().fd >= 0) ::close(files_.back().fd);  // a failing close changes nothing here
      files_.pop_back();
    }
    SessionFile file;
    file.dir = root_ + QLatin1Char('/') + dirStamp(started);
    int error = 0;
    openFile(file, &error);  // a failure is retried with the records below
    Log::shared().write(tag, QStringLiteral("recording to ") + file.dir + QStringLiteral("/session.jsonl"));
    files_.push_back(std::move(file));
    enqueue(std::move(startLine));
  });
}

// Makes the session's folder (once) and creates its file. Two sessions started within one
// second would share a name: the later one gets the next free suffix, so an earlier session's
// file is never reopened or emptied.
bool SessionStore::openFile(SessionFile& file, int* error) {
  if (file.fd >= 0) return true;
  if (!file.dirMade) {
    QDir().mkpath(root_);
    const QString base = file.dir;
    QString dir = base;
    for (int n = 2;; ++n) {
      if (::mkdir(QFile::encodeName(dir).constData(), 0755) == 0) break;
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
                   O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0644);
  if (file.fd < 0) {
    *error = errno;
    return false;
  }
  return true;
}

// Appends one record whole. Returns 0, or the error that kept the record out of the file; the
// file then ends where it ended before (a fragment the disk let in is cut off again, now or
// before the next write).
int SessionStore::writeRecord(SessionFile& file, const QByteArray& line) {
  if (file.cutAt >= 0) {
    if (::ftruncate(file.fd, file.cutAt) != 0) return errno;
    file.cutAt = -1;
  }
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return errno;
  const off_t start = st.st_size;
  const char* p = line.constData();
  qsizetype left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(file.fd, p, size_t(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = n < 0 ? errno : ENOSPC;
      if (left < line.size() && ::ftruncate(file.fd, start) != 0) file.cutAt = start;
      return error;
    }
    p += n;
    left -= qsizetype(n);
  }
  return 0;
}

void SessionStore::enqueue(QByteArray line) {
  if (closing_ || files_.empty()) return;
  files_.back().waiting.push_back(std::move(line));
  ++waitingCount_;
  writeWaiting();
  // Past the bound the newest record is dropped (those before it keep their order).
  SessionFile& current = files_.back();
  if (waitingCount_ > maxWaitingRecords && !current.waiting.empty()) {
    current.waiting.pop_back();
    current.held = std::min(current.held, current.waiting.size());
    --waitingCount_;
    if (dropped_++ == 0)
      report(QStringLiteral("recording to disk is failing \u2014 ") + QString::number(maxWaitingRecords) +
             QStringLiteral(" records are waiting; newer records are dropped until the disk takes them"));
  }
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
        error = writeRecord(file, file.waiting.front());
        if (error) break;
        file.waiting.pop_front();
        --waitingCount_;
        if (file.held > 0) {
          --file.held;
          ++writtenLate_;
        }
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
    if (it->fd >= 0) ::close(it->fd);
    it = files_.erase(it);
  }
  if (firstError) return failed(firstError);
  if (!failing_) return;
  failing_ = false;
  armRetry(false);
  QString text = QStringLiteral("recording to disk recovered \u2014 ") + QString::number(writtenLate_) +
                 QStringLiteral(" waiting records written");
  if (dropped_ > 0) text += QStringLiteral(", ") + QString::number(dropped_) + QStringLiteral(" dropped");
  writtenLate_ = 0;
  dropped_ = 0;
  report(text);
}

void SessionStore::failed(int error) {
  armRetry(true);
  if (failing_) return;
  failing_ = true;
  failingReport_ = QStringLiteral("recording to disk is failing \u2014 ") +
                   QString::fromStdString(std::generic_category().message(error)) +
                   QStringLiteral("; records wait in memory until they can be written");
  report(failingReport_);
}

void SessionStore::report(const QString& text) {
  Log::shared().write(tag, text);
  if (onLog_) onLog_(text);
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
  appendEvent({{QStringLiteral("t"), QStringLiteral("line")},
               {QStringLiteral("at"), nowIso()},
               {QStringLiteral("speaker"), channelLabel(channel)},
               {QStringLiteral("text"), text}});
}

void SessionStore::appendSteering(const QString& text) {
  appendEvent({{QStringLiteral("t"), QStringLiteral("steer")},
               {QStringLiteral("at"), nowIso()},
               {QStringLiteral("text"), text}});
}

void SessionStore::recordPanels(const QString& summary, const QString& highlights, const QString& advice) {
  appendEvent({{QStringLiteral("t"), QStringLiteral("panels")},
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

void SessionStore::appendEvent(std::vector<std::pair<QString, QString>> fields) {
  QByteArray line = recordLine(fields);
  q_.async([this, line = std::move(line)]() mutable { enqueue(std::move(line)); });
}

QString SessionStore::markdown(const AppState& state, const QString& persona) {
  QString doc;
  doc += QStringLiteral("# Quillmere session \u2014 ") +
         QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm")) + QStringLiteral("\n\n");
  doc += QStringLiteral("**Persona:** ") + persona + QStringLiteral("\n\n");
  const std::pair<const char*, QString> sections[] = {
      {"## Summary\n\n", state.summaryTarget()},
      {"## Highlights\n\n", state.highlightsTarget()},
      {"## Advice\n\n", state.adviceTarget()},
  };
  for (const auto& [heading, text] : sections) {
    if (text.isEmpty()) continue;
    doc += QLatin1String(heading) + text + QStringLiteral("\n\n");
  }
  doc += QStringLiteral("## Transcript\n\n");
  for (const TranscriptLine& line : state.lines()) {
    doc += QStringLiteral("- **") + channelLabel(line.channel) + QStringLiteral("** (") +
           line.time.toLocalTime().toString(QStringLiteral("HH:mm:ss")) + QStringLiteral("): ") + line.text +
           QLatin1Char('\n');
  }
  return doc;
}
