#pragma once
// Helpers shared by the test suites.
#include <QByteArray>
#include <QString>
#include <chrono>
#include <functional>
#include <string>

namespace testsupport {

// The temporary folder that HOME and the XDG folders point into for this test process.
QString sandboxDir();

// Path of a file in tests/fixtures.
QString fixturePath(const QString& name);

// Runs the Qt event loop until pred() holds or the time runs out; returns pred().
bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Reads a whole file as bytes (empty when missing).
QByteArray readFile(const QString& path);

// A file's or folder's rights in octal, "700"; empty when it is missing. A link is not followed.
std::string modeOf(const QString& path);

// Sets an environment variable for the life of the guard, then puts back what was there.
class EnvGuard {
 public:
  EnvGuard(const char* name, const QByteArray& value);
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  const char* name_;
  bool had_;
  QByteArray old_;
};

}  // namespace testsupport
