#include "brain/Keychain.h"

// GLib's headers use the word "signals", which Qt defines as a macro.
#pragma push_macro("signals")
#undef signals
#include <libsecret/secret.h>
#pragma pop_macro("signals")

#include <QCoreApplication>
#include <QFile>
#include <QPointer>
#include <QStringDecoder>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "core/Background.h"
#include "core/Log.h"
#include "core/Paths.h"

namespace Keychain {

namespace {

std::atomic<long long> timeoutMs{5000};

// After a call overran its time limit it is cancelled; this is how long it then gets to return.
constexpr std::chrono::milliseconds cancelGrace{300};

// Items are matched by "service" and "account" only, whatever schema name stored them.
const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema v{};
    v.name = "org.freedesktop.Secret.Generic";
    v.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    v.attributes[0].name = "service";
    v.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    v.attributes[1].name = "account";
    v.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    v.attributes[2].name = nullptr;
    return v;
  }();
  return &s;
}

// Why no keyring call can be made at all, or empty when a session bus is there. Without a bus
// libsecret would try to autolaunch one, which can end in a password prompt nobody answers. The
// bus of the runtime folder counts only in a folder that is the user's alone, and only when the
// user's own: in a folder others may write to, another account could plant a bus that hears the
// keys.
QString missingBus() {
  if (!qgetenv("DBUS_SESSION_BUS_ADDRESS").trimmed().isEmpty()) return {};
  if (const QString runtime = Paths::userRuntimeDir(); !runtime.isEmpty()) {
    struct stat st {};
    const QByteArray bus = QFile::encodeName(runtime + QStringLiteral("/bus"));
    if (::lstat(bus.constData(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::getuid()) return {};
  }
  return QStringLiteral("no D-Bus session bus (DBUS_SESSION_BUS_ADDRESS is not set), so no secret service");
}

// What one keyring call produced. Filled in on the worker thread.
struct Outcome {
  bool success = false;  // read: an item was found; write: stored; delete: something was deleted
  QByteArray data;       // read: the item's bytes
  QString error;         // the keyring's error text; empty when the keyring answered normally
  Fault fault = Fault::none;
};

// A failed call's outcome.
Outcome failure(Fault fault, const QString& error) { return Outcome{false, {}, error, fault}; }

using Body = std::function<void(GCancellable*, Outcome&)>;
using Clock = std::chrono::steady_clock;

// The kind of a GLib error from libsecret.
Fault faultOf(const GError* error) {
  if (!error) return Fault::none;
  if (error->domain == G_DBUS_ERROR) {
    switch (error->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_FORK_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_NO_MEMORY:
      case G_DBUS_ERROR_SPAWN_CONFIG_INVALID:
      case G_DBUS_ERROR_SPAWN_SETUP_FAILED:
      case G_DBUS_ERROR_SPAWN_FILE_INVALID:
      case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
        return Fault::unavailable;
      case G_DBUS_ERROR_TIMEOUT:
      case G_DBUS_ERROR_TIMED_OUT:
      case G_DBUS_ERROR_NO_REPLY:
        return Fault::noAnswer;
      default:
        break;
    }
  }
  // A call cancelled here ran out of time.
  if (error->domain == G_IO_ERROR && (error->code == G_IO_ERROR_TIMED_OUT || error->code == G_IO_ERROR_CANCELLED))
    return Fault::noAnswer;
  if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) return Fault::locked;
  return Fault::failed;
}

// The text and kind of a libsecret error, which it frees.
QString takeError(GError* error, Fault* fault = nullptr) {
  if (fault) *fault = faultOf(error);
  if (!error) return {};
  QString text = QString::fromUtf8(error->message);
  if (text.isEmpty()) text = QStringLiteral("unknown keyring error");
  g_error_free(error);
  return text;
}

// True when the account has an item that a locked keyring hides from lookups and deletions. Such an
// item is not unlocked here: that would wait on a password prompt.
bool hasLockedItem(const std::string& service, const std::string& account, GCancellable* cancellable) {
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  GError* err = nullptr;
  GList* items = secret_service_search_sync(nullptr, schema(), attributes, SECRET_SEARCH_ALL, cancellable, &err);
  g_hash_table_unref(attributes);
  if (err) g_error_free(err);
  bool locked = false;
  for (GList* i = items; i; i = i->next)
    if (SECRET_IS_ITEM(i->data) && secret_item_get_locked(SECRET_ITEM(i->data))) locked = true;
  g_list_free_full(items, g_object_unref);
  return locked;
}

const char* const lockedItem = "the item is locked in the desktop keyring (unlock the keyring and try again)";

QString overran(std::chrono::milliseconds limit) {
  return QStringLiteral("the secret service did not answer within %1 ms (the keyring may be waiting for a password)")
      .arg(limit.count());
}

QString neverStarted(std::chrono::milliseconds limit) {
  return QStringLiteral("the secret service did not answer within %1 ms (an earlier keyring call is still waiting "
                        "for it)")
      .arg(limit.count());
}

// One keyring call. The worker runs its body; the caller's time limit gives up on it when the keyring
// takes too long. Whichever comes first settles the call: its caller gets that answer, exactly once.
class Call {
 public:
  // `deliver` (may be empty) receives the answer on whichever thread settles the call.
  Call(Body body, std::chrono::milliseconds limit, std::function<void(const Outcome&)> deliver)
      : body_(std::move(body)), limit_(limit), deadline_(Clock::now() + limit), deliver_(std::move(deliver)) {}
  ~Call() { g_object_unref(cancellable_); }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  // On the worker: runs the body, unless the caller has already been told that the call failed (it
  // then must not happen after all).
  void run() {
    {
      std::lock_guard lock(mutex_);
      if (settled_) return;
      running_ = true;
    }
    Outcome out;
    body_(cancellable_, out);
    {
      std::unique_lock lock(mutex_);
      running_ = false;
      if (settled_) return;  // given up on while it ran
      // The error of a cancelled call is the cancellation; the caller hears why it was cancelled.
      if (cancelled_ && !out.error.isEmpty()) out = failure(Fault::noAnswer, overran(limit_));
      settle(std::move(out), lock);
    }
  }

  // Settles the call at once with an error (it could not be started).
  void fail(Fault fault, const QString& error) {
    std::unique_lock lock(mutex_);
    if (!settled_) settle(failure(fault, error), lock);
  }

  // The time limit has passed. A call still waiting for the worker is given up (it will not run); a
  // running one is cancelled and has `cancelGrace` to return. True when the call is settled.
  bool expire() {
    {
      std::unique_lock lock(mutex_);
      if (settled_) return true;
      if (!running_) {
        settle(failure(Fault::noAnswer, neverStarted(limit_)), lock);
        return true;
      }
      cancelled_ = true;
    }
    g_cancellable_cancel(cancellable_);
    return false;
  }

  // The grace after cancelling has passed too: the call is given up.
  void giveUp() {
    std::unique_lock lock(mutex_);
    if (!settled_) settle(failure(Fault::noAnswer, overran(limit_)), lock);
  }

  // Waits for the answer (the blocking callers).
  Outcome wait() {
    {
      std::unique_lock lock(mutex_);
      if (done_.wait_until(lock, deadline_, [this] { return settled_; })) return outcome_;
    }
    if (!expire()) {
      std::unique_lock lock(mutex_);
      if (done_.wait_for(lock, cancelGrace, [this] { return settled_; })) return outcome_;
    }
    giveUp();
    std::lock_guard lock(mutex_);
    return outcome_;
  }

  std::chrono::milliseconds remaining() const {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now()));
  }

 private:
  // Called with the lock held, which it releases before the answer is handed over.
  void settle(Outcome outcome, std::unique_lock<std::mutex>& lock) {
    settled_ = true;
    outcome_ = std::move(outcome);
    const Outcome answer = outcome_;
    lock.unlock();
    done_.notify_all();
    if (deliver_) deliver_(answer);
  }

  const Body body_;
  const std::chrono::milliseconds limit_;
  const Clock::time_point deadline_;
  const std::function<void(const Outcome&)> deliver_;
  GCancellable* const cancellable_ = g_cancellable_new();
  std::mutex mutex_;
  std::condition_variable done_;
  bool running_ = false;
  bool cancelled_ = false;
  bool settled_ = false;
  Outcome outcome_;
};

