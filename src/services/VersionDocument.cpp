/*
 * Reads the version document and compares dotted version texts. read() accepts a body only when
 * isVersionText() approves its "version"; isNewer() then compares two texts part by part through
 * partValue(). isNewer() does not validate its arguments, so a text such as "dev" is compared too,
 * as 0.
 */
#include "services/VersionDocument.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QStringList>
#include <algorithm>

#include "core/BuildSettings.h"

namespace {

// One dotted part as a signed 64-bit number; anything else counts as 0.
qint64 partValue(const QString& part) {
  // One leading sign is allowed, so "-3" gives -3, while a lone "+" gives 0.
  int start = 0;
  if (part.startsWith(QLatin1Char('+')) || part.startsWith(QLatin1Char('-'))) start = 1;
  if (start == part.size()) return 0;
  for (int i = start; i < part.size(); ++i) {
    if (part[i] < QLatin1Char('0') || part[i] > QLatin1Char('9')) return 0;
  }
  // toLongLong reports overflow through ok, so a part of twenty nines counts as 0.
  bool ok = false;
  const qint64 value = part.toLongLong(&ok, 10);
  return ok ? value : 0;
}

}  // namespace

namespace VersionDocument {

QUrl websiteURL() { return QUrl(BuildSettings::host(QStringLiteral("website")) + QStringLiteral("/version.json")); }

// Letters, "-" and "+" are accepted after the first digit, though partValue() counts a part such
// as "0-beta" as 0.
bool isVersionText(const QString& text) {
  if (text.isEmpty() || text.size() > maxVersionLength) return false;
  if (text.front() < QLatin1Char('0') || text.front() > QLatin1Char('9')) return false;
  bool partStart = true;
  for (QChar c : text) {
    const char16_t u = c.unicode();
    if (u == '.') {
      if (partStart) return false;  // an empty part: "1..2", ".1", "1."
      partStart = true;
      continue;
    }
    const bool allowed = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '-' || u == '+';
    if (!allowed) return false;
    partStart = false;
  }
  // Still at the start of a part means the text ended with a dot.
  return !partStart;
}

// The first differing part decides, as numbers: "1.10" is newer than "1.9" because 10 > 9. Missing
// parts count as 0, so "1.2" and "1.2.0" are equal and neither is newer.
bool isNewer(const QString& a, const QString& b) {
  const QStringList pa = a.split(QLatin1Char('.'), Qt::SkipEmptyParts);
  const QStringList pb = b.split(QLatin1Char('.'), Qt::SkipEmptyParts);
  const qsizetype n = std::max(pa.size(), pb.size());
  for (qsizetype i = 0; i < n; ++i) {
    const qint64 x = i < pa.size() ? partValue(pa[i]) : 0;
    const qint64 y = i < pb.size() ? partValue(pb[i]) : 0;
    if (x != y) return x > y;
  }
  return false;
}

Result<Contents, QString> read(const QByteArray& body) {
  const QJsonDocument doc = QJsonDocument::fromJson(body);
  // A body that is not a JSON object gives a null value here, which fails the string test below.
  const QJsonValue version = doc.isObject() ? doc.object().value(QStringLiteral("version")) : QJsonValue();
  // A "version" that is not a version text names no version at all: the document is unreadable.
  if (!version.isString() || !isVersionText(version.toString()))
    return Failure<QString>{QStringLiteral("the update feed could not be read")};
  // A missing or non-string "url" becomes an empty string and does not make the document
  // unreadable.
  return Contents{version.toString(), doc.object().value(QStringLiteral("url")).toString()};
}

}  // namespace VersionDocument
