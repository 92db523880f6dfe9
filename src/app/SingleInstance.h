#pragma once
// One running Quillmere per user configuration. The first launch claims a lock and listens on a
// local socket, both in the user's private runtime folder and named after the configuration
// folder (so launches with another configuration, such as another HOME, run side by side); a
// later launch finds the lock taken, asks the running program through the socket to bring its
// overlay forward, and ends without starting anything of its own. The kernel frees the lock
// when its holder ends, also in a crash, and a socket left behind by a crash is replaced.
//
// The claim and the request need no application object and no display; the answers are served
// on the main thread's event loop.
#include <QPointer>
#include <QString>
#include <chrono>
#include <functional>

class QLocalServer;

class SingleInstance {
 public:
  enum class Role {
    primary,    // this process runs the application
    secondary,  // another process runs it
    unguarded,  // no private runtime folder: the application runs without the guard
  };
  enum class Outcome {
    broughtForward,  // the running program answered
    becamePrimary,   // it ended meanwhile: this process runs the application now
    noAnswer,        // it holds the lock but did not answer in time
  };

  // Claims the instance of the configuration folder `configDir`.
  explicit SingleInstance(const QString& configDir);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  Role role() const { return role_; }
  // Why the guard is off (unguarded), for a log line.
  const QString& problem() const { return problem_; }
  const QString& socketPath() const { return socketPath_; }
  const QString& lockPath() const { return lockPath_; }
  // The process id that the lock's holder wrote into the lock file (0 when unknown).
  qint64 holderPid() const;

  // Secondary: asks the running program to bring its overlay forward and waits up to `timeout`
  // for its answer. When the lock comes free meanwhile, this process claims it instead.
  Outcome bringRunningForward(std::chrono::milliseconds timeout);

  // Primary, once the application object exists: each later launch runs `onLaunch` on the main
  // thread and is answered after it.
  void serve(std::function<void()> onLaunch);

  // The folder for the lock and the socket: $XDG_RUNTIME_DIR when it is the user's own and no one
  // else may write to it (Paths::userRuntimeDir()), else a private folder of the user under the
  // temporary folder; empty (and `problem`) when neither.
  static QString runtimeFolder(QString* problem);
  // The name shared by one configuration folder's lock and socket.
  static QString keyFor(const QString& configDir);

 private:
  bool tryLock();
  bool listenNow();

  Role role_ = Role::unguarded;
  QString problem_;
  QString lockPath_;
  QString socketPath_;
  int lockFd_ = -1;
  int listenFd_ = -1;
  QPointer<QLocalServer> server_;
};
