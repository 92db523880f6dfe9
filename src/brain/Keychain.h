#pragma once
// Secrets in the desktop keyring (the Secret Service, through libsecret): one generic-password item
// per (service, account) pair, found by the attributes "service" and "account" only.
//
// Every keyring call runs on one long-lived worker thread ("keyring"), one call after another in the
// order they were made, so that a write is always seen by a later read and a delete by a later
// write. A caller either waits for its answer (the blocking forms, for threads other than the main
// thread) or gets it later through a callback on the thread of a context object (the asynchronous
// forms, for the main thread).
//
// No caller waits longer than `timeout()` from the moment it made its call. A call that overruns
// while it runs is cancelled; a call still waiting behind a keyring that does not answer is given up
// when its own time runs out and never runs later (its caller was told it failed). A keyring that is
// missing, locked behind a prompt or silent thus gives up with an error instead of hanging. Without a
// session bus the calls fail at once (no bus is ever autolaunched). Keyring errors are written to the
// log (tag "keys") with the account and the keyring's error text, never with a secret.
#include <QString>
#include <chrono>
#include <functional>
#include <optional>

class QObject;

namespace Keychain {

// The tag of the log lines about keys and the keyring.
inline const QString logTag = QStringLiteral("keys");

// The service of every item this application keeps.
inline constexpr const char* defaultService = "com.oakhollow.quillmere";

// What kind of failure a keyring call met, beside its text: callers decide by this.
enum class Fault {
  none,         // the keyring answered (an item may still be missing)
  unavailable,  // no keyring can be reached: no session bus, or no Secret Service on it
  locked,       // the item or collection is locked
  noAnswer,     // the keyring did not answer in time (it may wait for a password)
  failed,       // any other failure
};

// A failed call's account: its kind and the keyring's text. Converts to the text, so that a
// caller that only shows it can take it as a QString.
struct Error {
  Fault fault = Fault::none;
  QString text;
  bool isEmpty() const { return fault == Fault::none; }
  operator const QString&() const { return text; }  // NOLINT: implicit on purpose
};

// ---- Blocking: wait for the answer (never on the main thread while the application runs) ----

// The stored text of the item, trimmed of white space and line breaks at both ends (it may be
// empty). Absent when there is no item, when its bytes are not UTF-8 text, or when the keyring
// failed; in the last case `error` (when given) receives the keyring's error text, otherwise it is
// cleared.
std::optional<QString> read(const QString& account, const QString& service = defaultService,
                            QString* error = nullptr, Fault* fault = nullptr);

// Replaces the item with a fresh one holding `value`'s UTF-8 bytes exactly as given. True only when
// the new item was stored; otherwise `error` (when given) says why.
bool write(const QString& account, const QString& value, const QString& service = defaultService,
           QString* error = nullptr, Fault* fault = nullptr);

// Deletes every item of the account. True only when an item was deleted: a missing item gives false
// with a cleared `error`; a keyring failure gives false and its text in `error`.
bool deleteItem(const QString& account, const QString& service = defaultService, QString* error = nullptr);

// ---- Asynchronous: the answer arrives later ----
//
// Each returns at once. `done` (which may be empty) runs exactly once on the thread of `context`,
// with the same results and errors as the blocking form, unless `context` is destroyed first. The
// time limit is kept by a timer of the application object, so an application must exist.

using ReadDone = std::function<void(const std::optional<QString>& value, const Error& error)>;
using WriteDone = std::function<void(bool stored, const Error& error)>;
using DeleteDone = std::function<void(bool deleted, const Error& error)>;

void readAsync(const QString& account, const QObject* context, ReadDone done,
               const QString& service = defaultService);
void writeAsync(const QString& account, const QString& value, const QObject* context, WriteDone done,
                const QString& service = defaultService);
void deleteAsync(const QString& account, const QObject* context, DeleteDone done,
                 const QString& service = defaultService);

// The longest a caller waits for one keyring call (5 s unless changed). A change applies to calls
// made after it. Thread-safe.
std::chrono::milliseconds timeout();
void setTimeout(std::chrono::milliseconds limit);

}  // namespace Keychain