// The one thread that makes every keyring call, in the order the calls were made. It is started on
// first use and never stopped: quitting does not wait for a keyring that hangs.
class Worker {
 public:
  static Worker& shared() {
    static Worker* const worker = new Worker;
    return *worker;
  }

  // False when no thread could be started for it.
  bool submit(std::shared_ptr<Call> call) {
    {
      std::lock_guard lock(mutex_);
      if (!thread_.joinable()) {
        thread_ = startThread(logTag, QStringLiteral("the keyring worker"), "keyring", [this] { run(); });
        if (!thread_.joinable()) return false;
      }
      calls_.push_back(std::move(call));
    }
    wake_.notify_one();
    return true;
  }

 private:
  void run() {
    for (;;) {
      std::shared_ptr<Call> call;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return !calls_.empty(); });
        call = std::move(calls_.front());
        calls_.pop_front();
      }
      call->run();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Call>> calls_;
  std::thread thread_;
};

// Hands a call to the worker; a call that cannot be made is settled at once with the reason.
std::shared_ptr<Call> start(Body body, std::function<void(const Outcome&)> deliver) {
  auto call = std::make_shared<Call>(std::move(body), timeout(), std::move(deliver));
  if (const QString bus = missingBus(); !bus.isEmpty())
    call->fail(Fault::unavailable, bus);
  else if (!Worker::shared().submit(call))
    call->fail(Fault::failed, QStringLiteral("could not start the keyring worker"));
  return call;
}

