#pragma once
// The one way to start threads (NamedThread.h names them): runInBackground for work that nobody
// waits for (network requests, sound-server probes), startThread for a thread its owner joins
// (a capture loop, a loading thread). Only SerialQueue, which the logger itself runs on, and the
// Whisper engine, which links no Qt, start theirs with startNamedThread directly.
//
// runInBackground gives each task a thread of its own that is not waited for at exit, so a slow
// server never holds up quitting.
//
// When the system refuses a new thread (no threads or memory left), the task does not run: the
// refusal is logged under the caller's tag as "could not start a thread for <what>: <reason>"
// and the call returns false, so that the caller reports its usual failure. Nothing is thrown.
//
// startThread is the same for a thread its owner joins: it returns the running thread, named
// `name` (at most 15 characters show), or, refused, an empty one after the same log line.
// Any thread may call either.
#include <QString>
#include <functional>
#include <thread>

[[nodiscard]] bool runInBackground(const QString& tag, const QString& what, std::function<void()> task);
[[nodiscard]] std::thread startThread(const QString& tag, const QString& what, const char* name,
                                      std::function<void()> body);
