#include "app/AppDelegate.h"

#include <signal.h>

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QMenu>
#include <QWindow>
#include <filesystem>
#include <system_error>

#include "audio/AudioEngine.h"
#include "brain/ApiKeyStore.h"
#include "core/BuildSettings.h"
#include "core/Log.h"
#include "core/Paths.h"
#include "core/WeakCall.h"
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
#include "services/HotkeyManager.h"
#include "services/PermissionsModel.h"
#include "services/Telemetry.h"
#include "services/UpdateController.h"
#include "services/Updater.h"
#include "speech/VADConfig.h"
#include "ui/UiStyle.h"
#include "whisper/WhisperModelStore.h"

namespace {
const QString kOverlayFrame = QStringLiteral("QuillmereOverlay");
constexpr int kOverlayMargin = 24;
// A problem that stops the product, shown in the status line; solved only by a restart.
const QString kHotkeyProblem = QStringLiteral("hotkey");
// Persona edits the last run kept at quit: named until the personas manager is opened.
const QString kRecoveredEdits = QStringLiteral("recovered-personas");

QString signalName(int signal) {
  switch (signal) {
    case SIGTERM:
      return QStringLiteral("SIGTERM");
    case SIGINT:
      return QStringLiteral("SIGINT (Ctrl+C)");
    case SIGHUP:
      return QStringLiteral("SIGHUP (its terminal closed)");
    default:
      return QStringLiteral("signal ") + QString::number(signal);
  }
}
}  // namespace

AppDelegate::AppDelegate(RecognizerFactory recognizers, QObject* parent)
    : QObject(parent),
      personaStore_(std::make_unique<PersonaStore>()),
      keyStore_(std::make_unique<ApiKeyStore>()),
      live_(std::make_unique<LiveSession>(*personaStore_, *keyStore_, std::move(recognizers))),
      hotkeys_(std::make_unique<HotkeyManager>()),
      settingsModel_(std::make_unique<SettingsModel>()),
      permsModel_(std::make_unique<PermissionsModel>()) {
  SettingsModel* settings = settingsModel_.get();
  live_->onModelState = [settings](const ModelState& model) { settings->setModelState(model); };
}

AppDelegate::~AppDelegate() {
  // Every source of callbacks stops before the objects they reach go away.
  live_->stop();
  // The surfaces show the live state: they go before it.
  delete personaWindow_;
  delete settingsWindow_;
  delete helpWindow_;
  delete panel_;
  tray_.reset();
}

void AppDelegate::applicationDidFinishLaunching() {
  Log::shared().write(QStringLiteral("app"), QStringLiteral("launched \u2014 log file: ") + Log::shared().url());

  buildStatusItem();  // the first use of the updater starts the update checker
  // A distribution's build may leave out the update check and the launch ping.
  if (BuildSettings::includesUpdateCheck()) Updater::shared().startPolling(&live_->state());
  if (BuildSettings::includesLaunchPing()) Telemetry::pingLaunch();

  // Each announcement retitles the update item; the current value is delivered once too.
  bag_.push_back(connect(&live_->state(), &AppState::updateAvailableChanged, this, &AppDelegate::retitleUpdateItem,
                         Qt::QueuedConnection));
  QMetaObject::invokeMethod(this, &AppDelegate::retitleUpdateItem, Qt::QueuedConnection);

  buildPanel();  // shows the overlay and registers the hotkey

  setupTranscriber();
  setupBrain();
  live_->startAudio();
  live_->run();  // the persona subscription and the timers
  reportRecoveredEdits();
}

