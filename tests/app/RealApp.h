#pragma once
// The quillmere program run for real on the test X server, with trayer as the system tray, and
// what a test needs to use it as a person would: the mouse and the keyboard through xdotool,
// screenshots, the program's windows as X sees them (visible, stacking, focus, closed with the
// title bar's close request), and finding a text or an icon on the screen by its drawn shape, so
// that a test clicks what a person would look for.
#include <gtest/gtest.h>

#include <QColor>
#include <QFont>
#include <QImage>
#include <QList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRect>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>

namespace realapp {

// Runs xdotool with `args`; its output, trimmed.
QString xdotool(const QStringList& args);
// A left click at a point of the screen.
void click(const QPoint& at);
// Turns the mouse wheel over a point: `steps` down, or up when negative.
void scroll(const QPoint& at, int steps);
// Types `text` into whatever has the keyboard; a line break presses Return.
void type(const QString& text);
// Presses a key combination, e.g. "ctrl+s".
void key(const QString& combination);

// The whole screen; saved as <name>.png in the artefacts folder when a name is given.
QImage screenshot(const QString& name = QString());

bool near(const QColor& a, const QColor& b, int tolerance);
// The centre of the pixels of `color` inside `area`; null when there are none.
QPoint findColor(const QImage& image, const QRect& area, const QColor& color, int tolerance, int* count = nullptr);

// X window ids of the visible windows whose name matches the pattern `name`.
QStringList visibleWindows(const QString& name);
// The visible window named exactly `title`; empty when there is none or more than one.
QString visibleWindow(const QString& title);
QRect windowGeometry(const QString& id);
// The mapped top-level windows from the top of the stack down.
QStringList stackingOrder();
// The window that has the keyboard.
QString focusedWindow();
// Clicks at `at` until `window` has the keyboard (a click that lands while a loaded machine is
// still busy with an earlier one may give it nothing), three clicks at the most; false when it
// never does.
bool clickToType(const QPoint& at, const QString& window);
// The atoms of the window's _NET_WM_STATE, as xprop prints them.
QString windowState(const QString& id);
// The window that shows after `action` (a menu, a tooltip, a popup list): a visible window that
// was not there before; empty when none shows within `timeout`.
QString newWindowAfter(const std::function<void()>& action,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5));
// Asks the window to close as a window manager does when its title bar's close button is
// pressed (WM_DELETE_WINDOW).
void closeWindow(const QString& id);

// The shape of something drawn on the screen: per pixel how much of it is ink (0 to 255), in
// one or more drawings (a text starts at a fraction of a pixel as often as not, and its letters
// then land on other pixels).
struct Shape {
  struct Drawing {
    int width = 0;
    int height = 0;
    std::vector<int> ink;
  };
  QString what;  // for messages
  std::vector<Drawing> drawings;
  // From this much ink on a pixel surely belongs to the shape. Thin icon strokes cover few
  // pixels fully, so icons count half-covered pixels as well.
  int sure = 190;
};
// A text as a label or button draws it in `font`.
Shape textShape(const QString& text, const QFont& font);
// A text in the windows' default font, or in the views' own font of `pixels`.
Shape text(const QString& t);
Shape text(const QString& t, int pixels, QFont::Weight weight = QFont::Normal, bool mono = false);
Shape mono(const QString& t, int pixels, QFont::Weight weight = QFont::Normal);
// A text as the overlay's status line draws it.
Shape overlayText(const QString& t);
// One of our icons (":/icons/<name>.svg") at `pixelSize`.
Shape iconShape(const QString& name, int pixelSize);
// A picture (e.g. a widget's grab): ink is how far each pixel is from the corner's colour.
Shape pictureShape(const QString& what, const QImage& picture);
// Where the shape is drawn inside `area`, in any colours, top to bottom and left to right.
QList<QRect> find(const QImage& screen, const Shape& shape, const QRect& area);

