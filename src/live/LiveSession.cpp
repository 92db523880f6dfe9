#include "live/LiveSession.h"

#include <cmath>

#include "audio/AudioEngine.h"
#include "brain/ApiKeyStore.h"
#include "brain/Brain.h"
#include "core/BuildSettings.h"
#include "core/Log.h"
#include "core/MainThread.h"
#include "core/Paths.h"
#include "core/SerialQueue.h"
#include "core/SessionExport.h"
#include "core/SessionStore.h"
#include "personas/PersonaStore.h"
#include "speech/Transcriber.h"
#include "speech/WhisperRecognizer.h"

namespace {
const QString kFallbackPersona = QStringLiteral("The user is in a live conversation and wants real-time help.");
const QString kNoKey = QStringLiteral("no API key \u2014 open Settings (gear) to add an AI key");
const QString kNoKeyring = QStringLiteral(
    "desktop keyring not available \u2014 AI keys can't be used: start your desktop keyring, or install one "
    "(e.g. gnome-keyring)");
// The problems of the pipeline that stop the product, each shown in the status line until it is
// solved.
const QString kKeysProblem = QStringLiteral("keys");
const QString kModelProblem = QStringLiteral("model");
const QString kMicrophoneProblem = QStringLiteral("microphone");
const QString kPersonaProblem = QStringLiteral("persona");
const QString kSoundServerProblem = QStringLiteral("sound server");
const QString kRecordingProblem = QStringLiteral("recording");
const QString kAnswersProblem = QStringLiteral("answers");
// Not a stopping problem, but news that must not scroll away unseen: records the last run saved
// elsewhere or lost at quit.
const QString kNoticeProblem = QStringLiteral("notice");
// Long enough for a speech gate to close the utterance it holds.
constexpr std::size_t kGapSilence = std::size_t((ChannelVAD::closingSilence + 0.1) * ChannelVAD::sampleRate);
}  // namespace

template <typename... Args, typename F>
auto LiveSession::weakly(F fn) const {
  return [weak = std::weak_ptr<Link>(link_), fn = std::move(fn)](Args... args) {
    const std::shared_ptr<Link> link = weak.lock();
    if (!link) return false;
    fn(*link->session, args...);
    return true;
  };
}

template <typename F>
void LiveSession::post(F fn) {
  runOnMain(this, std::move(fn));
}

template <typename... Args, typename F>
auto LiveSession::onMain(F fn) const {
  return weakly<Args...>([fn = std::move(fn)](LiveSession& s, Args... args) {
    s.post([&s, fn, args...] { fn(s, args...); });
  });
}

LiveSession::Link::~Link() {
  {
    std::lock_guard lock(departure->mutex);
    departure->gone = true;
  }
  departure->done.notify_all();
}

std::function<void(const QString&)> LiveSession::statusHandler() const {
  return onMain<const QString&>([](LiveSession& s, const QString& text) { s.state_->setStatus(text); });
}

RecognizerFactory LiveSession::defaultRecognizerFactory() {
  WhisperRecognizerOptions options;
  options.hubBase = BuildSettings::host(QStringLiteral("modelHub")).toStdString();
  options.cacheDir = (Paths::cacheDir() + QStringLiteral("/models")).toStdString();
  options.logger = [](const std::string& line) {
    Log::shared().write(QStringLiteral("stt"), QString::fromStdString(line), Log::Level::debug);
  };
  return whisperRecognizerFactory(std::move(options));
}

LiveSession::LiveSession(PersonaStore& personas, ApiKeyStore& keys, RecognizerFactory recognizers, QObject* parent)
    : QObject(parent),
      personaStore_(personas),
      keyStore_(keys),
      state_(std::make_unique<AppState>()),
      audio_(std::make_shared<AudioEngine>()),
      transcriber_(std::make_unique<Transcriber>(std::move(recognizers))),
      sessionStore_(std::make_unique<SessionStore>()),
      link_(std::make_shared<Link>(Link{this, std::make_shared<Departure>()})),
      captureQueue_(std::make_unique<SerialQueue>("capture-control")) {
  // Recording to disk failing (a problem while it lasts) and recovering shows in the status line.
  sessionStore_->setOnLog(onMain<SessionStore::Report, const QString&>(
      [](LiveSession& s, SessionStore::Report kind, const QString& text) { s.showRecordingStatus(kind, text); }));
}

