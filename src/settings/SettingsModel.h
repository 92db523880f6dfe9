#pragma once
// The settings window's model: made once by the application and kept for the life of the
// process. It reports a newly chosen transcription model to whoever installed the callback, and
// carries out the window's three preference changes (transcription model, usage ping, debug
// logging), each stored before anything else happens. It also carries what the window shows of
// the rest of the application (the audio permissions and self-check, the recognizer's name) and
// hands the window's requests about them to callbacks the application installs. Main thread only.
#include <QList>
#include <QObject>
#include <QString>
#include <chrono>
#include <functional>

#include "speech/ModelState.h"

class SettingsModel : public QObject {
  Q_OBJECT
 public:
  // One entry of the transcription-model picker.
  struct ModelChoice {
    QString value;  // stored as Transcriber::modelPreference
    QString title;  // shown in the picker
  };

  // The tag of the settings windows' log lines.
  static inline const QString logTag = QStringLiteral("settings");

  // An audio permission as the window shows it.
  enum class Permission { granted, denied, notDetermined, unknown };
  // The two audio permissions and the audio self-check.
  struct AudioAccess {
    Permission mic = Permission::unknown;
    Permission screen = Permission::unknown;  // the system audio
    QString micFlow;  // each channel's self-check result; empty before the first self-check
    QString sysFlow;
    bool checking = false;  // a self-check is running
    QString soundSettingsProblem;  // why the sound settings did not open; empty when they did
    bool operator==(const AudioAccess&) const = default;
  };

  explicit SettingsModel(QObject* parent = nullptr);

  // Called on the main thread with the model name, after the choice has been stored.
  std::function<void(const QString&)> onModelChanged;

  // The picker's entries, in order.
  static const QList<ModelChoice>& modelChoices();
  // The stored transcription model; "small.en" when none is stored.
  static QString storedWhisperModel();
  // The stored debug-logging switch; false when absent.
  static bool storedDebugLogging();
  // The stored usage-ping switch; false when absent.
  static bool storedUsageReporting();

  // The on-device recognizer's name, for the privacy note; set by the application.
  const QString& recognizerName() const { return recognizerName_; }
  void setRecognizerName(const QString& name) { recognizerName_ = name; }

  // The audio permissions and self-check, set by the application as the sound server answers.
  const AudioAccess& audioAccess() const { return audioAccess_; }
  void setAudioAccess(const AudioAccess& access);
  // The window's requests about them, installed by the application: read both permissions
  // again; ask again for the microphone or the system audio; count the buffers that arrive on
  // each channel; open the sound settings at an anchor ("Privacy_Microphone",
  // "Privacy_ScreenCapture").
  std::function<void()> onRefreshPermissions;
  std::function<void()> onRequestMic;
  std::function<void()> onRequestScreen;
  std::function<void()> onRunSelfCheck;
  std::function<void(const QString&)> onOpenSoundSettings;

  // The user picked a transcription model (another one, or the one that failed, to try it again
  // now): reports it through onModelChanged, whose owner stores it once it has loaded. Without a
  // callback it is only stored. Nothing is logged here.
  void chooseWhisperModel(const QString& model);
  // The user turned the usage ping on or off: stores it, then logs "usage reporting enabled|disabled".
  void setUsageReporting(bool on);
  // The user turned debug logging on or off: stores it, then logs "debug logging enabled|disabled".
  void setDebugLogging(bool on);

  // How the last change of model is going (the download, the load, the outcome), for the window;
  // set by the application on the main thread. Empty before the first change.
  const QString& modelStatus() const { return modelStatus_; }
  void setModelStatus(const QString& text);

  // Where the model stands (ready, downloading, failed …), set by the application on the main
  // thread; the status text follows it.
  const ModelState& modelState() const { return modelState_; }
  void setModelState(const ModelState& state);
  // The state as the settings window says it, e.g. "✗ distil-large-v3 failed: The model hub does
  // not have this model (HTTP 404). Still using base.en. Trying again in 20 s."
  static QString modelStateText(const ModelState& state);
  // Counts the wait before the next attempt down in the status text (the window calls it every
  // second while a model has failed).
  void refreshModelStatus();

 signals:
  void modelStatusChanged();
  void audioAccessChanged();

 private:
  QString recognizerName_;
  AudioAccess audioAccess_;
  QString modelStatus_;
  ModelState modelState_;
  std::chrono::steady_clock::time_point retryAt_;
};
