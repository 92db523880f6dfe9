#pragma once
// The tray icon, the application's presence, and its menu: show or hide the overlay,
// click-through, the personas, export, settings and help windows, the update check and quit. The
// same items make the overlay's own menu, for desktops without a tray.
// The menu's Ctrl shortcuts also work while the menu is open; "Help…" answers Ctrl+? however
// the keyboard layout produces the question mark, and F1.
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QSystemTrayIcon>
#include <functional>
#include <optional>

class QAction;

// A menu whose items' shortcuts fire while it is open.
class TrayMenu : public QMenu {
  Q_OBJECT
 public:
  using QMenu::QMenu;
  // The item whose shortcut the key press matches, if any (the Shift that a symbol needs on the
  // user's layout is not required to match).
  QAction* actionForKey(const QKeyEvent& event) const;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
};

class TrayIcon : public QObject {
  Q_OBJECT
 public:
  struct Actions {
    std::function<void()> toggleOverlay;
    std::function<void()> toggleClickThrough;
    std::function<void()> personas;
    std::function<void()> exportSession;
    std::function<void()> settings;
    std::function<void()> help;
    std::function<void()> checkForUpdates;
    std::function<void()> quit;
  };

  // "Check for Updates… (v<version>)", or "Update to <v>…" while an update is announced.
  static QString updateItemTitle(const std::optional<QString>& available, const QString& version);

  TrayIcon(const QString& version, Actions actions, QObject* parent = nullptr);
  ~TrayIcon() override;

  // Alt+Space could not be had (`reason`, e.g. "taken by another program"): the icon's tooltip
  // and the Show / Hide item's tooltip say so instead of promising the shortcut.
  void setHotkeyProblem(const QString& reason);
  // With no tray and no hotkey, hiding the overlay leaves only a new launch to bring it back: the
  // Show / Hide item then says so.
  void setHidingNeedsRelaunch(bool on);

  QSystemTrayIcon* systemTrayIcon() const { return icon_; }
  QAction* toggleItem() const { return toggleItem_; }
  TrayMenu* menu() const { return menu_; }
  // Another menu of the same items (the same actions, so that both show the same titles, ticks
  // and keys), for where the tray is missing: the overlay's own menu.
  TrayMenu* createMenu(QWidget* parent) const;
  QAction* updateItem() const { return updateItem_; }
  QAction* clickThroughItem() const { return clickThroughItem_; }

 private:
  QAction* addItem(const QString& title, const QList<QKeySequence>& keys, const std::function<void()>& action);

  Actions actions_;
  QPointer<TrayMenu> menu_;
  QSystemTrayIcon* icon_;
  QAction* toggleItem_ = nullptr;
  QAction* updateItem_ = nullptr;
  QAction* clickThroughItem_ = nullptr;
};