LiveSession::~LiveSession() { stop(); }

void LiveSession::stop() {
  // Every source of callbacks stops before the objects they reach go away: first the capture
  // (after the starts and stops still queued), then the transcriber's threads.
  stopCapture();
  endCallbacks();
  // The timers reach the gates and the brain: they stop with them.
  if (levelTimer_) levelTimer_->stop();
  if (brainTimer_) brainTimer_->stop();
  transcriber_.reset();
  brain_.reset();
}

void LiveSession::endCallbacks() {
  if (transcriber_) transcriber_->stopLoading();
  // From here on the callbacks find no session; wait for any that is still inside one (each does
  // a moment's work there).
  if (!link_) return;
  const std::shared_ptr<Departure> departure = link_->departure;
  link_.reset();
  std::unique_lock lock(departure->mutex);
  if (!departure->done.wait_for(lock, callbackWaitLimit, [&] { return departure->gone; }))
    Log::shared().write(QStringLiteral("app"), QStringLiteral("a callback was still inside the live session after %1 s")
                                                   .arg(callbackWaitLimit.count() / 1000));
}

void LiveSession::stopCapture() {
  if (captureQueue_) {
    captureQueue_->drain();
    captureQueue_.reset();
  }
  audio_->stop();
}

void LiveSession::finishRecording() {
  const QStringList said = sessionStore_->finish();
  // The event loop has ended and will not deliver the status handler's hop: the last word is
  // set here, on the main thread. What failed is told: no record waits any more.
  state_->clearProblem(kRecordingProblem);
  if (!said.isEmpty()) state_->setStatus(said.last());
}

void LiveSession::run() {
  // The store announces a change before making it: read it one hop later.
  bag_.push_back(connect(
      &personaStore_, &PersonaStore::changed, this, [this] { post([this] { syncPersonas(); }); }, Qt::QueuedConnection));

  levelTimer_ = new QTimer(this);
  levelTimer_->setInterval(levelIntervalMs);
  connect(levelTimer_, &QTimer::timeout, this, &LiveSession::levelTick);
  levelTimer_->start();

  // The reveal timer ticks while a panel reveals a new text and sleeps in between (a tick leaves
  // idle panels alone anyway), so the application at rest is not woken 25 times a second.
  morphTimer_ = new QTimer(this);
  morphTimer_->setInterval(morphIntervalMs);
  const auto revealing = [this] {
    return !state_->summaryPanel().incomingFull.isEmpty() || !state_->highlightsPanel().incomingFull.isEmpty() ||
           !state_->advicePanel().incomingFull.isEmpty();
  };
  connect(morphTimer_, &QTimer::timeout, this, [this, revealing] {
    state_->morphTick();
    if (revealing()) return;
    morphTimer_->stop();
    Log::shared().write(Brain::logTag, QStringLiteral("the panels show their new texts in full"), Log::Level::debug);
  });
  for (void (AppState::*changed)() : {&AppState::summaryPanelChanged, &AppState::highlightsPanelChanged,
                                      &AppState::advicePanelChanged})
    connect(state_.get(), changed, this, [this, revealing] {
      if (revealing() && !morphTimer_->isActive()) morphTimer_->start();
    });
  if (revealing()) morphTimer_->start();

  brainTimer_ = new QTimer(this);
  brainTimer_->setInterval(brainIntervalMs);
  connect(brainTimer_, &QTimer::timeout, this, [this] {
    if (brain_) brain_->tick(false);
  });
  brainTimer_->start();

  // Records an earlier run could not write to its session file at quit: said once, now that
  // the status shows.
  sessionStore_->reportEarlierSessions();
}

