/*
 * Compares the running version with the one the website publishes and records a newer one in the
 * application state. Each poll downloads the version document on a background thread, validates
 * and compares it there, then returns to the main thread to update the state. The first poll runs
 * when polling starts and a timer repeats it. The object also creates and owns the controller
 * behind the manual update check, which does its own fetching but shares the version rules here.
 */
#include "shell/Updater.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QStringList>

#include "net/HttpClient.h"
#include "core/AppState.h"
#include "core/Background.h"
#include "core/BuildSettings.h"
#include "core/Log.h"
#include "core/MainThread.h"

namespace {

// The member "version" of a JSON object document when it is a version text; absent for
// anything else.
std::optional<QString> remoteVersion(const QByteArray& body) {
  if (body.isEmpty()) return std::nullopt;
  const QJsonDocument doc = QJsonDocument::fromJson(body);
  if (!doc.isObject()) return std::nullopt;
  const QJsonValue v = doc.object().value(QStringLiteral("version"));
  if (!v.isString() || !Updater::isVersionText(v.toString())) return std::nullopt;
  return v.toString();
}

// One dotted part as a signed 64-bit number; anything else counts as 0.
qint64 partValue(const QString& part) {
  int start = 0;
  if (part.startsWith(QLatin1Char('+')) || part.startsWith(QLatin1Char('-'))) start = 1;
  // Covers an empty part as well as a lone sign.
  if (start == part.size()) return 0;
  for (int i = start; i < part.size(); ++i) {
    if (part[i] < QLatin1Char('0') || part[i] > QLatin1Char('9')) return 0;
  }
  bool ok = false;
  const qint64 value = part.toLongLong(&ok, 10);
  return ok ? value : 0;
}
}  // namespace

Updater& Updater::shared() {
  static Updater* instance = new Updater();  // kept for the life of the process
  return *instance;
}

// The constructor is private, which rules out std::make_unique; the caller owns the result.
std::unique_ptr<Updater> Updater::createForTesting() { return std::unique_ptr<Updater>(new Updater()); }

Updater::Updater() {
  // Fixed at construction and used by poll(); the manual check asks the controller for its feed
  // address instead.
  versionURL_ = QUrl(BuildSettings::host(QStringLiteral("website")) + QStringLiteral("/version.json"));
  controller_ = new UpdateController(this);
  const std::optional<QUrl> feed = controller_->feedURL();
  Log::shared().write(QStringLiteral("updater"),
                      QString::fromLatin1(UpdateController::frameworkName) + QStringLiteral(" started \u2014 feed: ") +
                          (feed ? feed->toString() : QStringLiteral("(build settings)")));
}

QString Updater::versionString() { return BuildSettings::displayVersion(); }

void Updater::setBuildVersionForTesting(const std::optional<QString>& version) {
  BuildSettings::setVersionForTesting(version);
}

// The first differing part decides: "1.10" is newer than "1.9" because 10 > 9, while "2" and "2.0"
// are equal and give false. A suffix turns its part into 0, so "1.2-beta" compares as 1.0 and is
// not newer than "1.1". "dev" counts as 0 too.
bool Updater::isNewer(const QString& a, const QString& b) {
  const QStringList pa = a.split(QLatin1Char('.'), Qt::SkipEmptyParts);
  const QStringList pb = b.split(QLatin1Char('.'), Qt::SkipEmptyParts);
  const qsizetype n = std::max(pa.size(), pb.size());
  for (qsizetype i = 0; i < n; ++i) {
    const qint64 x = i < pa.size() ? partValue(pa[i]) : 0;
    const qint64 y = i < pb.size() ? partValue(pb[i]) : 0;
    if (x != y) return x > y;
  }
  return false;
}

bool Updater::isVersionText(const QString& text) {
  if (text.isEmpty() || text.size() > maxVersionLength) return false;
  if (text.front() < QLatin1Char('0') || text.front() > QLatin1Char('9')) return false;
  // True while the current part has no character yet. A dot in that state means an empty part, and
  // ending in it means a trailing dot, which the final return rejects.
  bool partStart = true;
  for (QChar c : text) {
    const char16_t u = c.unicode();
    if (u == '.') {
      if (partStart) return false;  // an empty part: "1..2", ".1", "1."
      partStart = true;
      continue;
    }
    const bool allowed = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '-' || u == '+';
    if (!allowed) return false;
    partStart = false;
  }
  return !partStart;
}

void Updater::startPolling(AppState* state) {
  if (isDevelopmentBuild()) return;
  poll(state);
  if (pollTimer_) return;  // once per launch
  pollTimer_ = new QTimer(this);
  pollTimer_->setInterval(pollIntervalMs);
  // The timer may outlive the state object; once that is gone, further ticks do nothing.
  QPointer<AppState> weakState(state);
  connect(pollTimer_, &QTimer::timeout, this, [this, weakState] {
    if (weakState) poll(weakState);
  });
  pollTimer_->start();
}

void Updater::poll(AppState* state) {
  const QString current = versionString();
  HttpRequest request;
  request.url = versionURL_.toString();
  QPointer<AppState> weakState(state);
  // A poll that cannot start (the refusal is logged) is a failed poll: nothing changes.
  (void)runInBackground(QStringLiteral("updater"), QStringLiteral("the version check"), [request, current, weakState] {
    const HttpResponse response = HttpClient::send(request);
    // Only the body counts: an error page that still holds the document is used as well.
    const std::optional<QString> remote = remoteVersion(response.body);
    // A failed download or an unusable document leaves an earlier announcement standing.
    if (!remote) return;
    const bool newer = isNewer(*remote, current);
    runOnMain([weakState, newer, remote, current] {
      // Checked again on the main thread, since the state may have been destroyed during the
      // download.
      if (!weakState) return;
      if (newer) {
        weakState->setUpdateAvailable(*remote);
        Log::shared().write(QStringLiteral("updater"),
                            QStringLiteral("update available: ") + current + QStringLiteral(" \u2192 ") + *remote);
      } else {
        // Withdraws an earlier announcement when the website no longer names a newer version.
        weakState->setUpdateAvailable(std::nullopt);
      }
    });
  });
}
