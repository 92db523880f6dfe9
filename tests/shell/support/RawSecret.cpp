// glib's headers use the word "signals", which Qt defines as a macro: keep Qt out of this file.
#include "RawSecret.h"

#include <libsecret/secret.h>

namespace rawsecret {
namespace {
// Built on first use and kept for the life of the process, so the pointer stays valid. The zeroed
// entry after the two attributes ends the list for libsecret. DONT_MATCH_NAME makes lookups go by
// service and account alone, so items stored under another schema name are found too.
const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema v{};
    v.name = "org.quillmere.test";
    v.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    v.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    v.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return v;
  }();
  return &s;
}
}  // namespace

// An error and a missing item both give nullopt. The text is returned untrimmed.
std::optional<std::string> read(const std::string& service, const std::string& account) {
  GError* err = nullptr;
  gchar* value = secret_password_lookup_sync(schema(), nullptr, &err, "service", service.c_str(), "account",
                                             account.c_str(), nullptr);
  if (err) g_error_free(err);
  if (!value) return std::nullopt;
  std::string out(value);
  secret_password_free(value);
  return out;
}

// An item with the same service and account is replaced.
bool write(const std::string& service, const std::string& account, const std::string& value) {
  GError* err = nullptr;
  const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, "quillmere test", value.c_str(),
                                                 nullptr, &err, "service", service.c_str(), "account",
                                                 account.c_str(), nullptr);
  if (err) g_error_free(err);
  return ok;
}

// Failures are dropped, and a missing item is not an error.
void remove(const std::string& service, const std::string& account) {
  GError* err = nullptr;
  secret_password_clear_sync(schema(), nullptr, &err, "service", service.c_str(), "account", account.c_str(), nullptr);
  if (err) g_error_free(err);
}

}  // namespace rawsecret
