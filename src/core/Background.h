#pragma once
// The one way to run work off the main thread (network requests, keyring calls, sound-server
// probes). Each task gets a thread of its own that is not waited for at exit, so a slow server
// never holds up quitting.
//
// When the system refuses a new thread (no threads or memory left), the task does not run: the
// refusal is logged under the caller's tag as "could not start a thread for <what>: <reason>"
// and the call returns false, so that the caller reports its usual failure. Nothing is thrown.
//
// startThread is the same for a thread its owner joins: it returns the running thread, named
// `name` (at most 15 characters show), or, refused, an empty one after the same log line.
#include <QString>
#include <functional>
#include <thread>

[[nodiscard]] bool runInBackground(const QString& tag, const QString& what, std::function<void()> task);
[[nodiscard]] std::thread startThread(const QString& tag, const QString& what, const char* name,
                                      std::function<void()> body);
