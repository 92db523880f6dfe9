/*
 * Opens one PulseCapture per channel, passes what each records through that channel's resampler to
 * the receiver, and brings back channels that end by themselves. start(), stop() and each
 * reconnection attempt hold control_ throughout, even while they wait for the sound server.
 * Capture threads do not take it: they record a loss under lostMutex_ and wake the reconnection
 * thread, which does the slow work. Where both locks are needed, control_ is taken first. The
 * generation number ties a capture, and any attempt to revive it, to the start it belongs to.
 */
#include "audio/AudioEngine.h"

#include <algorithm>
#include <exception>

#include "audio/PulseCapture.h"
#include "audio/SoundServerProbe.h"
#include "core/Background.h"
#include "core/Log.h"
#include "core/Pace.h"

const Setting<QString> AudioEngine::micPreference{"selectedMicID", QString(), DeclaredSetting::Carry::fromFormerApp};

namespace {
const QString tag = QStringLiteral("audio");

QString channelWord(Channel channel) {
  return channel == 0 ? QStringLiteral("microphone") : QStringLiteral("system audio");
}
}  // namespace

AudioEngine::AudioEngine() = default;

// Takes lostMutex_ because reconnectLoop() reads the limit under it. A value above maxRetryDelay
// is cut to it, and one below firstRetryDelay shortens the first wait too: with 50 ms, every wait
// is 50 ms. A wait already running keeps its length.
void AudioEngine::setLongestRetryDelay(std::chrono::milliseconds longest) {
  std::lock_guard lock(lostMutex_);
  longestRetry_ = std::min(maxRetryDelay, longest);
}

AudioEngine::~AudioEngine() {
  {
    // Set under the lock, so the reconnection thread cannot check quit_, find it false and then
    // sleep through the notification.
    std::lock_guard lock(lostMutex_);
    quit_ = true;
  }
  lostWake_.notify_all();
  // Joined before control_ is taken: an attempt in progress needs control_ to finish, so holding
  // it here would deadlock. With quit_ set, channelLost() no longer wakes or creates the thread.
  if (reconnector_.joinable()) reconnector_.join();
  std::lock_guard lock(control_);
  stopCaptures();
}

QString AudioEngine::micDeviceID() const {
  // A lock of its own, so that a caller asking for the id does not wait behind a start() that
  // holds control_ for seconds.
  std::lock_guard lock(idMutex_);
  return micDeviceID_;
}

bool AudioEngine::isCapturing() const { return capturing_.load(); }

// Calls the receiver on the current thread, so callers must not hold lostMutex_ here. The log gets
// the text even when no receiver is set.
void AudioEngine::report(const LogHandler& log, Report kind, const QString& text) const {
  if (log) log(kind, text);
  Log::shared().write(tag, text, Log::Level::info);
}

void AudioEngine::reportCaptureFailure(const LogHandler& log, Report kind, const QString& description) const {
  report(log, kind, QStringLiteral("failed to start capture: ") + description);
  // Sent as a note, so that a receiver that goes by the kind counts one failure and not two.
  report(log, Report::note, QStringLiteral("Grant Screen Recording + Microphone in the sound settings."));
}

// Which channels record now (under control_).
void AudioEngine::reportStarted(const LogHandler& log) const {
  // With neither channel open nothing is said here; the failures were reported one by one before.
  if (sys_ && mic_)
    report(log, Report::started, QStringLiteral("audio tap started (system audio + microphone @ 16kHz mono)"));
  else if (sys_)
    report(log, Report::startedSystemAudioOnly, QStringLiteral("audio tap started (system audio only @ 16kHz mono)"));
  else if (mic_)
    report(log, Report::startedMicrophoneOnly, QStringLiteral("audio tap started (microphone only @ 16kHz mono)"));
}

