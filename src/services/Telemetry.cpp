/*
 * Builds the launch event and posts it from a background thread. pingLaunch() passes two gates,
 * the user's preference and the build kind, before it builds a request around eventBody(). The
 * result goes nowhere but the log, so a failed ping does not disturb the launch.
 */
#include "services/Telemetry.h"

#include <QJsonDocument>
#include <QJsonObject>

#include "net/HttpClient.h"
#include "core/Background.h"
#include "core/BuildSettings.h"
#include "core/Log.h"
#include "services/Updater.h"

namespace Telemetry {

bool enabled() { return BuildSettings::usageReportingPreference.value(); }

// Built from the inside out: insert() stores the object as it is at that moment, so data must be
// complete before it enters payload, and payload before it enters event.
QByteArray eventBody(const QString& version) {
  QJsonObject data;
  data.insert(QStringLiteral("version"), version);
  QJsonObject payload;
  payload.insert(QStringLiteral("website"), QStringLiteral(QM_ANALYTICS_WEBSITE_ID));
  payload.insert(QStringLiteral("hostname"), QStringLiteral(QM_ANALYTICS_HOSTNAME));
  payload.insert(QStringLiteral("url"), QStringLiteral("/app-launch"));
  payload.insert(QStringLiteral("name"), QStringLiteral("app-launch"));
  payload.insert(QStringLiteral("data"), data);
  QJsonObject event;
  event.insert(QStringLiteral("type"), QStringLiteral("event"));
  event.insert(QStringLiteral("payload"), payload);
  return QJsonDocument(event).toJson(QJsonDocument::Compact);
}

void pingLaunch() {
  const QString version = Updater::versionString();
  if (!enabled()) return;
  if (BuildSettings::isDevelopmentBuild()) return;

  HttpRequest request;
  request.method = "POST";
  request.url = BuildSettings::host(QStringLiteral("analytics")) + QStringLiteral("/api/send");
  request.headers = {
      {"Content-Type", "application/json"},
      {"User-Agent", (QStringLiteral("Quillmere/") + version + QStringLiteral(" (X11; Linux)")).toUtf8()},
  };
  request.body = eventBody(version);
  auto logStatus = [](int status) {
    Log::shared().write(QStringLiteral("telemetry"), QStringLiteral("launch ping HTTP ") + QString::number(status),
                        Log::Level::debug);
  };
  // The request is captured by value because pingLaunch() returns without waiting for the job.
  const bool started = runInBackground(QStringLiteral("telemetry"), QStringLiteral("the launch ping"), [request, logStatus] {
    const HttpResponse response = HttpClient::send(request);
    // -1 stands for no usable HTTP status; a server's refusal such as 404 is logged with its own
    // number.
    logStatus(response.transportOk() && response.status > 0 ? response.status : -1);
  });
  if (!started) logStatus(-1);  // as when the network fails
}

}  // namespace Telemetry
