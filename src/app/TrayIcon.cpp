/*
 * Builds the tray icon and its menu, and turns clicks and key presses into the callbacks given in
 * Actions. Each item is a QAction owned by menu_, and its triggered signal runs one callback, so a
 * click, a key and a menu from createMenu() all end in the same place. While a menu is open,
 * TrayMenu compares key presses with its items' shortcuts itself. Later changes of title or
 * tooltip are made on the shared actions and therefore show in each of these menus.
 */
#include "app/TrayIcon.h"

#include <QCursor>
#include <QKeyEvent>

#include "ui/UiStyle.h"

QAction* TrayMenu::actionForKey(const QKeyEvent& event) const {
  // Other modifier flags, such as the keypad's, are dropped, since they would keep a shortcut from
  // matching.
  const Qt::KeyboardModifiers mods =
      event.modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::ShiftModifier | Qt::MetaModifier);
  const Qt::Key key = Qt::Key(event.key());
  // A modifier pressed alone is no shortcut yet; the press of the key it goes with comes as its
  // own event.
  if (key == Qt::Key_unknown || key == Qt::Key_Control || key == Qt::Key_Shift || key == Qt::Key_Alt ||
      key == Qt::Key_Meta)
    return nullptr;
  QList<QKeySequence> pressed{QKeySequence(QKeyCombination(mods, key))};
  // A symbol such as "?" may need Shift on the user's layout; for a letter Shift is a different key.
  const bool letter = key >= Qt::Key_A && key <= Qt::Key_Z;
  // Ctrl+Shift with a key that gives "?" is tried as Ctrl+Shift+? and as Ctrl+?, and the second
  // finds Help. Ctrl+Shift+S is tried only as it is, so it does not set off Ctrl+S.
  if ((mods & Qt::ShiftModifier) && !letter)
    pressed.append(QKeySequence(QKeyCombination(mods & ~Qt::ShiftModifier, key)));
  for (QAction* action : actions()) {
    if (!action->isEnabled() || !action->isVisible()) continue;
    for (const QKeySequence& shortcut : action->shortcuts()) {
      for (const QKeySequence& p : pressed) {
        // With several matches the first item in menu order wins.
        if (shortcut.matches(p) == QKeySequence::ExactMatch) return action;
      }
    }
  }
  return nullptr;
}

void TrayMenu::keyPressEvent(QKeyEvent* event) {
  if (QAction* action = actionForKey(*event)) {
    // The popup closes before the action runs, so that a window the action opens does not meet a
    // menu still holding the keyboard.
    hide();
    action->trigger();
    return;
  }
  QMenu::keyPressEvent(event);
}

QString TrayIcon::updateItemTitle(const std::optional<QString>& available, const QString& version) {
  // The version comes from the update feed: an "&" in it is shown, not taken as a shortcut.
  if (available) return tr("Update to ") + UiStyle::literalMnemonic(*available) + QStringLiteral("\u2026");
  return tr("Check for Updates\u2026 (v") + version + QStringLiteral(")");
}

// The callbacks are moved into actions_, so the body must read them from there and not from the
// parameter. The menu is a widget and cannot be a child of this QObject, hence the delete in the
// destructor; the icon is a child and needs none.
TrayIcon::TrayIcon(const QString& version, Actions actions, QObject* parent)
    : QObject(parent), actions_(std::move(actions)), menu_(new TrayMenu), icon_(new QSystemTrayIcon(this)) {
  QIcon icon;
  for (int side : {16, 22, 24, 32, 48, 64}) icon.addPixmap(UiStyle::iconPixmap(QStringLiteral("brain"), side));
  icon_->setIcon(icon);
  icon_->setToolTip(QStringLiteral("Quillmere"));

  toggleItem_ = addItem(tr("Show / Hide Overlay"), {QKeySequence(Qt::CTRL | Qt::Key_S)}, actions_.toggleOverlay);
  toggleItem_->setToolTip(tr("Global hotkey: Alt+Space"));
  menu_->setToolTipsVisible(true);
  clickThroughItem_ =
      addItem(tr("Click-Through Mode"), {QKeySequence(Qt::CTRL | Qt::Key_T)}, actions_.toggleClickThrough);
  clickThroughItem_->setCheckable(true);
  // Checking follows the overlay's state, not the click.
  clickThroughItem_->setChecked(false);
  addItem(tr("Personas\u2026"), {QKeySequence(Qt::CTRL | Qt::Key_P)}, actions_.personas);
  addItem(tr("Export Session\u2026"), {QKeySequence(Qt::CTRL | Qt::Key_E)}, actions_.exportSession);
  addItem(tr("Settings\u2026"), {QKeySequence(Qt::CTRL | Qt::Key_Comma)}, actions_.settings);
  addItem(tr("Help\u2026"), {QKeySequence(Qt::CTRL | Qt::Key_Question), QKeySequence(Qt::Key_F1)}, actions_.help);
  menu_->addSeparator();
  updateItem_ = addItem(updateItemTitle(std::nullopt, version), {}, actions_.checkForUpdates);
  addItem(tr("Quit Quillmere"), {QKeySequence(Qt::CTRL | Qt::Key_Q)}, actions_.quit);

  icon_->setContextMenu(menu_);
  // A left click opens the same menu.
  connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger && menu_) menu_->popup(QCursor::pos());
  });
}

// Runs before the base class deletes icon_, which does not own its context menu. The actions go
// with the menu and so vanish from menus made by createMenu().
TrayIcon::~TrayIcon() { delete menu_; }

void TrayIcon::setHotkeyProblem(const QString& reason) {
  icon_->setToolTip(QStringLiteral("Quillmere \u2014 ") + tr("Alt+Space unavailable: ") + reason);
  toggleItem_->setToolTip(tr("Global hotkey: Alt+Space (unavailable: ") + reason + QStringLiteral(")"));
}

void TrayIcon::setHidingNeedsRelaunch(bool on) {
  toggleItem_->setText(on ? tr("Hide Overlay (start Quillmere again to bring it back)") : tr("Show / Hide Overlay"));
}

// The new menu belongs to `parent` but merely refers to the actions, which stay owned by menu_.
TrayMenu* TrayIcon::createMenu(QWidget* parent) const {
  auto* menu = new TrayMenu(parent);
  menu->addActions(menu_->actions());
  menu->setToolTipsVisible(true);
  return menu;
}

QAction* TrayIcon::addItem(const QString& title, const QList<QKeySequence>& keys, const std::function<void()>& action) {
  QAction* item = menu_->addAction(title);
  // An empty list, as for the update item, gives the item no key.
  item->setShortcuts(keys);
  // Shown in the menu; handled by the menu itself while it is open.
  item->setShortcutContext(Qt::WidgetShortcut);
  // The callback is copied into the connection; an empty one makes the item do nothing.
  connect(item, &QAction::triggered, this, [action] {
    if (action) action();
  });
  return item;
}

#include "moc_TrayIcon.cpp"
