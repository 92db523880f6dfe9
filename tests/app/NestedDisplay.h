#pragma once
// An X server of a test's own, for what depends on a window manager or on the screen changing:
// Xvfb, or Xephyr (whose screen xrandr can resize) inside an Xvfb of its own, with the openbox
// window manager on it when asked. While it runs, DISPLAY names it, so that every program the
// test starts (the application, trayer, xdotool, xprop, xrandr) uses it; the test's own Qt
// application stays on the test X server. Every process is stopped by its id.
#include <QImage>
#include <QList>
#include <QProcess>
#include <QRect>
#include <QSize>
#include <QString>
#include <memory>
#include <vector>

namespace realapp {

class NestedDisplay {
 public:
  enum class Server { Xvfb, Xephyr };

  NestedDisplay() = default;
  ~NestedDisplay();
  NestedDisplay(const NestedDisplay&) = delete;
  NestedDisplay& operator=(const NestedDisplay&) = delete;

  // Starts the server with a screen of `size` (and openbox on it when `windowManager`); empty
  // when it runs, else what went wrong.
  QString start(Server server, const QSize& size, bool windowManager);
  // ":<number>"
  const QString& name() const { return name_; }

  // The whole screen as it is shown now.
  QImage grab() const;
  // Starts a program on the display and keeps it until the display stops.
  QProcess* startProgram(const QString& program, const QStringList& args);

 private:
  QString startServer(const QStringList& command, const QString& parentDisplay, QString* display);
  void stopAll();

  QString name_;
  QByteArray previousDisplay_;
  bool displaySet_ = false;
  std::vector<std::unique_ptr<QProcess>> processes_;  // stopped last to first
};

// Whether a window's map state is viewable (xwininfo).
bool isViewable(const QString& window);
// The window's _NET_WM_DESKTOP as xprop prints it ("" when it has none).
QString windowDesktop(const QString& window);
// Runs xrandr with `args` on the current display; true when it succeeds.
bool xrandr(const QStringList& args);
// Presses, moves and releases the left button: a drag from `from` to `to` in small steps.
void drag(const QPoint& from, const QPoint& to);

}  // namespace realapp
