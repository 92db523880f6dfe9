/*
 * Fetches the version document and sorts the answer into up to date, update available or failed.
 * checkForUpdates() guards against overlapping checks and passes its result to the presenter; it
 * relies on check() for the request, which in turn leaves the reading of a successful body to
 * evaluate(). evaluate() is static and works from its arguments, so it can be run without a
 * network.
 */
#include "services/UpdateController.h"

#include "core/BuildSettings.h"
#include "core/Log.h"
#include "net/HttpClient.h"
#include "services/VersionDocument.h"

UpdateController::UpdateController(QObject* parent) : QObject(parent) {
  const QString feed = QStringLiteral(QM_UPDATE_FEED).trimmed();
  // A blank setting leaves feedURL_ absent, which makes effectiveFeedURL() fall back to the
  // website.
  if (!feed.isEmpty()) feedURL_ = QUrl(feed);
}

QUrl UpdateController::effectiveFeedURL() const { return feedURL_ ? *feedURL_ : VersionDocument::websiteURL(); }

UpdateCheckResult UpdateController::evaluate(const QByteArray& body, const QString& current,
                                             const QString& websiteHost) {
  // kind starts as failed, so the error paths here and in check() need to fill in only the texts.
  UpdateCheckResult result;
  result.current = current;
  const auto document = VersionDocument::read(body);
  if (!document) {
    result.error = document.error();
    return result;
  }
  result.latest = document.value().version;
  // An equal or older feed version counts as up to date: with "1.2" running, both "1.2.0" and
  // "1.1" end here.
  if (!VersionDocument::isNewer(result.latest, current)) {
    result.kind = UpdateCheckResult::Kind::upToDate;
    return result;
  }
  result.kind = UpdateCheckResult::Kind::updateAvailable;
  // The feed's page when it is one the browser may open, else the website's own; with neither
  // the dialog offers no page.
  const QUrl offered(document.value().url);
  const QUrl website(websiteHost);
  if (BuildSettings::isAllowedPage(offered))
    result.downloadPage = offered;
  else if (BuildSettings::isAllowedPage(website))
    result.downloadPage = website;
  return result;
}

void UpdateController::check(std::function<void(const UpdateCheckResult&)> done) {
  // The version and website are read when the check starts and captured, so the answer is judged
  // against those values.
  const QString current = BuildSettings::displayVersion();
  const QString website = BuildSettings::host(QStringLiteral("website"));
  HttpRequest request;
  request.url = effectiveFeedURL().toString();
  HttpClient::sendAsync(
      request, this,
      [current, website, done = std::move(done)](const HttpResponse& response) {
        UpdateCheckResult result;
        // A transport failure carries no meaningful status, so it is tested first. Then only 200
        // to 299 reaches the parser; a 304 or 404 becomes an error text.
        if (!response.transportOk()) {
          result.current = current;
          result.error = response.error;
        } else if (response.status < 200 || response.status >= 300) {
          result.current = current;
          result.error = QStringLiteral("the update feed answered HTTP ") + QString::number(response.status);
        } else {
          result = evaluate(response.body, current, website);
        }
        done(result);
      },
      HttpTask{QStringLiteral("updater"), QStringLiteral("the update check")});
}

void UpdateController::checkForUpdates() {
  if (checking_) return;  // one check, and one dialog, at a time
  checking_ = true;
  check([this](const UpdateCheckResult& result) {
    // Cleared before the presenter runs, so the presenter may itself start another check.
    checking_ = false;
    if (result.kind == UpdateCheckResult::Kind::failed) {
      Log::shared().write(QStringLiteral("updater"), QStringLiteral("update check failed: ") + result.error);
    }
    if (presenter_) presenter_(result);
  });
}

#include "moc_UpdateController.cpp"
