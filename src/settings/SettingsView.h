#pragma once
// The settings window's content: permissions with the audio self-check, the AI keys, the
// transcription model, the usage ping, debug logging and the privacy note.
#include <QWidget>

class ApiKeyStore;
class PermissionsModel;
class SettingsModel;

class SettingsView : public QWidget {
  Q_OBJECT
 public:
  SettingsView(SettingsModel& model, ApiKeyStore& keys, PermissionsModel& perms, QWidget* parent = nullptr);
};