// Called with control_ held. It also clears neverConnected_, so a start that wants the
// reconnection thread to go on trying must set that flag afterwards.
void AudioEngine::stopCaptures() {
  // What the earlier captures still report from here on is no longer news.
  {
    // Released again before the stops below: they wait for capture threads, and such a thread may
    // be in channelLost() waiting for this very lock.
    std::lock_guard lock(lostMutex_);
    ++generation_;
    lost_[0] = lost_[1] = false;
    serverLost_ = micReported_ = neverConnected_ = false;
  }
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
  // Each channel keeps its own resampler because the filter carries state from one buffer to the
  // next; sharing one would mix the two signals and let two threads into it at once.
  MonoResampler& resampler = isMic ? micResampler_ : sysResampler_;
  std::optional<std::vector<float>> converted = resampler.process(samples, frames, format);
  if (!converted) return;  // nothing to hand on: not counted
  std::atomic<std::int64_t>& counter = isMic ? micBuffers_ : sysBuffers_;
  const std::int64_t count = counter.fetch_add(1, std::memory_order_relaxed) + 1;
  // Logs buffers 1, 2 and 3, then 100, 200 and so on: enough to see that a channel has come alive
  // without flooding the log.
  if (count < 4 || count % 100 == 0)
    Log::shared().write(tag,
                        (isMic ? QStringLiteral("mic buffer #") : QStringLiteral("system buffer #")) +
                            QString::number(count) + QStringLiteral(": ") + QString::number(converted->size()) +
                            QStringLiteral(" samples @16k"),
                        Log::Level::debug);
  if (handler) handler(channel, std::move(*converted));
}

std::unique_ptr<PulseCapture> AudioEngine::openChannel(Channel channel, const QByteArray& device, bool refuseMonitor,
                                                       std::uint64_t generation, QString* error) {
  // The callbacks below keep copies of the handlers, since they run on the capture thread, where
  // control_, which guards handlers_, is not held.
  const Handlers h = handlers_;
  PulseCapture::Config config;
  config.threadName = channel == 0 ? "quillmere.mic" : "quillmere.sys";
  config.streamName = channel == 0 ? "Quillmere microphone" : "Quillmere system audio";
  config.device = device;
  config.refuseMonitor = refuseMonitor;
  // PulseCapture drops this again when the source it opens is itself a monitor, so a monitor the
  // user chose goes on recording.
  config.pauseOnMonitor = channel == 0;
  config.followDefaultOutput = channel == 1;
  config.fragment = captureBatching;
  config.batching = captureBatching;
  config.onBuffer = [this, channel, samples = h.samples](const float* data, std::size_t frames, const AudioFormat& format) {
    deliver(channel, data, frames, format, samples);
  };
  // Runs on the capture's own thread, so it can only mark the loss: stopping the capture here
  // would make the thread join itself. The gap is announced before the reconnection thread is
  // woken.
  config.onEnded = [this, channel, generation, h](const QString& why, bool serverLost) {
    report(h.log, serverLost ? Report::serverLost : Report::streamStopped, QStringLiteral("stream stopped: ") + why);
    if (h.gap) h.gap(channel);
    channelLost(channel, serverLost, generation);
  };
  // The server moves a stream whose source went away to another one; capture goes on there.
  config.onMoved = [this, log = h.log, channel](const QString& description) {
    report(log, channel == 0 ? Report::microphoneMoved : Report::systemAudioMoved,
           channelWord(channel) + QStringLiteral(" now records from \u201C") + description + QStringLiteral("\u201D"));
  };
  config.onPaused = [this, h](const QString& gone) {
    report(h.log, Report::microphoneUnavailable, QStringLiteral("microphone unavailable \u2014 \u201C") + gone +
                      QStringLiteral("\u201D is gone; paused until a microphone is back"));
    if (h.gap) h.gap(0);
  };
  auto capture = std::make_unique<PulseCapture>();
  // One deadline covers connecting, finding the source, opening the stream and subscribing to
  // output changes. On failure the half-made capture is destroyed here and the caller sees only
  // null and the error text.
  if (!capture->start(std::move(config), startTimeout, error)) return nullptr;
  return capture;
}

// The chosen microphone when it is there, else the default source when that is a microphone.
std::unique_ptr<PulseCapture> AudioEngine::openMicrophone(std::uint64_t generation, QString* error) {
  const QString chosen = micDeviceID();
  if (!chosen.isEmpty()) {
    // When this fails, the default source is tried and overwrites `error`, so the text that
    // reaches the user is about the default. Each of the two tries has its own time-out.
    if (std::unique_ptr<PulseCapture> capture = openChannel(0, chosen.toUtf8(), false, generation, error)) return capture;
  }
  return openChannel(0, "@DEFAULT_SOURCE@", true, generation, error);
}

