#pragma once
// The settings window's content: permissions with the audio self-check, the AI keys, the
// transcription model, the usage ping, debug logging and the privacy note. It reaches the rest
// of the application through its SettingsModel (and the key store it manages).
//
// The three choices (model, usage ping, debug logging) are read once, when the view is made, and
// kept by the view; each change made by the user is handed to the SettingsModel, never one made
// by the view itself or one that picks the value already shown.
#include <QHash>
#include <QSet>
#include <QSize>
#include <QString>
#include <QUuid>
#include <QWidget>
#include <functional>

class AddKeyModel;
class AddKeyView;
class ApiKeyStore;
class FlowRowView;
class KeyRowView;
class PermissionRowView;
class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QTimer;
class QVBoxLayout;
class SettingsModel;

class SettingsView : public QWidget {
  Q_OBJECT
 public:
  SettingsView(SettingsModel& model, ApiKeyStore& keys, QWidget* parent = nullptr);

  // The window that holds the view: its title and its fixed size.
  static QString windowTitleText() { return QStringLiteral("Quillmere \u2014 Settings"); }
  static QSize windowSize() { return {560, 740}; }
  QSize sizeHint() const override { return windowSize(); }

  AddKeyModel& addKeyModel() const { return *addKey_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QWidget* buildPermissions();
  QWidget* buildKeys();
  QWidget* buildModelPicker();
  QWidget* buildSwitches();
  QWidget* buildPrivacy();
  void showPermissions();
  void showKeys();
  void showModelStatus();
  static void call(const std::function<void()>& request);
  void openSoundSettings(const QString& anchor);

  SettingsModel& model_;
  ApiKeyStore& keys_;
  AddKeyModel* addKey_;
  // The view's own record of the three choices, seeded when the view is made.
  bool usageReporting_;
  bool debugLogging_;
  QString whisperModel_;

  QPushButton* selfCheck_ = nullptr;
  PermissionRowView* micRow_ = nullptr;
  PermissionRowView* screenRow_ = nullptr;
  QLabel* soundSettingsProblem_ = nullptr;
  FlowRowView* micFlow_ = nullptr;
  FlowRowView* sysFlow_ = nullptr;
  QLabel* noKeys_ = nullptr;
  QVBoxLayout* keyRows_ = nullptr;
  QHash<QUuid, KeyRowView*> rowsById_;
  QComboBox* modelPicker_ = nullptr;
  QLabel* modelStatus_ = nullptr;
  QPushButton* modelRetry_ = nullptr;
  QTimer* retryCountdown_ = nullptr;
  QCheckBox* usageSwitch_ = nullptr;
  QCheckBox* debugSwitch_ = nullptr;
};
