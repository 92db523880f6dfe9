#pragma once
// The settings window's model: made once by the application and kept for the life of the
// process. It reports a newly chosen transcription model to whoever installed the callback, and
// carries out the window's three preference changes (transcription model, usage ping, debug
// logging), each stored before anything else happens.
#include <QList>
#include <QObject>
#include <QString>
#include <functional>

class SettingsModel : public QObject {
  Q_OBJECT
 public:
  // One entry of the transcription-model picker.
  struct ModelChoice {
    QString value;  // stored under "whisperModel"
    QString title;  // shown in the picker
  };

  static constexpr const char* whisperModelPreference = "whisperModel";
  static constexpr const char* usageReportingPreference = "usageReportingEnabled";
  static constexpr const char* debugLoggingPreference = "debugLogging";

  explicit SettingsModel(QObject* parent = nullptr);

  // Called on the main thread with the model name, after the choice has been stored.
  std::function<void(const QString&)> onModelChanged;

  // The picker's entries, in order.
  static const QList<ModelChoice>& modelChoices();
  // The stored transcription model; "small.en" when none is stored.
  static QString storedWhisperModel();
  // The stored debug-logging switch; false when absent.
  static bool storedDebugLogging();

  // The user picked another transcription model: stores it, then reports it through
  // onModelChanged (when installed). Nothing is logged here.
  void chooseWhisperModel(const QString& model);
  // The user turned the usage ping on or off: stores it, then logs "usage reporting enabled|disabled".
  void setUsageReporting(bool on);
  // The user turned debug logging on or off: stores it, then logs "debug logging enabled|disabled".
  void setDebugLogging(bool on);

  // How the last change of model is going (the download, the load, the outcome), for the window;
  // set by the application on the main thread. Empty before the first change.
  const QString& modelStatus() const { return modelStatus_; }
  void setModelStatus(const QString& text);

 signals:
  void modelStatusChanged();

 private:
  QString modelStatus_;
};
