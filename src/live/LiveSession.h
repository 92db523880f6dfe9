#pragma once
// The live pipeline of a conversation: the capture of the microphone and the system audio, the
// speech gates, the transcriber, the session record and the live state, and the brain that keeps
// the panels up to date. It owns these parts and drives the live state with three timers on the
// main thread: the input meters every 0.1 s, the panels' gradual reveal every 0.04 s (only while a
// panel reveals a new text) and the brain every 4.0 s. It also writes the session's Markdown export.
// The persona store and the key store belong to the application; the session uses them.
//
// Threads: created, used and destroyed on the main thread, except handleSamples(), which the
// capture threads call. Callbacks that the parts call on their own threads (capture,
// transcription, brain, the session record) hold the session weakly and do nothing once it is
// gone; work for the main thread makes one hop there and is dropped when the session no longer
// exists. Capture starts and stops run one after another on a queue of their own, in the order
// they were asked for.
#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "audio/AudioEngine.h"
#include "core/AppState.h"
#include "core/AudioInputDevice.h"
#include "core/SessionStore.h"
#include "speech/ModelState.h"
#include "speech/Recognizer.h"

class ApiKeyStore;
class Brain;
class PersonaStore;
class SerialQueue;
class Transcriber;

class LiveSession : public QObject {
  Q_OBJECT
 public:
  // The recognizer of the application: the on-device Whisper engine, fetching models from the
  // "hosts.modelHub" host into the cache folder.
  static RecognizerFactory defaultRecognizerFactory();

  // Creates the parts (the first session record is started); nothing is captured, loaded, polled
  // or timed yet. `personas` and `keys` must outlive the session.
  LiveSession(PersonaStore& personas, ApiKeyStore& keys, RecognizerFactory recognizers = defaultRecognizerFactory(),
              QObject* parent = nullptr);
  // Stops every source of callbacks (stop()) before the parts go.
  ~LiveSession() override;

  // Loads the chosen transcription model on a thread of its own and returns at once; when it
  // cannot be had, the first of `cachedModels` that loads transcribes meanwhile.
  void setupTranscriber(const QStringList& cachedModels);
  // Creates the brain (once) and keeps the status line's key problem up to date.
  void setupBrain();
  // Lists the microphones, picks one and (re)starts the capture with it, on the capture queue.
  void startAudio();
  // Follows the persona store's changes and starts the three timers; records an earlier run
  // could not write at quit are reported, now that the status shows.
  void run();

  // Stops the capture for good: the starts and stops still queued run first, and afterwards no
  // samples (and none of their log lines) arrive any more.
  void stopCapture();
  // When the application quits, after the capture stopped: the records still waiting for the
  // disk get a last try; those it still refuses are saved to a fallback file or counted as
  // lost, which the log and the status say (and the next start once more).
  void finishRecording();
  // When the process is about to end, after finishRecording(): no callback of the capture, the
  // transcriber or the brain reaches the session any more (their threads may outlive the
  // application object), any still inside it is waited for a moment, and no model download or
  // retry starts again.
  void endCallbacks();
  // Stops the capture, waits for any callback still running, and ends the transcriber's threads
  // and the brain with the timers that reach them; the live state stays for the surfaces that
  // show it until the session goes.
  void stop();

  // Mirrors the persona store's names and active persona into the live state.
  void syncPersonas();
  // The saved microphone when it is listed, else the default device, else the first; none for
  // an empty list.
  static std::optional<AudioInputDevice> preferredMic(const QList<AudioInputDevice>& devices);

  // The user's actions.
  void handlePickMic(const QString& id);
  void activatePersona(const QString& name);
  void newSession();
  void handleSteer(const QString& text);
  // The user's change of the transcription model: returns at once with the status line it shows;
  // the model in use keeps transcribing until the new one is ready, which then becomes the model
  // of later starts.
  QString switchModel(const QString& model);
  // Writes the session's Markdown to `path` atomically; false (and a log line) when it fails.
  bool writeExport(const QString& path);

  // Every change of the transcription model's state, on the main thread (for the settings window).
  std::function<void(const ModelState&)> onModelState;

