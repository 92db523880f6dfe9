/*
 * Decides by an flock on a per-configuration file whether this process is the one that runs the
 * application, and carries a later launch's request to the process that does. The constructor
 * derives the lock and socket paths and tries the lock; the winner binds the socket at once, the
 * loser may then call bringRunningForward(). Between construction and serve(), connections wait in
 * the kernel's queue on listenFd_; serve() hands that descriptor to a QLocalServer and answers
 * from the event loop. The lock alone decides the role, while the socket is only the way to talk.
 */
#include "app/SingleInstance.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/Paths.h"

namespace {

// Both ends rely on the line end: the server waits for a full line, the client stops reading at
// it.
constexpr char kRequest[] = "activate\n";
constexpr char kAnswer[] = "ok";
constexpr int kMaxLine = 64;
constexpr auto kRetryPause = std::chrono::milliseconds(50);
// A connection that says nothing in this time is dropped.
constexpr int kIdleMs = 5000;

// Reads errno, so call it straight after the failing call, before anything that could change it.
QString systemError(const char* what) {
  return QString::fromLatin1(what) + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno));
}

// A folder that exists, is a folder (not a link to one) and belongs to this user alone.
bool isPrivateFolder(const QByteArray& path) {
  struct stat st {};
  // lstat describes a link itself instead of its target, so a link fails the S_ISDIR test.
  if (::lstat(path.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return false;
  // Any group or other bit rejects the folder: 0700 & 077 is 0 and passes, 0750 & 077 is 050 and
  // does not.
  return (st.st_mode & 077) == 0;
}

bool fillAddress(const QString& path, sockaddr_un& address) {
  const QByteArray bytes = QFile::encodeName(path);
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  // Strictly shorter than sun_path, so that a zero from the memset still ends the string: with
  // Linux's 108 bytes, a path of 107 fits and one of 108 is refused.
  if (std::size_t(bytes.size()) >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, bytes.constData(), std::size_t(bytes.size()));
  return true;
}

}  // namespace

QString SingleInstance::runtimeFolder(QString* problem) {
  // A runtime folder that another account may write to is not used: it could hold the lock.
  if (const QString own = Paths::userRuntimeDir(); !own.isEmpty()) return own;
  const QString fallback = QDir::tempPath() + QStringLiteral("/quillmere-") + QString::number(::getuid());
  const QByteArray bytes = QFile::encodeName(fallback);
  // EEXIST is the normal case after the first launch. An existing folder may be anyone's, which is
  // why the check below follows in both cases.
  if (::mkdir(bytes.constData(), 0700) != 0 && errno != EEXIST) {
    if (problem) *problem = systemError("cannot create ") + QStringLiteral(" (") + fallback + QStringLiteral(")");
    return {};
  }
  if (!isPrivateFolder(bytes)) {
    if (problem) *problem = fallback + QStringLiteral(" is not a private folder of this user");
    return {};
  }
  return fallback;
}

QString SingleInstance::keyFor(const QString& configDir) {
  // Different spellings of one folder must give one key: "/home/a/x/../cfg/" and "/home/a/cfg"
  // hash alike. Links are not resolved, so a path through a link gets a key of its own.
  const QByteArray path = QDir::cleanPath(QDir(configDir).absolutePath()).toUtf8();
  // 16 hex digits are 64 bits of the hash, which keeps the name short for the limited socket path.
  return QString::fromLatin1(QCryptographicHash::hash(path, QCryptographicHash::Sha256).toHex().left(16));
}

// Each early return leaves the role unguarded with the reason in problem_.
SingleInstance::SingleInstance(const QString& configDir) {
  const QString folder = runtimeFolder(&problem_);
  if (folder.isEmpty()) return;
  const QString base = folder + QStringLiteral("/quillmere-") + keyFor(configDir);
  lockPath_ = base + QStringLiteral(".lock");
  socketPath_ = base + QStringLiteral(".socket");
  sockaddr_un address;
  if (!fillAddress(socketPath_, address)) {
    problem_ = QStringLiteral("the socket path is too long: ") + socketPath_;
    return;
  }
  // The file is opened without truncation, because it may hold the running holder's process id.
  // O_CLOEXEC matters for the lock: flock belongs to the open file description, so a child program
  // that inherited it would keep the lock after this process ended.
  lockFd_ = ::open(QFile::encodeName(lockPath_).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lockFd_ < 0) {
    problem_ = systemError("cannot open ") + QStringLiteral(" (") + lockPath_ + QStringLiteral(")");
    return;
  }
  if (tryLock()) {
    role_ = Role::primary;
    // If listening fails, the role stays primary, since the lock is held; problem_ then tells why
    // later launches get no answer.
    listenNow();
  } else if (errno == EWOULDBLOCK) {
    role_ = Role::secondary;
  } else {
    problem_ = systemError("cannot lock ") + QStringLiteral(" (") + lockPath_ + QStringLiteral(")");
  }
}

SingleInstance::~SingleInstance() {
  if (role_ == Role::primary) {
    // The server is a child of the application object and may have gone with it; the QPointer is
    // then null and the delete does nothing.
    delete server_.data();
    if (listenFd_ >= 0) ::close(listenFd_);
    // Removed while the lock is still held, so that it never removes a successor's socket.
    ::unlink(QFile::encodeName(socketPath_).constData());
  }
  // The lock file itself stays. Were it removed, one process could lock the old file and another a
  // new one of the same name, and both would be primary.
  if (lockFd_ >= 0) ::close(lockFd_);  // frees the lock
}

// Never waits: when another process holds the lock it returns false with errno at EWOULDBLOCK,
// which the constructor reads right after the call.
bool SingleInstance::tryLock() {
  int rc;
  do {
    rc = ::flock(lockFd_, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return false;
  // Who holds it, for a later launch's message.
  const QByteArray pid = QByteArray::number(qint64(::getpid())) + '\n';
  // Emptied first, or a shorter number would leave old digits behind: "99\n" written over
  // "12345\n" gives "99\n45\n". Failure is ignored, as the lock counts and not the text.
  if (::ftruncate(lockFd_, 0) == 0) {
    [[maybe_unused]] const ssize_t n = ::pwrite(lockFd_, pid.constData(), std::size_t(pid.size()), 0);
  }
  return true;
}

qint64 SingleInstance::holderPid() const {
  if (lockFd_ < 0) return 0;
  char buffer[32] = {};
  const ssize_t n = ::pread(lockFd_, buffer, sizeof buffer - 1, 0);
  // An empty file or text that is not a number gives 0 too.
  return n > 0 ? QByteArray(buffer, int(n)).trimmed().toLongLong() : 0;
}

// Call with the lock held, since it removes whatever is at the socket path. The constructor has
// already refused a path that is too long, so fillAddress() cannot fail here.
bool SingleInstance::listenNow() {
  sockaddr_un address;
  fillAddress(socketPath_, address);
  // Holding the lock, any socket found here was left by a program that ended without removing it.
  ::unlink(address.sun_path);
  listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listenFd_ < 0) {
    problem_ = systemError("cannot make the socket");
    return false;
  }
  if (::bind(listenFd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(listenFd_, 16) != 0) {
    // The message is made before close(), which may change errno.
    problem_ = systemError("cannot listen on ") + QStringLiteral(" (") + socketPath_ + QStringLiteral(")");
    ::close(listenFd_);
    listenFd_ = -1;
    return false;
  }
  // Launches from now on wait in the queue until the event loop serves them.
  return true;
}

// Each round tries the lock first and then a fresh connection, so a holder that ends midway is
// replaced instead of waited for. The deadline is checked after a round, so even a zero timeout
// makes one try at the lock.
SingleInstance::Outcome SingleInstance::bringRunningForward(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  sockaddr_un address;
  fillAddress(socketPath_, address);
  for (;;) {
    if (tryLock()) {
      role_ = Role::primary;
      listenNow();
      return Outcome::becamePrimary;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The request goes out without its terminating zero: sizeof is 10, 9 bytes are sent.
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end this
    // process.
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) == ssize_t(sizeof kRequest - 1)) {
      QByteArray reply;
      for (;;) {
        // Computed anew for each wait, so that interrupted polls and partial replies cannot
        // stretch the total.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || reply.contains('\n') || reply.size() > kMaxLine) break;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, int(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        char buffer[kMaxLine];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;  // closed without an answer: the program is ending
        reply.append(buffer, int(n));
      }
      ::close(fd);
      if (reply.trimmed() == kAnswer) return Outcome::broughtForward;
    } else if (fd >= 0) {
      ::close(fd);
    }
    if (std::chrono::steady_clock::now() >= deadline) return Outcome::noAnswer;
    // Not listening yet, or ending: ask again shortly, or take over once its lock is free.
    std::this_thread::sleep_for(kRetryPause);
  }
}

void SingleInstance::serve(std::function<void()> onLaunch) {
  // Does nothing unless this process holds a listening socket, and a second call changes nothing
  // while the server lives.
  if (role_ != Role::primary || listenFd_ < 0 || server_) return;
  server_ = new QLocalServer(QCoreApplication::instance());
  if (!server_->listen(qintptr(listenFd_))) {
    problem_ = QStringLiteral("cannot serve ") + socketPath_ + QStringLiteral(": ") + server_->errorString();
    delete server_.data();
    return;
  }
  listenFd_ = -1;  // the server's now
  QLocalServer* server = server_;
  QObject::connect(server, &QLocalServer::newConnection, server, [server, onLaunch] {
    while (QLocalSocket* launch = server->nextPendingConnection()) {
      QObject::connect(launch, &QLocalSocket::disconnected, launch, &QObject::deleteLater);
      // The socket is the timer's context, so a connection deleted earlier takes the timer with
      // it.
      QTimer::singleShot(kIdleMs, launch, [launch] { launch->abort(); launch->deleteLater(); });
      const auto answer = [launch, onLaunch] {
        // A partial line waits for the next readyRead; more than kMaxLine bytes without a line end
        // drop the connection.
        if (!launch->canReadLine()) {
          if (launch->bytesAvailable() > kMaxLine) launch->abort();
          return;
        }
        const QByteArray request = launch->readLine(kMaxLine).trimmed();
        // trimmed() took the line end off, so it is put back for the comparison. Any other request
        // is closed without an answer.
        if (request + '\n' == QByteArray(kRequest)) {
          if (onLaunch) onLaunch();
          launch->write(QByteArray(kAnswer) + '\n');
          launch->flush();
        }
        // Closes after the pending reply has been written.
        launch->disconnectFromServer();
      };
      QObject::connect(launch, &QLocalSocket::readyRead, launch, answer);
      // The request may have arrived before readyRead was connected, and no signal would then
      // announce it.
      answer();
    }
  });
}
