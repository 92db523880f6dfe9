#include "core/Preferences.h"

#include <QSettings>

#include "core/Paths.h"

namespace Preferences {

namespace {
QSettings open() { return QSettings(Paths::preferencesFile(), QSettings::IniFormat); }
}  // namespace

QVariant value(const QString& key, const QVariant& fallback) { return open().value(key, fallback); }

bool contains(const QString& key) { return open().contains(key); }

std::optional<QString> string(const QString& key) {
  const QVariant v = open().value(key);
  if (!v.isValid()) return std::nullopt;
  return v.toString();
}

QString string(const QString& key, const QString& fallback) { return string(key).value_or(fallback); }

bool boolean(const QString& key, bool fallback) {
  const QVariant v = open().value(key);
  return v.isValid() ? v.toBool() : fallback;
}

void setValue(const QString& key, const QVariant& value) {
  QSettings s = open();
  s.setValue(key, value);
  s.sync();
}

void remove(const QString& key) {
  QSettings s = open();
  s.remove(key);
  s.sync();
}

}  // namespace Preferences
