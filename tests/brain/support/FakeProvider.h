#pragma once
// Fake AI provider servers on 127.0.0.1 for the brain suites: a small HTTP/1.1 server (one thread
// per connection, one request per connection) that records every request it receives (method,
// path, headers, body) and answers what the test's responder returns. Replies can be held back
// until the test releases them or delayed; DroppingServer hangs up without answering.
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "brain/ApiKeyStore.h"

namespace fakeprovider {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  QByteArray body;

  // The value of the first header with this name (case-insensitive); empty when absent.
  QByteArray header(const std::string& name) const;
  bool hasHeader(const std::string& name) const;
  // Every header value joined, for checks that something was never sent.
  QByteArray allHeaderValues() const;
};

struct Reply {
  Reply(int status_ = 200, QByteArray body_ = {}, std::string contentType_ = "application/json")
      : status(status_), body(std::move(body_)), contentType(std::move(contentType_)) {}

  int status = 200;
  QByteArray body;
  std::string contentType = "application/json";
  std::chrono::milliseconds delay{0};  // waits this long before answering (ends early when the server stops)
  std::vector<std::pair<std::string, std::string>> headers;  // further response headers
  // When set, the Content-Length announced instead of the body's size (a longer one cuts the body off).
  std::optional<size_t> declaredLength;
};

// A reply body in the provider's success shape carrying `text` as the model's answer.
QByteArray successBody(LLMProvider provider, const QString& text);
// A 200 reply in the provider's success shape.
Reply success(LLMProvider provider, const QString& text);
// A reply with a JSON panels object (highlights and advice as given).
Reply panelsReply(LLMProvider provider, const QString& summary, const QStringList& highlights = {},
                  const QStringList& advice = {});

class FakeProvider {
 public:
  using Responder = std::function<Reply(const RecordedRequest&)>;

  explicit FakeProvider(Responder responder = {});
  ~FakeProvider();  // releases held replies, stops the server and waits for its threads
  FakeProvider(const FakeProvider&) = delete;
  FakeProvider& operator=(const FakeProvider&) = delete;

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  QString baseUrl() const;  // http://127.0.0.1:<port>
  // Points the preference "hosts.<raw value>" at this server.
  void serve(LLMProvider provider) const;

  void setResponder(Responder responder);
  // Replies wait until release() (or the end of the server).
  void hold();
  void release();
  // Requests that have arrived (including ones whose reply is held).
  std::vector<RecordedRequest> requests() const;
  size_t requestCount() const;
  // Blocks the calling thread (no event loop) until `count` requests have arrived.
  bool waitForRequests(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  void serveConnection(int fd);

  int listenFd_ = -1;
  int port_ = 0;
  std::thread acceptThread_;
  std::vector<std::thread> connectionThreads_;  // guarded by mutex_
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Responder responder_;
  std::vector<RecordedRequest> requests_;
  bool held_ = false;
  bool stopping_ = false;
  std::atomic<bool> stopFlag_{false};
};

// A server that reads each request and closes the connection without answering.
class DroppingServer {
 public:
  DroppingServer();
  ~DroppingServer();
  DroppingServer(const DroppingServer&) = delete;
  DroppingServer& operator=(const DroppingServer&) = delete;
  bool ok() const { return port_ > 0; }
  QString baseUrl() const;
  void serve(LLMProvider provider) const;
  size_t connectionCount() const { return connections_.load(); }

 private:
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> connections_{0};
  std::thread thread_;
};

}  // namespace fakeprovider