void LiveSession::showAudioStatus(AudioEngine::Report kind, const QString& text) {
  using Report = AudioEngine::Report;
  switch (kind) {
    // Without a microphone nothing the user says is heard; without the sound server nothing at
    // all: each stays in the status line until capture runs again.
    case Report::microphoneDenied:
    case Report::microphoneFailed:
    case Report::microphoneUnavailable:
      state_->setProblem(kMicrophoneProblem, text);
      break;
    case Report::serverUnreachable:
      state_->setProblem(kSoundServerProblem, text);
      break;
    case Report::serverLost:
      state_->setProblem(kSoundServerProblem,
                         QStringLiteral("sound server lost \u2014 nothing is heard; reconnecting\u2026 (") + text +
                             QStringLiteral(")"));
      break;
    case Report::started:
    case Report::startedMicrophoneOnly:
      state_->clearProblem(kMicrophoneProblem);
      state_->clearProblem(kSoundServerProblem);
      break;
    case Report::startedSystemAudioOnly:
      state_->clearProblem(kSoundServerProblem);
      break;
    case Report::microphoneMoved:
      state_->clearProblem(kMicrophoneProblem);
      break;
    case Report::connected:
      state_->clearProblem(kSoundServerProblem);
      state_->clearProblem(kMicrophoneProblem);
      // The microphones may have changed, or be listed for the first time.
      refreshMicrophones();
      break;
    case Report::note:
    case Report::systemAudioFailed:
    case Report::streamStopped:
    case Report::systemAudioMoved:
      break;
  }
  state_->setStatus(text);
}

auto LiveSession::showMicrophones() const {
  return onMain<QList<AudioInputDevice>, std::optional<QString>>(
      [](LiveSession& s, const QList<AudioInputDevice>& devices, const std::optional<QString>& chosenID) {
        s.state_->setMics(devices);
        s.state_->setSelectedMicID(chosenID);
      });
}

void LiveSession::refreshMicrophones() {
  if (!captureQueue_) return;  // the capture has stopped for good
  const auto listed = showMicrophones();
  const auto install = weakly<>([](LiveSession& s) { s.installAudioCallbacks(); });
  std::shared_ptr<AudioEngine> audio = audio_;
  captureQueue_->async([listed, install, audio] {
    const QList<AudioInputDevice> devices = AudioEngine::listInputDevices();
    const std::optional<AudioInputDevice> mic = preferredMic(devices);
    const QString recording = audio->micDeviceID();
    // The capture took the default microphone because none was listed when it started: the
    // saved one, now that it is there, is what the user wants.
    const bool wanted =
        mic && !mic->isDefault && recording.isEmpty() && AudioEngine::micPreference.stored() == mic->id;
    const std::optional<QString> shown = mic ? std::optional<QString>(mic->id) : std::nullopt;
    if (!listed(devices, recording.isEmpty() ? shown : std::optional<QString>(recording))) return;
    if (wanted) {
      audio->stop();
      install();
      audio->start(mic->id);
    }
  });
}

void LiveSession::showRecordingStatus(SessionStore::Report kind, const QString& text) {
  switch (kind) {
    // What the user says is not on disk yet: that stays in the status line until it is.
    case SessionStore::Report::failing:
      state_->setProblem(kRecordingProblem, text);
      break;
    case SessionStore::Report::recovered:
      state_->clearProblem(kRecordingProblem);
      break;
    case SessionStore::Report::earlierSession:
      // Said once, at the start: kept until the user has had it in view.
      notices_ << text;
      state_->setProblem(kNoticeProblem, notices_.join(QLatin1Char('\n')));
      setOverlayInView(overlayInView_);
      break;
    case SessionStore::Report::failedAtQuit:
      break;
  }
  state_->setStatus(text);
}

void LiveSession::setOverlayInView(bool inView) {
  const auto now = std::chrono::steady_clock::now();
  if (overlayInView_ && noticeTimer_ && noticeTimer_->isActive()) {
    noticeShown_ += std::chrono::duration_cast<std::chrono::milliseconds>(now - inViewSince_);
    noticeTimer_->stop();
  }
  overlayInView_ = inView;
  if (!inView || notices_.isEmpty()) return;
  if (!noticeTimer_) {
    noticeTimer_ = new QTimer(this);
    noticeTimer_->setSingleShot(true);
    connect(noticeTimer_, &QTimer::timeout, this, &LiveSession::noticeSeen);
  }
  inViewSince_ = now;
  noticeTimer_->start(std::max(std::chrono::milliseconds(0), noticeViewTime_ - noticeShown_));
}

void LiveSession::noticeSeen() {
  notices_.clear();
  noticeShown_ = std::chrono::milliseconds(0);
  state_->clearProblem(kNoticeProblem);
}

