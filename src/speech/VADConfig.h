#pragma once
// The sensitivity factor shared by both speech gates. It is set from the main thread and read
// by the gates for every frame on the capture threads, so it is a single lock-free atomic.
#include <QString>
#include <optional>

#include "core/Setting.h"

namespace VADConfig {

// The tag of the speech gates' log lines.
inline const QString logTag = QStringLiteral("vad");

// The sensitivity the user chose: "low", "medium" (the default) or "high".
extern const Setting<QString> sensitivityPreference;

// "low" 5.0, "medium" 3.0, "high" 1.8; nullopt for any other name.
std::optional<float> kBySensitivity(const QString& name);

// The gate multiplier. The first call initialises it from the preference "vadSensitivity"
// ("medium" when absent, 3.0 for a name the table lacks); that one-time initialisation is
// thread-safe, every later call is a single relaxed atomic load.
float k();

// The value k() starts from: the preference "vadSensitivity" mapped through kBySensitivity.
float kFromPreference();

// Stores the name in the preference "vadSensitivity" (as given), sets k to the name's factor
// (3.0 when the table lacks it) and logs the change. Called from the main thread.
void setSensitivity(const QString& name);

// The shortest decimal text that reads back as the same float, with at least one digit after
// the point: 5.0, 3.0, 1.8.
QString shortestDecimal(float value);

}  // namespace VADConfig
