/*
 * Plays the services the application talks to and reads back what it left on disk. Plain functions
 * build the HTTP answers of a model hub and of language model providers, and LateServer serves
 * such a function from a background thread that a test can start, stall and stop. The record
 * readers decode session.jsonl files line by line, either the newest or all of them. Keys go in
 * through ApiKeyStore, whose callback is turned into a blocking call. A LateServer answers only
 * between up() and down(), while its port stays the same throughout.
 */
#include "AppTestSupport.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include "TestSupport.h"
#include "brain/Keychain.h"
#include "core/Paths.h"
#include "core/SessionStore.h"

namespace apptest {

QString addKey(ApiKeyStore& keys, LLMProvider provider, const QString& label, const QString& secret) {
  // The test's own set-up may wait longer than the program's limit: a keyring that a test process
  // has just started encrypts its first item slowly on a loaded machine.
  const std::chrono::milliseconds limit = Keychain::timeout();
  // Shorter than the 30 seconds waited below, so that the keyring's own timeout can report its
  // reason before the wait gives up.
  Keychain::setTimeout(std::chrono::seconds(25));
  auto answer = std::make_shared<std::optional<QString>>();  // shared with a callback that may come late
  keys.add(provider, label, secret, {}, [answer](const ApiKeyEntry&, const QString& error) { *answer = error; });
  const bool answered = testsupport::waitUntil([&] { return answer->has_value(); }, std::chrono::seconds(30));
  Keychain::setTimeout(limit);
  if (!answered) return QStringLiteral("the keyring did not answer");
  return **answer;
}

QString newestSessionFile() {
  QString newest;
  QDirIterator it(Paths::sessionsDir(), {QStringLiteral("session.jsonl")}, QDir::Files, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    // Newest means the greatest folder path in text order, not the file time, so folder names have
    // to sort by age: as text "9" comes after "10".
    if (newest.isEmpty() || QFileInfo(path).path() > QFileInfo(newest).path()) newest = path;
  }
  return newest;
}

namespace {
// Appends the records of type `type` in `file` to `out`, each decoded.
void collectRecords(const QString& file, const QString& type, QList<QJsonObject>& out) {
  for (const QByteArray& line : testsupport::readFile(file).split('\n')) {
    if (line.isEmpty()) continue;
    // A line that does not parse gives an empty object, whose "t" reads as an empty string, so a
    // record cut off halfway is passed over.
    const QJsonObject record = QJsonDocument::fromJson(line).object();
    if (record[QStringLiteral("t")].toString() == type) out << record;
  }
}
}  // namespace

QList<QJsonObject> sessionRecords(const QString& type) {
  QList<QJsonObject> out;
  QDirIterator it(Paths::sessionsDir(), {QStringLiteral("session.jsonl")}, QDir::Files, QDirIterator::Subdirectories);
  while (it.hasNext()) collectRecords(it.next(), type, out);
  return out;
}

QList<QJsonObject> recordsOf(const QString& type) {
  QList<QJsonObject> out;
  const QString newest = newestSessionFile();
  if (!newest.isEmpty()) collectRecords(newest, type, out);
  return out;
}

QString addTestKey() {
  ApiKeyStore keys;
  return addKey(keys, LLMProvider::anthropic, QStringLiteral("test"), QStringLiteral("sk-test-key"));
}

servicesupport::Reply transcriptionPanels(const servicesupport::Request&) {
  return servicesupport::Reply{200, panelsReply(QStringLiteral("They are testing transcription."), {QStringLiteral("A test is running")},
                                                {QStringLiteral("Say hello back")})};
}

QByteArray panelsReply(const QString& summary, const QStringList& highlights, const QStringList& advice) {
  const QJsonObject panels{{QStringLiteral("summary"), summary},
                           {QStringLiteral("highlights"), QJsonArray::fromStringList(highlights)},
                           {QStringLiteral("advice"), QJsonArray::fromStringList(advice)}};
  // The panels are JSON inside JSON: they are serialised first and placed as a string in the text
  // block, so the receiver has to parse twice.
  const QJsonObject text{{QStringLiteral("type"), QStringLiteral("text")},
                         {QStringLiteral("text"), QString::fromUtf8(QJsonDocument(panels).toJson(QJsonDocument::Compact))}};
  const QJsonObject body{{QStringLiteral("content"), QJsonArray{text}}};
  return QJsonDocument(body).toJson(QJsonDocument::Compact);
}

servicesupport::Reply checkKey(const servicesupport::Request& r) {
  // Providers send the key in different headers; joining them saves telling them apart. "Bearer
  // accepted-1" in authorization passes.
  const QByteArray key = r.header("x-api-key") + r.header("authorization") + r.header("x-goog-api-key");
  if (key.contains("accepted")) return servicesupport::Reply{200, R"({"data":[]})"};
  return servicesupport::Reply{r.header("x-goog-api-key").isEmpty() ? 401 : 403, R"({"error":"invalid key"})"};
}

bool leaveNotice(const QString& text) {
  const QString dir = SessionStore::defaultFallbackDirs().first();
  QFile file(dir + "/.notice");
  // Appending keeps earlier notices. The folder is made before the file is opened, and the newline
  // makes the write at least one byte, so an empty text still counts as success.
  return QDir().mkpath(dir) && file.open(QIODevice::WriteOnly | QIODevice::Append) && file.write((text + "\n").toUtf8()) > 0;
}

servicesupport::Reply hubReply(const servicesupport::Request& request) {
  if (request.path.size() > 4 && request.path.ends_with(".bin")) {
    return servicesupport::Reply{200, testsupport::readFile(testsupport::fixturePath("whisper-tiny-en/model.bin")),
                               "application/octet-stream"};
  }
  return servicesupport::Reply{404, "not found", "text/plain"};
}

// Shared by the test's thread and the server's threads. The mutex guards paths, hold and held;
// responder and port are set before the server starts and only read afterwards.
struct LateServer::Impl {
  std::function<servicesupport::Reply(const servicesupport::Request&)> responder;
  int port = 0;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  mutable std::mutex mutex;
  QStringList paths;
  std::condition_variable released;
  bool hold = false;
  int held = 0;  // bodies waiting at their middle
};

LateServer::LateServer(std::function<servicesupport::Reply(const servicesupport::Request&)> responder)
    : impl_(std::make_unique<Impl>()) {
  impl_->responder = std::move(responder);
  // A free port, given back at once: nothing listens there until up().
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  // Port 0 in addr lets the system choose a free one, and getsockname() tells which. If a step
  // fails, port stays 0.
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0)
    impl_->port = ntohs(addr.sin_port);
  if (fd >= 0) ::close(fd);
}

