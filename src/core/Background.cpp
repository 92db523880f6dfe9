#include "core/Background.h"

#include <cstdio>
#include <exception>

#include "core/Log.h"
#include "core/NamedThread.h"

namespace {
void reportRefusal(const QString& tag, const QString& message) {
  try {
    Log::shared().write(tag, message);
  } catch (const std::exception&) {
    // The logger itself could not start its thread (the refusal came before its first use).
    std::fprintf(stderr, "[%s] %s\n", qUtf8Printable(Log::escaped(tag)), qUtf8Printable(Log::escaped(message)));
  }
}
}  // namespace

std::thread startThread(const QString& tag, const QString& what, const char* name, std::function<void()> body) {
  try {
    return startNamedThread(name, std::move(body));
  } catch (const std::exception& refused) {  // std::system_error, or std::bad_alloc for the thread's state
    reportRefusal(tag, QStringLiteral("could not start a thread for ") + what + QStringLiteral(": ") +
                           QString::fromLocal8Bit(refused.what()));
    return {};
  }
}

bool runInBackground(const QString& tag, const QString& what, std::function<void()> task) {
  std::thread thread = startThread(tag, what, nullptr, std::move(task));
  if (!thread.joinable()) return false;
  thread.detach();
  return true;
}
