#pragma once
// The application delegate: creates every long-lived component (the live session with its
// pipeline, the stores, the hotkey, the models of the windows) and the surfaces (the overlay, the
// tray and the windows), and wires them together through callbacks.
//
// Threads: the main thread only. The live session keeps the thread rules of the pipeline: its
// callbacks on other threads hold it weakly and do nothing once it is gone, and capture starts
// and stops run one after another on a queue of their own, in the order they were asked for.
#include <QAction>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QSystemTrayIcon>
#include <QWidget>
#include <memory>
#include <vector>

#include "live/LiveSession.h"
#include "overlay/OverlayPanel.h"
#include "speech/Recognizer.h"

class ApiKeyStore;
class HotkeyManager;
class PermissionsModel;
class PersonaStore;
class OverlayPanel;
class SettingsModel;
class TrayIcon;

class AppDelegate : public QObject {
  Q_OBJECT
 public:
  // Creates the components (the persona folder is seeded, the key list loaded and the first
  // session record started); nothing is shown, captured, polled or timed yet.
  explicit AppDelegate(RecognizerFactory recognizers = LiveSession::defaultRecognizerFactory(),
                       QObject* parent = nullptr);
  ~AppDelegate() override;

  // The start-up sequence, once the event loop runs.
  void applicationDidFinishLaunching();

  // Starts the model load with the models already in the cache as the fallback.
  void setupTranscriber();
  // Creates the brain and lets the settings window change the transcription model.
  void setupBrain();

  // The settings window's change of the transcription model.
  void handleModelChanged(const QString& model);
  // Shows or hides the overlay panel (the global hotkey and the status menu); shown again, it
  // stays below the open windows.
  void toggleOverlay();
  // Another launch of the program while this one runs: the overlay is shown (when hidden) and
  // raised above the other windows.
  void bringOverlayForward();
  // Lets clicks pass through the overlay to the windows below it, or takes them again.
  void toggleClickThrough();
  // The windows, made on first use and reused.
  void openPersonaManager();
  void openSettings();
  void menuHelp();
  // Asks where to save the session as Markdown (without blocking) and writes it there.
  void exportSession();
  void menuCheckUpdates();
  // Connects the permissions model to the capture: its buffer counters and a restart.
  void connectPermissions();

  // Quitting. Unsaved persona edits are saved first, as a change of row saves them.
  // Quit from the tray or overlay menu or Ctrl+Q: when the edits cannot be saved, the user
  // chooses to discard them or to stay (then nothing quits).
  void quitFromMenu();
  // A termination signal (a logout, kill, Ctrl+C in a terminal): quits without asking.
  void quitOnSignal(int signal);
  // The desktop session is ending: the edits are saved (or kept for the next start) now,
  // without asking, before the session manager ends the program.
  void sessionEnding();
  // Called as the event loop ends, whatever ended it: unsaved edits are saved or kept in a
  // recovery file that the next start names (nothing asks any more), git is stopped, and the log
  // says why the program ends.
  void prepareToQuit();

  // The components, for the surfaces and for tests.
  LiveSession& live() const { return *live_; }
  PersonaStore& personaStore() const { return *personaStore_; }
  ApiKeyStore& keyStore() const { return *keyStore_; }
  PermissionsModel& permsModel() const { return *permsModel_; }
  SettingsModel& settingsModel() const { return *settingsModel_; }
  OverlayPanel* panel() const { return panel_; }
  TrayIcon* tray() const { return tray_.get(); }
  QAction* updateMenuItem() const { return updateMenuItem_; }
  QAction* clickThroughItem() const { return clickThroughItem_; }
  QWidget* personaWindow() const { return personaWindow_; }
  QWidget* settingsWindow() const { return settingsWindow_; }
  QWidget* helpWindow() const { return helpWindow_; }

 private:
  void buildStatusItem();
  void buildPanel();
  void retitleUpdateItem();
  void showOverlay();
  // Tells the user, in the tray and as a problem kept in the status line for the rest of the run
  // (only a restart can take the key again), that Alt+Space could not be had.
  void reportHotkeyProblem();
  // The models already in the cache folder, in the picker's order.
  static QStringList cachedModels();
  // Saves the personas manager's unsaved edits without asking; false when there were none.
  void saveEditsUnattended();
  // Quits the event loop for `reason`, which the log gives.
  void quit(const QString& reason);
  // The persona edits a previous run could not save at quit, named in the status line until the
  // personas manager is opened.
  void reportRecoveredEdits();

  std::vector<QMetaObject::Connection> bag_;
  std::unique_ptr<PersonaStore> personaStore_;
  std::unique_ptr<ApiKeyStore> keyStore_;
  std::unique_ptr<LiveSession> live_;
  std::unique_ptr<HotkeyManager> hotkeys_;
  std::unique_ptr<SettingsModel> settingsModel_;
  std::unique_ptr<PermissionsModel> permsModel_;
  QPointer<OverlayPanel> panel_;
  QPointer<QSystemTrayIcon> statusItem_;
  QPointer<QWidget> personaWindow_;
  QPointer<QWidget> settingsWindow_;
  QPointer<QWidget> helpWindow_;
  QPointer<QAction> updateMenuItem_;
  QPointer<QAction> clickThroughItem_;

  std::unique_ptr<TrayIcon> tray_;  // owns the status item and its menu
  QString quitReason_;
};
