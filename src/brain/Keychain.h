#pragma once
// Secrets in the desktop keyring (the Secret Service, through libsecret): one generic-password item
// per (service, account) pair, found by the attributes "service" and "account" only.
//
// Every call blocks the calling thread until the keyring answers, but never longer than
// `timeout()`: a keyring that is missing, locked behind a prompt or silent gives up with an error
// instead of hanging. Without a session bus the calls fail at once (no bus is ever autolaunched).
// Keyring errors are written to the log (tag "keys") with the account and the keyring's error
// text, never with a secret.
#include <QString>
#include <chrono>
#include <optional>

namespace Keychain {

// The service of every item this application keeps.
inline constexpr const char* defaultService = "com.oakhollow.quillmere";

// The stored text of the item, trimmed of white space and line breaks at both ends (it may be
// empty). Absent when there is no item, when its bytes are not UTF-8 text, or when the keyring
// failed; in the last case `error` (when given) receives the keyring's error text, otherwise it is
// cleared.
std::optional<QString> read(const QString& account, const QString& service = defaultService,
                            QString* error = nullptr);

// Replaces the item with a fresh one holding `value`'s UTF-8 bytes exactly as given. True only when
// the new item was stored; otherwise `error` (when given) says why.
bool write(const QString& account, const QString& value, const QString& service = defaultService,
           QString* error = nullptr);

// Deletes every item of the account. True only when an item was deleted: a missing item gives false
// with a cleared `error`; a keyring failure gives false and its text in `error`.
bool deleteItem(const QString& account, const QString& service = defaultService, QString* error = nullptr);

// The longest a single keyring call may take (5 s unless changed). Thread-safe.
std::chrono::milliseconds timeout();
void setTimeout(std::chrono::milliseconds limit);

}  // namespace Keychain
