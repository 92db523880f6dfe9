#pragma once
// The anonymous launch ping: when the user allows it, each launch of a released build sends one
// "app-launch" event whose only variable content is the version text. Off unless turned on.
#include <QByteArray>
#include <QString>

namespace Telemetry {

// BuildSettings::usageReportingPreference; false when absent or not a boolean. Read anew each time.
bool enabled();

// Sends the event when allowed and returns at once; the answer only reaches a debug log line.
void pingLaunch();

// The event body for a version text (compact JSON).
QByteArray eventBody(const QString& version);

}  // namespace Telemetry
