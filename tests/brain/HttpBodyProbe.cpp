// Memory probe for oversized replies (not a test: it prints figures). A server in a child process
// answers with a 50 MB provider body, a 50 MB reply in the provider's success shape and a gzip
// bomb (1 MB that expands to 1 GiB); the probe calls the client and the provider call on each and
// prints the outcome, the time and the peak resident memory above the memory before the call.
//   http_body_probe [plain|bomb|provider]   (one case alone: no memory left over from another)
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "net/HttpClient.h"
#include "brain/ProviderCall.h"
#include "core/Preferences.h"

namespace {

constexpr qint64 kPlainBytes = 50LL << 20;
constexpr qint64 kBombBytes = 1LL << 30;

QByteArray gzipOfZeros(qint64 size) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  static const QByteArray zeros(1 << 20, '\0');
  QByteArray out;
  char buffer[1 << 16];
  for (qint64 left = size; left > 0;) {
    const qint64 n = std::min<qint64>(left, zeros.size());
    left -= n;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.constData()));
    z.avail_in = uInt(n);
    do {
      z.next_out = reinterpret_cast<Bytef*>(buffer);
      z.avail_out = sizeof buffer;
      deflate(&z, left == 0 ? Z_FINISH : Z_NO_FLUSH);
      out.append(buffer, qsizetype(sizeof buffer - z.avail_out));
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return out;
}

bool sendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= size_t(n);
  }
  return true;
}

// One request per connection; the body is streamed, never held whole.
void serve(int listenFd, const QByteArray& bomb) {
  for (;;) {
    const int fd = ::accept(listenFd, nullptr, nullptr);
    if (fd < 0) continue;
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, size_t(n));
    }
    // The POST body (the prompt) is read and dropped.
    const auto at = request.find("Content-Length: ");
    if (at != std::string::npos) {
      size_t body = std::strtoul(request.c_str() + at + 16, nullptr, 10);
      const size_t have = request.size() - (request.find("\r\n\r\n") + 4);
      for (size_t left = body > have ? body - have : 0; left > 0;) {
        const ssize_t n = ::recv(fd, buffer, std::min(left, sizeof buffer), 0);
        if (n <= 0) break;
        left -= size_t(n);
      }
    }
    const bool gzip = request.find(" /bomb") != std::string::npos;
    const bool shaped = request.find(" /v1/chat/completions") != std::string::npos;
    const std::string prefix = shaped ? R"({"choices":[{"message":{"content":")" : "";
    const std::string suffix = shaped ? R"("}}]})" : "";
    const qint64 length = gzip ? bomb.size() : qint64(prefix.size() + suffix.size()) + kPlainBytes;
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                       std::to_string(length) + "\r\n" + (gzip ? "Content-Encoding: gzip\r\n" : "") + "\r\n";
    bool ok = sendAll(fd, head.data(), head.size());
    if (gzip) {
      ok = ok && sendAll(fd, bomb.constData(), size_t(bomb.size()));
    } else {
      ok = ok && sendAll(fd, prefix.data(), prefix.size());
      static const std::string chunk(1 << 16, 'x');
      for (qint64 left = kPlainBytes; ok && left > 0; left -= qint64(chunk.size()))
        ok = sendAll(fd, chunk.data(), size_t(std::min<qint64>(left, qint64(chunk.size()))));
      ok = ok && sendAll(fd, suffix.data(), suffix.size());
    }
    ::close(fd);
  }
}

long statusKb(const char* field) {
  QFile status(QStringLiteral("/proc/self/status"));
  if (!status.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : status.readAll().split('\n'))
    if (line.startsWith(field)) return line.mid(qsizetype(std::strlen(field))).trimmed().split(' ').first().toLong();
  return -1;
}

// Runs `call`, printing the time and the peak resident memory above the memory before it.
template <typename F>
void measure(const char* what, F call) {
  const long before = statusKb("VmRSS:");
  QFile clear(QStringLiteral("/proc/self/clear_refs"));
  const bool reset = clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;  // peak := now
  clear.close();
  const auto start = std::chrono::steady_clock::now();
  const QString outcome = call();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long peak = statusKb("VmHWM:");
  std::printf("%-34s %-34s %6.2f s   peak %+7.1f MB over %.1f MB before%s\n", what, qUtf8Printable(outcome), seconds,
              (peak - before) / 1024.0, before / 1024.0, reset ? "" : " (peak not reset: upper bound)");
}

}  // namespace

int main(int argc, char** argv) {
  char sandbox[] = "/tmp/quillmere-probe-XXXXXX";
  if (!::mkdtemp(sandbox)) return 2;
  for (const char* var : {"HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
    ::setenv(var, sandbox, 1);
  QCoreApplication app(argc, argv);

  const QByteArray bomb = gzipOfZeros(kBombBytes);
  const int listenFd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listenFd, 4) != 0 ||
      ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return 2;
  const pid_t server = ::fork();
  if (server == 0) {
    serve(listenFd, bomb);
    _exit(0);
  }
  ::close(listenFd);
  const QString base = QStringLiteral("http://127.0.0.1:%1").arg(ntohs(address.sin_port));
  std::printf("gzip bomb: %lld bytes expanding to %lld bytes; body cap %lld bytes\n", qint64(bomb.size()), kBombBytes,
              HttpClient::defaultMaxBodyBytes);

  auto get = [&](const char* path) {
    return [&, path] {
      HttpRequest request;
      request.url = base + QLatin1String(path);
      const HttpResponse r = HttpClient::send(request);
      return r.transportOk() ? QStringLiteral("HTTP %1, %2 bytes").arg(r.status).arg(r.body.size())
                             : QStringLiteral("error: ") + r.error;
    };
  };
  const QString only = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
  auto wanted = [&](const char* name) { return only.isEmpty() || only == QLatin1String(name); };
  if (wanted("plain")) measure("client: 50 MB body", get("/plain"));
  if (wanted("bomb")) measure("client: gzip bomb (1 GiB)", get("/bomb"));

  Preferences::setValue(QStringLiteral("hosts.openai"), base);
  if (wanted("provider")) measure("provider call: 50 MB reply", [] {
    QString reported;
    ProviderCall::Hooks hooks{{}, [&](const QString& text) { reported = text; }, 60'000};
    const ApiKeyEntry entry{QUuid::createUuid(), LLMProvider::openai, QStringLiteral("probe"), QStringLiteral("m"), true};
    const auto panels = ProviderCall::call(entry, QStringLiteral("sk-probe"), QStringLiteral("Them: hi"), {}, {}, false, hooks);
    return panels ? QStringLiteral("panels") : QStringLiteral("report: ") + reported;
  });

  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  QDir(QString::fromLocal8Bit(sandbox)).removeRecursively();
  return 0;
}
