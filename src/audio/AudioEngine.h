#pragma once
// Capture of both channels from the sound server: the microphone ("You", channel 0) and what
// the computer plays, the monitor of the default output, followed when the user switches the
// output ("Them", channel 1). Each channel records on a thread of its own, converts every
// buffer to 16 kHz mono float samples with its own MonoResampler, counts it and hands it to
// `onSamples` on that thread.
//
// A channel that stops by itself comes back by itself: after the sound server went away (or the
// server ended the stream) the engine tries again after 0.5 s, 1 s, 2 s … up to every 5 s until
// it records again, keeping the chosen microphone when it is still there, and reports
// "reconnected to the sound server". A start that finds no sound server (one that starts after
// this program, as at login) is tried again the same way, and reports "connected to the sound
// server" and the start once it answers. The microphone never records a monitor that the server
// falls back to when the microphone goes away: it pauses with "microphone unavailable — …" and
// resumes by itself when a microphone is back. The counters and resamplers go on across such a
// gap, and `onGap` tells the receiver that what the channel delivers next does not continue
// what it delivered before.
//
// start() and stop() block while they talk to the sound server (bounded by time-outs), so run
// them off the GUI thread; they are serialised with each other and with the reconnections.
// Neither may be called from inside `onSamples`, `onLog` or `onGap`.
#include <QList>
#include <QString>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/MonoResampler.h"
#include "core/AppState.h"
#include "core/AudioInputDevice.h"
#include "core/Setting.h"

class PulseCapture;

class AudioEngine {
 public:
  // The microphone the user picked last (a device id); none stored: the default microphone.
  static const Setting<QString> micPreference;

  // What a report is about, beside its text: receivers decide by this, never by the words.
  enum class Report {
    note,                   // nothing the user must act on (the authorization, a hint, a move)
    microphoneDenied,       // the sound server has no microphone to give
    serverUnreachable,      // a start found no sound server; it is tried again until it answers
    microphoneFailed,       // the microphone's capture did not start
    systemAudioFailed,      // the system audio's capture did not start, or there is none
    started,                // both channels record
    startedMicrophoneOnly,  // only the microphone records
    startedSystemAudioOnly, // only the system audio records
    streamStopped,          // a channel's stream ended by itself; it is brought back
    serverLost,             // a channel ended with the connection to the sound server
    microphoneUnavailable,  // the microphone went away: its channel pauses until one is back
    microphoneMoved,        // the microphone records from another source (or again)
    systemAudioMoved,       // the system audio records from another output
    connected,              // the sound server answers again (or for the first time)
  };

  // Receives each converted buffer (never empty), on the channel's capture thread.
  using SamplesHandler = std::function<void(Channel, std::vector<float>)>;
  // Receives the user-facing reports with their kind, on the thread that calls start() or, for a
  // stream that ends by itself or comes back, on a capture or reconnection thread.
  using LogHandler = std::function<void(Report, QString)>;

  // Receives the channel whose capture was cut off (the sound server went away, the stream
  // ended, the microphone paused), on that channel's capture thread after its last buffer.
  using GapHandler = std::function<void(Channel)>;

  // Set these before start(): each start takes its own copy for the capture threads.
  SamplesHandler onSamples;
  LogHandler onLog;
  GapHandler onGap;

  AudioEngine();
  ~AudioEngine();
  AudioEngine(const AudioEngine&) = delete;
  AudioEngine& operator=(const AudioEngine&) = delete;

  // Starts capturing with the microphone of that id (a source name), or the default source
  // when empty. A capture that is running is stopped first. Never fails to its caller: every
  // outcome is reported through `onLog` and the log.
  void start(const QString& micDeviceID = QString());
  // Stops and forgets the capture; returns at once when there is none. Resamplers and
  // counters are kept, so a later start continues the counts.
  void stop();

  // The microphones the user can pick: the sources that are not monitors, the default flagged.
  static QList<AudioInputDevice> listInputDevices();

