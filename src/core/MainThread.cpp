#include "core/MainThread.h"

#include <mutex>

namespace {

// The application that work is handed to, and the one whose destruction has begun. Both are read
// and written under the lock, so a thread handing work over either finishes before the
// application's destruction goes on or sees that it has begun.
std::mutex applicationLock;
QCoreApplication* known = nullptr;
QCoreApplication* retired = nullptr;

// Runs first in the application's destructor.
void retire() {
  std::lock_guard lock(applicationLock);
  retired = known;
  known = nullptr;
}

}  // namespace

bool postToApplication(std::function<void()> fn) {
  std::lock_guard lock(applicationLock);
  QCoreApplication* const app = QCoreApplication::instance();
  if (!app || app == retired) return false;
  if (app != known) {
    known = app;
    qAddPostRoutine(retire);
  }
  return QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}
