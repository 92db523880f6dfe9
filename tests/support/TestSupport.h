#pragma once
// Helpers shared by the test suites.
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

// A file's or folder's rights in octal, "700", without following a link; empty when it is missing.
std::string modeOf(const QString& path);

}  // namespace testsupport
