/*
 * Talks to the keyring service through libsecret's blocking calls, for test set-up and checks.
 * Every item is addressed by the attribute pair that schema() declares. Each function passes a
 * null GError in, hands it to takeError() afterwards and drops its own references to what
 * libsecret returned, so callers get only plain values, counts and flags.
 */
#include "RawKeyring.h"

// GLib's headers use the word "signals", which Qt defines as a macro.
#pragma push_macro("signals")
#undef signals
#include <libsecret/secret.h>
#pragma pop_macro("signals")

namespace testsupport {

namespace {

// The items' attributes as Keychain writes them; any schema name matches.
const SecretSchema* schema() {
  // Static, so the pointer handed out stays valid for the whole run. The empty braces zero the
  // attribute slots after the two set here, and a null name ends the list.
  static const SecretSchema s = [] {
    SecretSchema v{};
    v.name = "org.freedesktop.Secret.Generic";
    v.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    v.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    v.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return v;
  }();
  return &s;
}

// Takes ownership: the message is copied before the error is freed, so the caller's pointer must
// not be used again. Null gives an empty string, which callers read as success.
QString takeError(GError* error) {
  if (!error) return {};
  QString text = QString::fromUtf8(error->message);
  g_error_free(error);
  return text;
}

}  // namespace

QString keyringProblem() {
  if (qgetenv("DBUS_SESSION_BUS_ADDRESS").isEmpty())
    return QStringLiteral("DBUS_SESSION_BUS_ADDRESS is not set: run the tests through scripts/test, which starts "
                          "a private bus with an unlocked keyring");
  // The keyring must take a new item into its default collection, as the application's writes do.
  SecretValue* value = secret_value_new("probe", -1, "text/plain");
  GError* error = nullptr;
  secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, "quillmere test probe", value, nullptr, &error,
                                    "service", "quillmere.test.probe", "account", "probe", nullptr);
  secret_value_unref(value);
  const QString text = takeError(error);
  // Done even after a failed store; the error text is already taken, and rawDelete() keeps its
  // own.
  rawDelete(QStringLiteral("quillmere.test.probe"), QStringLiteral("probe"));
  if (text.isEmpty()) return {};
  return QStringLiteral("the test keyring cannot store an item (%1); is another gnome-keyring-daemon, started by "
                        "D-Bus activation, holding org.freedesktop.secrets on the test bus?")
      .arg(text);
}

std::optional<QByteArray> rawRead(const QString& service, const QString& account) {
  GError* error = nullptr;
  SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &error, "service",
                                                          service.toUtf8().constData(), "account",
                                                          account.toUtf8().constData(), nullptr);
  takeError(error);
  // A failed lookup ends here too, so nullopt means either no item or no answer.
  if (!value) return std::nullopt;
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  // Copied by length before the unref, since the buffer belongs to the value; zero bytes inside a
  // secret survive.
  QByteArray result(bytes, qsizetype(length));
  secret_value_unref(value);
  return result;
}

bool rawWrite(const QString& service, const QString& account, const QByteArray& bytes, const char* contentType,
              const char* collection) {
  SecretValue* value = secret_value_new(bytes.constData(), bytes.size(), contentType);
  GError* error = nullptr;
  const bool ok = secret_password_store_binary_sync(schema(), collection, "quillmere test item", value,
                                                    nullptr, &error, "service", service.toUtf8().constData(),
                                                    "account", account.toUtf8().constData(), nullptr);
  secret_value_unref(value);
  takeError(error);
  return ok;
}

int itemCount(const QString& service, const QString& account) {
  GError* error = nullptr;
  // Without SECRET_SEARCH_ALL libsecret returns only the first match, and duplicates would go
  // uncounted.
  GList* found = secret_password_search_sync(schema(), SECRET_SEARCH_ALL, nullptr, &error, "service",
                                             service.toUtf8().constData(), "account",
                                             account.toUtf8().constData(), nullptr);
  const int count = int(g_list_length(found));
  g_list_free_full(found, g_object_unref);
  // A null list has length 0, so only the error tells a failed search (-1) from one that matched
  // nothing (0).
  return takeError(error).isEmpty() ? count : -1;
}

void rawDelete(const QString& service, const QString& account) {
  GError* error = nullptr;
  secret_password_clear_sync(schema(), nullptr, &error, "service", service.toUtf8().constData(), "account",
                             account.toUtf8().constData(), nullptr);
  takeError(error);
}

QString lockDefaultCollection() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (!service) return takeError(error);
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  QString problem = takeError(error);
  if (collection) {
    GList* objects = g_list_append(nullptr, collection);
    // Reusing error is fine: a collection came back, so the lookup left it null, as GLib requires
    // for the next call.
    secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
    problem = takeError(error);
    g_list_free(objects);
    g_object_unref(collection);
  } else if (problem.isEmpty()) {
    problem = QStringLiteral("no default collection");
  }
  g_object_unref(service);
  return problem;
}

}  // namespace testsupport
