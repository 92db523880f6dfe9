#include "core/Preferences.h"

#include <fcntl.h>
#include <unistd.h>

#include <QFile>
#include <QSettings>
#include <atomic>
#include <memory>

#include "core/Paths.h"

namespace Preferences {

namespace {

// Threads that still run while the process ends (a capture, a network call, the log's debug
// switch) may still ask for a preference after main() has returned. QSettings keeps its caches in
// static objects of Qt's that are destroyed then; from the moment the process starts destroying
// statics the store reads as empty and keeps nothing.
std::atomic<bool> g_ending{false};
struct EndingMarker {
  ~EndingMarker() { g_ending.store(true); }
};

std::unique_ptr<QSettings> open() {
  if (g_ending.load()) return nullptr;
  auto settings = std::make_unique<QSettings>(Paths::preferencesFile(), QSettings::IniFormat);
  // Made after the first QSettings has made Qt's statics, so destroyed before them.
  static EndingMarker marker;
  return settings;
}

std::atomic<ChangeListener> changeListener{nullptr};

void tell(const QString& key, const QVariant* value) {
  if (const ChangeListener listener = changeListener.load(std::memory_order_acquire)) listener(key, value);
}

}  // namespace

QVariant value(const QString& key, const QVariant& fallback) {
  const auto s = open();
  return s ? s->value(key, fallback) : fallback;
}

bool contains(const QString& key) {
  const auto s = open();
  return s && s->contains(key);
}

std::optional<QString> string(const QString& key) {
  const QVariant v = value(key);
  if (!v.isValid()) return std::nullopt;
  return v.toString();
}

QString string(const QString& key, const QString& fallback) { return string(key).value_or(fallback); }

std::optional<bool> asBoolean(const QVariant& v) {
  if (v.typeId() == QMetaType::Bool) return v.toBool();
  if (v.typeId() == QMetaType::QString) {
    const QString text = v.toString();
    if (text == QLatin1String("true")) return true;
    if (text == QLatin1String("false")) return false;
  }
  return std::nullopt;
}

bool boolean(const QString& key, bool fallback) { return asBoolean(value(key)).value_or(fallback); }

void setChangeListener(ChangeListener listener) { changeListener.store(listener, std::memory_order_release); }

bool setValue(const QString& key, const QVariant& value) {
  const auto s = open();
  if (!s) return false;
  s->setValue(key, value);
  s->sync();
  if (s->status() != QSettings::NoError) return false;
  tell(key, &value);
  return true;
}

void makePrivate() {
  if (!Paths::makePrivateDir(Paths::configDir())) return;
  const QByteArray file = QFile::encodeName(Paths::preferencesFile());
  // Made only when missing (never truncated), and not through a link.
  const int fd = ::open(file.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  Paths::makePrivate(Paths::preferencesFile());
}

void remove(const QString& key) {
  if (const auto s = open()) {
    s->remove(key);
    s->sync();
    if (s->status() == QSettings::NoError) tell(key, nullptr);
  }
}

}  // namespace Preferences
