/*
 * Runs small HTTP servers on loopback sockets and points provider host preferences at them. In
 * FakeProvider an accept thread hands each connection to a thread of its own, which parses the
 * request, records it, waits while replies are held, and then sends what the responder returns.
 * One mutex and one condition variable cover the recorded requests, the hold state and the
 * shutdown, so tests can wait for arrivals from another thread. DroppingServer uses the same
 * request parser on a single thread and discards the result. Blocking waits on sockets are cut
 * into 50 ms polls, so the destructors can join their threads soon after setting the stop flag.
 */
#include "FakeProvider.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <sstream>
#include <cctype>
#include <optional>

#include "core/Preferences.h"

namespace fakeprovider {

namespace {

bool sameName(const std::string& a, const std::string& b) {
  // The sizes must be compared first: this form of std::equal takes its length from `a` alone and
  // would read past a shorter `b`.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // std::tolower is undefined for negative values, hence the casts of plain char.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

void pointHost(LLMProvider provider, const QString& url) {
  Preferences::setValue(QStringLiteral("hosts.") + provider.rawValue(), url);
}

// A listening TCP socket on 127.0.0.1 with a port picked by the system; -1 on failure.
int listenOnLoopback(int& port) {
  // Close-on-exec keeps child processes started by a test from inheriting the socket and holding
  // the port open.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port in `address` is still zero here, which makes bind choose a free one; getsockname then
  // writes the chosen port back into `address`. `port` is set only on full success, so a failed
  // server keeps port 0 and its ok() is false.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(address.sin_port);
  return fd;
}

void writeAll(int fd, const QByteArray& bytes) {
  qsizetype done = 0;
  while (done < bytes.size()) {
    // send may take only part of the bytes, so the loop goes on from `done`. MSG_NOSIGNAL turns
    // writing to a client that hung up into an error return; otherwise SIGPIPE would end the whole
    // test process.
    const ssize_t n = ::send(fd, bytes.constData() + done, size_t(bytes.size() - done), MSG_NOSIGNAL);
    if (n <= 0) return;
    done += n;
  }
}

// Reads one request (headers, then a Content-Length body). Absent when the client hangs up, the
// request is malformed, or the server stops.
std::optional<RecordedRequest> readRequest(int fd, const std::atomic<bool>& stop) {
  std::string data;
  size_t headerEnd = std::string::npos;
  size_t bodyLength = 0;
  RecordedRequest request;
  // One deadline for the whole request, not for each read, so a client that trickles bytes cannot
  // extend it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  char buffer[8192];
  for (;;) {
    if (headerEnd == std::string::npos) {
      // Searches all data so far, because the blank line may be split across two reads.
      headerEnd = data.find("\r\n\r\n");
      if (headerEnd != std::string::npos) {
        std::istringstream lines(data.substr(0, headerEnd));
        std::string line;
        std::getline(lines, line);
        std::istringstream first(line);
        std::string version;
        // The line still ends in a carriage return, which the stream skips as white space. The
        // version is read but not checked.
        first >> request.method >> request.path >> version;
        if (request.method.empty() || request.path.empty()) return std::nullopt;
        while (std::getline(lines, line)) {
          if (!line.empty() && line.back() == '\r') line.pop_back();
          const size_t colon = line.find(':');
          if (colon == std::string::npos) continue;
          std::string value = line.substr(colon + 1);
          // With a blank value the search returns npos, and erasing up to npos leaves an empty
          // string.
          value.erase(0, value.find_first_not_of(" \t"));
          request.headers.emplace_back(line.substr(0, colon), value);
        }
        // This lookup needs request.headers filled first. A missing or non-numeric length counts
        // as 0, so the request is then complete right after its headers.
        const QByteArray length = request.header("Content-Length");
        bodyLength = length.isEmpty() ? 0 : size_t(length.toULongLong());
      }
    }
    // The 4 is the blank-line terminator. With headerEnd 60 and a body of 5 bytes, the request is
    // complete at 69 bytes; anything after that is left out of the body.
    if (headerEnd != std::string::npos && data.size() >= headerEnd + 4 + bodyLength) {
      request.body = QByteArray::fromStdString(data.substr(headerEnd + 4, bodyLength));
      return request;
    }
    if (stop || std::chrono::steady_clock::now() > deadline) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    // A timeout only leads back to the stop and deadline checks above.
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return std::nullopt;
    data.append(buffer, size_t(n));
  }
}

}  // namespace

QByteArray RecordedRequest::header(const std::string& name) const {
  // The first match wins. An absent header and one with an empty value look the same here;
  // hasHeader() tells them apart.
  for (const auto& [key, value] : headers)
    if (sameName(key, name)) return QByteArray::fromStdString(value);
  return {};
}

bool RecordedRequest::hasHeader(const std::string& name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return sameName(h.first, name); });
}

QByteArray RecordedRequest::allHeaderValues() const {
  QByteArray all;
  // The newline after each value keeps a search from matching across the end of one value and the
  // start of the next.
  for (const auto& h : headers) all += QByteArray::fromStdString(h.second) + '\n';
  return all;
}

QByteArray successBody(LLMProvider provider, const QString& text) {
  QJsonObject body;
  // The text sits at content[0].text for anthropic, choices[0].message.content for openai and
  // candidates[0].content.parts[0].text for gemini. A new provider needs its own case, or its body
  // stays an empty object.
  switch (provider) {
    case LLMProvider::anthropic:
      body = {{"id", "msg_1"},
              {"type", "message"},
              {"role", "assistant"},
              {"content", QJsonArray{QJsonObject{{"type", "text"}, {"text", text}}}}};
      break;
    case LLMProvider::openai:
      body = {{"id", "chatcmpl-1"},
              {"choices", QJsonArray{QJsonObject{{"index", 0},
                                                 {"message", QJsonObject{{"role", "assistant"}, {"content", text}}},
                                                 {"finish_reason", "stop"}}}}};
      break;
    case LLMProvider::gemini:
      body = {{"candidates", QJsonArray{QJsonObject{
                                 {"content", QJsonObject{{"parts", QJsonArray{QJsonObject{{"text", text}}}},
                                                         {"role", "model"}}},
                                 {"finishReason", "STOP"}}}}};
      break;
  }
  return QJsonDocument(body).toJson(QJsonDocument::Compact);
}

