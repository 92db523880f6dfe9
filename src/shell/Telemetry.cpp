/*
 * Reports an application launch to the analytics host with one small JSON POST, provided that the
 * user has switched usage reporting on and the build is not a development one. The request is put
 * together on the calling thread and sent from a background thread, and its outcome goes no
 * further than a debug log line.
 */
#include "shell/Telemetry.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QVariant>

#include "brain/HttpClient.h"
#include "core/BuildSettings.h"
#include "core/Log.h"
#include "core/Preferences.h"
#include "shell/Background.h"
#include "shell/Updater.h"

namespace Telemetry {

bool enabled() {
  const QVariant v = Preferences::value(QStringLiteral("usageReportingEnabled"));
  if (v.typeId() == QMetaType::Bool) return v.toBool();
  // The preferences file keeps booleans as the words true and false; any other text is not one.
  if (v.typeId() == QMetaType::QString) return v.toString() == QLatin1String("true");
  // A missing preference gives an invalid variant and ends here too, so reporting stays off until
  // it is explicitly enabled.
  return false;
}

// The version is the one value that varies at run time; the other fields are constants of the
// build or of this function.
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
  // The request is captured by value, because this function returns before the send has finished.
  runInBackground([request] {
    const HttpResponse response = HttpClient::send(request);
    // Both transport failures and a missing status are logged as -1, so a real HTTP code in the
    // log means that the server answered.
    const int status = response.transportOk() && response.status > 0 ? response.status : -1;
    Log::shared().write(QStringLiteral("telemetry"), QStringLiteral("launch ping HTTP ") + QString::number(status),
                        Log::Level::debug);
  });
}

}  // namespace Telemetry
