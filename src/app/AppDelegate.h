#pragma once
// The application delegate: creates every long-lived component, wires them together through
// callbacks, and drives the live state with three timers on the main thread: the input meters
// every 0.1 s, the panels' gradual reveal every 0.04 s and the brain every 4.0 s.
//
// Callbacks that other components call on their own threads (capture, transcription, brain) hold
// the delegate weakly and do nothing once it is gone; work for the main thread hops there and is
// dropped when the delegate no longer exists. Capture starts and stops run one after another on a
// queue of their own, in the order they were asked for.
#include <QAction>
#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>
#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/AppState.h"
#include "core/AudioInputDevice.h"
#include "overlay/OverlayPanel.h"
#include "speech/ModelState.h"
#include "speech/Recognizer.h"

class AudioEngine;
class ApiKeyStore;
class Brain;
class HotkeyManager;
class PermissionsModel;
class PersonaStore;
class SerialQueue;
class SessionStore;
class OverlayPanel;
class SettingsModel;
class Transcriber;
class TrayIcon;

class AppDelegate : public QObject {
  Q_OBJECT
 public:
  // The recognizer of the application: the on-device Whisper engine, fetching models from the
  // "hosts.modelHub" host into the cache folder.
  static RecognizerFactory defaultRecognizerFactory();

  // Creates the components (the persona folder is seeded, the key list loaded and the first
  // session record started); nothing is shown, captured, polled or timed yet.
  explicit AppDelegate(RecognizerFactory recognizers = defaultRecognizerFactory(), QObject* parent = nullptr);
  ~AppDelegate() override;

  // The start-up sequence, once the event loop runs.
  void applicationDidFinishLaunching();
  // Stops the capture for good when the application quits: the starts and stops still queued
  // run first, and afterwards no samples (and none of their log lines) arrive any more.
  void stopCapture();
  // When the application quits, after the capture stopped: the records still waiting for the
  // disk get a last try; those it still refuses are saved to a fallback file or counted as
  // lost, which the log and the status say (and the next start once more).
  void finishRecording();

  void setupTranscriber();
  void setupBrain();
  // Lists the microphones, picks one and (re)starts the capture with it.
  void startAudio();
  // Mirrors the persona store's names and active persona into the live state.
  void syncPersonas();
  // The saved microphone when it is listed, else the default device, else the first; none for
  // an empty list.
  static std::optional<AudioInputDevice> preferredMic(const QList<AudioInputDevice>& devices);

  // The user's actions, reported by the overlay and the windows.
  void handlePickMic(const QString& id);
  void activatePersona(const QString& name);
  void newSession();
  void handleSteer(const QString& text);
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
  // Writes the session's Markdown to `path` atomically; false (and a log line) when it fails.
  bool writeExport(const QString& path);
  void menuCheckUpdates();
  // Connects the permissions model to the capture: its buffer counters and a restart.
  void connectPermissions();

  // The capture threads' entry: meters and speech gates (public for tests).
  void handleSamples(Channel channel, const std::vector<float>& samples);
  // One firing of the level timer (public for tests).
  void levelTick();
  std::array<double, 2> pendingLevels() const;
  // Waits until the capture starts and stops asked for so far have run (tests).
  void waitForCaptureQueue();

  // The components, for the surfaces and for tests.
  AppState& state() const { return *state_; }
  AudioEngine& audio() const { return *audio_; }
  Transcriber& transcriber() const { return *transcriber_; }
  PersonaStore& personaStore() const { return *personaStore_; }
  ApiKeyStore& keyStore() const { return *keyStore_; }
  SessionStore& sessionStore() const { return *sessionStore_; }
  HotkeyManager& hotkeys() const { return *hotkeys_; }
  Brain* brain() const { return brain_.get(); }
  PermissionsModel& permsModel() const { return *permsModel_; }
  SettingsModel& settingsModel() const { return *settingsModel_; }
  OverlayPanel* panel() const { return panel_; }
  TrayIcon* tray() const { return tray_.get(); }
  QAction* updateMenuItem() const { return updateMenuItem_; }
  QAction* clickThroughItem() const { return clickThroughItem_; }
  QWidget* personaWindow() const { return personaWindow_; }
  QWidget* settingsWindow() const { return settingsWindow_; }
  QWidget* helpWindow() const { return helpWindow_; }
  const QTimer* levelTimer() const { return levelTimer_; }
  const QTimer* morphTimer() const { return morphTimer_; }
  const QTimer* brainTimer() const { return brainTimer_; }

  static constexpr int levelIntervalMs = 100;
  static constexpr int morphIntervalMs = 40;
  static constexpr int brainIntervalMs = 4000;
  static constexpr double levelDecay = 0.6;
  static constexpr float micBoostWhileOtherSpeaks = 3.0f;

 private:
  // What the callbacks on other threads hold instead of the delegate itself.
  struct Link {
    AppDelegate* delegate;
  };

  void buildMainMenu();
  void buildStatusItem();
  void buildPanel();
  void retitleUpdateItem();
  void showOverlay();
  // Tells the user, in the tray and as a problem kept in the status line for the rest of the run
  // (only a restart can take the key again), that Alt+Space could not be had.
  void reportHotkeyProblem();
  void installAudioCallbacks();  // on the capture queue only
  std::function<void(const QString&)> statusHandler();
  // The capture's texts: a missing microphone is a problem kept in the status line.
  std::function<void(const QString&)> audioStatusHandler();
  void showAudioStatus(const QString& text);
  void showModelState(const ModelState& model);
  void showKeyProblem();
  // The models already in the cache folder, in the picker's order.
  static QStringList cachedModels();

  std::vector<QMetaObject::Connection> bag_;
  std::unique_ptr<AppState> state_;
  std::shared_ptr<AudioEngine> audio_;
  std::unique_ptr<Transcriber> transcriber_;
  std::unique_ptr<PersonaStore> personaStore_;
  std::unique_ptr<ApiKeyStore> keyStore_;
  std::unique_ptr<SessionStore> sessionStore_;
  std::unique_ptr<HotkeyManager> hotkeys_;
  std::unique_ptr<Brain> brain_;
  QPointer<OverlayPanel> panel_;
  QPointer<QSystemTrayIcon> statusItem_;
  QTimer* levelTimer_ = nullptr;
  QTimer* morphTimer_ = nullptr;
  QTimer* brainTimer_ = nullptr;
  QPointer<QWidget> personaWindow_;
  QPointer<QWidget> settingsWindow_;
  QPointer<QWidget> helpWindow_;
  QPointer<QAction> updateMenuItem_;
  QPointer<QAction> clickThroughItem_;
  std::unique_ptr<SettingsModel> settingsModel_;
  std::unique_ptr<PermissionsModel> permsModel_;
  mutable std::mutex levelLock_;
  std::array<double, 2> pendingLevels_{0.0, 0.0};

  std::unique_ptr<TrayIcon> tray_;  // owns the status item and its menu
  bool mainMenuKeys_ = false;
  std::shared_ptr<Link> link_;
  std::unique_ptr<SerialQueue> captureQueue_;  // capture starts and stops, in order
  QString switchingTo_;  // the model the user chose last, until it has loaded
};
