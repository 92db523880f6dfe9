#pragma once
// The test keyring reached directly, by (service, account), without Keychain (which trims what it
// reads and bounds its waits): for putting items in place before a test and checking what it
// stored. Blocking calls on the session bus of the process (scripts/test starts one with an
// unlocked keyring); any thread.
#include <QByteArray>
#include <QString>
#include <optional>

namespace testsupport {

// Empty when the test keyring takes a new item into its default collection, as the
// application's writes do; otherwise why not.
QString keyringProblem();

// The item's bytes, whatever their content type; nullopt when there is none.
std::optional<QByteArray> rawRead(const QString& service, const QString& account);
// `collection` is a collection alias: "default", or "session" (gnome-keyring's in-memory
// collection, which stays unlocked when the default one is locked).
bool rawWrite(const QString& service, const QString& account, const QByteArray& bytes,
              const char* contentType = "application/octet-stream", const char* collection = "default");
// How many items match (-1 when the keyring could not be asked).
int itemCount(const QString& service, const QString& account);
void rawDelete(const QString& service, const QString& account);
// Locks the keyring's default collection (as the desktop does on idle); empty on success, else why not.
QString lockDefaultCollection();

}  // namespace testsupport
