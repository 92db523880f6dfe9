#pragma once
// Where every thread of the program starts, named: startThread and runInBackground (Background.h)
// start theirs here and add the logging of a refusal. Standard C++ only and header-only, so that
// the Whisper engine, which links none of the application's libraries, starts its pool's workers
// here too. Any thread may call it.
#include <pthread.h>

#include <string>
#include <thread>
#include <utility>

// Starts `body` on a new thread named `name` (the first 15 bytes show; null keeps the name the
// thread inherits). The thread names itself before `body` runs. Throws std::system_error when the
// system refuses the thread, or std::bad_alloc when its state cannot be allocated.
template <typename Body>
[[nodiscard]] std::thread startNamedThread(const char* name, Body body) {
  std::string shortName = name ? std::string(name).substr(0, 15) : std::string();
  return std::thread([shortName = std::move(shortName), body = std::move(body)]() mutable {
    if (!shortName.empty()) pthread_setname_np(pthread_self(), shortName.c_str());
    body();
  });
}
