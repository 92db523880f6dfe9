/*
 * Keeps one multiplier for the speech gates, derived from a sensitivity name in the settings. The
 * first use of the value reads the saved name and maps it through the table; after that readers
 * only load the atomic, and setSensitivity() moves the setting and the number together.
 */
#include "speech/VADConfig.h"

#include <atomic>
#include <charconv>

#include "core/Log.h"

namespace VADConfig {

const Setting<QString> sensitivityPreference{"vadSensitivity", QStringLiteral("medium"),
                                             DeclaredSetting::Carry::fromFormerApp};

namespace {
constexpr float defaultK = 3.0f;

static_assert(std::atomic<float>::is_always_lock_free, "the gate factor must be a lock-free atomic");

std::atomic<float>& storage() {
  // Function-local static: initialised once, thread-safe, on the first use.
  static std::atomic<float> value{kFromPreference()};
  return value;
}
}  // namespace

std::optional<float> kBySensitivity(const QString& name) {
  if (name == QLatin1String("low")) return 5.0f;
  if (name == QLatin1String("medium")) return 3.0f;
  if (name == QLatin1String("high")) return 1.8f;
  return std::nullopt;
}

float kFromPreference() {
  const QString name = sensitivityPreference.value();
  return kBySensitivity(name).value_or(defaultK);
}

// Relaxed order is enough because no other data is published along with the number.
float k() { return storage().load(std::memory_order_relaxed); }

void setSensitivity(const QString& name) {
  sensitivityPreference.set(name);
  const float value = kBySensitivity(name).value_or(defaultK);
  // If this is the first use, storage() initialises itself from the name just saved, so the result
  // is the same.
  storage().store(value, std::memory_order_relaxed);
  Log::shared().write(logTag,
                      QStringLiteral("sensitivity -> ") + name + QStringLiteral(" (k=") + shortestDecimal(value) +
                          QStringLiteral(")"),
                      Log::Level::info);
}

QString shortestDecimal(float value) {
  char buf[64];
  // to_chars ignores the locale, so the point is never a comma.
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  if (ec != std::errc()) return QString::number(double(value));
  QString text = QString::fromLatin1(buf, int(end - buf));
  if (text.contains(QLatin1Char('n'))) return text;  // inf, nan
  const qsizetype exponent = text.indexOf(QLatin1Char('e'));
  const qsizetype mantissaEnd = exponent < 0 ? text.size() : exponent;
  // The zero goes before an exponent: "5" becomes "5.0", "1e+20" becomes "1.0e+20".
  if (!text.left(mantissaEnd).contains(QLatin1Char('.'))) text.insert(mantissaEnd, QStringLiteral(".0"));
  return text;
}

}  // namespace VADConfig
