#include "app/AppDelegate.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QMenu>
#include <cmath>
#include <filesystem>
#include <system_error>
#include <thread>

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
#include "app/TrayIcon.h"
#include "app/UpdateDialog.h"
#include "app/WindowFactory.h"
#include "overlay/ContentView.h"
#include "overlay/OverlayPanel.h"
#include "personas/PersonaStore.h"
#include "personasview/PersonaManagerView.h"
#include "settings/HelpView.h"
#include "settings/SettingsModel.h"
#include "settings/SettingsView.h"
#include "shell/HotkeyManager.h"
#include "shell/PermissionsModel.h"
#include "shell/Telemetry.h"
#include "shell/UpdateController.h"
#include "shell/Updater.h"
#include "speech/Transcriber.h"
#include "speech/VADConfig.h"
#include "whisper/WhisperModelStore.h"
#include "speech/WhisperRecognizer.h"

namespace {
const QString kOverlayFrame = QStringLiteral("QuillmereOverlay");
constexpr int kOverlayMargin = 24;
const QString kFallbackPersona = QStringLiteral("The user is in a live conversation and wants real-time help.");
const QString kNoKey = QStringLiteral("no API key \u2014 open Settings (gear) to add an AI key");
// The problems that stop the product, each shown in the status line until it is solved.
const QString kKeysProblem = QStringLiteral("keys");
const QString kModelProblem = QStringLiteral("model");
const QString kMicrophoneProblem = QStringLiteral("microphone");
const QString kHotkeyProblem = QStringLiteral("hotkey");  // solved only by a restart
// Long enough for a speech gate to close the utterance it holds.
constexpr std::size_t kGapSilence = std::size_t((ChannelVAD::closingSilence + 0.1) * ChannelVAD::sampleRate);
}  // namespace

RecognizerFactory AppDelegate::defaultRecognizerFactory() {
  WhisperRecognizerOptions options;
  options.hubBase = BuildSettings::host(QStringLiteral("modelHub")).toStdString();
  options.cacheDir = (Paths::cacheDir() + QStringLiteral("/models")).toStdString();
  options.logger = [](const std::string& line) {
    Log::shared().write(QStringLiteral("stt"), QString::fromStdString(line), Log::Level::debug);
  };
  return whisperRecognizerFactory(std::move(options));
}

AppDelegate::AppDelegate(RecognizerFactory recognizers, QObject* parent)
    : QObject(parent),
      state_(std::make_unique<AppState>()),
      audio_(std::make_shared<AudioEngine>()),
      transcriber_(std::make_unique<Transcriber>(std::move(recognizers))),
      personaStore_(std::make_unique<PersonaStore>()),
      keyStore_(std::make_unique<ApiKeyStore>()),
      sessionStore_(std::make_unique<SessionStore>()),
      hotkeys_(std::make_unique<HotkeyManager>()),
      settingsModel_(std::make_unique<SettingsModel>()),
      permsModel_(std::make_unique<PermissionsModel>()),
      link_(std::make_shared<Link>(Link{this})),
      captureQueue_(std::make_unique<SerialQueue>("capture-control")) {
  // Recording to disk failing and recovering shows in the status line.
  sessionStore_->setOnLog(statusHandler());
}

AppDelegate::~AppDelegate() {
  // Stop every source of callbacks before the objects they reach go away: first the capture
  // (after the starts and stops still queued), then the transcriber's threads.
  stopCapture();
  // From here on the callbacks find no delegate; wait for any that is still inside one.
  const std::weak_ptr<Link> watch = link_;
  link_.reset();
  while (!watch.expired()) std::this_thread::yield();
  transcriber_.reset();
  brain_.reset();
  // The surfaces show the live state: they go before it.
  delete personaWindow_;
  delete settingsWindow_;
  delete helpWindow_;
  delete panel_;
  tray_.reset();
}

void AppDelegate::stopCapture() {
  if (captureQueue_) {
    captureQueue_->drain();
    captureQueue_.reset();
  }
  audio_->stop();
}

void AppDelegate::finishRecording() {
  const QStringList said = sessionStore_->finish();
  // The event loop has ended and will not deliver the status handler's hop: the last word is
  // set here, on the main thread.
  if (!said.isEmpty()) state_->setStatus(said.last());
}