Outcome runBlocking(Body body) { return start(std::move(body), nullptr)->wait(); }

// Makes the call and hands its answer, turned into a result by `finish` on the thread that settles
// it, to `done` on the main thread while `context` lives. The application's timers keep the limit.
template <typename Result>
void runAsync(Body body, const QObject* context, std::function<Result(const Outcome&)> finish,
              std::function<void(const Result&)> done) {
  QCoreApplication* const app = QCoreApplication::instance();
  const QPointer<QObject> target(const_cast<QObject*>(context));
  auto deliver = [app, target, finish = std::move(finish), done = std::move(done)](const Outcome& outcome) {
    const Result result = finish(outcome);  // writes the log line of a failure, also when nobody listens
    if (!done || !app) return;
    QMetaObject::invokeMethod(
        app, [target, done, result] {
          if (target) done(result);
        },
        Qt::QueuedConnection);
  };
  if (!app) {
    deliver(failure(Fault::failed, QStringLiteral("no application is running to wait for the keyring")));
    return;
  }
  std::shared_ptr<Call> call = start(std::move(body), std::move(deliver));
  QTimer::singleShot(call->remaining(), app, [call, app] {
    if (!call->expire()) QTimer::singleShot(cancelGrace, app, [call] { call->giveUp(); });
  });
}

void logFailure(const char* operation, const QString& account, const QString& service, const QString& error) {
  QString where = QStringLiteral("'%1'").arg(account);
  if (service != QLatin1String(defaultService)) where += QStringLiteral(" of service '%1'").arg(service);
  Log::shared().write(logTag,
                      QStringLiteral("desktop keyring %1 of %2 failed: %3").arg(QLatin1String(operation), where, error));
}

// ---- The three operations: what runs on the worker, and what the caller is told ----

Body readBody(const QString& account, const QString& service) {
  return [acc = account.toStdString(), svc = service.toStdString()](GCancellable* cancellable, Outcome& o) {
    GError* err = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(schema(), cancellable, &err, "service", svc.c_str(),
                                                            "account", acc.c_str(), nullptr);
    o.error = takeError(err, &o.fault);
    if (!value) {
      if (o.error.isEmpty() && hasLockedItem(svc, acc, cancellable)) {
        o.error = QLatin1String(lockedItem);
        o.fault = Fault::locked;
      }
      return;
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    o.data = QByteArray(bytes, qsizetype(length));
    o.success = true;
    secret_value_unref(value);
  };
}

struct ReadResult {
  std::optional<QString> value;
  Error error;
};

// The caller's account of a failed outcome (a keyring that answered gives none).
Error errorOf(const Outcome& out) {
  if (out.error.isEmpty()) return {};
  return Error{out.fault == Fault::none ? Fault::failed : out.fault, out.error};
}

ReadResult readResult(const Outcome& out, const QString& account, const QString& service) {
  if (!out.error.isEmpty()) {
    logFailure("read", account, service, out.error);
    return {std::nullopt, errorOf(out)};
  }
  if (!out.success) return {};
  // Stateless: a sequence cut off at the end is an error too, not a remainder held back (a damaged
  // secret must not reach a provider with its last character quietly dropped).
  QStringDecoder decoder(QStringDecoder::Utf8,
                         QStringConverter::Flag::ConvertInitialBom | QStringConverter::Flag::Stateless);
  const QString text = decoder.decode(out.data);
  if (decoder.hasError()) return {};
  return {text.trimmed(), {}};
}

Body writeBody(const QString& account, const QString& value, const QString& service) {
  return [acc = account.toStdString(), svc = service.toStdString(),
          label = QStringLiteral("Quillmere: %1").arg(account).toStdString(),
          bytes = value.toUtf8()](GCancellable* cancellable, Outcome& o) {
    GError* err = nullptr;
    // Whatever was stored before goes first, so the new item carries only our attributes.
    secret_password_clear_sync(schema(), cancellable, &err, "service", svc.c_str(), "account", acc.c_str(), nullptr);
    if (err) g_error_free(err), err = nullptr;
    SecretValue* secret = secret_value_new(bytes.constData(), bytes.size(), "text/plain");
    o.success = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret,
                                                  cancellable, &err, "service", svc.c_str(), "account",
                                                  acc.c_str(), nullptr);
    secret_value_unref(secret);
    o.error = takeError(err, &o.fault);
    if (!o.success && o.error.isEmpty()) {
      o.error = QStringLiteral("the secret service did not store the item");
      o.fault = Fault::failed;
    }
  };
}

