// Quillmere's entry point: a tray application without a taskbar window of its own.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>

#include "core/Log.h"
#include "app/AppDelegate.h"
#include "shell/Migration.h"

namespace {
QApplication* g_app = nullptr;
AppDelegate* g_delegate = nullptr;  // lives for the life of the process
int g_signalPipe[2] = {-1, -1};

void onTerminationSignal(int) {
  const char byte = 1;
  // Only async-signal-safe work here: wake the event loop, which quits in order.
  [[maybe_unused]] ssize_t n = ::write(g_signalPipe[1], &byte, 1);
}

// A logout (SIGTERM), a closed terminal (SIGHUP) or Ctrl+C (SIGINT) ends the application the
// ordinary way, so that the session record and the log are written out completely.
void quitOnTerminationSignals(QApplication& app) {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) != 0) return;
  auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, &app);
  QObject::connect(notifier, &QSocketNotifier::activated, &app, [] {
    char byte;
    [[maybe_unused]] ssize_t n = ::read(g_signalPipe[0], &byte, 1);
    QCoreApplication::quit();
  });
  struct sigaction action {};
  action.sa_handler = onTerminationSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &action, nullptr);
}
}  // namespace

int main(int argc, char** argv) {
  // Data left by the former name is copied first, so that every component finds it.
  Migration::runIfNeeded();

  // The global hotkey and the always-on-top overlay need X11: in a Wayland session run through
  // XWayland unless the user chose a platform.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && !qEnvironmentVariableIsEmpty("DISPLAY")) {
    qputenv("QT_QPA_PLATFORM", "xcb");
  }

  QApplication app(argc, argv);
  g_app = &app;
  QApplication::setApplicationName(QStringLiteral("Quillmere"));
  QApplication::setDesktopFileName(QStringLiteral("quillmere"));
  // The tray icon is the application's presence: closing a window never ends it.
  QApplication::setQuitOnLastWindowClosed(false);
  quitOnTerminationSignals(app);

  g_delegate = new AppDelegate();
  // The delegate is never destroyed (transcription threads may still run), but the capture stops,
  // so that no sample reaches the components while the process ends; every record handed over
  // before quitting is written out, or saved elsewhere and reported, and so is every log line.
  QObject::connect(&app, &QCoreApplication::aboutToQuit, [] {
    g_delegate->stopCapture();
    g_delegate->finishRecording();
    Log::shared().flush();
  });
  QTimer::singleShot(0, g_delegate, &AppDelegate::applicationDidFinishLaunching);
  return app.exec();
}
