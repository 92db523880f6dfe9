#include "audio/AudioEngine.h"

#include "audio/PulseCapture.h"
#include "audio/SoundServerProbe.h"
#include "core/Log.h"

namespace {
const QString tag = QStringLiteral("audio");
}  // namespace

AudioEngine::AudioEngine() = default;

AudioEngine::~AudioEngine() {
  std::lock_guard lock(control_);
  stopCaptures();
}

QString AudioEngine::micDeviceID() const {
  std::lock_guard lock(idMutex_);
  return micDeviceID_;
}

bool AudioEngine::isCapturing() const { return capturing_.load(); }

void AudioEngine::report(const LogHandler& log, const QString& text) const {
  if (log) log(text);
  Log::shared().write(tag, text, Log::Level::info);
}

void AudioEngine::reportCaptureFailure(const LogHandler& log, const QString& description) const {
  report(log, QStringLiteral("failed to start capture: ") + description);
  report(log, QStringLiteral("Grant Screen Recording + Microphone in the sound settings."));
}

void AudioEngine::stopCaptures() {
  // Each stop joins that channel's thread, so the next capture of the channel starts with its
  // resampler and counter no longer touched by the old one.
  if (sys_) sys_->stop();
  if (mic_) mic_->stop();
  sys_.reset();
  mic_.reset();
  capturing_ = false;
}

void AudioEngine::deliver(Channel channel, const float* samples, std::size_t frames, const AudioFormat& format,
                          const SamplesHandler& handler) {
  const bool isMic = channel == 0;
  MonoResampler& resampler = isMic ? micResampler_ : sysResampler_;
  std::optional<std::vector<float>> converted = resampler.process(samples, frames, format);
  if (!converted) return;  // nothing to hand on: not counted
  std::atomic<std::int64_t>& counter = isMic ? micBuffers_ : sysBuffers_;
  const std::int64_t count = counter.fetch_add(1, std::memory_order_relaxed) + 1;
  if (count < 4 || count % 100 == 0)
    Log::shared().write(tag,
                        (isMic ? QStringLiteral("mic buffer #") : QStringLiteral("system buffer #")) +
                            QString::number(count) + QStringLiteral(": ") + QString::number(converted->size()) +
                            QStringLiteral(" samples @16k"),
                        Log::Level::debug);
  if (handler) handler(channel, std::move(*converted));
}

void AudioEngine::start(const QString& micDeviceID) {
  std::lock_guard lock(control_);
  const LogHandler log = onLog;
  const SamplesHandler samples = onSamples;
  {
    std::lock_guard idLock(idMutex_);
    micDeviceID_ = micDeviceID;
  }

  // Linux grants no per-application microphone access: the microphone counts as authorized
  // when the sound server answers and has a source that is not a monitor.
  const SoundServerStatus server = SoundServerProbe::query();
  const int authorization = server.microphoneGranted() ? 3 : 2;
  report(log, QStringLiteral("mic authorization = ") + QString::number(authorization) +
                  QStringLiteral(" (0=notDetermined 1=restricted 2=denied 3=authorized)"));
  if (authorization == 2)
    report(log, QStringLiteral("MICROPHONE DENIED \u2014 enable Quillmere in the sound settings"));
  if (!server.reachable) {
    reportCaptureFailure(log, server.error);
    return;
  }

  // The earlier capture ends before the new one delivers anything.
  stopCaptures();

  auto makeConfig = [&](Channel channel) {
    PulseCapture::Config config;
    config.onBuffer = [this, channel, samples](const float* data, std::size_t frames, const AudioFormat& format) {
      deliver(channel, data, frames, format, samples);
    };
    config.onEnded = [this, log](const QString& why) { report(log, QStringLiteral("stream stopped: ") + why); };
    // The server moves a stream whose source went away to another one; capture goes on there.
    config.onMoved = [this, log, channel](const QString& description) {
      report(log, (channel == 0 ? QStringLiteral("microphone") : QStringLiteral("system audio")) +
                      QStringLiteral(" now records from \u201C") + description + QStringLiteral("\u201D"));
    };
    return config;
  };

  bool sysStarted = false;
  if (!server.hasSystemAudio) {
    report(log, QStringLiteral("no system audio available for capture"));
  } else {
    PulseCapture::Config config = makeConfig(1);
    config.threadName = "quillmere.sys";
    config.streamName = "Quillmere system audio";
    config.device = "@DEFAULT_MONITOR@";
    config.followDefaultOutput = true;
    auto capture = std::make_unique<PulseCapture>();
    QString error;
    if (capture->start(std::move(config), startTimeout, &error)) {
      sys_ = std::move(capture);
      sysStarted = true;
    } else {
      reportCaptureFailure(log, QStringLiteral("system audio: ") + error);
    }
  }

  bool micStarted = false;
  {
    PulseCapture::Config config = makeConfig(0);
    config.threadName = "quillmere.mic";
    config.streamName = "Quillmere microphone";
    config.device = micDeviceID.isEmpty() ? QByteArray("@DEFAULT_SOURCE@") : micDeviceID.toUtf8();
    config.refuseMonitor = micDeviceID.isEmpty();  // an explicitly chosen source is the user's call
    auto capture = std::make_unique<PulseCapture>();
    QString error;
    if (capture->start(std::move(config), startTimeout, &error)) {
      mic_ = std::move(capture);
      micStarted = true;
    } else {
      reportCaptureFailure(log, QStringLiteral("microphone: ") + error);
    }
  }

  capturing_ = sysStarted || micStarted;
  if (sysStarted && micStarted)
    report(log, QStringLiteral("audio tap started (system audio + microphone @ 16kHz mono)"));
  else if (sysStarted)
    report(log, QStringLiteral("audio tap started (system audio only @ 16kHz mono)"));
  else if (micStarted)
    report(log, QStringLiteral("audio tap started (microphone only @ 16kHz mono)"));
  if (sys_)
    Log::shared().write(tag, QStringLiteral("system audio from \u201C") + sys_->sourceDescription() +
                                 QStringLiteral("\u201D (") + sys_->sourceName() + QStringLiteral(")"),
                        Log::Level::debug);
  if (mic_)
    Log::shared().write(tag, QStringLiteral("microphone from \u201C") + mic_->sourceDescription() +
                                 QStringLiteral("\u201D (") + mic_->sourceName() + QStringLiteral(")"),
                        Log::Level::debug);
}

void AudioEngine::stop() {
  std::lock_guard lock(control_);
  stopCaptures();
}

QList<AudioInputDevice> AudioEngine::listInputDevices() {
  QString error;
  QList<AudioInputDevice> devices = SoundServerProbe::inputDevices(SoundServerProbe::defaultTimeout, &error);
  if (!error.isEmpty()) Log::shared().write(tag, QStringLiteral("cannot list microphones: ") + error);
  return devices;
}
