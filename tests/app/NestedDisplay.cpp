/*
 * Runs X servers and programs as child processes, so that a test gets a display of its own, and
 * looks at or drives what appears there through command-line tools and Xlib. Starting brings up
 * the server, points this process's DISPLAY at it and then, if asked, waits for openbox to manage
 * it. Programs must be started after that, since they copy the environment as it stands at that
 * moment. The child processes share one list, which is emptied from its end when the display is
 * stopped or destroyed; DISPLAY is put back last.
 */
#include "NestedDisplay.h"

#include <QTest>
#include <QThread>

#include "RealApp.h"
#include "ServiceSupport.h"
#include "TestSupport.h"

// Xlib last: its macros (Status, None, Bool) would break the Qt headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

using testsupport::waitUntil;

namespace realapp {

NestedDisplay::~NestedDisplay() { stopAll(); }

// Returns an empty string on success, otherwise the error text. With an empty parentDisplay the
// server keeps the DISPLAY of this process.
QString NestedDisplay::startServer(const QStringList& command, const QString& parentDisplay, QString* display) {
  auto process = std::make_unique<QProcess>();
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  if (!parentDisplay.isEmpty()) env.insert("DISPLAY", parentDisplay);
  process->setProcessEnvironment(env);
  process->setProcessChannelMode(QProcess::SeparateChannels);
  // The server writes its display number to standard output once it takes connections.
  process->start(command.first(), command.mid(1) + QStringList{"-displayfd", "1"});
  if (!process->waitForStarted(10000)) return command.first() + " does not start";
  QProcess* p = process.get();
  // Listed before the waits below, so a server that fails them is still ended by stopAll.
  processes_.push_back(std::move(process));
  QByteArray out;
  if (!waitUntil(
          [&] {
            // The number may arrive in pieces, so output is gathered until its newline. A server
            // that exits early ends the wait too, and the check after it tells the two apart.
            // "7\n" becomes ":7".
            out += p->readAllStandardOutput();
            return out.contains('\n') || p->state() == QProcess::NotRunning;
          },
          std::chrono::seconds(30)) ||
      !out.contains('\n'))
    return command.first() + " gives no display: " + QString::fromLocal8Bit(p->readAllStandardError());
  *display = QLatin1Char(':') + QString::fromLatin1(out.trimmed());
  const QString name = *display;
  // Having a number is not enough: a real client has to connect before the display counts as
  // usable.
  const bool answers = waitUntil(
      [&] {
        QProcess probe;
        QProcessEnvironment probeEnv = QProcessEnvironment::systemEnvironment();
        probeEnv.insert("DISPLAY", name);
        probe.setProcessEnvironment(probeEnv);
        probe.start("xdpyinfo", {});
        return probe.waitForFinished(5000) && probe.exitCode() == 0;
      },
      std::chrono::seconds(30));
  return answers ? QString() : command.first() + " does not answer on " + name;
}

QString NestedDisplay::start(Server server, const QSize& size, bool windowManager) {
  const QString screen = QString::number(size.width()) + "x" + QString::number(size.height());
  QString error;
  if (server == Server::Xvfb) {
    error = startServer({"Xvfb", "-screen", "0", screen + "x24", "-dpi", "96", "-nolisten", "tcp"}, QString(), &name_);
  } else {
    // Xephyr shows its screen in a window of a host server: an Xvfb of its own, as large as the
    // largest screen xrandr may give it.
    QString host;
    error = startServer({"Xvfb", "-screen", "0", "1600x1200x24", "-nolisten", "tcp"}, QString(), &host);
    if (error.isEmpty())
      error = startServer({"Xephyr", "-screen", screen, "-dpi", "96", "-resizeable", "-no-host-grab", "-nolisten", "tcp"},
                          host, &name_);
  }
  if (!error.isEmpty()) return error;
  // DISPLAY changes only once every server answers, so a failed start leaves it as it was and
  // stopAll has nothing to restore.
  previousDisplay_ = qgetenv("DISPLAY");
  displaySet_ = true;
  qputenv("DISPLAY", name_.toLatin1());
  if (!windowManager) return {};
  QString output;
  for (int attempt = 0; attempt < 2; ++attempt) {
    QProcess* openbox = startProgram("openbox", {"--sm-disable"});
    const bool managing = waitUntil(
        [&] {
          QString out;
          servicesupport::run("xprop", {"-root", "_NET_SUPPORTING_WM_CHECK"}, &out);
          // An openbox that exits ends the wait at once, leaving time for the second attempt
          // instead of using up the 45 seconds.
          return out.contains("window id") || openbox->state() == QProcess::NotRunning;
        },
        std::chrono::seconds(45));
    output += QString::fromLocal8Bit(openbox->readAll());
    if (managing && openbox->state() == QProcess::Running) return {};
  }
  return QStringLiteral("openbox does not take the display: ") + output;
}

QProcess* NestedDisplay::startProgram(const QString& program, const QStringList& args) {
  auto process = std::make_unique<QProcess>();
  process->setProcessEnvironment(QProcessEnvironment::systemEnvironment());
  process->setProcessChannelMode(QProcess::MergedChannels);
  process->start(program, args);
  process->waitForStarted(10000);
  processes_.push_back(std::move(process));
  return processes_.back().get();
}

void NestedDisplay::stopAll() {
  // Last started, first stopped: the window manager goes before its server, and Xephyr before the
  // Xvfb that shows its window.
  while (!processes_.empty()) {
    std::unique_ptr<QProcess> p = std::move(processes_.back());
    processes_.pop_back();
    if (p->state() == QProcess::NotRunning) continue;
    p->terminate();
    if (!p->waitForFinished(5000)) {
      p->kill();
      p->waitForFinished(2000);
    }
  }
  if (displaySet_) {
    qputenv("DISPLAY", previousDisplay_);
    displaySet_ = false;
  }
}

// Connects by name_, not by DISPLAY. The image is null when the display cannot be opened or the
// root window cannot be read.
QImage NestedDisplay::grab() const {
  QImage image;
  Display* display = XOpenDisplay(name_.toLatin1().constData());
  if (!display) return image;
  const Window root = DefaultRootWindow(display);
  XWindowAttributes attributes;
  XGetWindowAttributes(display, root, &attributes);
  XImage* x = XGetImage(display, root, 0, 0, unsigned(attributes.width), unsigned(attributes.height), AllPlanes, ZPixmap);
  if (x) {
    image = QImage(attributes.width, attributes.height, QImage::Format_RGB32);
    for (int y = 0; y < attributes.height; ++y) {
      auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
      // Format_RGB32 expects the top byte to be 0xff, so pixel 0x5E5CE6 is stored as 0xff5E5CE6.
      for (int i = 0; i < attributes.width; ++i) line[i] = 0xff000000u | (XGetPixel(x, i, y) & 0xffffffu);
    }
    XDestroyImage(x);
  }
  XCloseDisplay(display);
  return image;
}

bool isViewable(const QString& window) {
  QString out;
  servicesupport::run("xwininfo", {"-id", window}, &out);
  return out.contains("Map State: IsViewable");
}

// A reply ending in " = 1" gives "1"; without the property there is no " = " and the result is
// empty.
QString windowDesktop(const QString& window) {
  QString out;
  servicesupport::run("xprop", {"-id", window, "_NET_WM_DESKTOP"}, &out);
  const int at = out.indexOf(" = ");
  return at < 0 ? QString() : out.mid(at + 3).trimmed();
}

bool xrandr(const QStringList& args) { return servicesupport::run("xrandr", args, nullptr, 20000); }

void drag(const QPoint& from, const QPoint& to) {
  xdotool({"mousemove", QString::number(from.x()), QString::number(from.y())});
  QTest::qWait(150);
  xdotool({"mousedown", "1"});
  QTest::qWait(150);
  // Moves in ten steps with pauses, so the program sees motion while the button is down. From
  // (100,100) to (200,150) the first stop is (110,105) and the tenth is exactly the target.
  for (int step = 1; step <= 10; ++step) {
    const QPoint at = from + (to - from) * step / 10;
    xdotool({"mousemove", QString::number(at.x()), QString::number(at.y())});
    QTest::qWait(40);
  }
  QTest::qWait(150);
  xdotool({"mouseup", "1"});
  QTest::qWait(150);
}

}  // namespace realapp
