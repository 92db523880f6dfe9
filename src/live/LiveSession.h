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
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/AppState.h"
#include "core/AudioInputDevice.h"
#include "speech/ModelState.h"
#include "speech/Recognizer.h"

class ApiKeyStore;
class AudioEngine;
class Brain;
class PersonaStore;
class SerialQueue;
class SessionStore;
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
  // What the callbacks on other threads hold instead of the session itself.
  struct Link {
    LiveSession* session;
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
  // The capture's texts: a missing microphone is a problem kept in the status line.
  void showAudioStatus(const QString& text);
  void showModelState(const ModelState& model);
  void showKeyProblem();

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
};
