#pragma once
// Fire-and-forget work off the main thread (network requests, model loads). Each task gets a
// thread of its own that is not waited for at exit, so a slow server never holds up quitting.
#include <functional>
#include <thread>
#include <utility>

inline void runInBackground(std::function<void()> task) {
  std::thread([task = std::move(task)] { task(); }).detach();
}
