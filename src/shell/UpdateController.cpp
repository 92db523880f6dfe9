/*
 * Fetches the update feed on request, judges its answer and shows the result in a dialog.
 * checkForUpdates() starts check(), which downloads on a background thread, lets evaluate() turn
 * the body into a result, and hands that result back on the main thread, where present() displays
 * it. Transport errors, HTTP errors and a refused start travel the same way as results with an
 * error text, so the callback also hears of failures.
 */
#include "shell/UpdateController.h"

#include <QApplication>
#include <QDesktopServices>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

#include "net/HttpClient.h"
#include "core/Background.h"
#include "core/BuildSettings.h"
#include "core/Log.h"
#include "core/MainThread.h"
#include "shell/Updater.h"

UpdateController::UpdateController(QObject* parent) : QObject(parent) {
  const QString feed = QStringLiteral(QM_UPDATE_FEED).trimmed();
  // A blank build setting leaves the optional empty, which makes effectiveFeedURL() use the
  // website's version document.
  if (!feed.isEmpty()) feedURL_ = QUrl(feed);
}

QUrl UpdateController::effectiveFeedURL() const {
  if (feedURL_) return *feedURL_;
  return QUrl(BuildSettings::host(QStringLiteral("website")) + QStringLiteral("/version.json"));
}

// Works from its arguments alone and touches no controller state, which lets the background task
// call it. On an unreadable feed it sets the error and leaves kind at its initial value.
UpdateCheckResult UpdateController::evaluate(const QByteArray& body, const QString& current,
                                             const QString& websiteHost) {
  UpdateCheckResult result;
  result.current = current;
  QJsonParseError parseError{};
  const QJsonDocument doc = QJsonDocument::fromJson(body, &parseError);
  const QJsonValue version = doc.isObject() ? doc.object().value(QStringLiteral("version")) : QJsonValue();
  // A "version" that is not a version text names no version at all: the feed is unreadable.
  if (!version.isString() || !Updater::isVersionText(version.toString())) {
    result.error = QStringLiteral("the update feed could not be read");
    return result;
  }
  result.latest = version.toString();
  // An equal or older feed version counts as up to date: with 1.4 running, a feed naming 1.4 or
  // 1.3 offers nothing.
  if (!Updater::isNewer(result.latest, current)) {
    result.kind = UpdateCheckResult::Kind::upToDate;
    return result;
  }
  result.kind = UpdateCheckResult::Kind::updateAvailable;
  // The feed's page when it is one the browser may open, else the website's own; with neither
  // the dialog offers no page.
  const QUrl offered(doc.object().value(QStringLiteral("url")).toString());
  // A missing "url" member yields an empty address above, and the choice then falls to this one.
  const QUrl website(websiteHost);
  if (BuildSettings::isAllowedPage(offered))
    result.downloadPage = offered;
  else if (BuildSettings::isAllowedPage(website))
    result.downloadPage = website;
  return result;
}

void UpdateController::check(std::function<void(const UpdateCheckResult&)> done) {
  // Version and website are read here, on the caller's thread, and passed to the task as copies.
  const QString current = Updater::versionString();
  const QString website = BuildSettings::host(QStringLiteral("website"));
  HttpRequest request;
  request.url = effectiveFeedURL().toString();
  QPointer<UpdateController> self(this);
  auto deliver = [self, done = std::move(done)](const UpdateCheckResult& result) {
    runOnMain([self, done, result] {
      // The controller may be destroyed while the request is under way. The test runs on the main
      // thread just before the callback, which in checkForUpdates() uses the controller's members.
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
  // The task holds its own copy of deliver, so the one here can still report that no thread was
  // started. Without this the callback would never run and checking_ would stay true, blocking
  // later checks.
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
    // Cleared for failures as well, so the user can try again.
    checking_ = false;
    if (result.kind == UpdateCheckResult::Kind::failed) {
      Log::shared().write(QStringLiteral("updater"), QStringLiteral("update check failed: ") + result.error);
    }
    present(result);
  });
}

void UpdateController::present(const UpdateCheckResult& result) {
  // Message boxes need a QApplication; under a plain QCoreApplication, or with no application
  // object, the result is dropped without a dialog.
  if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return;
  QMessageBox box;
  box.setWindowTitle(QStringLiteral("Quillmere"));
  // Stays null unless a page can be offered, and the last line relies on that to tell whether
  // there is anything to open.
  QPushButton* download = nullptr;
  switch (result.kind) {
    case UpdateCheckResult::Kind::upToDate:
      box.setIcon(QMessageBox::Information);
      box.setText(QStringLiteral("You\u2019re up to date."));
      box.setInformativeText(QStringLiteral("Quillmere ") + result.current +
                             QStringLiteral(" is the newest version available."));
      break;
    case UpdateCheckResult::Kind::failed:
      box.setIcon(QMessageBox::Warning);
      box.setText(QStringLiteral("Could not check for updates."));
      box.setInformativeText(result.error);
      break;
    case UpdateCheckResult::Kind::updateAvailable:
      box.setIcon(QMessageBox::Information);
      box.setText(QStringLiteral("Quillmere ") + result.latest + QStringLiteral(" is available."));
      // No button is added in this case, so the message box supplies its standard OK button.
      if (result.downloadPage.isEmpty()) {
        box.setInformativeText(QStringLiteral("You have ") + result.current + QStringLiteral("."));
        break;
      }
      box.setInformativeText(QStringLiteral("You have ") + result.current +
                             QStringLiteral(". Open the download page to get the new version."));
      download = box.addButton(QStringLiteral("Open Download Page"), QMessageBox::AcceptRole);
      box.addButton(QStringLiteral("Later"), QMessageBox::RejectRole);
      box.setDefaultButton(download);
      break;
  }
  // The texts hold what the feed and the network said: plain text in every label, so that no
  // markup in them is rendered, loads an image or becomes a link.
  box.setTextFormat(Qt::PlainText);
  // Runs after the switch because QMessageBox creates the label for the informative text when that
  // text is set; an earlier pass would miss it.
  for (QLabel* label : box.findChildren<QLabel*>()) {
    label->setTextFormat(Qt::PlainText);
    label->setOpenExternalLinks(false);
  }
  box.exec();
  if (download && box.clickedButton() == download) QDesktopServices::openUrl(result.downloadPage);
}