void AudioEngine::start(const QString& micDeviceID) {
  std::lock_guard lock(control_);
  handlers_ = Handlers{onSamples, onLog, onGap};
  const LogHandler log = handlers_.log;
  {
    std::lock_guard idLock(idMutex_);
    micDeviceID_ = micDeviceID;
  }

  // Linux grants no per-application microphone access: the microphone counts as authorized
  // when the sound server answers and has a source that is not a monitor.
  const SoundServerStatus server = SoundServerProbe::query();
  const int authorization = server.microphoneGranted() ? 3 : 2;
  report(log, Report::note, QStringLiteral("mic authorization = ") + QString::number(authorization) +
                                QStringLiteral(" (0=notDetermined 1=restricted 2=denied 3=authorized)"));
  // Without a sound server the microphone is only a consequence: the server is what is missing.
  if (authorization == 2)
    report(log, server.reachable ? Report::microphoneDenied : Report::note,
           QStringLiteral("MICROPHONE DENIED \u2014 enable Quillmere in the sound settings"));
  if (!server.reachable) {
    // A sound server that starts after this program (as at login) is waited for: the
    // reconnection brings both channels up once it answers.
    reportCaptureFailure(log, Report::serverUnreachable, server.error + QStringLiteral(" \u2014 trying again until it answers"));
    // Must come before neverConnected_ is set, because it clears that flag. It also ends a capture
    // left from an earlier start.
    stopCaptures();
    std::lock_guard lostLock(lostMutex_);
    neverConnected_ = true;
    wakeReconnector();
    return;
  }

  // The earlier capture ends before the new one delivers anything.
  stopCaptures();
  std::uint64_t generation;
  {
    std::lock_guard lostLock(lostMutex_);
    // Stays valid for the rest of start(): only stopCaptures() changes the generation, and it runs
    // under control_, which is held here.
    generation = generation_;
  }

  if (!server.hasSystemAudio) {
    report(log, Report::systemAudioFailed, QStringLiteral("no system audio available for capture"));
  } else {
    QString error;
    // A channel that fails to open here is reported but not marked as lost, so the reconnection
    // thread does not try it; the next start does.
    sys_ = openChannel(1, "@DEFAULT_MONITOR@", false, generation, &error);
    if (!sys_) reportCaptureFailure(log, Report::systemAudioFailed, QStringLiteral("system audio: ") + error);
  }
  {
    QString error;
    // An explicitly chosen source is the user's call; the default must be a microphone.
    mic_ = micDeviceID.isEmpty() ? openChannel(0, "@DEFAULT_SOURCE@", true, generation, &error)
                                 : openChannel(0, micDeviceID.toUtf8(), false, generation, &error);
    if (!mic_) reportCaptureFailure(log, Report::microphoneFailed, QStringLiteral("microphone: ") + error);
  }

  // One open channel is enough. The flag stays set when a channel ends by itself later, until
  // stopCaptures() clears it.
  capturing_ = sys_ || mic_;
  reportStarted(log);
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

// On a capture thread: its channel stopped by itself; the reconnection thread brings it back.
void AudioEngine::channelLost(Channel channel, bool serverLost, std::uint64_t generation) {
  std::lock_guard lock(lostMutex_);
  // Drops reports of replaced captures: one opened in generation 4 that ends after a stop made it
  // 5 must not bring recording back.
  if (generation != generation_ || quit_) return;
  lost_[channel == 0 ? 0 : 1] = true;
  // Kept once set, as the two channels may end for different reasons; a successful reconnection or
  // stopCaptures() clears it.
  serverLost_ = serverLost_ || serverLost;
  wakeReconnector();
}

void AudioEngine::wakeReconnector() {
  // No capture exists that could report a loss after such a start, so both channels are marked
  // here to give the loop something to do.
  if (neverConnected_) lost_[0] = lost_[1] = true;
  if (!reconnector_.joinable()) {
    reconnector_ = startThread(tag, QStringLiteral("reconnecting to the sound server"), "quillmere.recon",
                               [this] { reconnectLoop(); });
    if (!reconnector_.joinable()) return;  // the capture stays stopped; the next loss or start tries again
  }
  lostWake_.notify_all();
}

// Waits for lost channels and tries to bring them back, waiting longer after each failure.
void AudioEngine::reconnectLoop() {
  std::unique_lock lock(lostMutex_);
  while (!quit_) {
    if (!lost_[0] && !lost_[1]) {
      // A wake-up without cause does no harm: the outer loop checks the flags again.
      lostWake_.wait(lock);
      continue;
    }
    const std::uint64_t generation = generation_;
    // Starts afresh for each new loss or generation. With the default limit the waits run 500,
    // 1000, 2000, 4000 and then 5000 ms, since doubling 4000 gives 8000 and is cut.
    std::chrono::milliseconds delay = std::min(firstRetryDelay, longestRetry_);
    while (!quit_ && generation == generation_ && (lost_[0] || lost_[1])) {
      // Only quitting or a new generation ends the wait early. A second channel lost meanwhile
      // does not; it joins the next attempt.
      if (lostWake_.wait_for(lock, Pace::of(delay), [&] { return quit_ || generation != generation_; })) break;
      // reconnect() takes control_ and then lostMutex_ itself, and may block for seconds. Keeping
      // the lock would deadlock and hold up channelLost() on the capture threads.
      lock.unlock();
      reconnect(generation);
      lock.lock();
      delay = std::min(delay * 2, longestRetry_);
    }
  }
}

// One attempt to bring the lost channels back.
void AudioEngine::reconnect(std::uint64_t generation) {
  std::lock_guard control(control_);
  bool lost[2];
  bool starting;  // no channel has recorded since the start: its report says which do now
  {
    std::lock_guard lock(lostMutex_);
    // Checked after control_ is held, because a start() or stop() may have run while this thread
    // waited for it. From here on the generation cannot change.
    if (generation != generation_ || quit_) return;
    lost[0] = lost_[0];
    lost[1] = lost_[1];
    starting = neverConnected_;
  }
  const SoundServerStatus server = SoundServerProbe::query();
  if (!server.reachable) {
    Log::shared().write(tag, QStringLiteral("sound server still away: ") + server.error, Log::Level::debug);
    return;
  }
  const LogHandler log = handlers_.log;
  // Collected here and reported at the end, so that no handler runs under lostMutex_ and
  // "connected" comes before the news of each channel.
  std::vector<std::pair<Report, QString>> moved;
  bool back = false;
  for (const Channel channel : {Channel(1), Channel(0)}) {
    if (!lost[channel]) continue;
    std::unique_ptr<PulseCapture>& slot = channel == 0 ? mic_ : sys_;
    const QString before = slot ? slot->sourceDescription() : QString();
    if (slot) slot->stop();  // it ended already; this joins its thread
    slot.reset();
    QString error;
    slot = channel == 0 ? openMicrophone(generation, &error)
                        : openChannel(1, "@DEFAULT_MONITOR@", false, generation, &error);
    // Taken only after the channel was opened, which can take seconds.
    std::lock_guard lock(lostMutex_);
    if (!slot) {
      Log::shared().write(tag, channelWord(channel) + QStringLiteral(" not back yet: ") + error, Log::Level::debug);
      // Said once per loss: if the attempts after 0.5 s and 1 s both fail, the user hears of the
      // first and the second goes to the debug log only.
      if (channel == 0 && !micReported_) {
        micReported_ = true;
        moved.emplace_back(Report::microphoneUnavailable, QStringLiteral("microphone unavailable \u2014 ") + error +
                                                              QStringLiteral("; paused until a microphone is back"));
      }
      continue;
    }
    lost_[channel] = false;
    back = true;
    if (channel == 0) micReported_ = false;
    // After a failed attempt the slot was empty, so `before` is empty too and the channel's return
    // is reported even from the same source. That tells the user that a microphone reported
    // unavailable records again.
    if (!starting && slot->sourceDescription() != before)
      moved.emplace_back(channel == 0 ? Report::microphoneMoved : Report::systemAudioMoved,
                         channelWord(channel) + QStringLiteral(" now records from \u201C") + slot->sourceDescription() +
                             QStringLiteral("\u201D"));
  }
  bool reconnected = false, firstConnection = false;
  {
    std::lock_guard lock(lostMutex_);
    // The first channel to return settles this for both, so the connection is announced once. A
    // stream that merely stopped, with the server still there, leads to no such report.
    if (back && (serverLost_ || neverConnected_)) {
      firstConnection = neverConnected_;
      serverLost_ = neverConnected_ = false;
      reconnected = true;
    }
  }
  if (firstConnection) {
    // start() left this false when it found no server; after an ordinary loss it is still true.
    capturing_ = true;
    report(log, Report::connected, QStringLiteral("connected to the sound server"));
    reportStarted(log);
  } else if (reconnected) {
    report(log, Report::connected, QStringLiteral("reconnected to the sound server"));
  }
  for (const auto& [kind, text] : moved) report(log, kind, text);
}

// A failure reaches only the log; the caller gets the list as the probe returned it.
QList<AudioInputDevice> AudioEngine::listInputDevices() {
  QString error;
  QList<AudioInputDevice> devices = SoundServerProbe::inputDevices(SoundServerProbe::defaultTimeout, &error);
  if (!error.isEmpty()) Log::shared().write(tag, QStringLiteral("cannot list microphones: ") + error);
  return devices;
}
