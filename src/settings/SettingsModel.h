#pragma once
// The settings window's model: made once by the application and kept for the life of the
// process. It reports a newly chosen transcription model to whoever installed the callback.
#include <QObject>
#include <QString>
#include <functional>

class SettingsModel : public QObject {
  Q_OBJECT
 public:
  explicit SettingsModel(QObject* parent = nullptr);

  // Called on the main thread with the model name, after the choice has been stored.
  std::function<void(const QString&)> onModelChanged;
};
