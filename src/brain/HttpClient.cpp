#include "brain/HttpClient.h"

#include <curl/curl.h>

#include <QPointer>
#include <QUrl>
#include <algorithm>
#include <mutex>

#include "core/Background.h"
#include "core/BuildSettings.h"
#include "core/MainThread.h"

namespace {

void initOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

const QString kTooLarge = QStringLiteral("response too large");
const QString kUnsupportedEncoding = QStringLiteral("unsupported content encoding");

// Where the body goes. libcurl hands over decoded bytes, so the cap counts what is kept in memory.
struct BodySink {
  QByteArray* body = nullptr;
  qint64 cap = 0;
  bool statusOnly = false;
  bool endedAtBody = false;  // statusOnly: stopped on purpose at the first body bytes
  bool tooLarge = false;
  bool unsupportedEncoding = false;
};

size_t collectBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const size_t n = size * count;
  if (sink->statusOnly) {
    sink->endedAtBody = true;
    return 0;  // the status line is all that was asked for
  }
  if (qint64(n) > sink->cap - sink->body->size()) {
    sink->tooLarge = true;
    return 0;  // stops the transfer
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

struct EasyHandle {
  CURL* handle = curl_easy_init();
  curl_slist* headers = nullptr;
  ~EasyHandle() {
    if (headers) curl_slist_free_all(headers);
    if (handle) curl_easy_cleanup(handle);
  }
};

}  // namespace

namespace HttpClient {

HttpResponse send(const HttpRequest& request) {
  HttpResponse response;
  const QUrl url(request.url, QUrl::StrictMode);
  if (!url.isValid() || !BuildSettings::isAllowedUrl(url)) {
    response.error = QStringLiteral("refused to connect: only https, or http to this machine, is allowed");
    return response;
  }
  const bool isPost = request.method == "POST";
  if (!isPost && request.method != "GET") {
    response.error = QStringLiteral("unsupported HTTP method");
    return response;
  }

  initOnce();
  // Declared before the handle: libcurl may write into it until the handle is cleaned up.
  char errorBuffer[CURL_ERROR_SIZE] = {};
  EasyHandle easy;
  if (!easy.handle) {
    response.error = QStringLiteral("could not start an HTTP request");
    return response;
  }
  CURL* h = easy.handle;

  for (const auto& [name, value] : request.headers) {
    if (name.isEmpty() || !isCleanHeaderPart(name) || !isCleanHeaderPart(value)) {
      response.error = QStringLiteral("refused to send a malformed header");
      return response;
    }
    // "Name;" sends a header with an empty value; "Name:" alone would remove it.
    const QByteArray line = value.isEmpty() ? name + ';' : name + ": " + value;
    curl_slist* next = curl_slist_append(easy.headers, line.constData());
    if (!next) {
      response.error = QStringLiteral("out of memory");
      return response;
    }
    easy.headers = next;
  }
  // No "Expect: 100-continue" round trip for bodies above 1 KiB.
  if (isPost) {
    curl_slist* next = curl_slist_append(easy.headers, "Expect:");
    if (!next) {
      response.error = QStringLiteral("out of memory");
      return response;
    }
    easy.headers = next;
  }

  const QByteArray urlBytes = url.toEncoded();
  curl_easy_setopt(h, CURLOPT_URL, urlBytes.constData());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, request.timeoutMs > 0 ? long(request.timeoutMs) : request.timeoutSec * 1000L);
  // The system's proxy settings apply, but never to this machine.
  if (url.scheme().compare(QLatin1String("http"), Qt::CaseInsensitive) == 0) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  BodySink sink{&response.body, std::max<qint64>(0, request.maxBodyBytes), request.statusOnly};
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
  if (!sink.statusOnly) curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(sink.cap));  // an announced length above it
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, checkHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &sink);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  if (easy.headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, easy.headers);
  if (isPost) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.constData());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size()));
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }

  const CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && sink.endedAtBody)) {
    // libcurl's detail names the host or the time-out, never a header.
    const QString detail = QString::fromUtf8(errorBuffer).trimmed();
    if (sink.tooLarge || code == CURLE_FILESIZE_EXCEEDED)
      response.error = kTooLarge;
    else if (sink.unsupportedEncoding)
      response.error = kUnsupportedEncoding;
    else
      response.error = detail.isEmpty() ? QString::fromUtf8(curl_easy_strerror(code)) : detail;
    response.status = 0;
    response.body.clear();
    return response;
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  response.status = int(status);
  return response;
}

void sendAsync(const HttpRequest& request, const QObject* context, std::function<void(const HttpResponse&)> done) {
  // The pointer is only read on the main thread, where the context lives.
  QPointer<QObject> guard(const_cast<QObject*>(context));
  const bool guarded = context != nullptr;
  auto deliver = [guard, guarded, done](HttpResponse response) {
    runOnMain([guard, guarded, done, response = std::move(response)] {
      if ((!guarded || guard) && done) done(response);
    });
  };
  const auto task = [request, deliver] { deliver(send(request)); };
  if (!runInBackground(logTag, QStringLiteral("an HTTP request"), task)) {
    HttpResponse failed;
    failed.error = QStringLiteral("could not start an HTTP request");
    deliver(std::move(failed));
  }
}

}  // namespace HttpClient
