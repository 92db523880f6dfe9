#include "services/Updater.h"

#include <QPointer>

#include "core/AppState.h"
#include "core/BuildSettings.h"
#include "core/Log.h"
#include "net/HttpClient.h"
#include "services/UpdateController.h"
#include "services/VersionDocument.h"

Updater& Updater::shared() {
  static Updater* instance = new Updater();  // kept for the life of the process
  return *instance;
}

std::unique_ptr<Updater> Updater::createForTesting() { return std::unique_ptr<Updater>(new Updater()); }

Updater::Updater() {
  versionURL_ = VersionDocument::websiteURL();
  controller_ = new UpdateController(this);
  const std::optional<QUrl> feed = controller_->feedURL();
  Log::shared().write(QStringLiteral("updater"),
                      QString::fromLatin1(UpdateController::checkerName) + QStringLiteral(" started \u2014 feed: ") +
                          (feed ? feed->toString() : QStringLiteral("(build settings)")));
}

QString Updater::versionString() { return BuildSettings::displayVersion(); }

void Updater::startPolling(AppState* state) {
  if (isDevelopmentBuild()) return;
  poll(state);
  if (pollTimer_) return;  // once per launch
  pollTimer_ = new QTimer(this);
  pollTimer_->setInterval(pollIntervalMs);
  QPointer<AppState> weakState(state);
  connect(pollTimer_, &QTimer::timeout, this, [this, weakState] {
    if (weakState) poll(weakState);
  });
  pollTimer_->start();
}

void Updater::poll(AppState* state) {
  if (!state) return;
  const QString current = versionString();
  HttpRequest request;
  request.url = versionURL_.toString();
  // The answer is dropped when the state has gone. A poll that cannot start (the refusal is
  // logged) is a failed poll: nothing changes.
  HttpClient::sendAsync(
      request, state,
      [state, current](const HttpResponse& response) {
        // Only the body counts: an error page that still holds the document is used as well.
        const auto document = VersionDocument::read(response.body);
        if (!document) return;
        const QString remote = document.value().version;
        if (VersionDocument::isNewer(remote, current)) {
          state->setUpdateAvailable(remote);
          Log::shared().write(QStringLiteral("updater"),
                              QStringLiteral("update available: ") + current + QStringLiteral(" \u2192 ") + remote);
        } else {
          state->setUpdateAvailable(std::nullopt);
        }
      },
      HttpTask{QStringLiteral("updater"), QStringLiteral("the version check")});
}

#include "moc_Updater.cpp"