void AppDelegate::reportRecoveredEdits() {
  const QStringList kept = personaStore_->recoveredAtLastQuit();
  if (kept.isEmpty()) return;
  QString text = QStringLiteral("persona edits that could not be saved at the last quit are in ") +
                 UiStyle::homeRelative(kept.first());
  if (kept.size() > 1) text += QStringLiteral(" (and ") + QString::number(kept.size() - 1) + QStringLiteral(" more there)");
  live_->state().setProblem(kRecoveredEdits, text + QStringLiteral(" \u2014 Personas\u2026 shows them"));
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

void AppDelegate::setupTranscriber() { live_->setupTranscriber(cachedModels()); }

void AppDelegate::setupBrain() {
  live_->setupBrain();
  settingsModel_->onModelChanged = weakCall(this, &AppDelegate::handleModelChanged);
}

void AppDelegate::handleModelChanged(const QString& model) {
  settingsModel_->setModelStatus(live_->switchModel(model));
}

void AppDelegate::buildStatusItem() {
  TrayIcon::Actions actions;
  actions.toggleOverlay = weakCall(this, &AppDelegate::toggleOverlay);
  actions.toggleClickThrough = weakCall(this, &AppDelegate::toggleClickThrough);
  actions.personas = weakCall(this, &AppDelegate::openPersonaManager);
  actions.exportSession = weakCall(this, &AppDelegate::exportSession);
  actions.settings = weakCall(this, &AppDelegate::openSettings);
  actions.help = weakCall(this, &AppDelegate::menuHelp);
  actions.checkForUpdates = weakCall(this, &AppDelegate::menuCheckUpdates);
  actions.quit = weakCall(this, &AppDelegate::quitFromMenu);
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
  if (updateMenuItem_) updateMenuItem_->setText(TrayIcon::updateItemTitle(live_->state().updateAvailable(), Updater::versionString()));
}

void AppDelegate::menuCheckUpdates() {
  if (BuildSettings::includesUpdateCheck()) Updater::shared().controller().checkForUpdates();
}

void AppDelegate::buildPanel() {
  QPointer<AppDelegate> self(this);
  ContentView::Callbacks callbacks;
  callbacks.onSteer = weakCall(live_.get(), &LiveSession::handleSteer);
  callbacks.onPickMic = weakCall(live_.get(), &LiveSession::handlePickMic);
  callbacks.onPickPersona = weakCall(live_.get(), &LiveSession::activatePersona);
  callbacks.onOpenPersonas = weakCall(this, &AppDelegate::openPersonaManager);
  callbacks.onOpenSettings = weakCall(this, &AppDelegate::openSettings);
  callbacks.onNewSession = weakCall(live_.get(), &LiveSession::newSession);
  callbacks.onCheckForUpdates = weakCall(this, &AppDelegate::menuCheckUpdates);
  callbacks.onSensitivity = [](const QString& value) { VADConfig::setSensitivity(value); };
  callbacks.storedSensitivity = [] { return VADConfig::sensitivityPreference.value(); };
  auto* content = new ContentView(live_->state(), std::move(callbacks));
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
        self->clickThroughItem_->setEnabled(self->live_->state().clickThrough() || QSystemTrayIcon::isSystemTrayAvailable());
    };
    connect(menu, &QMenu::aboutToShow, this, offerClickThrough);
    connect(tray_->menu(), &QMenu::aboutToShow, this, offerClickThrough);
    // Hidden with no tray and no hotkey, the overlay comes back only with a new launch.
    const auto titleShowHide = [self] {
      if (self && self->tray_)
        self->tray_->setHidingNeedsRelaunch(!QSystemTrayIcon::isSystemTrayAvailable() && !self->hotkeys_->isRegistered());
    };
    connect(menu, &QMenu::aboutToShow, this, titleShowHide);
    connect(tray_->menu(), &QMenu::aboutToShow, this, titleShowHide);
  }
  if (!panel_->restoreFrame(kOverlayFrame)) panel_->positionTopRight(kOverlayMargin);
  panel_->setFrameAutosaveName(kOverlayFrame);
  // There is no menu bar on a tray application: Quit (Ctrl+Q) goes to every window of ours, the
  // editing keys are the text fields' own.
  WindowFactory::attachMainMenuKeys(panel_, weakCall(this, &AppDelegate::quitFromMenu));
  panel_->orderFront();
  // What the status line keeps until it has been seen counts the overlay's time on screen.
  if (QWindow* window = panel_->windowHandle())
    connect(window, &QWindow::visibleChanged, live_.get(), &LiveSession::setOverlayInView);
  live_->setOverlayInView(panel_->isVisible());

  hotkeys_->onHotkey = weakCall(this, &AppDelegate::toggleOverlay);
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
  live_->state().setProblem(kHotkeyProblem, status);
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
  const bool on = !live_->state().clickThrough();
  panel_->setClickThrough(on);
  live_->state().setClickThrough(on);
  if (clickThroughItem_) clickThroughItem_->setChecked(on);
  Log::shared().write(QStringLiteral("app"), on ? QStringLiteral("click-through ON") : QStringLiteral("click-through off"));
}

