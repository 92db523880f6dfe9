#pragma once
// Hops to the main (GUI) thread.
#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <functional>
#include <utility>

// Hands `fn` to the application's event loop from any thread, also while the application is
// being destroyed: once its destruction has begun, nothing more is handed over and the answer is
// false. (A background thread that outlives the application, such as the keyring worker at exit,
// must not touch it.)
bool postToApplication(std::function<void()> fn);

// Runs `fn` later on the thread of `context` (a main-thread object). When `context` is
// destroyed before then, `fn` does not run: the call holds the context weakly.
template <typename F>
void runOnMain(const QObject* context, F&& fn) {
  QMetaObject::invokeMethod(const_cast<QObject*>(context), std::forward<F>(fn), Qt::QueuedConnection);
}

// Runs `fn` later on the main thread, unless the application is gone by then.
template <typename F>
void runOnMain(F&& fn) {
  (void)postToApplication(std::function<void()>(std::forward<F>(fn)));
}

inline bool isMainThread() {
  return QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread();
}