void AppDelegate::applicationDidFinishLaunching() {
  Log::shared().write(QStringLiteral("app"), QStringLiteral("launched \u2014 log file: ") + Log::shared().url());

  buildMainMenu();
  buildStatusItem();  // the first use of the updater starts the update checker
  // A distribution's build may leave out the update check and the launch ping.
  if (BuildSettings::includesUpdateCheck()) Updater::shared().startPolling(state_.get());
  if (BuildSettings::includesLaunchPing()) Telemetry::pingLaunch();

  // Each announcement retitles the update item; the current value is delivered once too.
  bag_.push_back(connect(state_.get(), &AppState::updateAvailableChanged, this, &AppDelegate::retitleUpdateItem,
                         Qt::QueuedConnection));
  QMetaObject::invokeMethod(this, &AppDelegate::retitleUpdateItem, Qt::QueuedConnection);

  buildPanel();  // shows the overlay and registers the hotkey

  setupTranscriber();
  setupBrain();
  startAudio();

  // The store announces a change before making it: read it one hop later.
  bag_.push_back(connect(
      personaStore_.get(), &PersonaStore::changed, this,
      [this] { runOnMain(this, [this] { syncPersonas(); }); }, Qt::QueuedConnection));

  levelTimer_ = new QTimer(this);
  levelTimer_->setInterval(levelIntervalMs);
  connect(levelTimer_, &QTimer::timeout, this, &AppDelegate::levelTick);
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
    if (!revealing()) morphTimer_->stop();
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

std::function<void(const QString&)> AppDelegate::statusHandler() {
  std::weak_ptr<Link> weak = link_;
  return [weak](const QString& text) {
    const std::shared_ptr<Link> link = weak.lock();
    if (!link) return;
    AppDelegate* d = link->delegate;
    runOnMain(d, [d, text] { d->state_->setStatus(text); });
  };
}

std::function<void(const QString&)> AppDelegate::audioStatusHandler() {
  std::weak_ptr<Link> weak = link_;
  return [weak](const QString& text) {
    const std::shared_ptr<Link> link = weak.lock();
    if (!link) return;
    AppDelegate* d = link->delegate;
    runOnMain(d, [d, text] { d->showAudioStatus(text); });
  };
}

void AppDelegate::showAudioStatus(const QString& text) {
  // Without a microphone nothing the user says is heard: that stays in the status line until a
  // capture with the microphone runs again.
  if (text.startsWith(QStringLiteral("MICROPHONE DENIED")) || text.startsWith(QStringLiteral("microphone unavailable")) ||
      text.startsWith(QStringLiteral("failed to start capture: microphone")) ||
      (text.startsWith(QStringLiteral("failed to start capture: ")) &&
       !text.startsWith(QStringLiteral("failed to start capture: system audio"))))
    state_->setProblem(kMicrophoneProblem, text);
  else if (text.startsWith(QStringLiteral("audio tap started (system audio + microphone")) ||
           text.startsWith(QStringLiteral("audio tap started (microphone only")) ||
           text.startsWith(QStringLiteral("microphone now records from")) ||
           text == QStringLiteral("reconnected to the sound server"))
    state_->clearProblem(kMicrophoneProblem);
  state_->setStatus(text);
}

void AppDelegate::showModelState(const ModelState& model) {
  settingsModel_->setModelState(model);
  // Nothing can be transcribed while no model is loaded: that stays in the status line. So does a
  // start-up that could not have the chosen model and uses another one from the cache meanwhile.
  if (model.phase == ModelState::Phase::failed && model.inUse.isEmpty())
    state_->setProblem(kModelProblem, QStringLiteral("whisper failed to load: ") + model.reason);
  else if (model.phase == ModelState::Phase::failed && switchingTo_.isEmpty())
    state_->setProblem(kModelProblem, QStringLiteral("whisper '") + model.model + QStringLiteral("' could not be loaded (") +
                                          model.reason + QStringLiteral(") \u2014 using '") + model.inUse +
                                          QStringLiteral("' from the cache meanwhile"));
  else if (model.phase == ModelState::Phase::ready)
    state_->clearProblem(kModelProblem);
  // The user's choice becomes the model of later starts once it has loaded.
  if (model.phase == ModelState::Phase::ready && model.model == switchingTo_) {
    Transcriber::modelPreference.set(model.model);
    switchingTo_.clear();
  }
}

void AppDelegate::showKeyProblem() {
  if (keyStore_->usableKeyCount() > 0)
    state_->clearProblem(kKeysProblem);
  else if (!keyStore_->adoptingLegacyKey())  // a key left by an earlier version may still come
    state_->setProblem(kKeysProblem, kNoKey);
}

QStringList AppDelegate::cachedModels() {
  QStringList cached;
  const WhisperModelStore store(std::string(), (Paths::cacheDir() + QStringLiteral("/models")).toStdString());
  for (const SettingsModel::ModelChoice& choice : SettingsModel::modelChoices()) {
    std::error_code error;
    if (std::filesystem::is_regular_file(store.pathFor(choice.value.toStdString()), error)) cached.append(choice.value);
  }
  return cached;
}

void AppDelegate::setupTranscriber() {
  std::weak_ptr<Link> weak = link_;
  transcriber_->onLog = statusHandler();
  transcriber_->onModelState = [weak](const ModelState& model) {
    const std::shared_ptr<Link> link = weak.lock();
    if (!link) return;
    AppDelegate* d = link->delegate;
    runOnMain(d, [d, model] { d->showModelState(model); });
  };
  transcriber_->onFinal = [weak](Channel channel, const QString& text) {
    const std::shared_ptr<Link> link = weak.lock();
    if (!link) return;
    AppDelegate* d = link->delegate;
    // On disk first, then on screen.
    d->sessionStore_->appendUtterance(channel, text);
    runOnMain(d, [d, channel, text] {
      d->state_->appendFinal(channel, text);
      if (d->brain_) d->brain_->tick(false);
    });
  };
  transcriber_->onInterim = [weak](Channel channel, const QString& text) {
    const std::shared_ptr<Link> link = weak.lock();
    if (!link) return;
    AppDelegate* d = link->delegate;
    runOnMain(d, [d, channel, text] {
      d->state_->setInterimChannel(channel);
      d->state_->setInterim(text);
    });
  };
  // The load runs on a thread of its own; launch goes on at once. When the model cannot be had, one
  // already in the cache transcribes meanwhile.
  transcriber_->load(Transcriber::modelPreference.value(), cachedModels());
}

void AppDelegate::setupBrain() {
  if (brain_) return;  // created once
  auto brain = std::make_unique<Brain>(state_.get(), keyStore_.get());
  std::weak_ptr<Link> weak = link_;
  brain->personaProvider = [weak] {
    const std::shared_ptr<Link> link = weak.lock();
    if (!link) return kFallbackPersona;
    return link->delegate->personaStore_->activeText();
  };
  brain->onLog = statusHandler();
  brain->onPanels = [weak](const QString& summary, const QString& highlights, const QString& advice) {
    const std::shared_ptr<Link> link = weak.lock();
    if (!link) return;
    link->delegate->sessionStore_->recordPanels(summary, highlights, advice);
  };
  brain_ = std::move(brain);
  syncPersonas();

  QPointer<AppDelegate> self(this);
  settingsModel_->onModelChanged = [self](const QString& model) {
    if (self) self->handleModelChanged(model);
  };

  // Without a usable key the brain does nothing: that stays in the status line until a key can be
  // used. Whether the keyring holds each key's secret is found out in the background.
  showKeyProblem();
  for (void (ApiKeyStore::*changed)() :
       {&ApiKeyStore::entriesChanged, &ApiKeyStore::secretStatesChanged, &ApiKeyStore::legacyKeyChecked})
    bag_.push_back(connect(keyStore_.get(), changed, this, &AppDelegate::showKeyProblem));
  keyStore_->checkSecrets();
}

void AppDelegate::handleModelChanged(const QString& model) {
  const QString switching = QStringLiteral("switching transcription model to ") + model + QStringLiteral("\u2026");
  state_->setStatus(switching);
  settingsModel_->setModelStatus(switching);
  // Returns at once; the download and the load report through onLog (the live status) and
  // onModelState (the settings window), and the model in use keeps transcribing until the new one
  // is ready (or stays, when that fails). The choice is stored once the model has loaded.
  switchingTo_ = model;
  transcriber_->switchModel(model);
}

void AppDelegate::installAudioCallbacks() {
  std::weak_ptr<Link> weak = link_;
  audio_->onLog = audioStatusHandler();
  audio_->onSamples = [weak](Channel channel, std::vector<float> samples) {
    const std::shared_ptr<Link> link = weak.lock();
    if (!link) return;
    link->delegate->handleSamples(channel, samples);
  };
  // A channel cut off (the sound server went away, the microphone paused) is silent for its
  // gate, so an utterance under way ends there instead of running on into what comes back.
  audio_->onGap = [weak](Channel channel) {
    const std::shared_ptr<Link> link = weak.lock();
    if (!link) return;
    link->delegate->handleSamples(channel, std::vector<float>(kGapSilence, 0.0f));
  };
}

void AppDelegate::startAudio() {
  if (!captureQueue_) return;  // the capture has stopped for good
  // Listing asks the sound server, so it runs with the start, off the main thread.
  std::weak_ptr<Link> weak = link_;
  std::shared_ptr<AudioEngine> audio = audio_;
  captureQueue_->async([weak, audio] {
    const QList<AudioInputDevice> devices = AudioEngine::listInputDevices();
    const std::optional<AudioInputDevice> chosen = preferredMic(devices);
    const std::optional<QString> chosenID = chosen ? std::optional<QString>(chosen->id) : std::nullopt;
    {
      const std::shared_ptr<Link> link = weak.lock();
      if (!link) return;
      AppDelegate* d = link->delegate;
      runOnMain(d, [d, devices, chosenID] {
        d->state_->setMics(devices);
        d->state_->setSelectedMicID(chosenID);
      });
      d->installAudioCallbacks();
    }
    audio->start(chosenID.value_or(QString()));
  });
}

std::optional<AudioInputDevice> AppDelegate::preferredMic(const QList<AudioInputDevice>& devices) {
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

void AppDelegate::handleSamples(Channel channel, const std::vector<float>& samples) {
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

void AppDelegate::levelTick() {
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

std::array<double, 2> AppDelegate::pendingLevels() const {
  std::lock_guard lock(levelLock_);
  return pendingLevels_;
}

void AppDelegate::waitForCaptureQueue() {
  if (captureQueue_) captureQueue_->drain();
}

void AppDelegate::syncPersonas() {
  state_->setPersonas(personaStore_->names());
  state_->setActivePersona(personaStore_->activeName());
}

void AppDelegate::handlePickMic(const QString& id) {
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
  std::weak_ptr<Link> weak = link_;
  std::shared_ptr<AudioEngine> audio = audio_;
  captureQueue_->async([weak, audio, id] {
    audio->stop();
    if (const std::shared_ptr<Link> link = weak.lock()) link->delegate->installAudioCallbacks();
    audio->start(id);
  });
}

void AppDelegate::activatePersona(const QString& name) {
  personaStore_->setActive(name);
  syncPersonas();
  state_->setStatus(QStringLiteral("persona: ") + name + QStringLiteral(" (applies on next update)"));
  if (brain_) brain_->tick(true);
}

void AppDelegate::newSession() {
  state_->resetSession();
  if (brain_) brain_->resetSession();
  sessionStore_->startNewSession();
  Log::shared().write(QStringLiteral("app"), QStringLiteral("new session started (persona kept: ") +
                                                 personaStore_->activeName() + QStringLiteral(")"));
}

void AppDelegate::handleSteer(const QString& text) {
  sessionStore_->appendSteering(text);
  state_->appendSteer(text);
  if (brain_) brain_->steer(text);
  // The note is kept for when a key is there, but nothing answers it now: say so.
  if (keyStore_->usableKeyCount() == 0)
    state_->setStatus(QStringLiteral("no API key \u2014 steering needs an AI key: open Settings (gear) to add one"));
}

void AppDelegate::buildMainMenu() {
  // There is no menu bar on a tray application: Quit (Ctrl+Q) goes to every window of ours, the
  // editing keys are the text fields' own.
  mainMenuKeys_ = true;
}

void AppDelegate::buildStatusItem() {
  QPointer<AppDelegate> self(this);
  auto call = [self](void (AppDelegate::*method)()) {
    return [self, method] {
      if (self) (self.data()->*method)();
    };
  };
  TrayIcon::Actions actions;
  actions.toggleOverlay = call(&AppDelegate::toggleOverlay);
  actions.toggleClickThrough = call(&AppDelegate::toggleClickThrough);
  actions.personas = call(&AppDelegate::openPersonaManager);
  actions.exportSession = call(&AppDelegate::exportSession);
  actions.settings = call(&AppDelegate::openSettings);
  actions.help = call(&AppDelegate::menuHelp);
  actions.checkForUpdates = call(&AppDelegate::menuCheckUpdates);
  actions.quit = [] { QCoreApplication::quit(); };
  if (BuildSettings::includesUpdateCheck()) Updater::shared().controller().setPresenter(&UpdateDialog::present);
  tray_ = std::make_unique<TrayIcon>(Updater::versionString(), std::move(actions));
  statusItem_ = tray_->systemTrayIcon();
  updateMenuItem_ = tray_->updateItem();
  updateMenuItem_->setVisible(BuildSettings::includesUpdateCheck());
  clickThroughItem_ = tray_->clickThroughItem();
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    Log::shared().write(QStringLiteral("app"),
                        QStringLiteral("no system tray available \u2014 the overlay stays shown; the tray icon appears "
                                       "when a tray starts"));
  }
  statusItem_->show();
}

void AppDelegate::retitleUpdateItem() {
  if (updateMenuItem_) updateMenuItem_->setText(TrayIcon::updateItemTitle(state_->updateAvailable(), Updater::versionString()));
}

void AppDelegate::menuCheckUpdates() {
  if (BuildSettings::includesUpdateCheck()) Updater::shared().controller().checkForUpdates();
}

void AppDelegate::buildPanel() {
  QPointer<AppDelegate> self(this);
  ContentView::Callbacks callbacks;
  callbacks.onSteer = [self](const QString& text) {
    if (self) self->handleSteer(text);
  };
  callbacks.onPickMic = [self](const QString& id) {
    if (self) self->handlePickMic(id);
  };
  callbacks.onPickPersona = [self](const QString& name) {
    if (self) self->activatePersona(name);
  };
  callbacks.onOpenPersonas = [self] {
    if (self) self->openPersonaManager();
  };
  callbacks.onOpenSettings = [self] {
    if (self) self->openSettings();
  };
  callbacks.onNewSession = [self] {
    if (self) self->newSession();
  };
  callbacks.onCheckForUpdates = [] { Updater::shared().controller().checkForUpdates(); };
  callbacks.onSensitivity = [](const QString& value) { VADConfig::setSensitivity(value); };
  callbacks.storedSensitivity = [] { return VADConfig::sensitivityPreference.value(); };
  auto* content = new ContentView(*state_, std::move(callbacks));
  panel_ = new OverlayPanel(content, QSize(760, 540));
  // Clear of the tray's icon, so that the tray stays in reach on a small screen.
  panel_->setKeepClear([self]() -> QRect {
    if (!self || !self->tray_ || !QSystemTrayIcon::isSystemTrayAvailable()) return {};
    return self->tray_->systemTrayIcon()->geometry();
  });
  // The tray menu's items in the overlay's own menu too (a right click on its background): where
  // no tray exists, the overlay is all there is.
  if (tray_) {
    QMenu* menu = tray_->createMenu(content);
    panel_->setContextMenu(menu);
    // Click-through can be switched on only where the tray can switch it off again.
    const auto offerClickThrough = [self] {
      if (self && self->clickThroughItem_)
        self->clickThroughItem_->setEnabled(self->state_->clickThrough() || QSystemTrayIcon::isSystemTrayAvailable());
    };
    connect(menu, &QMenu::aboutToShow, this, offerClickThrough);
    connect(tray_->menu(), &QMenu::aboutToShow, this, offerClickThrough);
  }
  if (!panel_->restoreFrame(kOverlayFrame)) panel_->positionTopRight(kOverlayMargin);
  panel_->setFrameAutosaveName(kOverlayFrame);
  if (mainMenuKeys_) WindowFactory::attachMainMenuKeys(panel_);
  panel_->orderFront();

  hotkeys_->onHotkey = [self] {
    if (self) self->toggleOverlay();
  };
  hotkeys_->registerHotkey();
  if (!hotkeys_->isRegistered()) reportHotkeyProblem();
}

void AppDelegate::reportHotkeyProblem() {
  const HotkeyManager::Failure failure = hotkeys_->failure();
  const QString reason = HotkeyManager::reason(failure);
  if (reason.isEmpty()) return;
  QString status = QStringLiteral("Alt+Space unavailable \u2014 ") + reason;
  if (failure == HotkeyManager::Failure::taken) status += QStringLiteral(" (often the window manager)");
  status += QStringLiteral("; use the tray icon to show or hide the overlay");
  if (failure == HotkeyManager::Failure::taken)
    status += QStringLiteral(", or free the key in the desktop's keyboard shortcuts and restart Quillmere");
  state_->setProblem(kHotkeyProblem, status);
  if (tray_) tray_->setHotkeyProblem(reason);
}

void AppDelegate::toggleOverlay() {
  if (!panel_) return;
  if (panel_->isVisible()) {
    panel_->hide();
    return;
  }
  showOverlay();
}

void AppDelegate::bringOverlayForward() {
  Log::shared().write(QStringLiteral("app"), QStringLiteral("started again \u2014 bringing the overlay forward"));
  if (panel_) showOverlay();  // before the overlay exists, launching shows it anyway
}

void AppDelegate::showOverlay() {
  panel_->orderFront();
  // The windows stay above the overlay that has just come back on top of them; the one in use
  // ends up first and keeps the keyboard.
  QWidget* active = QApplication::activeWindow();
  for (QWidget* window : {personaWindow_.data(), settingsWindow_.data(), helpWindow_.data()}) {
    if (window && window->isVisible() && window != active) window->raise();
  }
  if (active && active != panel_ && active->isVisible()) active->raise();
}

void AppDelegate::toggleClickThrough() {
  if (!panel_) return;
  const bool on = !state_->clickThrough();
  panel_->setClickThrough(on);
  state_->setClickThrough(on);
  if (clickThroughItem_) clickThroughItem_->setChecked(on);
  Log::shared().write(QStringLiteral("app"), on ? QStringLiteral("click-through ON") : QStringLiteral("click-through off"));
}

void AppDelegate::openPersonaManager() {
  if (!personaWindow_) {
    QPointer<AppDelegate> self(this);
    auto* view = new PersonaManagerView(*personaStore_, [self](const QString& name) {
      if (self) self->activatePersona(name);
    });
    personaWindow_ = WindowFactory::makeHiddenWindow(PersonaManagerView::windowTitleText(), PersonaManagerView::windowSize(), true, view);
  }
  // The manager and the overlay list the folder as it is now.
  personaStore_->reload();
  syncPersonas();
  WindowFactory::bringToFront(personaWindow_);
}

void AppDelegate::openSettings() {
  if (!settingsWindow_) {
    connectPermissions();
    WindowFactory::connectSettingsModel(*settingsModel_, *permsModel_);
    auto* view = new SettingsView(*settingsModel_, *keyStore_);
    settingsWindow_ = WindowFactory::makeHiddenWindow(SettingsView::windowTitleText(), SettingsView::windowSize(), false, view);
  }
  WindowFactory::bringToFront(settingsWindow_);
}

void AppDelegate::menuHelp() {
  if (!helpWindow_) {
    auto* view = new HelpView(personaStore_->dir());
    helpWindow_ = WindowFactory::makeHiddenWindow(HelpView::windowTitleText(), HelpView::windowSize(), true, view);
  }
  WindowFactory::bringToFront(helpWindow_);
}

void AppDelegate::exportSession() {
  auto* dialog = new QFileDialog(nullptr, tr("Export Quillmere Session"),
                                 QDir::homePath() + QStringLiteral("/quillmere-session.md"), tr("Markdown (*.md)"));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowFlag(Qt::WindowStaysOnTopHint, true);  // above the overlay
  dialog->setAcceptMode(QFileDialog::AcceptSave);
  dialog->setFileMode(QFileDialog::AnyFile);
  dialog->setDefaultSuffix(QStringLiteral("md"));
  QPointer<AppDelegate> self(this);
  connect(dialog, &QFileDialog::fileSelected, this, [self](const QString& path) {
    if (self && !path.isEmpty()) self->writeExport(path);
  });
  dialog->open();
  dialog->raise();
  dialog->activateWindow();
}

bool AppDelegate::writeExport(const QString& path) {
  return SessionExport::write(path, *state_, personaStore_->activeName());
}

void AppDelegate::connectPermissions() {
  QPointer<AppDelegate> self(this);
  permsModel_->bufferCounts = [self]() -> std::pair<std::int64_t, std::int64_t> {
    if (!self) return {0, 0};
    return {self->audio_->micBuffers(), self->audio_->sysBuffers()};
  };
  permsModel_->restartCapture = [self] {
    if (self) self->startAudio();
  };
}