Body deleteBody(const QString& account, const QString& service) {
  return [acc = account.toStdString(), svc = service.toStdString()](GCancellable* cancellable, Outcome& o) {
    GError* err = nullptr;
    o.success = secret_password_clear_sync(schema(), cancellable, &err, "service", svc.c_str(), "account",
                                           acc.c_str(), nullptr);
    o.error = takeError(err, &o.fault);
    if (!o.success && o.error.isEmpty() && hasLockedItem(svc, acc, cancellable)) {
      o.error = QLatin1String(lockedItem);
      o.fault = Fault::locked;
    }
  };
}

// Write and delete: true only on success; a failure is logged.
struct Done {
  bool ok = false;
  Error error;
};

std::function<Done(const Outcome&)> doneResult(const char* operation, const QString& account, const QString& service) {
  return [operation, account, service](const Outcome& out) {
    if (!out.error.isEmpty()) {
      logFailure(operation, account, service, out.error);
      return Done{false, errorOf(out)};
    }
    return Done{out.success, {}};
  };
}

}  // namespace

std::chrono::milliseconds timeout() { return std::chrono::milliseconds(timeoutMs.load()); }

void setTimeout(std::chrono::milliseconds limit) { timeoutMs.store(std::max<long long>(1, limit.count())); }

std::optional<QString> read(const QString& account, const QString& service, QString* error, Fault* fault) {
  const ReadResult result = readResult(runBlocking(readBody(account, service)), account, service);
  if (error) *error = result.error.text;
  if (fault) *fault = result.error.fault;
  return result.value;
}

bool write(const QString& account, const QString& value, const QString& service, QString* error, Fault* fault) {
  const Done result = doneResult("write", account, service)(runBlocking(writeBody(account, value, service)));
  if (error) *error = result.error.text;
  if (fault) *fault = result.error.fault;
  return result.ok;
}

bool deleteItem(const QString& account, const QString& service, QString* error) {
  const Done result = doneResult("delete", account, service)(runBlocking(deleteBody(account, service)));
  if (error) *error = result.error.text;
  return result.ok;
}

void readAsync(const QString& account, const QObject* context, ReadDone done, const QString& service) {
  std::function<void(const ReadResult&)> answer;
  if (done) answer = [done = std::move(done)](const ReadResult& r) { done(r.value, r.error); };
  runAsync<ReadResult>(
      readBody(account, service), context,
      [account, service](const Outcome& out) { return readResult(out, account, service); }, std::move(answer));
}

void writeAsync(const QString& account, const QString& value, const QObject* context, WriteDone done,
                const QString& service) {
  std::function<void(const Done&)> answer;
  if (done) answer = [done = std::move(done)](const Done& r) { done(r.ok, r.error); };
  runAsync<Done>(writeBody(account, value, service), context, doneResult("write", account, service),
                 std::move(answer));
}

void deleteAsync(const QString& account, const QObject* context, DeleteDone done, const QString& service) {
  std::function<void(const Done&)> answer;
  if (done) answer = [done = std::move(done)](const Done& r) { done(r.ok, r.error); };
  runAsync<Done>(deleteBody(account, service), context, doneResult("delete", account, service), std::move(answer));
}

}  // namespace Keychain