void LiveSession::showModelState(const ModelState& model) {
  if (onModelState) onModelState(model);
  model_ = model;
  modelRetryAt_ = std::chrono::steady_clock::now() + std::chrono::seconds(model.retryInSeconds);
  showModelProblem();
  // The user's choice becomes the model of later starts once it has loaded.
  if (model.phase == ModelState::Phase::ready && model.model == switchingTo_) {
    Transcriber::modelPreference.set(model.model);
    switchingTo_.clear();
  }
}

void LiveSession::showModelProblem() {
  const ModelState& model = model_;
  // When the next attempt comes, counted down, and where the user can act meanwhile.
  int left = 0;
  if (model.phase == ModelState::Phase::failed && model.retryInSeconds > 0)
    left = std::max(1, int(std::chrono::ceil<std::chrono::seconds>(modelRetryAt_ - std::chrono::steady_clock::now())
                               .count()));
  const QString next = QLatin1Char('\n') +
                       (left > 0 ? QStringLiteral("trying again in %1 s \u2014 ").arg(left) : QString()) +
                       QStringLiteral("Settings \u203A Transcription model");
  // Nothing can be transcribed while no model is loaded: that stays in the status line, with what
  // happens next. So does a start-up that could not have the chosen model and uses another one
  // from the cache meanwhile.
  if (model.phase == ModelState::Phase::failed && model.inUse.isEmpty())
    state_->setProblem(kModelProblem, QStringLiteral("whisper failed to load: ") + model.reason + next);
  else if (model.phase == ModelState::Phase::failed && switchingTo_.isEmpty())
    state_->setProblem(kModelProblem, QStringLiteral("whisper '") + model.model + QStringLiteral("' could not be loaded (") +
                                          model.reason + QStringLiteral(") \u2014 using '") + model.inUse +
                                          QStringLiteral("' from the cache meanwhile") + next);
  else if (model.phase == ModelState::Phase::downloading && model.inUse.isEmpty())
    state_->setProblem(kModelProblem, Transcriber::downloadText(model.model, model.received, model.total));
  else if (model.phase == ModelState::Phase::loading && model.inUse.isEmpty() && state_->hasProblem(kModelProblem))
    state_->setProblem(kModelProblem, QStringLiteral("loading whisper '") + model.model + QStringLiteral("'\u2026"));
  else if (model.phase == ModelState::Phase::ready)
    state_->clearProblem(kModelProblem);

  if (left > 0) {
    if (!modelCountdown_) {
      modelCountdown_ = new QTimer(this);
      modelCountdown_->setInterval(1000);
      connect(modelCountdown_, &QTimer::timeout, this, &LiveSession::showModelProblem);
    }
    if (!modelCountdown_->isActive()) modelCountdown_->start();
  } else if (modelCountdown_) {
    modelCountdown_->stop();
  }
}

void LiveSession::showKeyProblem() {
  if (keyStore_.usableKeyCount() > 0)
    state_->clearProblem(kKeysProblem);
  else if (!keyStore_.keyringAvailable())  // no key can be stored or read: say that, and what to do
    state_->setProblem(kKeysProblem, kNoKeyring);
  else if (!keyStore_.adoptingLegacyKey())  // a key left by an earlier version may still come
    state_->setProblem(kKeysProblem, kNoKey);
}

void LiveSession::setupTranscriber(const QStringList& cachedModels) {
  transcriber_->onLog = statusHandler();
  transcriber_->onModelState =
      onMain<const ModelState&>([](LiveSession& s, const ModelState& model) { s.showModelState(model); });
  transcriber_->onFinal = weakly<Channel, const QString&>([](LiveSession& s, Channel channel, const QString& text) {
    // On disk first, then on screen.
    s.sessionStore_->appendUtterance(channel, text);
    s.post([&s, channel, text] {
      s.state_->appendFinal(channel, text);
      if (s.brain_) s.brain_->tick(false);
    });
  });
  transcriber_->onInterim = onMain<Channel, const QString&>([](LiveSession& s, Channel channel, const QString& text) {
    s.state_->setInterimChannel(channel);
    s.state_->setInterim(text);
  });
  // The load runs on a thread of its own; launch goes on at once. When the model cannot be had, one
  // already in the cache transcribes meanwhile.
  transcriber_->load(Transcriber::modelPreference.value(), cachedModels);
}

