#pragma once
// Test helpers for the key storage suites: direct access to keyring items (bypassing Keychain),
// private buses without a working secret service, a keyring daemon stopped while the main thread
// is watched, adding keys and waiting for the keyring's answer, and re-running one test in a child
// process with a different environment (libsecret and GDBus keep their bus connection for the
// process).
#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "RawKeyring.h"
#include "brain/ApiKeyStore.h"

namespace keysupport {

// Raw item access by (service, account), independent of Keychain: the shared test support's.
using testsupport::itemCount;
using testsupport::keyringProblem;
using testsupport::lockDefaultCollection;
using testsupport::rawDelete;
using testsupport::rawRead;
using testsupport::rawWrite;

// A dbus-daemon of our own on which no service can be activated. Stopped (by its id) on destruction.
class BareBus {
 public:
  explicit BareBus(const QString& dir);
  ~BareBus();
  BareBus(const BareBus&) = delete;
  BareBus& operator=(const BareBus&) = delete;
  bool ok() const { return pid_ > 0 && !address_.isEmpty(); }
  const QString& address() const { return address_; }

 private:
  QString address_;
  qint64 pid_ = 0;
};

// A gnome-keyring-daemon (secrets only, unlocked) on the given bus, with its data in `dir`.
// Stopped (by its id) on destruction.
class KeyringDaemon {
 public:
  KeyringDaemon(const QString& dir, const QString& busAddress);
  ~KeyringDaemon();
  KeyringDaemon(const KeyringDaemon&) = delete;
  KeyringDaemon& operator=(const KeyringDaemon&) = delete;
  bool ok() const { return pid_ > 0; }
  // Freezes the daemon (SIGSTOP): it keeps its bus name but answers nothing.
  void freeze();
  // Its process id (to freeze and thaw it from a child process).
  qint64 pid() const { return pid_; }

 private:
  qint64 pid_ = 0;
  bool frozen_ = false;
};

// Stops the keyring daemon `pid` (SIGSTOP) at once and lets it continue (SIGCONT) from a thread of
// its own as soon as the main thread has handled `beats` timer events, or after `limit` at the
// latest. While it is stopped, every keyring call waits; the main thread must go on regardless
// (run its event loop, e.g. with testsupport::waitUntil, until continued()).
class PauseUntilMainThreadBeats {
 public:
  explicit PauseUntilMainThreadBeats(qint64 pid, int beats = 25,
                                     std::chrono::milliseconds limit = std::chrono::seconds(15));
  ~PauseUntilMainThreadBeats();  // continues the daemon if it is still stopped
  PauseUntilMainThreadBeats(const PauseUntilMainThreadBeats&) = delete;
  PauseUntilMainThreadBeats& operator=(const PauseUntilMainThreadBeats&) = delete;
  // Set just before the daemon is sent SIGCONT: an answer seen while this is false came from a
  // keyring that was not stopped.
  bool continued() const { return continued_; }
  // True when the main thread's events, not the time limit, let the daemon continue.
  bool continuedByBeats() const { return byBeats_; }
  int beats() const { return beats_; }

 private:
  QTimer heartbeat_;
  std::atomic<int> beats_{0};
  std::atomic<bool> continued_{false};
  std::atomic<bool> byBeats_{false};
  std::thread thaw_;
};

// Adds a key through `store` and waits until the keyring has answered and the entry is listed.
// The keyring's reason, when it refused the secret, goes to `keyringError` (when given).
ApiKeyEntry addKey(ApiKeyStore& store, LLMProvider provider, const QString& label, const QString& secret,
                   const QString& model = {}, QString* keyringError = nullptr);
// Waits until the store knows whether there was a legacy key to adopt.
bool waitForLegacyCheck(const ApiKeyStore& store);

// Child-process runs: the parent calls runChild() with the full test name and a scenario; the child
// (the same test binary, only that test) sees the scenario through childScenario().
QString childScenario();
struct ChildResult {
  bool finished = false;  // false: it had to be killed after `limit`
  int exitCode = -1;
  QByteArray output;      // standard output and error together
  std::chrono::milliseconds elapsed{0};
};
ChildResult runChild(const QString& testName, const QString& scenario, const QProcessEnvironment& env,
                     std::chrono::milliseconds limit = std::chrono::seconds(60));
// Runs the current test again in a child with `env`, where it sees `scenario`, and expects the
// child to finish in time and pass.
void runCurrentTestInChild(const QString& scenario, const QProcessEnvironment& env);
// The same on the session bus at `busAddress` (the rest of this process's environment kept).
void runCurrentTestOnBus(const QString& scenario, const QString& busAddress);

// The keyring on the bus of runCurrentTestOnOwnBus(): none, a daemon that answers, or one that is
// stopped before the child starts (it keeps its bus name but answers nothing).
enum class BusKeyring { none, answering, frozen };
// Runs the current test again in a child on a bus of its own (BareBus), with a keyring daemon of
// its own (KeyringDaemon) unless `keyring` is none; their data in the sandbox folders
// "<name>-bus" and "<name>-keyring"; both are stopped afterwards. The child sees `scenario` and,
// with a daemon, its process id through childKeyringPid() (to stop and continue it).
void runCurrentTestOnOwnBus(const QString& scenario, const QString& name, BusKeyring keyring);
// In such a child: the process id of its keyring daemon.
qint64 childKeyringPid();

}  // namespace keysupport