LateServer::~LateServer() { down(); }

QString LateServer::base() const { return QStringLiteral("http://127.0.0.1:%1").arg(impl_->port); }

bool LateServer::up() {
  if (impl_->server) return true;
  auto server = std::make_unique<httplib::Server>();
  Impl* impl = impl_.get();
  server->Get(".*", [impl](const httplib::Request& req, httplib::Response& res) {
    servicesupport::Request request;
    request.method = req.method;
    request.path = req.path;
    for (const auto& [name, value] : req.headers) request.headers.emplace(name, value);
    {
      std::lock_guard lock(impl->mutex);
      impl->paths.append(QString::fromStdString(req.path));
    }
    const servicesupport::Reply reply = impl->responder(request);
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    bool hold;
    {
      std::lock_guard lock(impl->mutex);
      hold = impl->hold;
    }
    if (!hold || reply.body.size() <= (1 << 20)) {
      res.set_content(reply.body.toStdString(), reply.contentType);
      return;
    }
    // The provider runs after this handler has returned, when reply is gone, so it shares
    // ownership of the body.
    auto body = std::make_shared<std::string>(reply.body.toStdString());
    res.set_content_provider(body->size(), reply.contentType,
                             [impl, body](size_t offset, size_t length, httplib::DataSink& sink) {
                               // For 3000000 bytes the half is 1500000: the first calls stop there
                               // even if more is asked for, and a call from offset 1500000 on
                               // waits until the hold ends, then sends towards the end.
                               const size_t half = body->size() / 2;
                               if (offset >= half) {
                                 std::unique_lock lock(impl->mutex);
                                 ++impl->held;
                                 impl->released.wait(lock, [impl] { return !impl->hold; });
                                 --impl->held;
                               }
                               const size_t end = offset < half ? half : body->size();
                               return sink.write(body->data() + offset, std::min(length, end - offset));
                             });
  });
  // On failure the local server is dropped and impl_ stays as it was, so up() can be tried again.
  if (!server->bind_to_port("127.0.0.1", impl_->port)) return false;
  impl_->server = std::move(server);
  impl_->thread = std::thread([impl] { impl->server->listen_after_bind(); });
  return true;
}

void LateServer::holdHalfway(bool on) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->hold = on;
  }
  impl_->released.notify_all();
}

bool LateServer::holding() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->held > 0;
}

void LateServer::down() {
  holdHalfway(false);  // a held body ends, so that the server can stop
  if (!impl_->server) return;
  // stop() makes listen_after_bind() return, join() waits for that, and only then may the server
  // go, as the thread still uses it. The next up() builds a new one on the same port.
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->server.reset();
}

QStringList LateServer::paths() const {
  // Returned as a copy made under the lock; the list carries on across down() and up().
  std::lock_guard lock(impl_->mutex);
  return impl_->paths;
}

}  // namespace apptest