  // Whether the overlay is on screen. What the last run could not record is kept as a problem
  // until the overlay has shown it for `noticeViewTime()` in all.
  void setOverlayInView(bool inView);
  std::chrono::milliseconds noticeViewTime() const { return noticeViewTime_; }
  void setNoticeViewTime(std::chrono::milliseconds time) { noticeViewTime_ = time; }  // tests
  static constexpr std::chrono::milliseconds defaultNoticeViewTime{30'000};
  // The longest stop() waits for a callback that is still inside the session.
  static constexpr std::chrono::milliseconds callbackWaitLimit{5'000};

  // The capture threads' entry: meters and speech gates.
  void handleSamples(Channel channel, const std::vector<float>& samples);
  // One firing of the level timer.
  void levelTick();
  std::array<double, 2> pendingLevels() const;
  // Waits until the capture starts and stops asked for so far have run (tests).
  void waitForCaptureQueue();

  AppState& state() const { return *state_; }
  AudioEngine& audio() const { return *audio_; }
  Transcriber& transcriber() const { return *transcriber_; }
  SessionStore& sessionStore() const { return *sessionStore_; }
  Brain* brain() const { return brain_.get(); }
  const QTimer* levelTimer() const { return levelTimer_; }
  const QTimer* morphTimer() const { return morphTimer_; }
  const QTimer* brainTimer() const { return brainTimer_; }

  static constexpr int levelIntervalMs = 100;
  static constexpr int morphIntervalMs = 40;
  static constexpr int brainIntervalMs = 4000;
  static constexpr double levelDecay = 0.6;
  static constexpr float micBoostWhileOtherSpeaks = 3.0f;

 private:
  // What the callbacks on other threads hold instead of the session itself. The last holder to
  // let go tells `gone`, which stop() waits on.
  struct Departure {
    std::mutex mutex;
    std::condition_variable done;
    bool gone = false;
  };
  struct Link {
    LiveSession* session;
    std::shared_ptr<Departure> departure;
    ~Link();
  };
  // A callback for another thread: it calls fn(session, args...) there while the session exists,
  // and returns whether it did.
  template <typename... Args, typename F>
  auto weakly(F fn) const;
  // A callback for another thread whose work, fn(session, args...), runs on the main thread.
  template <typename... Args, typename F>
  auto onMain(F fn) const;
  // The hop to the main thread: `fn` runs there later, unless the session is gone by then.
  template <typename F>
  void post(F fn);

  // Shows the text in the status line; for any thread.
  std::function<void(const QString&)> statusHandler() const;
  void installAudioCallbacks();  // on the capture queue only
  // The capture's reports: by their kind, a missing microphone or sound server is a problem kept
  // in the status line until it is solved.
  void showAudioStatus(AudioEngine::Report kind, const QString& text);
  // A callback for the capture queue: shows the microphones listed there and the chosen one.
  auto showMicrophones() const;
  // Lists the microphones again (the sound server came back, or came at last) and records with
  // the saved one when it is there now and the capture took the default.
  void refreshMicrophones();
  void showRecordingStatus(SessionStore::Report kind, const QString& text);
  void showModelState(const ModelState& model);
  // The model's line in the status: why it is missing and when it is tried again (counted down
  // every second), or how far its download has come.
  void showModelProblem();
  void showKeyProblem();
  void noticeSeen();

  PersonaStore& personaStore_;
  ApiKeyStore& keyStore_;
  std::vector<QMetaObject::Connection> bag_;
  std::unique_ptr<AppState> state_;
  std::shared_ptr<AudioEngine> audio_;
  std::unique_ptr<Transcriber> transcriber_;
  std::unique_ptr<SessionStore> sessionStore_;
  std::unique_ptr<Brain> brain_;
  QTimer* levelTimer_ = nullptr;
  QTimer* morphTimer_ = nullptr;
  QTimer* brainTimer_ = nullptr;
  mutable std::mutex levelLock_;
  std::array<double, 2> pendingLevels_{0.0, 0.0};
  std::shared_ptr<Link> link_;
  std::unique_ptr<SerialQueue> captureQueue_;  // capture starts and stops, in order
  QString switchingTo_;  // the model the user chose last, until it has loaded
  ModelState model_;     // the model's last state
  std::chrono::steady_clock::time_point modelRetryAt_;
  QTimer* modelCountdown_ = nullptr;  // every second while a missing model waits for its next attempt
  // The notices of the last run, and how long the overlay has shown them so far.
  QStringList notices_;
  bool overlayInView_ = false;
  std::chrono::milliseconds noticeViewTime_ = defaultNoticeViewTime;
  std::chrono::milliseconds noticeShown_{0};
  std::chrono::steady_clock::time_point inViewSince_;
  QTimer* noticeTimer_ = nullptr;
};
