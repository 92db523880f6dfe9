#include "core/SessionStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <cerrno>

#include "core/Log.h"
#include "core/Paths.h"

namespace {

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

bool writeAll(int fd, const QByteArray& bytes) {
  const char* p = bytes.constData();
  qsizetype left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, size_t(left));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= n;
  }
  return true;
}

}  // namespace

SessionStore::SessionStore(QString root, Clock clock)
    : root_(root.isEmpty() ? Paths::sessionsDir() : QDir::cleanPath(root)),
      clock_(clock ? std::move(clock) : Clock([] { return QDateTime::currentDateTime(); })),
      sessionDir_(root_) {
  startNewSession();
}

SessionStore::~SessionStore() {
  q_.sync([this] {
    if (handle_ >= 0) ::close(handle_);
    handle_ = -1;
  });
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
  q_.sync([&] { dir = sessionDir_; });
  return dir;
}

void SessionStore::startNewSession() {
  const QDateTime started = clock_();
  // The start record is written in the same job that opens the file: a record handed over from
  // another thread meanwhile (the transcriber's) lands after it, never before it.
  const QByteArray startLine =
      recordLine({{QStringLiteral("t"), QStringLiteral("start")}, {QStringLiteral("at"), isoUtc(started)}});
  QString filePath;
  q_.sync([&] {
    if (handle_ >= 0) ::close(handle_);  // a failing close changes nothing for the new session
    handle_ = -1;

    QDir().mkpath(root_);
    // Two sessions started within one second would share a name: the later one gets the next
    // free suffix, so an earlier session's file is never reopened or emptied.
    const QString base = root_ + QLatin1Char('/') + dirStamp(started);
    QString dir = base;
    for (int n = 2; n <= kMaxFolderSuffix; ++n) {
      if (::mkdir(QFile::encodeName(dir).constData(), 0755) == 0 || errno != EEXIST) break;
      dir = base + QLatin1Char('-') + QString::number(n);
    }
    sessionDir_ = dir;
    filePath = dir + QStringLiteral("/session.jsonl");
    // O_EXCL: an existing file (a folder we did not create) is never truncated.
    handle_ = ::open(QFile::encodeName(filePath).constData(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC,
                     0644);
    Log::shared().write(QStringLiteral("session"), QStringLiteral("recording to ") + filePath);
    if (handle_ >= 0) writeAll(handle_, startLine);
  });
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
  q_.async([this, line = std::move(line)] {
    if (handle_ < 0) return;
    writeAll(handle_, line);  // a failed write drops the record
  });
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
