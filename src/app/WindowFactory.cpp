/*
 * Makes the application's ordinary windows, brings them to the front, and ties the settings model
 * to the permissions service. A window is built once around its content and starts hidden;
 * bringToFront() shows it, and closing merely hides it again. Between model and service, requests
 * go out through callbacks set on the model, while state comes back through the service's change
 * signals.
 */
#include "app/WindowFactory.h"

#include <QApplication>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QShortcut>
#include <QVBoxLayout>

#include "core/WeakCall.h"
#include "settings/SettingsModel.h"
#include "services/PermissionsModel.h"
#include "speech/WhisperRecognizer.h"

namespace WindowFactory {

namespace {

// Without a default case, a compiler can warn when a new state is not handled; unknown and any
// unlisted value end at the return below.
SettingsModel::Permission permission(PermissionsModel::State state) {
  switch (state) {
    case PermissionsModel::State::granted:
      return SettingsModel::Permission::granted;
    case PermissionsModel::State::denied:
      return SettingsModel::Permission::denied;
    case PermissionsModel::State::notDetermined:
      return SettingsModel::Permission::notDetermined;
    case PermissionsModel::State::unknown:
      break;
  }
  return SettingsModel::Permission::unknown;
}

}  // namespace

void connectSettingsModel(SettingsModel& model, PermissionsModel& perms) {
  model.setRecognizerName(QString::fromUtf8(WhisperRecognizer::kName));
  const QPointer<PermissionsModel> service(&perms);
  model.onRefreshPermissions = weakCall(&perms, &PermissionsModel::refresh);
  model.onRequestMic = weakCall(&perms, &PermissionsModel::requestMic);
  model.onRequestScreen = weakCall(&perms, &PermissionsModel::requestScreen);
  model.onRunSelfCheck = weakCall(&perms, &PermissionsModel::runFlowCheck);
  model.onOpenSoundSettings = weakCall(&perms, &PermissionsModel::openPane);
  // Passes the whole state each time, whichever part changed, so the model never holds a mix of
  // old and new values. The model is captured by reference; it is also the connections' context
  // object, so they end when it is destroyed.
  const auto follow = [&model, service] {
    if (!service) return;
    model.setAudioAccess({permission(service->mic()), permission(service->screen()), service->micFlow(),
                          service->sysFlow(), service->checking(), service->soundSettingsProblem()});
  };
  // One loop can connect all of these because the signals share one member pointer type.
  for (auto signal : {&PermissionsModel::micChanged, &PermissionsModel::screenChanged, &PermissionsModel::micFlowChanged,
                      &PermissionsModel::sysFlowChanged, &PermissionsModel::checkingChanged,
                      &PermissionsModel::soundSettingsProblemChanged})
    QObject::connect(&perms, signal, &model, follow);
  // Signals report just later changes, so the state at this moment is copied once by hand.
  follow();
}

// The window has no parent, so the caller is responsible for deleting it.
QWidget* makeHiddenWindow(const QString& title, const QSize& size, bool resizable, QWidget* content,
                          const std::function<void()>& quit) {
  // Above the overlay, which stays on top of ordinary windows.
  auto* window = new QWidget(nullptr, Qt::Window | Qt::WindowStaysOnTopHint);
  // Closing then hides the window, and its content keeps its state for the next time.
  window->setAttribute(Qt::WA_DeleteOnClose, false);
  window->setWindowTitle(title);
  auto* layout = new QVBoxLayout(window);
  layout->setContentsMargins(0, 0, 0, 0);
  // The layout makes `content` a child of the window, which deletes it along with itself.
  layout->addWidget(content);
  if (resizable)
    window->resize(size);
  else
    window->setFixedSize(size);
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    // Centred in the area that panels leave free. For 800x600 in a free area of 1920x1040 at (0,
    // 0), the centre is (959, 519) and the window goes to (560, 220). Without a screen the
    // position is left open.
    QRect frame(QPoint(0, 0), size);
    frame.moveCenter(screen->availableGeometry().center());
    window->move(frame.topLeft());
  }
  attachMainMenuKeys(window, quit);
  return window;
}

// Needs the application object to exist, as it receives the call. The queued connection runs a
// copy of `quit` from the event loop, and an empty one is ignored.
void attachMainMenuKeys(QWidget* window, const std::function<void()>& quit) {
  auto* key = new QShortcut(QKeySequence::Quit, window);
  // Works wherever the focus is within this window, but not in other windows.
  key->setContext(Qt::WindowShortcut);
  // After the key's own handling: quitting may ask a question first.
  QObject::connect(key, &QShortcut::activated, qApp, [quit] { if (quit) quit(); }, Qt::QueuedConnection);
}

void bringToFront(QWidget* window) {
  // A window that the user minimised comes back too: showing alone would leave it an icon.
  if (window->windowState() & Qt::WindowMinimized)
    window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
  // Shown first, since raising and activating are meant for a visible window. Just the minimised
  // flag was cleared above, so a maximised window comes back maximised.
  window->show();
  window->raise();
  window->activateWindow();
}

}  // namespace WindowFactory
