#include "services/HotkeyManager.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QGuiApplication>
#include <cstdlib>

#include "core/Log.h"

// X11 last: its macros (None, Status, Bool …) clash with Qt's headers.
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>

namespace {

constexpr std::uint16_t kAltMask = Mod1Mask;

struct X11Handles {
  Display* display = nullptr;
  xcb_connection_t* connection = nullptr;
};

// Qt's own X11 connection, or nothing when the application does not run on an X server (no
// GUI application, the offscreen or Wayland platform, or an X11 interface without a display).
X11Handles qtX11() {
  auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  if (!app || QGuiApplication::platformName() != QLatin1String("xcb")) return {};
  auto* x11 = app->nativeInterface<QNativeInterface::QX11Application>();
  if (!x11 || !x11->display() || !x11->connection()) return {};
  return {x11->display(), x11->connection()};
}

// The modifier bit that Num Lock sets on this server (Mod2 on nearly every layout).
std::uint16_t numLockMask(Display* display) {
  std::uint16_t mask = 0;
  const KeyCode numLock = XKeysymToKeycode(display, XK_Num_Lock);
  if (XModifierKeymap* map = XGetModifierMapping(display)) {
    for (int mod = 0; mod < 8 && numLock != 0; ++mod) {
      for (int k = 0; k < map->max_keypermod; ++k) {
        if (map->modifiermap[mod * map->max_keypermod + k] == numLock) mask = std::uint16_t(1u << mod);
      }
    }
    XFreeModifiermap(map);
  }
  return mask ? mask : std::uint16_t(Mod2Mask);
}

}  // namespace

HotkeyManager::HotkeyManager(QObject* parent) : QObject(parent) {}

HotkeyManager::~HotkeyManager() {
  releaseGrabs();
  if (filterInstalled_) {
    if (auto* dispatcher = QAbstractEventDispatcher::instance(thread())) dispatcher->removeNativeEventFilter(this);
    else if (QCoreApplication::instance()) QCoreApplication::instance()->removeNativeEventFilter(this);
  }
}

void HotkeyManager::registerHotkey() {
  const X11Handles x = qtX11();
  failure_ = Failure::none;
  if (!x.display) {
    failure_ = Failure::noDisplay;
    Log::shared().write(QStringLiteral("hotkey"), QStringLiteral("registration failed (no X11 display)"));
    return;
  }

  // Listen first, so that the filter is in place however the grab turns out.
  if (!filterInstalled_) {
    QCoreApplication::instance()->installNativeEventFilter(this);
    filterInstalled_ = true;
  }

  keycode_ = std::uint8_t(XKeysymToKeycode(x.display, XK_space));
  const std::uint16_t numLock = numLockMask(x.display);
  lockMask_ = std::uint16_t(LockMask | numLock);
  root_ = std::uint32_t(DefaultRootWindow(x.display));
  if (keycode_ == 0) {
    failure_ = Failure::noSpaceKey;
    Log::shared().write(QStringLiteral("hotkey"), QStringLiteral("registration failed (no Space key in the keymap)"));
    return;
  }

  // Checked requests report a clash (BadAccess: another client grabbed the key) to us directly.
  int failure = 0;
  for (std::uint16_t locks : {std::uint16_t(0), std::uint16_t(LockMask), numLock, std::uint16_t(LockMask | numLock)}) {
    const std::uint16_t mods = std::uint16_t(kAltMask | locks);
    const xcb_void_cookie_t cookie = xcb_grab_key_checked(x.connection, 1, root_, mods, keycode_,
                                                          XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
    if (xcb_generic_error_t* error = xcb_request_check(x.connection, cookie)) {
      if (failure == 0) failure = error->error_code;
      std::free(error);
    } else {
      grabbedModifiers_.push_back(mods);
    }
  }

  if (failure != 0) {
    // Half a shortcut (working only in some lock states) would only confuse: give it all back.
    releaseGrabs();
    failure_ = failure == XCB_ACCESS ? Failure::taken : Failure::other;
    Log::shared().write(QStringLiteral("hotkey"),
                        QStringLiteral("registration failed (") + QString::number(failure) + QStringLiteral(")"));
    return;
  }
  Log::shared().write(QStringLiteral("hotkey"), QStringLiteral("Alt+Space registered"));
}

QString HotkeyManager::reason(Failure failure) {
  switch (failure) {
    case Failure::none: return {};
    case Failure::noDisplay: return QStringLiteral("no X11 display");
    case Failure::noSpaceKey: return QStringLiteral("no Space key in the keyboard layout");
    case Failure::taken: return QStringLiteral("taken by another program");
    case Failure::other: return QStringLiteral("refused by the X server");
  }
  return {};
}

void HotkeyManager::releaseGrabs() {
  if (grabbedModifiers_.empty()) return;
  const X11Handles x = qtX11();
  if (x.connection) {
    for (std::uint16_t mods : grabbedModifiers_) xcb_ungrab_key(x.connection, keycode_, root_, mods);
    xcb_flush(x.connection);
  }
  grabbedModifiers_.clear();
}

bool HotkeyManager::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
  if (eventType != "xcb_generic_event_t" || keycode_ == 0 || grabbedModifiers_.empty()) return false;
  const auto* event = static_cast<const xcb_generic_event_t*>(message);
  const std::uint8_t type = event->response_type & 0x7f;
  if (type == XCB_KEY_RELEASE) {
    // Not consumed: the release only ends the press that the grab delivered to us.
    const auto* release = static_cast<const xcb_key_release_event_t*>(message);
    if (release->detail == keycode_) {
      held_ = false;
      lastRelease_ = release->time;
    }
    return false;
  }
  if (type != XCB_KEY_PRESS) return false;
  const auto* press = static_cast<const xcb_key_press_event_t*>(message);
  if (press->detail != keycode_ || (press->state & ~lockMask_ & 0xff) != kAltMask) return false;
  // Holding the keys down makes the server repeat the press (with or without a release of the
  // same moment in between): one press of the user toggles the overlay once.
  const bool repeat = held_ || (lastRelease_ != 0 && press->time == lastRelease_);
  held_ = true;
  if (repeat) return true;
  // Leave the X event handling at once; the overlay is toggled from the event loop.
  QMetaObject::invokeMethod(
      this,
      [this] {
        if (onHotkey) onHotkey();
      },
      Qt::QueuedConnection);
  return true;
}

#include "moc_HotkeyManager.cpp"
