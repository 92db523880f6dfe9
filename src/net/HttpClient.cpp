#include "net/HttpClient.h"

#include <QPointer>
#include <QUrl>
#include <algorithm>

#include "core/Background.h"
#include "core/MainThread.h"
#include "core/Result.h"
#include "net/CurlTransfer.h"
#include "net/UrlPolicy.h"

namespace {

using Check = Result<void, QString>;

const QString kTooLarge = QStringLiteral("response too large");
const QString kUnsupportedEncoding = QStringLiteral("unsupported content encoding");
const QString kNotStarted = QStringLiteral("could not start an HTTP request");

// Where the body goes. libcurl hands over decoded bytes, so the cap counts what is kept in memory.
struct BodySink {
  QByteArray* body = nullptr;
  qint64 cap = 0;
  bool statusOnly = false;
  bool endedAtBody = false;  // statusOnly: stopped on purpose at the first body bytes
  bool tooLarge = false;
  qint64 counted = 0;        // tooLarge: the body's bytes so far, kept or not
  qint64 announced = -1;     // the Content-Length of the answer; -1 without one
  bool unsupportedEncoding = false;
};

size_t collectBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const size_t n = size * count;
  if (sink->statusOnly) {
    sink->endedAtBody = true;
    return 0;  // the status line is all that was asked for
  }
  if (sink->tooLarge || qint64(n) > sink->cap - sink->body->size()) {
    // Past the cap nothing is kept; the rest is only counted, so that its size can be told, up
    // to four times the cap.
    if (!sink->tooLarge) {
      sink->tooLarge = true;
      sink->counted = sink->body->size();
      sink->body->clear();
    }
    sink->counted += qint64(n);
    return sink->counted > 4 * sink->cap ? 0 : n;  // 0 stops the transfer
  }
  sink->body->append(data, qsizetype(n));
  return n;
}

// Only the encodings asked for (gzip, deflate) are decoded; libcurl would decode any it knows,
// and some (zstd) may ask for a large window of memory before the first byte comes out.
size_t checkHeader(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const size_t n = size * count;
  const QByteArray line = QByteArray::fromRawData(data, qsizetype(n));
  const qsizetype colon = line.indexOf(':');
  if (colon > 0 && line.left(colon).trimmed().compare("Content-Length", Qt::CaseInsensitive) == 0) {
    bool ok = false;
    const qint64 length = line.mid(colon + 1).trimmed().toLongLong(&ok);
    sink->announced = ok ? length : -1;
  }
  if (colon > 0 && line.left(colon).trimmed().compare("Content-Encoding", Qt::CaseInsensitive) == 0) {
    for (const QByteArray& coding : line.mid(colon + 1).split(',')) {
      const QByteArray name = coding.trimmed().toLower();
      if (!name.isEmpty() && name != "gzip" && name != "x-gzip" && name != "deflate" && name != "identity") {
        sink->unsupportedEncoding = true;
        return 0;  // stops the transfer before any of the body is decoded
      }
    }
  }
  return n;
}

// Headers whose name or value would break the request line structure are refused.
bool isCleanHeaderPart(const QByteArray& part) {
  for (char c : part)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

// The request as a whole: a URL the rule allows and a method this client speaks.
Check checkRequest(const HttpRequest& request, const QUrl& url) {
  if (!url.isValid() || !UrlPolicy::isAllowed(url.toEncoded().toStdString()))
    return Failure<QString>{QStringLiteral("refused to connect: only https, or http to this machine, is allowed")};
  if (request.method != "POST" && request.method != "GET") return Failure<QString>{QStringLiteral("unsupported HTTP method")};
  return {};
}

Check addHeaders(CurlTransfer& transfer, const HttpRequest& request) {
  for (const auto& [name, value] : request.headers) {
    if (name.isEmpty() || !isCleanHeaderPart(name) || !isCleanHeaderPart(value))
      return Failure<QString>{QStringLiteral("refused to send a malformed header")};
    // "Name;" sends a header with an empty value; "Name:" alone would remove it.
    const QByteArray line = value.isEmpty() ? name + ';' : name + ": " + value;
    if (!transfer.addHeader(line.constData())) return Failure<QString>{QStringLiteral("out of memory")};
  }
  // No "Expect: 100-continue" round trip for bodies above 1 KiB.
  if (request.method == "POST" && !transfer.addHeader("Expect:")) return Failure<QString>{QStringLiteral("out of memory")};
  return {};
}

// The time limit, the method and its body, and where the answer goes.
void setExchange(CURL* h, const HttpRequest& request, BodySink& sink) {
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, request.timeoutMs > 0 ? long(request.timeoutMs) : request.timeoutSec * 1000L);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
  if (!sink.statusOnly) curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(sink.cap));  // an announced length above it
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, checkHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &sink);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  if (request.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.constData());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size()));
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
}

// What the finished transfer means: a status (the body is in the response already) or an error.
void settle(HttpResponse& response, const CurlTransfer& transfer, CURLcode code, const BodySink& sink) {
  if (!sink.tooLarge && (code == CURLE_OK || (code == CURLE_WRITE_ERROR && sink.endedAtBody))) {
    response.status = int(transfer.status());
    return;
  }
  if (sink.tooLarge || code == CURLE_FILESIZE_EXCEEDED) {
    response.error = kTooLarge;
    response.tooLarge = true;
    // Counted to its end, else as announced (only when more than the cap: a compressed body
    // announces its compressed length).
    if (sink.tooLarge && code == CURLE_OK)
      response.tooLargeBytes = sink.counted;
    else if (sink.announced > sink.cap)
      response.tooLargeBytes = sink.announced;
  } else if (sink.unsupportedEncoding)
    response.error = kUnsupportedEncoding;
  else
    response.error = QString::fromStdString(transfer.failureText(code));
  response.status = 0;
  response.body.clear();
}

HttpResponse failed(const QString& error) {
  HttpResponse response;
  response.error = error;
  return response;
}

}  // namespace

namespace HttpClient {

HttpResponse send(const HttpRequest& request) {
  const QUrl url(request.url, QUrl::StrictMode);
  if (const Check valid = checkRequest(request, url); !valid) return failed(valid.error());
  CurlTransfer transfer;
  if (!transfer.open(url.toEncoded().toStdString())) return failed(kNotStarted);
  if (const Check headers = addHeaders(transfer, request); !headers) return failed(headers.error());

  HttpResponse response;
  BodySink sink{&response.body, std::max<qint64>(0, request.maxBodyBytes), request.statusOnly};
  setExchange(transfer.handle(), request, sink);
  settle(response, transfer, transfer.perform(), sink);
  return response;
}

void sendAsync(const HttpRequest& request, const QObject* context, std::function<void(const HttpResponse&)> done,
               const HttpTask& task) {
  // The pointer is only read on the main thread, where the context lives.
  QPointer<QObject> guard(const_cast<QObject*>(context));
  const bool guarded = context != nullptr;
  auto deliver = [guard, guarded, done](HttpResponse response) {
    runOnMain([guard, guarded, done, response = std::move(response)] {
      if ((!guarded || guard) && done) done(response);
    });
  };
  if (!runInBackground(task.tag, task.what, [request, deliver] { deliver(send(request)); }))
    deliver(failed(QStringLiteral("could not start ") + task.what));
}

}  // namespace HttpClient
