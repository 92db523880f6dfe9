#pragma once
// The application's ordinary windows (personas manager, settings, help): made once, hidden when
// closed and shown again with their state, opened above the overlay, and answering the main
// menu's keys (Ctrl+Q quits as the menu's Quit does; the editing keys are the text fields' own); and the settings
// window's model wired to the services it shows. Main thread only.
#include <QSize>
#include <QString>
#include <QWidget>
#include <functional>

class PermissionsModel;
class SettingsModel;

namespace WindowFactory {

// A window holding `content` with `title` and the content size `size`, not shown yet: kept when
// closed, above the overlay, centred on the primary screen; fixed in size unless `resizable`;
// Ctrl+Q on it calls `quit`.
QWidget* makeHiddenWindow(const QString& title, const QSize& size, bool resizable, QWidget* content,
                          const std::function<void()>& quit);

// Ctrl+Q on `window` calls `quit` (the application's Quit).
void attachMainMenuKeys(QWidget* window, const std::function<void()>& quit);

// Lets the settings window's model show the recognizer's name and follow the permissions service
// (its states and the self-check as they change) and hands the window's requests to the service:
// the window reaches the service only through its model. Once per model, before its window is made.
void connectSettingsModel(SettingsModel& model, PermissionsModel& perms);

// Shows the window in front (also when it was minimised) and gives it the keyboard.
void bringToFront(QWidget* window);

}  // namespace WindowFactory
