/*
 * Turns a provider's JSON text into a Panels value, or into one error text naming the first thing
 * found wrong. Checks run in a fixed order: syntax, top-level object, summary, highlights, advice.
 * The result is all or nothing, since a failure at any step discards the half-filled value.
 */
#include "brain/Panels.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

namespace {

// A failure at an item leaves the earlier items in `out`: ["a", 3] leaves "a" and reports item 1,
// as positions count from 0. Callers must drop `out` on false.
bool readStringList(const QJsonObject& object, const QString& key, QStringList& out, QString& error) {
  const QJsonValue value = object.value(key);
  // Undefined means the key is absent; a JSON null is a present value and gets the type error
  // below.
  if (value.isUndefined()) {
    error = QStringLiteral("key \"%1\" is missing").arg(key);
    return false;
  }
  if (!value.isArray()) {
    error = QStringLiteral("key \"%1\" is not an array of strings").arg(key);
    return false;
  }
  const QJsonArray array = value.toArray();
  out.clear();
  out.reserve(array.size());
  for (qsizetype i = 0; i < array.size(); ++i) {
    if (!array.at(i).isString()) {
      error = QStringLiteral("item %1 of \"%2\" is not a string").arg(i).arg(key);
      return false;
    }
    out << array.at(i).toString();
  }
  return true;
}

}  // namespace

std::optional<Panels> Panels::decode(const QByteArray& json, QString* error) {
  QString why;
  // Captures by reference, so `why` must be set before the call.
  auto fail = [&]() -> std::optional<Panels> {
    if (error) *error = why;
    return std::nullopt;
  };
  QJsonParseError parseError;
  const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
  if (parseError.error != QJsonParseError::NoError) {
    why = QStringLiteral("%1 at offset %2").arg(parseError.errorString()).arg(parseError.offset);
    return fail();
  }
  if (!document.isObject()) {
    why = QStringLiteral("the top level is not an object");
    return fail();
  }
  const QJsonObject object = document.object();
  Panels panels;
  const QJsonValue summary = object.value(QStringLiteral("summary"));
  if (summary.isUndefined()) {
    why = QStringLiteral("key \"summary\" is missing");
    return fail();
  }
  if (!summary.isString()) {
    why = QStringLiteral("key \"summary\" is not a string");
    return fail();
  }
  panels.summary = summary.toString();
  if (!readStringList(object, QStringLiteral("highlights"), panels.highlights, why)) return fail();
  if (!readStringList(object, QStringLiteral("advice"), panels.advice, why)) return fail();
  if (error) error->clear();
  return panels;
}

// The bullet goes on an item's first line only; the later lines of a code block inside it stay as
// they are.
QString Panels::bulletText(const QStringList& items) {
  QStringList lines;
  lines.reserve(items.size());
  for (const QString& item : items) lines << QStringLiteral("\u2022 ") + item;
  return lines.join(QLatin1Char('\n'));
}
