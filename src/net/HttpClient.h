#pragma once
// Blocking HTTP(S) requests over libcurl for the provider calls, the key checks, the update check
// and the launch ping, through CurlTransfer (the URL rule, TLS and proxy settings every request
// shares). send() blocks: call it only off the main thread. sendAsync() is called on the main
// thread and answers there.
#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QtGlobal>
#include <functional>

class QObject;

namespace HttpClient {

// The tag of the network layer's log lines.
inline const QString logTag = QStringLiteral("net");

// The largest response body accepted, counted after decoding: far above any provider reply or
// version document, far below what could exhaust memory.
inline constexpr qint64 defaultMaxBodyBytes = 4 * 1024 * 1024;
}  // namespace HttpClient

struct HttpRequest {
  QByteArray method = "GET";                       // "GET" or "POST"
  QString url;                                     // https, or http to a loopback host only
  QList<QPair<QByteArray, QByteArray>> headers;    // name, value
  QByteArray body;                                 // sent with POST
  int timeoutSec = 60;                             // whole request
  int timeoutMs = 0;                               // when above 0, replaces timeoutSec (tests)
  qint64 maxBodyBytes = HttpClient::defaultMaxBodyBytes;  // a longer body is the error "response too large"
  bool statusOnly = false;  // only the status code is wanted: the transfer ends where the body begins
};

struct HttpResponse {
  int status = 0;       // HTTP status code; 0 when no response arrived
  QByteArray body;
  QString error;        // empty when a response arrived; else what went wrong (never holds a header value)
  // The error was "response too large": the body was longer than maxBodyBytes. Its whole size
  // when it is known (announced by the server, or counted to its end up to four times the cap),
  // else -1.
  bool tooLarge = false;
  qint64 tooLargeBytes = -1;
  bool transportOk() const { return error.isEmpty(); }
};

// How a background request is named where its thread cannot start: the caller's log tag and what
// the request is for ("the update check"). The refusal is logged as "could not start a thread
// for <what>: …" and answered with the error "could not start <what>".
struct HttpTask {
  QString tag = HttpClient::logTag;
  QString what = QStringLiteral("an HTTP request");
};

namespace HttpClient {
// Sends the request and waits for the whole response or the time-out. A URL that is neither https
// nor http to this machine is refused without sending anything. Bodies may come gzip- or
// deflate-encoded and are decoded; another content encoding is the error "unsupported content
// encoding", and a body longer than maxBodyBytes once decoded is the error "response too large"
// (with `tooLarge` set; the body is not kept, only counted, and the transfer stops at four times
// the cap).
HttpResponse send(const HttpRequest& request);

// Call on the main thread. Sends the request on a background thread and hands the response to
// `done` on the main thread. When a `context` (a main-thread object) is given, `done` does not run
// if the context is destroyed before the answer arrives. When no thread can be started, `done`
// gets a response with that error.
void sendAsync(const HttpRequest& request, const QObject* context, std::function<void(const HttpResponse&)> done,
               const HttpTask& task = {});
}  // namespace HttpClient
