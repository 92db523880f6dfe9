#include "core/Log.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cstdio>
#include <ctime>

#include "core/Paths.h"

const CachedSwitch Log::debugPreference{"debugLogging", false, DeclaredSetting::Carry::fromFormerApp};

namespace {
void writeAll(int fd, const QByteArray& bytes) {
  const char* p = bytes.constData();
  qsizetype left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, size_t(left));
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere to report it
    }
    p += n;
    left -= n;
  }
}
bool needsEscape(char16_t c) {
  return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029;
}
}  // namespace

QString Log::escaped(const QString& text) {
  // Text from outside (a server's answer, a file name) must not be able to start a line of its
  // own, move the cursor or clear a terminal: every control character is written as an escape.
  if (std::none_of(text.cbegin(), text.cend(), [](QChar c) { return needsEscape(c.unicode()); })) return text;
  QString out;
  out.reserve(text.size() + 16);
  for (QChar c : text) {
    const char16_t u = c.unicode();
    if (!needsEscape(u)) {
      out += c;
    } else if (u == '\n') {
      out += QLatin1String("\\n");
    } else if (u == '\r') {
      out += QLatin1String("\\r");
    } else if (u == '\t') {
      out += QLatin1String("\\t");
    } else {
      out += QStringLiteral("\\u%1").arg(uint(u), 4, 16, QLatin1Char('0'));
    }
  }
  return out;
}

Log& Log::shared() {
  static Log* instance = new Log(Paths::logDir());  // kept for the life of the process
  return *instance;
}

std::unique_ptr<Log> Log::createForTesting(const QString& folder) {
  return std::unique_ptr<Log>(new Log(folder));
}

Log::Log(const QString& folder) {
  // A write error is ignored, and that includes standard error losing its reader (a closed
  // pipe or journal stream): on this queue's thread the write then fails with EPIPE instead of
  // raising SIGPIPE, which would end the whole process. The first job, so before any line.
  q_.async([] {
    sigset_t brokenPipe;
    sigemptyset(&brokenPipe);
    sigaddset(&brokenPipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &brokenPipe, nullptr);
  });

  // The log holds every final transcript line: the folder and its files are the user's alone,
  // and those made earlier with wider rights are tightened here. Errors are ignored.
  Paths::makePrivateDir(folder);
  url_ = folder + QStringLiteral("/quillmere.log");
  const QString previous = url_ + QStringLiteral(".1");

  // Move a large file aside once, at start.
  const QFileInfo info(url_);
  if (info.exists() && info.size() > rotationLimitBytes) {
    QFile::remove(previous);
    QFile::rename(url_, previous);
  }
  Paths::makePrivate(previous);
  Paths::makePrivate(url_);

  const QByteArray path = QFile::encodeName(url_);
  handle_ = ::open(path.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);

  write(QStringLiteral("===="),
        QStringLiteral("session start \u2014 ") + QDateTime::currentDateTimeUtc().toString(Qt::ISODate) +
            QStringLiteral(" (debug ") + (debugEnabled() ? QStringLiteral("ON") : QStringLiteral("off")) +
            QStringLiteral(")"),
        Level::info);
}

Log::~Log() {
  q_.drain();
  if (handle_ >= 0) ::close(handle_);
}

bool Log::debugEnabled() const {
  return debugPreference.value() || qEnvironmentVariable("QUILLMERE_DEBUG") == QLatin1String("1");
}

QString Log::stamp(std::chrono::system_clock::time_point at) {
  const auto sinceEpoch = at.time_since_epoch();
  const std::time_t seconds = std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch).count();
  const long micros = long(std::chrono::duration_cast<std::chrono::microseconds>(sinceEpoch).count() % 1'000'000);
  std::tm local{};
  localtime_r(&seconds, &local);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03ld", local.tm_hour, local.tm_min, local.tm_sec,
                (micros < 0 ? micros + 1'000'000 : micros) / 1000);
  return QString::fromLatin1(buf);
}

void Log::write(const QString& tag, const QString& message, Level level) {
  if (level == Level::debug && !debugEnabled()) return;
  QString line = stamp() + QStringLiteral(" [") + escaped(tag) + QStringLiteral("] ") + escaped(message) + QLatin1Char('\n');
  q_.async([this, line = std::move(line)] {
    const QByteArray bytes = line.toUtf8();
    writeAll(STDERR_FILENO, bytes);
    if (handle_ >= 0) writeAll(handle_, bytes);
  });
}