void AppDelegate::openPersonaManager() {
  if (!personaWindow_) {
    QPointer<LiveSession> live(live_.get());
    auto* view = new PersonaManagerView(*personaStore_, [live](const QString& name) {
      if (live) live->activatePersona(name);
    });
    personaWindow_ = WindowFactory::makeHiddenWindow(PersonaManagerView::windowTitleText(),
                                                     PersonaManagerView::windowSize(), true, view,
                                                     weakCall(this, &AppDelegate::quitFromMenu));
  }
  // Where the edits the last quit could not save are, now in the manager's own status line.
  if (live_->state().hasProblem(kRecoveredEdits)) {
    QStringList kept;
    for (const QString& path : personaStore_->recoveredAtLastQuit()) kept << UiStyle::homeRelative(path);
    if (auto* view = personaWindow_->findChild<PersonaManagerView*>())
      view->showStatus(QStringLiteral("edits not saved at the last quit: ") + kept.join(QStringLiteral(", ")));
    live_->state().clearProblem(kRecoveredEdits);
  }
  // The manager and the overlay list the folder as it is now.
  personaStore_->reload();
  live_->syncPersonas();
  WindowFactory::bringToFront(personaWindow_);
}

void AppDelegate::openSettings() {
  if (!settingsWindow_) {
    connectPermissions();
    WindowFactory::connectSettingsModel(*settingsModel_, *permsModel_);
    auto* view = new SettingsView(*settingsModel_, *keyStore_);
    settingsWindow_ = WindowFactory::makeHiddenWindow(SettingsView::windowTitleText(), SettingsView::windowSize(), false,
                                                      view, weakCall(this, &AppDelegate::quitFromMenu));
  }
  WindowFactory::bringToFront(settingsWindow_);
}

void AppDelegate::menuHelp() {
  if (!helpWindow_) {
    auto* view = new HelpView(personaStore_->dir());
    helpWindow_ = WindowFactory::makeHiddenWindow(HelpView::windowTitleText(), HelpView::windowSize(), true, view,
                                                  weakCall(this, &AppDelegate::quitFromMenu));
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
    if (self && !path.isEmpty()) self->live_->writeExport(path);
  });
  dialog->open();
  dialog->raise();
  dialog->activateWindow();
}

void AppDelegate::connectPermissions() {
  QPointer<AppDelegate> self(this);
  permsModel_->bufferCounts = [self]() -> std::pair<std::int64_t, std::int64_t> {
    if (!self) return {0, 0};
    return {self->live_->audio().micBuffers(), self->live_->audio().sysBuffers()};
  };
  permsModel_->restartCapture = weakCall(live_.get(), &LiveSession::startAudio);
}

void AppDelegate::quitFromMenu() {
  auto* view = personaWindow_ ? personaWindow_->findChild<PersonaManagerView*>() : nullptr;
  if (view && view->dirty()) {
    // A question about the edits needs the window they are in.
    WindowFactory::bringToFront(personaWindow_);
    if (view->saveBeforeQuit(true).result == PersonaManagerView::QuitSave::Result::cancelled) {
      Log::shared().write(QStringLiteral("app"), QStringLiteral("quit cancelled: the unsaved persona edits stay"));
      return;
    }
  }
  quit(QStringLiteral("Quit chosen from the menu"));
}

void AppDelegate::quitOnSignal(int signal) { quit(QStringLiteral("received ") + signalName(signal)); }

void AppDelegate::sessionEnding() {
  // The session manager may end the program right after this: nothing is left for later.
  saveEditsUnattended();
  Log::shared().write(QStringLiteral("app"), QStringLiteral("the desktop session is ending"));
  quitReason_ = QStringLiteral("the desktop session ended");
  Log::shared().flush();
}

void AppDelegate::quit(const QString& reason) {
  quitReason_ = reason;
  QCoreApplication::quit();
}

void AppDelegate::saveEditsUnattended() {
  if (!personaWindow_) return;
  if (auto* view = personaWindow_->findChild<PersonaManagerView*>()) view->saveBeforeQuit(false);
}

void AppDelegate::prepareToQuit() {
  saveEditsUnattended();
  personaStore_->stopGit();
  Log::shared().write(QStringLiteral("app"),
                      QStringLiteral("quitting: ") +
                          (quitReason_.isEmpty() ? QStringLiteral("the application was asked to quit") : quitReason_));
}

#include "moc_AppDelegate.cpp"