void LiveSession::setupBrain() {
  if (brain_) return;  // created once
  auto brain = std::make_unique<Brain>(state_.get(), &keyStore_);
  brain->personaProvider = [weak = std::weak_ptr<Link>(link_)] {
    const std::shared_ptr<Link> link = weak.lock();
    return link ? link->session->personaStore_.activeText() : kFallbackPersona;
  };
  brain->onLog = statusHandler();
  brain->onPanels = weakly<const QString&, const QString&, const QString&>(
      [](LiveSession& s, const QString& summary, const QString& highlights, const QString& advice) {
        s.sessionStore_->recordPanels(summary, highlights, advice);
      });
  // No advice comes while every key fails: that stays in the status line until one serves.
  brain->onKeysFailing = [this](const QString& problem) { state_->setProblem(kAnswersProblem, problem); };
  brain_ = std::move(brain);
  syncPersonas();

  // Without a usable key the brain does nothing: that stays in the status line until a key can be
  // used. Whether the keyring holds each key's secret is found out in the background.
  showKeyProblem();
  for (void (ApiKeyStore::*changed)() : {&ApiKeyStore::entriesChanged, &ApiKeyStore::secretStatesChanged,
                                         &ApiKeyStore::legacyKeyChecked, &ApiKeyStore::keyringAvailabilityChanged})
    bag_.push_back(connect(&keyStore_, changed, this, &LiveSession::showKeyProblem));
  // Other keys deserve a fresh try: whether they fail too shows with the next call.
  bag_.push_back(connect(&keyStore_, &ApiKeyStore::entriesChanged, this,
                         [this] { state_->clearProblem(kAnswersProblem); }));
  keyStore_.checkSecrets();
}

QString LiveSession::switchModel(const QString& model) {
  const QString switching = QStringLiteral("switching transcription model to ") + model + QStringLiteral("\u2026");
  state_->setStatus(switching);
  // Returns at once; the download and the load report through onLog (the live status) and
  // onModelState (the settings window), and the model in use keeps transcribing until the new one
  // is ready (or stays, when that fails). The choice is stored once the model has loaded.
  switchingTo_ = model;
  transcriber_->switchModel(model);
  return switching;
}

void LiveSession::installAudioCallbacks() {
  audio_->onLog = onMain<AudioEngine::Report, const QString&>(
      [](LiveSession& s, AudioEngine::Report kind, const QString& text) { s.showAudioStatus(kind, text); });
  audio_->onSamples = weakly<Channel, std::vector<float>>(
      [](LiveSession& s, Channel channel, const std::vector<float>& samples) { s.handleSamples(channel, samples); });
  // A channel cut off (the sound server went away, the microphone paused) is silent for its
  // gate, so an utterance under way ends there instead of running on into what comes back.
  audio_->onGap = weakly<Channel>(
      [](LiveSession& s, Channel channel) { s.handleSamples(channel, std::vector<float>(kGapSilence, 0.0f)); });
}

void LiveSession::startAudio() {
  if (!captureQueue_) return;  // the capture has stopped for good
  // Listing asks the sound server, so it runs with the start, off the main thread.
  const auto shown = showMicrophones();
  const auto install = weakly<>([](LiveSession& s) { s.installAudioCallbacks(); });
  std::shared_ptr<AudioEngine> audio = audio_;
  captureQueue_->async([shown, install, audio] {
    const QList<AudioInputDevice> devices = AudioEngine::listInputDevices();
    const std::optional<AudioInputDevice> mic = preferredMic(devices);
    const std::optional<QString> chosenID = mic ? std::optional<QString>(mic->id) : std::nullopt;
    if (!shown(devices, chosenID) || !install()) return;
    audio->start(chosenID.value_or(QString()));
  });
}

std::optional<AudioInputDevice> LiveSession::preferredMic(const QList<AudioInputDevice>& devices) {
  if (const std::optional<QString> saved = AudioEngine::micPreference.stored()) {
    for (const AudioInputDevice& d : devices) {
      if (d.id == *saved) return d;
    }
  }
  if (devices.isEmpty()) return std::nullopt;
  for (const AudioInputDevice& d : devices) {
    if (d.isDefault) return d;
  }
  return devices.first();
}

