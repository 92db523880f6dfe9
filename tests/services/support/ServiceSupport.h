#pragma once
// Helpers for the service suites: a small HTTP server on 127.0.0.1 that records what it receives,
// another build version for a while, and running a program to its end. The log lines written
// during a test: testsupport::LogTail.
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "LogTail.h"

namespace httplib {
class Server;
}

namespace servicesupport {

struct Request {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string> headers;  // names in lower case
  QByteArray body;
  QByteArray header(const std::string& lowerName) const;
};

struct Reply {
  int status = 200;
  QByteArray body;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers = {};  // further header lines (name, value)
};

// Answers every GET and POST with what `responder` returns; records each request.
class FakeServer {
 public:
  using Responder = std::function<Reply(const Request&)>;
  explicit FakeServer(Responder responder);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // "http://127.0.0.1:<port>"
  QString base() const;
  std::vector<Request> requests() const;
  std::size_t count() const;

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  Responder responder_;
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
};

// The shared log tail (LogTail.h), also by this name.
using testsupport::LogTail;

// Pretends to be a build with another version text while it lives.
struct VersionGuard {
  explicit VersionGuard(const QString& version);
  ~VersionGuard();
  VersionGuard(const VersionGuard&) = delete;
  VersionGuard& operator=(const VersionGuard&) = delete;
};

// Runs a program and waits for it; true when it exited with 0.
bool run(const QString& program, const QStringList& args, QString* output = nullptr, int timeoutMs = 10000);

}  // namespace servicesupport
