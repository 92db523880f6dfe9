#pragma once
// The global Alt+Space shortcut that shows or hides the overlay from anywhere. On X11 the key is
// grabbed on the root window (with every Caps Lock / Num Lock combination, so the lock keys do
// not get in the way) and presses are read from Qt's own connection to the X server.
#include <QAbstractNativeEventFilter>
#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <vector>

class HotkeyManager : public QObject, public QAbstractNativeEventFilter {
  Q_OBJECT
 public:
  explicit HotkeyManager(QObject* parent = nullptr);
  ~HotkeyManager() override;

  // Called on the main thread at each press (keys held down count once). Set it before registerHotkey().
  std::function<void()> onHotkey;

  // Grabs Alt+Space and starts listening; call once, on the main thread. Writes one log line:
  // "Alt+Space registered", or "registration failed (…)" when another client holds the key or
  // there is no X11 display.
  void registerHotkey();
  bool isRegistered() const { return !grabbedModifiers_.empty(); }

  // Why the last registration failed; none after a success (or before any).
  enum class Failure {
    none,
    noDisplay,   // not on an X server (offscreen, Wayland without XWayland)
    noSpaceKey,  // the keymap has no Space key
    taken,       // another client holds Alt+Space (a window manager's window menu, a launcher)
    other,       // the X server refused the grab for another reason
  };
  Failure failure() const { return failure_; }
  // The reason as the user is told it ("taken by another program"); empty for none.
  static QString reason(Failure failure);

  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

 private:
  void releaseGrabs();

  Failure failure_ = Failure::none;
  bool filterInstalled_ = false;
  std::uint8_t keycode_ = 0;
  std::uint16_t lockMask_ = 0;  // Caps Lock | Num Lock: ignored when matching a press
  std::uint32_t root_ = 0;
  std::vector<std::uint16_t> grabbedModifiers_;
  bool held_ = false;             // the key is down since our last press (until its release)
  std::uint32_t lastRelease_ = 0;  // server time of the key's last release
};
