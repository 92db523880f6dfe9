#pragma once
// The application's update checker: reads its feed (the version document, VersionDocument) and,
// on the user's request, tells whether a newer version exists; the UI shows the answer through
// the presenter it sets (a dialog that offers the download page). Linux packages are installed by
// the user or the distribution, so it never installs anything itself. Main thread only; the
// request runs in the background.
#include <QObject>
#include <QString>
#include <QUrl>
#include <functional>
#include <optional>

// The outcome of one check of the feed.
struct UpdateCheckResult {
  enum class Kind { upToDate, updateAvailable, failed };
  Kind kind = Kind::failed;
  QString current;      // the running version text
  QString latest;       // the feed's "version" (updateAvailable, upToDate)
  QUrl downloadPage;    // where the newer version is offered (updateAvailable); empty for none
  QString error;        // what went wrong (failed)
};

class UpdateController : public QObject {
  Q_OBJECT
 public:
  // The update check's name in log lines.
  static constexpr const char* checkerName = "updatecheck";

  explicit UpdateController(QObject* parent = nullptr);

  // The feed named by the build settings; absent when the build names none, in which case the
  // product website's version document serves as the feed.
  std::optional<QUrl> feedURL() const { return feedURL_; }
  QUrl effectiveFeedURL() const;

  // Shows the result of an on-demand check to the user (the UI's dialog). Without one, the
  // result is only logged when the check failed.
  using Presenter = std::function<void(const UpdateCheckResult&)>;
  void setPresenter(Presenter presenter) { presenter_ = std::move(presenter); }

  // The on-demand check from the status menu and the overlay: fetches the feed in the background
  // and hands the result to the presenter; one check at a time.
  void checkForUpdates();

  // The check without the presenter: `done` runs on the main thread with the result.
  void check(std::function<void(const UpdateCheckResult&)> done);

  // Decodes a feed document: {"version": "1.2", "url": "https://…"}. A "version" that is not a
  // version text (VersionDocument::isVersionText) makes the feed unreadable. "url" is optional and
  // is used only when the browser may open it (BuildSettings::isAllowedPage); else the website is
  // the download page, when it may be opened, else there is none.
  static UpdateCheckResult evaluate(const QByteArray& body, const QString& current, const QString& websiteHost);

 private:
  std::optional<QUrl> feedURL_;
  Presenter presenter_;
  bool checking_ = false;
};
