#pragma once
// Keeps the user informed of new versions: holds the update checker that the "Check for
// Updates…" actions use, and polls the product website's version document at launch and every
// hour, announcing a newer version in AppState.updateAvailable. A development build ("dev")
// never polls.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <memory>
#include <optional>

#include "core/BuildSettings.h"
#include "shell/UpdateController.h"

class AppState;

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
  // Tests pretend to be another build; absent returns to the real build version.
  static void setBuildVersionForTesting(const std::optional<QString>& version);

  // True when version text `a` is newer than `b`: dotted parts compared as numbers, a missing
  // part counts as 0, a part that is not a number counts as 0.
  static bool isNewer(const QString& a, const QString& b);

  // True for a version text in the build's dotted form: a number first, then parts separated by
  // single dots, each of ASCII letters, digits, "-" or "+" ("2.3", "1.2-beta"), at most
  // maxVersionLength characters. A version document whose "version" is anything else names no
  // version: such text is never announced or shown.
  static constexpr int maxVersionLength = 64;
  static bool isVersionText(const QString& text);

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