// The average colour of the ink of `shape` drawn at `at`.
QColor inkColor(const QImage& screen, const Shape& shape, const QRect& at);

// The colour of the program's icon in the tray.
inline const QColor trayIconColor{0x5E, 0x5C, 0xE6};
// The centre of the program's icon in the tray at the top right of the screen that `grab` shows,
// once the tray shows it (on a busy machine that can take a while after start-up); null when it
// does not show within 30 s.
QPoint waitForTrayIcon(const std::function<QImage()>& grab);
// What a window shows at `frame` on the screen that `grab` shows, once it is drawn: a window is
// mapped a moment before it is drawn, and shows one colour until then. Null when nothing is drawn
// there within 15 s.
QImage drawnAt(const std::function<QImage()>& grab, const QRect& frame);
// Waits until the open menu `menu` takes keys: once it is drawn, Down moves its highlight, which
// changes how it looks. On a loaded machine a menu may show a while before it has the keyboard,
// and a key pressed then is lost. False when it does not take keys within 30 s.
bool menuTakesKeys(const std::function<QImage()>& grab, const QString& menu);
// Opens the tray menu as a person does: a click on the tray icon, and another when no menu opens
// (a click that lands while another of the program's windows is being activated may open
// nothing), three at the most. The menu's window; empty when no menu opened or the icon did not
// show (`iconShown` says which, when given).
QString openTrayMenuOn(const std::function<QImage()>& grab, bool* iconShown = nullptr);

// Starts the quillmere binary in `program` with `env`, its two output streams merged. A
// sanitizer report goes to a folder of the program's own rather than into that output, so that
// programReport() can show it whole.
void startProgram(QProcess& program, QProcessEnvironment env);
// What the program printed so far and every sanitizer report it wrote, for a failure message.
std::string programReport(QProcess& program);
// Waits until the program ends; it must end by itself with exit code 0, or the failure shows
// programReport(). A program still running after `timeout` is killed.
void expectCleanExit(QProcess& program, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// A test that starts the program with the test's environment (its X server, bus, keyring and
// sound server, HOME in the test's sandbox) and trayer as the tray, and ends both afterwards.
class RealAppTest : public ::testing::Test {
 protected:
  // Starts trayer and the program; `extra` is added to the program's environment.
  void startApp(const QProcessEnvironment& extra = QProcessEnvironment());
  // Waits until the program has ended after the test asked it to quit (see expectCleanExit()).
  // A test that does not call it has the program ended with SIGTERM, as a logout does, when it
  // finishes, with the same check; a program that ended before that, however, fails the test.
  void expectAppEnds(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  void TearDown() override;

  QString log() const;
  bool logHas(const QString& text, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // The overlay: the program's visible window named "Quillmere".
  QString overlay() const;
  // Opens the tray menu with a click on the tray icon; returns the menu's window.
  QString openTrayMenu();
  // Opens the tray menu and waits until it takes keys; false when it does not open or take them.
  bool openTrayMenuForKeys();
  // Waits until exactly one visible window is named `title`; returns it.
  QString waitForWindow(const QString& title, std::chrono::milliseconds timeout = std::chrono::seconds(15));

  // Waits until `shape` shows inside `area` (the whole screen when null); returns where it
  // first shows, or a null rectangle after the time runs out (with a screenshot "<name>-missing").
  QRect waitFor(const Shape& shape, const QRect& area = QRect(),
                std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // Waits until `shape` no longer shows inside `area`.
  bool waitUntilGone(const Shape& shape, const QRect& area = QRect(),
                     std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // Waits for `shape` and clicks its middle; false when it does not show.
  bool clickOn(const Shape& shape, const QRect& area = QRect(),
               std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // Clicks a menu item of the tray menu.
  bool chooseFromTrayMenu(const QString& item);

  QProcess trayer;
  QProcess app;

 private:
  bool appStarted_ = false;
  bool appEndChecked_ = false;
};

}  // namespace realapp
