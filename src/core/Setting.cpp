#include "core/Setting.h"

#include <algorithm>
#include <mutex>

namespace {

struct Registry {
  std::mutex mutex;
  std::vector<const DeclaredSetting*> settings;
};

Registry& registry() {
  // Kept for the life of the process: settings are declared at namespace scope, and threads that
  // outlive main() may still store a preference.
  static Registry* instance = new Registry;
  return *instance;
}

}  // namespace

DeclaredSetting::DeclaredSetting(const char* key, Carry carry) : key_(key), carry_(carry) {
  Registry& r = registry();
  const std::lock_guard lock(r.mutex);
  r.settings.push_back(this);
  Preferences::setChangeListener(&DeclaredSetting::changed);
}

DeclaredSetting::~DeclaredSetting() {
  Registry& r = registry();
  const std::lock_guard lock(r.mutex);
  r.settings.erase(std::remove(r.settings.begin(), r.settings.end(), this), r.settings.end());
}

std::vector<const DeclaredSetting*> DeclaredSetting::all() {
  Registry& r = registry();
  const std::lock_guard lock(r.mutex);
  return r.settings;
}

void DeclaredSetting::changed(const QString& key, const QVariant* value) {
  Registry& r = registry();
  const std::lock_guard lock(r.mutex);
  for (const DeclaredSetting* s : r.settings) {
    if (key == QLatin1String(s->key_)) s->update(value);
  }
}

bool CachedSwitch::value() const {
  int now = cached_.load(std::memory_order_acquire);
  if (now == unknown) {
    // A change stored meanwhile wins over what was read before it.
    const int fromFile = Setting<bool>::value() ? 1 : 0;
    cached_.compare_exchange_strong(now, fromFile, std::memory_order_acq_rel);
    now = cached_.load(std::memory_order_acquire);
  }
  return now == 1;
}

void CachedSwitch::update(const QVariant* value) const {
  const bool on = value ? Preferences::asBoolean(*value).value_or(fallback()) : fallback();
  cached_.store(on ? 1 : 0, std::memory_order_release);
}
