// Quillmere's entry point: a tray application without a taskbar window of its own, one per user.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QIcon>
#include <QPainter>
#include <QSessionManager>
#include <QSocketNotifier>
#include <QSvgRenderer>
#include <QTimer>
#include <cstdio>

#include "core/BuildSettings.h"
#include "core/Log.h"
#include "core/Paths.h"
#include "core/Preferences.h"
#include "app/AppDelegate.h"
#include "app/CommandLine.h"
#include "app/SingleInstance.h"
#include "services/Migration.h"

namespace {
QApplication* g_app = nullptr;
AppDelegate* g_delegate = nullptr;  // lives for the life of the process
int g_signalPipe[2] = {-1, -1};

void onTerminationSignal(int signal) {
  const char byte = char(signal);
  // Only async-signal-safe work here: wake the event loop, which quits in order.
  [[maybe_unused]] ssize_t n = ::write(g_signalPipe[1], &byte, 1);
}

// A logout (SIGTERM), a closed terminal (SIGHUP) or Ctrl+C (SIGINT) ends the application the
// ordinary way, so that the session record, unsaved persona edits and the log are written out
// completely.
void quitOnTerminationSignals(QApplication& app) {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) != 0) return;
  auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, &app);
  QObject::connect(notifier, &QSocketNotifier::activated, &app, [] {
    char byte = 0;
    [[maybe_unused]] ssize_t n = ::read(g_signalPipe[0], &byte, 1);
    if (g_delegate)
      g_delegate->quitOnSignal(int(byte));
    else
      QCoreApplication::quit();
  });
  struct sigaction action {};
  action.sa_handler = onTerminationSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &action, nullptr);
}

// The application's icon (the one the desktop entry names), for every window of ours.
QIcon applicationIcon() {
  QSvgRenderer svg(QStringLiteral(":/app/") + BuildSettings::applicationId() + QStringLiteral(".svg"));
  QIcon icon;
  for (int side : {16, 22, 24, 32, 48, 64, 128, 256}) {
    QPixmap pixmap(side, side);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    svg.render(&p, QRectF(0, 0, side, side));
    p.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

// Asks the program that already runs for this user to bring its overlay forward; the exit code
// of this launch, or -1 when this process is to run the application after all.
int handOverToRunningInstance(SingleInstance& instance) {
  switch (instance.bringRunningForward(std::chrono::seconds(30))) {
    case SingleInstance::Outcome::broughtForward:
      std::fprintf(stderr, "Quillmere is already running: its overlay was brought forward.\n");
      return 0;
    case SingleInstance::Outcome::noAnswer:
      std::fprintf(stderr, "quillmere: Quillmere is already running (process %lld) but does not answer.\n",
                   static_cast<long long>(instance.holderPid()));
      return 1;
    case SingleInstance::Outcome::becamePrimary:
      break;
  }
  return -1;
}
}  // namespace

int main(int argc, char** argv) {
  // --help and --version answer before anything else starts.
  const CommandLine::Outcome command = CommandLine::handle(argc, argv);
  if (!command.run) return command.exitCode;

  // One program per user configuration: a second launch (the menu entry clicked twice, autostart
  // and a click) brings the running overlay forward and ends, before it touches any file.
  SingleInstance instance(Paths::configDir());
  if (instance.role() == SingleInstance::Role::secondary) {
    if (const int code = handOverToRunningInstance(instance); code >= 0) return code;
  }

  // Data left by the former name is copied first, so that every component finds it.
  Migration::runIfNeeded();
  // The preferences are the user's alone, like the data and log folders.
  Preferences::makePrivate();

  // The global hotkey and the always-on-top overlay need X11: in a Wayland session run through
  // XWayland unless the user chose a platform.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && !qEnvironmentVariableIsEmpty("DISPLAY")) {
    qputenv("QT_QPA_PLATFORM", "xcb");
  }

  QApplication app(argc, argv);
  g_app = &app;
  QApplication::setApplicationName(QStringLiteral("Quillmere"));
  QApplication::setApplicationVersion(CommandLine::versionText());
  // The desktop entry, the metainfo and the icon are all named by the application id.
  QApplication::setDesktopFileName(BuildSettings::applicationId());
  QApplication::setWindowIcon(applicationIcon());
  // The tray icon is the application's presence: closing a window never ends it.
  QApplication::setQuitOnLastWindowClosed(false);
  quitOnTerminationSignals(app);

  g_delegate = new AppDelegate();
  // Later launches bring the overlay forward; they wait in the socket's queue until now.
  instance.serve([] { g_delegate->bringOverlayForward(); });
  if (!instance.problem().isEmpty()) {
    Log::shared().write(QStringLiteral("app"), QStringLiteral("a second launch cannot find this one: ") + instance.problem());
  }
  // The delegate is never destroyed (transcription threads may still run), but the capture stops,
  // so that no sample reaches the components while the process ends; every record handed over
  // before quitting is written out, or saved elsewhere and reported, and so is every log line.
  // Then no callback of those threads reaches the live session any more, and no model download
  // starts again: they must not touch the application while it is destroyed.
  // The desktop session ending asks first that nothing be lost (it may end the program after).
  QObject::connect(&app, &QGuiApplication::commitDataRequest, [](QSessionManager&) { g_delegate->sessionEnding(); });
  QObject::connect(&app, &QCoreApplication::aboutToQuit, [] {
    g_delegate->prepareToQuit();
    g_delegate->live().stopCapture();
    g_delegate->live().finishRecording();
    g_delegate->live().endCallbacks();
    Log::shared().flush();
  });
  QTimer::singleShot(0, g_delegate, &AppDelegate::applicationDidFinishLaunching);
  return app.exec();
}
