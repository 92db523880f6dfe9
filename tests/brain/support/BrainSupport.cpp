/*
 * Switches the debug variable in this process's environment and gathers reported texts under a
 * mutex.
 */
#include "BrainSupport.h"

namespace brainsupport {

void enableDebugLog() { qputenv("QUILLMERE_DEBUG", "1"); }
void disableDebugLog() { qunsetenv("QUILLMERE_DEBUG"); }

std::function<void(const QString&)> Reports::callback() {
  // Captures the shared state, not `this`, so the callback may outlive its Reports.
  return [shared = shared_](const QString& text) {
    std::lock_guard lock(shared->mutex);
    shared->items << text;
  };
}

QStringList Reports::all() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->items;
}

}  // namespace brainsupport
