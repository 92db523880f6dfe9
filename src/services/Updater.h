#pragma once
// Keeps the user informed of new versions: holds the update checker that the "Check for
// Updates…" actions use, and polls the product website's version document (VersionDocument) at
// launch and every hour, announcing a newer version in AppState.updateAvailable. A development
// build ("dev") never polls. Main thread only; the requests run in the background.
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <memory>

#include "core/BuildSettings.h"

class AppState;
class UpdateController;

class Updater : public QObject {
  Q_OBJECT
 public:
  static constexpr int pollIntervalMs = 3600 * 1000;

  // The single instance, created on first use on the main thread; it lives until the process ends.
  static Updater& shared();
  // A separate instance for tests: reads the website host from the preferences now.
  static std::unique_ptr<Updater> createForTesting();

  // The running build's version text: the build's version, or "dev" when the build has none or
  // has the development placeholder "999.0". Read anew on each call.
  static QString versionString();
  static bool isDevelopmentBuild() { return BuildSettings::isDevelopmentBuild(); }

  // Polls now and then every hour; once per launch. Does nothing in a development build.
  void startPolling(AppState* state);

  UpdateController& controller() { return *controller_; }
  const QUrl& versionURL() const { return versionURL_; }
  const QTimer* pollTimer() const { return pollTimer_; }

 private:
  Updater();
  void poll(AppState* state);

  UpdateController* controller_ = nullptr;  // a child of this object
  QTimer* pollTimer_ = nullptr;
  QUrl versionURL_;
};
