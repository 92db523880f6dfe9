#include "brain/Keychain.h"

// GLib's headers use the word "signals", which Qt defines as a macro.
#pragma push_macro("signals")
#undef signals
#include <libsecret/secret.h>
#pragma pop_macro("signals")

#include <QFileInfo>
#include <QStringDecoder>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/Background.h"
#include "core/Log.h"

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
// libsecret would try to autolaunch one, which can end in a password prompt nobody answers.
QString missingBus() {
  if (!qgetenv("DBUS_SESSION_BUS_ADDRESS").trimmed().isEmpty()) return {};
  const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
  if (!runtime.isEmpty() && QFileInfo::exists(QString::fromLocal8Bit(runtime) + QStringLiteral("/bus"))) return {};
  return QStringLiteral("no D-Bus session bus (DBUS_SESSION_BUS_ADDRESS is not set), so no secret service");
}

// What one keyring call produced. Filled in on the worker thread.
struct Outcome {
  bool success = false;  // read: an item was found; write: stored; delete: something was deleted
  QByteArray data;       // read: the item's bytes
  QString error;         // the keyring's error text; empty when the keyring answered normally
};

struct Call {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  Outcome outcome;
  GCancellable* cancellable = g_cancellable_new();
  ~Call() { g_object_unref(cancellable); }
};

QString takeError(GError* error) {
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

// Runs `body` on a thread of its own and waits for it at most `timeout()`. A call that overruns is
// cancelled and abandoned (its thread finishes on its own whenever the keyring lets go of it).
Outcome runBounded(std::function<void(GCancellable*, Outcome&)> body) {
  if (const QString bus = missingBus(); !bus.isEmpty()) return Outcome{false, {}, bus};
  auto call = std::make_shared<Call>();
  const auto task = [call, body = std::move(body)] {
    Outcome outcome;
    body(call->cancellable, outcome);
    {
      std::lock_guard lock(call->m);
      call->outcome = std::move(outcome);
      call->done = true;
    }
    call->cv.notify_all();
  };
  if (!runInBackground(QStringLiteral("keys"), QStringLiteral("a keyring call"), task))
    return Outcome{false, {}, QStringLiteral("could not start the keyring call")};

  const std::chrono::milliseconds limit = timeout();
  std::unique_lock lock(call->m);
  if (call->cv.wait_for(lock, limit, [&] { return call->done; })) return std::move(call->outcome);
  g_cancellable_cancel(call->cancellable);
  const bool returned = call->cv.wait_for(lock, cancelGrace, [&] { return call->done; });
  if (returned && call->outcome.error.isEmpty()) return std::move(call->outcome);  // just made it
  return Outcome{false, {},
                 QStringLiteral("the secret service did not answer within %1 ms (the keyring may be waiting for a password)")
                     .arg(limit.count())};
}

void logFailure(const char* operation, const QString& account, const QString& service, const QString& error) {
  QString where = QStringLiteral("'%1'").arg(account);
  if (service != QLatin1String(defaultService)) where += QStringLiteral(" of service '%1'").arg(service);
  Log::shared().write(QStringLiteral("keys"),
                      QStringLiteral("desktop keyring %1 of %2 failed: %3").arg(QLatin1String(operation), where, error));
}

}  // namespace

std::chrono::milliseconds timeout() { return std::chrono::milliseconds(timeoutMs.load()); }

void setTimeout(std::chrono::milliseconds limit) { timeoutMs.store(std::max<long long>(1, limit.count())); }

std::optional<QString> read(const QString& account, const QString& service, QString* error) {
  const std::string acc = account.toStdString(), svc = service.toStdString();
  const Outcome out = runBounded([acc, svc](GCancellable* cancellable, Outcome& o) {
    GError* err = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(schema(), cancellable, &err, "service", svc.c_str(),
                                                            "account", acc.c_str(), nullptr);
    o.error = takeError(err);
    if (!value) {
      if (o.error.isEmpty() && hasLockedItem(svc, acc, cancellable)) o.error = QLatin1String(lockedItem);
      return;
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    o.data = QByteArray(bytes, qsizetype(length));
    o.success = true;
    secret_value_unref(value);
  });
  if (error) *error = out.error;
  if (!out.error.isEmpty()) {
    logFailure("read", account, service, out.error);
    return std::nullopt;
  }
  if (!out.success) return std::nullopt;
  // Stateless: a sequence cut off at the end is an error too, not a remainder held back (a damaged
  // secret must not reach a provider with its last character quietly dropped).
  QStringDecoder decoder(QStringDecoder::Utf8,
                         QStringConverter::Flag::ConvertInitialBom | QStringConverter::Flag::Stateless);
  const QString text = decoder.decode(out.data);
  if (decoder.hasError()) return std::nullopt;
  return text.trimmed();
}

bool write(const QString& account, const QString& value, const QString& service, QString* error) {
  const std::string acc = account.toStdString(), svc = service.toStdString();
  const std::string label = QStringLiteral("Quillmere: %1").arg(account).toStdString();
  const QByteArray bytes = value.toUtf8();
  const Outcome out = runBounded([acc, svc, label, bytes](GCancellable* cancellable, Outcome& o) {
    GError* err = nullptr;
    // Whatever was stored before goes first, so the new item carries only our attributes.
    secret_password_clear_sync(schema(), cancellable, &err, "service", svc.c_str(), "account", acc.c_str(), nullptr);
    if (err) g_error_free(err), err = nullptr;
    SecretValue* secret = secret_value_new(bytes.constData(), bytes.size(), "text/plain");
    o.success = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret,
                                                  cancellable, &err, "service", svc.c_str(), "account",
                                                  acc.c_str(), nullptr);
    secret_value_unref(secret);
    o.error = takeError(err);
    if (!o.success && o.error.isEmpty()) o.error = QStringLiteral("the secret service did not store the item");
  });
  if (error) *error = out.error;
  if (!out.error.isEmpty()) {
    logFailure("write", account, service, out.error);
    return false;
  }
  return out.success;
}

bool deleteItem(const QString& account, const QString& service, QString* error) {
  const std::string acc = account.toStdString(), svc = service.toStdString();
  const Outcome out = runBounded([acc, svc](GCancellable* cancellable, Outcome& o) {
    GError* err = nullptr;
    o.success = secret_password_clear_sync(schema(), cancellable, &err, "service", svc.c_str(), "account",
                                           acc.c_str(), nullptr);
    o.error = takeError(err);
    if (!o.success && o.error.isEmpty() && hasLockedItem(svc, acc, cancellable)) o.error = QLatin1String(lockedItem);
  });
  if (error) *error = out.error;
  if (!out.error.isEmpty()) {
    logFailure("delete", account, service, out.error);
    return false;
  }
  return out.success;
}

}  // namespace Keychain
