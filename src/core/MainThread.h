#pragma once
// Hops to the main (GUI) thread.
#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <utility>

// Runs `fn` later on the thread of `context` (a main-thread object). When `context` is
// destroyed before then, `fn` does not run: the call holds the context weakly.
template <typename F>
void runOnMain(const QObject* context, F&& fn) {
  QMetaObject::invokeMethod(const_cast<QObject*>(context), std::forward<F>(fn), Qt::QueuedConnection);
}

// Runs `fn` later on the main thread.
template <typename F>
void runOnMain(F&& fn) {
  runOnMain(QCoreApplication::instance(), std::forward<F>(fn));
}

inline bool isMainThread() {
  return QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread();
}
