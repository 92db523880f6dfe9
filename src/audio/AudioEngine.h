#pragma once
// Capture of both channels from the sound server: the microphone ("You", channel 0) and what
// the computer plays, the monitor of the default output, followed when the user switches the
// output ("Them", channel 1). Each channel records on a thread of its own, converts every
// buffer to 16 kHz mono float samples with its own MonoResampler, counts it and hands it to
// `onSamples` on that thread.
//
// start() and stop() block while they talk to the sound server (bounded by time-outs), so run
// them off the GUI thread; they are serialised with each other. Neither may be called from
// inside `onSamples` or `onLog`.
#include <QList>
#include <QString>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "audio/MonoResampler.h"
#include "core/AppState.h"
#include "core/AudioInputDevice.h"

class PulseCapture;

class AudioEngine {
 public:
  // Receives each converted buffer (never empty), on the channel's capture thread.
  using SamplesHandler = std::function<void(Channel, std::vector<float>)>;
  // Receives the user-facing reports, on the thread that calls start() or, for a stream that
  // ends by itself, on that channel's capture thread.
  using LogHandler = std::function<void(QString)>;

  // Set both before start(): each start takes its own copy for the capture threads.
  SamplesHandler onSamples;
  LogHandler onLog;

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

 private:
  void report(const LogHandler& log, const QString& text) const;
  void reportCaptureFailure(const LogHandler& log, const QString& description) const;
  void stopCaptures();
  void deliver(Channel channel, const float* samples, std::size_t frames, const AudioFormat& format,
               const SamplesHandler& handler);

  std::mutex control_;  // serialises start() and stop()
  MonoResampler sysResampler_;  // used by the system channel's thread only
  MonoResampler micResampler_;  // used by the microphone channel's thread only
  std::unique_ptr<PulseCapture> sys_;
  std::unique_ptr<PulseCapture> mic_;
  std::atomic<std::int64_t> sysBuffers_{0};
  std::atomic<std::int64_t> micBuffers_{0};
  std::atomic<bool> capturing_{false};
  mutable std::mutex idMutex_;
  QString micDeviceID_;
};