  // Buffers converted since the engine was created; read from any thread.
  std::int64_t sysBuffers() const { return sysBuffers_.load(std::memory_order_relaxed); }
  std::int64_t micBuffers() const { return micBuffers_.load(std::memory_order_relaxed); }

  // The microphone asked for by the last start ("" for the default).
  QString micDeviceID() const;
  // Whether a capture is set up (it may have ended by itself since; see onLog).
  bool isCapturing() const;

  // How long start() waits for each channel's stream to come up.
  static constexpr std::chrono::milliseconds startTimeout{5000};
  // Each channel's thread wakes at most about once per this period (on a clock both channels
  // share) and hands on what arrived meanwhile, fragment by fragment: far fewer wake-ups at rest.
  // The speech gates cut frames from the samples, not from when they arrive, so their timing is
  // the same; buffers just reach them up to one period later.
  static constexpr std::chrono::milliseconds captureBatching{50};
  // The waits before the attempts to bring a lost channel back (or to reach a sound server that
  // was not there at the start): the first, doubled after each failed attempt up to the last.
  static constexpr std::chrono::milliseconds firstRetryDelay{500};
  static constexpr std::chrono::milliseconds maxRetryDelay{5'000};
  // The longest wait of this engine: maxRetryDelay, unless a test asks for less.
  std::chrono::milliseconds longestRetryDelay() const { return longestRetry_; }
  void setLongestRetryDelay(std::chrono::milliseconds longest);

 private:
  // What one start hands to its channels and their reconnections.
  struct Handlers {
    SamplesHandler samples;
    LogHandler log;
    GapHandler gap;
  };

  void report(const LogHandler& log, Report kind, const QString& text) const;
  void reportCaptureFailure(const LogHandler& log, Report kind, const QString& description) const;
  void reportStarted(const LogHandler& log) const;
  // Wakes the reconnection thread, started first when need be (under lostMutex_); after a start
  // that found no sound server both channels count as lost.
  void wakeReconnector();
  void stopCaptures();
  void deliver(Channel channel, const float* samples, std::size_t frames, const AudioFormat& format,
               const SamplesHandler& handler);
  // Starts one channel's stream from `device`; null with `error` set when it did not start.
  std::unique_ptr<PulseCapture> openChannel(Channel channel, const QByteArray& device, bool refuseMonitor,
                                            std::uint64_t generation, QString* error);
  std::unique_ptr<PulseCapture> openMicrophone(std::uint64_t generation, QString* error);
  void channelLost(Channel channel, bool serverLost, std::uint64_t generation);
  void reconnectLoop();
  void reconnect(std::uint64_t generation);

  std::mutex control_;  // serialises start(), stop() and the reconnections
  MonoResampler sysResampler_;  // used by the system channel's thread only
  MonoResampler micResampler_;  // used by the microphone channel's thread only
  std::unique_ptr<PulseCapture> sys_;
  std::unique_ptr<PulseCapture> mic_;
  std::atomic<std::int64_t> sysBuffers_{0};
  std::atomic<std::int64_t> micBuffers_{0};
  std::atomic<bool> capturing_{false};
  mutable std::mutex idMutex_;
  QString micDeviceID_;
  Handlers handlers_;  // those of the last start (under control_)

  // The channels waiting to come back, shared between the capture threads and the reconnection
  // thread (under lostMutex_). A start or stop begins a new generation: what an earlier capture
  // reports after that is ignored.
  std::mutex lostMutex_;
  std::condition_variable lostWake_;
  std::uint64_t generation_ = 0;
  bool lost_[2] = {false, false};
  bool serverLost_ = false;   // the connection went: "reconnected to the sound server" is due
  bool neverConnected_ = false;  // the start found no server: "connected" and the start are due
  bool micReported_ = false;  // "microphone unavailable" was said for this loss
  bool quit_ = false;
  std::thread reconnector_;  // started at the first loss
  std::chrono::milliseconds longestRetry_ = maxRetryDelay;
};
