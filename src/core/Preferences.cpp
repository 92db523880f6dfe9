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
  if (v.typeId() == QMetaType::Bool) return v.toBool();
  if (v.typeId() == QMetaType::QString) {
    const QString text = v.toString();
    if (text == QLatin1String("true")) return true;
    if (text == QLatin1String("false")) return false;
  }
  return fallback;
}

bool setValue(const QString& key, const QVariant& value) {
  QSettings s = open();
  s.setValue(key, value);
  s.sync();
  return s.status() == QSettings::NoError;
}

void remove(const QString& key) {
  QSettings s = open();
  s.remove(key);
  s.sync();
}

}  // namespace Preferences
