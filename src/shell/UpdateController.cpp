#include "shell/UpdateController.h"

#include <QApplication>
#include <QDesktopServices>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

#include "brain/HttpClient.h"
#include "core/Background.h"
#include "core/BuildSettings.h"
#include "core/Log.h"
#include "core/MainThread.h"
#include "shell/Updater.h"

UpdateController::UpdateController(QObject* parent) : QObject(parent) {
  const QString feed = QStringLiteral(QM_UPDATE_FEED).trimmed();
  if (!feed.isEmpty()) feedURL_ = QUrl(feed);
}

QUrl UpdateController::effectiveFeedURL() const {
  if (feedURL_) return *feedURL_;
  return QUrl(BuildSettings::host(QStringLiteral("website")) + QStringLiteral("/version.json"));
}

UpdateCheckResult UpdateController::evaluate(const QByteArray& body, const QString& current,
                                             const QString& websiteHost) {
  UpdateCheckResult result;
  result.current = current;
  QJsonParseError parseError{};
  const QJsonDocument doc = QJsonDocument::fromJson(body, &parseError);
  if (!doc.isObject() || !doc.object().value(QStringLiteral("version")).isString()) {
    result.error = QStringLiteral("the update feed could not be read");
    return result;
  }
  const QJsonObject feed = doc.object();
  result.latest = feed.value(QStringLiteral("version")).toString();
  if (!Updater::isNewer(result.latest, current)) {
    result.kind = UpdateCheckResult::Kind::upToDate;
    return result;
  }
  result.kind = UpdateCheckResult::Kind::updateAvailable;
  const QUrl offered(feed.value(QStringLiteral("url")).toString());
  result.downloadPage = offered.isValid() && BuildSettings::isAllowedUrl(offered) ? offered : QUrl(websiteHost);
  return result;
}

void UpdateController::check(std::function<void(const UpdateCheckResult&)> done) {
  const QString current = Updater::versionString();
  const QString website = BuildSettings::host(QStringLiteral("website"));
  HttpRequest request;
  request.url = effectiveFeedURL().toString();
  QPointer<UpdateController> self(this);
  auto deliver = [self, done = std::move(done)](const UpdateCheckResult& result) {
    runOnMain([self, done, result] {
      if (self) done(result);
    });
  };
  const auto task = [request, current, website, deliver] {
    const HttpResponse response = HttpClient::send(request);
    UpdateCheckResult result;
    if (!response.transportOk()) {
      result.current = current;
      result.error = response.error;
    } else if (response.status < 200 || response.status >= 300) {
      result.current = current;
      result.error = QStringLiteral("the update feed answered HTTP ") + QString::number(response.status);
    } else {
      result = evaluate(response.body, current, website);
    }
    deliver(result);
  };
  if (!runInBackground(QStringLiteral("updater"), QStringLiteral("the update check"), task)) {
    UpdateCheckResult failed;
    failed.current = current;
    failed.error = QStringLiteral("the update check could not be started");
    deliver(failed);
  }
}

void UpdateController::checkForUpdates() {
  if (checking_) return;  // one dialog at a time
  checking_ = true;
  check([this](const UpdateCheckResult& result) {
    checking_ = false;
    if (result.kind == UpdateCheckResult::Kind::failed) {
      Log::shared().write(QStringLiteral("updater"), QStringLiteral("update check failed: ") + result.error);
    }
    present(result);
  });
}

void UpdateController::present(const UpdateCheckResult& result) {
  if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return;
  QMessageBox box;
  box.setWindowTitle(QStringLiteral("Quillmere"));
  switch (result.kind) {
    case UpdateCheckResult::Kind::upToDate:
      box.setIcon(QMessageBox::Information);
      box.setText(QStringLiteral("You\u2019re up to date."));
      box.setInformativeText(QStringLiteral("Quillmere ") + result.current +
                             QStringLiteral(" is the newest version available."));
      box.exec();
      break;
    case UpdateCheckResult::Kind::failed:
      box.setIcon(QMessageBox::Warning);
      box.setText(QStringLiteral("Could not check for updates."));
      box.setInformativeText(result.error);
      box.exec();
      break;
    case UpdateCheckResult::Kind::updateAvailable: {
      box.setIcon(QMessageBox::Information);
      box.setText(QStringLiteral("Quillmere ") + result.latest + QStringLiteral(" is available."));
      box.setInformativeText(QStringLiteral("You have ") + result.current +
                             QStringLiteral(". Open the download page to get the new version."));
      QPushButton* download = box.addButton(QStringLiteral("Open Download Page"), QMessageBox::AcceptRole);
      box.addButton(QStringLiteral("Later"), QMessageBox::RejectRole);
      box.setDefaultButton(download);
      box.exec();
      if (box.clickedButton() == download) QDesktopServices::openUrl(result.downloadPage);
      break;
    }
  }
}