void LiveSession::handleSamples(Channel channel, const std::vector<float>& samples) {
  if (samples.empty()) return;
  float sum = 0.0f;
  for (float s : samples) sum += s * s;
  const double level = double(std::sqrt(sum / float(samples.size())));
  {
    std::lock_guard lock(levelLock_);
    if (channel < pendingLevels_.size() && level > pendingLevels_[channel]) pendingLevels_[channel] = level;
  }
  if (channel > 1) return;  // only the microphone and the system audio have a speech gate
  float boost = 1.0f;
  if (channel == 0 && transcriber_->vad(1).inSpeech()) boost = micBoostWhileOtherSpeaks;
  std::vector<Segment> segments = transcriber_->vad(channel).add(samples, boost);
  if (segments.empty()) return;
  const auto stream = transcriber_->continuation();
  for (Segment& segment : segments) stream.yield(std::move(segment));
}

void LiveSession::levelTick() {
  std::array<double, 2> taken;
  {
    std::lock_guard lock(levelLock_);
    taken = pendingLevels_;
    pendingLevels_ = {0.0, 0.0};
  }
  for (std::size_t i = 0; i < taken.size(); ++i) {
    if (qsizetype(i) < state_->rms().size() && state_->rms()[qsizetype(i)] < taken[i]) {
      state_->setRms(Channel(i), taken[i]);
    }
  }
  state_->decayLevels(levelDecay);
  state_->setVadGates(double(transcriber_->vad(0).effectiveGate()), double(transcriber_->vad(1).effectiveGate()));
}

std::array<double, 2> LiveSession::pendingLevels() const {
  std::lock_guard lock(levelLock_);
  return pendingLevels_;
}

void LiveSession::waitForCaptureQueue() {
  if (captureQueue_) captureQueue_->drain();
}

void LiveSession::syncPersonas() {
  state_->setPersonas(personaStore_.names());
  state_->setActivePersona(personaStore_.activeName());
  // An active persona whose file the brain cannot use is no persona at all: said while it lasts.
  const QString problem = personaStore_.activeProblem();
  state_->setProblem(kPersonaProblem, problem.isEmpty() ? QString()
                                                        : QStringLiteral("the active persona cannot be used: ") + problem +
                                                              QStringLiteral(" \u2014 the brain uses the default persona"));
}

void LiveSession::handlePickMic(const QString& id) {
  state_->setSelectedMicID(id);
  AudioEngine::micPreference.set(id);
  QString display = id;
  for (const AudioInputDevice& d : state_->mics()) {
    if (d.id == id) {
      display = d.name;
      break;
    }
  }
  Log::shared().write(QStringLiteral("audio"), QStringLiteral("mic switched to: ") + display);
  if (!captureQueue_) return;  // the capture has stopped for good
  const auto install = weakly<>([](LiveSession& s) { s.installAudioCallbacks(); });
  std::shared_ptr<AudioEngine> audio = audio_;
  captureQueue_->async([install, audio, id] {
    audio->stop();
    install();
    audio->start(id);
  });
}

void LiveSession::activatePersona(const QString& name) {
  personaStore_.setActive(name);
  syncPersonas();
  state_->setStatus(QStringLiteral("persona: ") + name + QStringLiteral(" (applies on next update)"));
  if (brain_) brain_->tick(true);
}

void LiveSession::newSession() {
  state_->resetSession();
  if (brain_) brain_->resetSession();
  sessionStore_->startNewSession();
  Log::shared().write(QStringLiteral("app"), QStringLiteral("new session started (persona kept: ") +
                                                 personaStore_.activeName() + QStringLiteral(")"));
}

void LiveSession::handleSteer(const QString& text) {
  sessionStore_->appendSteering(text);
  state_->appendSteer(text);
  if (brain_) brain_->steer(text);
  // The note is kept for when a key is there, but nothing answers it now: say so.
  if (keyStore_.usableKeyCount() == 0)
    state_->setStatus(QStringLiteral("no API key \u2014 steering needs an AI key: open Settings (gear) to add one"));
}

bool LiveSession::writeExport(const QString& path) {
  return SessionExport::write(path, *state_, personaStore_.activeName());
}

#include "moc_LiveSession.cpp"