Reply success(LLMProvider provider, const QString& text) { return Reply{200, successBody(provider, text)}; }

Reply panelsReply(LLMProvider provider, const QString& summary, const QStringList& highlights,
                  const QStringList& advice) {
  const QJsonObject panels{{"summary", summary},
                           {"highlights", QJsonArray::fromStringList(highlights)},
                           {"advice", QJsonArray::fromStringList(advice)}};
  // The panels become a string inside the provider's JSON, so a client has to parse twice: first
  // the envelope, then the text in it. Summary "ok" with empty lists gives the text
  // {"advice":[],"highlights":[],"summary":"ok"}.
  return success(provider, QString::fromUtf8(QJsonDocument(panels).toJson(QJsonDocument::Compact)));
}

FakeProvider::FakeProvider(Responder responder) : responder_(std::move(responder)) {
  listenFd_ = listenOnLoopback(port_);
  // Without a socket no thread is started; callers find out through ok().
  if (listenFd_ < 0) return;
  acceptThread_ = std::thread([this] {
    while (!stopFlag_) {
      pollfd p{listenFd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mutex_);
      // The thread uses `this`, so it has to be joined before the object goes away; the destructor
      // does that.
      connectionThreads_.emplace_back([this, fd] { serveConnection(fd); });
    }
  });
}

FakeProvider::~FakeProvider() {
  {
    // Set under the mutex so that a connection thread cannot miss the notification between testing
    // its predicate and going to sleep.
    std::lock_guard lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
  }
  stopFlag_ = true;
  // The accept thread must end first: after that nothing adds to connectionThreads_, and the list
  // taken below is complete.
  if (acceptThread_.joinable()) acceptThread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(connectionThreads_);
  }
  // Joined without the mutex, because serveConnection() still needs it to finish.
  for (std::thread& t : threads) t.join();
  if (listenFd_ >= 0) ::close(listenFd_);
}

void FakeProvider::serveConnection(int fd) {
  std::optional<RecordedRequest> parsed = readRequest(fd, stopFlag_);
  if (!parsed) {
    ::close(fd);
    return;
  }
  const RecordedRequest recorded = std::move(*parsed);
  Responder responder;
  {
    std::unique_lock lock(mutex_);
    // Recorded before the hold, so waitForRequests() can see a request whose reply is still held
    // back.
    requests_.push_back(recorded);
    changed_.notify_all();
    changed_.wait(lock, [this] { return !held_ || stopping_; });
    // Read after the hold, so a responder set while replies are held also answers those requests.
    // The copy lets it run without the mutex, free to call requests() or to block without stalling
    // other connections.
    responder = responder_;
  }
  Reply reply = responder ? responder(recorded) : Reply{404, "{\"error\":\"no responder\"}"};
  if (reply.delay.count() > 0) {
    std::unique_lock lock(mutex_);
    // Notifications about other requests or release() do not shorten the delay, since the
    // predicate looks at stopping_ alone.
    changed_.wait_for(lock, reply.delay, [this] { return stopping_; });
  }
  // With a body of 10 bytes and a declared length of 20, the client gets 10 bytes and then the end
  // of the connection.
  const size_t length = reply.declaredLength.value_or(size_t(reply.body.size()));
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " Fake\r\nContent-Type: " + reply.contentType +
                     "\r\nContent-Length: " + std::to_string(length) + "\r\nConnection: close\r\n";
  for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
  head += "\r\n";
  writeAll(fd, QByteArray::fromStdString(head) + reply.body);
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

QString FakeProvider::baseUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(port_); }

void FakeProvider::serve(LLMProvider provider) const { pointHost(provider, baseUrl()); }

void FakeProvider::setResponder(Responder responder) {
  std::lock_guard lock(mutex_);
  // Threads that have already copied the old responder go on with it.
  responder_ = std::move(responder);
}

void FakeProvider::hold() {
  std::lock_guard lock(mutex_);
  held_ = true;
}

void FakeProvider::release() {
  std::lock_guard lock(mutex_);
  held_ = false;
  changed_.notify_all();
}

std::vector<RecordedRequest> FakeProvider::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

size_t FakeProvider::requestCount() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

bool FakeProvider::waitForRequests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Counts from the server's construction, as requests_ is never cleared: to wait for one more
  // request, pass requestCount() + 1. False means the timeout passed first.
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

DroppingServer::DroppingServer() {
  listenFd_ = listenOnLoopback(port_);
  if (listenFd_ < 0) return;
  thread_ = std::thread([this] {
    while (!stopping_) {
      pollfd p{listenFd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Counted on accept, so a client that never completes its request is included. Connections
      // are handled one after another; a slow one keeps the next waiting.
      ++connections_;
      // Read the whole request, then hang up without a word.
      readRequest(fd, stopping_);
      ::close(fd);
    }
  });
}

DroppingServer::~DroppingServer() {
  // readRequest() watches this flag too, so the join does not have to wait for a client in
  // mid-request.
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  if (listenFd_ >= 0) ::close(listenFd_);
}

QString DroppingServer::baseUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(port_); }

void DroppingServer::serve(LLMProvider provider) const { pointHost(provider, baseUrl()); }

}  // namespace fakeprovider
