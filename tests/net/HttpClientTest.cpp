// The blocking HTTP client against servers on 127.0.0.1.
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <QObject>
#include <future>
#include <optional>
#include <vector>

#include "RefuseThreads.h"
#include "TestSupport.h"
#include "net/HttpClient.h"
#include "core/MainThread.h"
#include "BrainSupport.h"
#include "FakeProvider.h"

using namespace fakeprovider;
using namespace std::chrono_literals;

namespace {

// The client blocks; like its callers, the tests use it off the main thread.
HttpResponse sendOffMain(const HttpRequest& request) {
  // The async policy forces a new thread; the default policy may defer the task, and get() would
  // then run the blocking send on the calling thread. get() waits for the answer, so a test can
  // make its requests one after another.
  return std::async(std::launch::async, [request] { return HttpClient::send(request); }).get();
}

// Both requests go to one server, whose handler picks the reply by path. Because sendOffMain
// returns only once the answer is in, the recorded requests have a fixed order: the POST at index
// 0, the GET at index 1.
TEST(HttpClient, SendsMethodHeadersAndBodyAndReturnsStatusAndBody) {
  FakeProvider server([](const RecordedRequest& r) {
    if (r.path == "/missing") return Reply{404, "{\"error\":\"nope\"}"};
    return Reply{201, "made:" + r.body, "text/plain"};
  });
  ASSERT_TRUE(server.ok());

  HttpRequest post;
  post.method = "POST";
  post.url = server.baseUrl() + QStringLiteral("/v1/things?x=1");
  post.headers = {{"X-Custom", "a b"}, {"Content-Type", "application/octet-stream"}};
  // The explicit length keeps the zero byte in the middle: b, i, n, 0, a, r, y, 0xff make 8 bytes.
  // Without it the text would end after "bin" and the test would not notice a body cut at a zero.
  post.body = QByteArray("bin\0ary\xff", 8);
  const HttpResponse created = sendOffMain(post);
  EXPECT_TRUE(created.transportOk()) << created.error.toStdString();
  EXPECT_EQ(created.status, 201);
  EXPECT_EQ(created.body, "made:" + post.body);

  HttpRequest get;
  // Uses the name localhost where the POST used the server's base URL, and leaves the method
  // unset, so the GET recorded below comes from the default.
  get.url = QStringLiteral("http://localhost:%1/missing").arg(server.port());
  const HttpResponse missing = sendOffMain(get);
  EXPECT_TRUE(missing.transportOk());  // an error status is still a response
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "{\"error\":\"nope\"}");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/v1/things?x=1");
  EXPECT_EQ(requests[0].header("X-Custom"), "a b");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/octet-stream");
  EXPECT_FALSE(requests[0].hasHeader("Expect"));
  EXPECT_EQ(requests[0].body, post.body);
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_TRUE(requests[1].body.isEmpty());
}

// A followed redirect would show as 200 with "secret page" and as a request at the target. The
// target is declared first because the second server's handler refers to it, and so is also
// destroyed last.
TEST(HttpClient, DoesNotFollowRedirects) {
  FakeProvider target([](const RecordedRequest&) { return Reply{200, "secret page"}; });
  FakeProvider server([&](const RecordedRequest&) {
    Reply reply{302, "moved"};
    reply.headers = {{"Location", (target.baseUrl() + QStringLiteral("/elsewhere")).toStdString()}};
    return reply;
  });
  HttpRequest request;
  request.url = server.baseUrl() + QStringLiteral("/moved");
  const HttpResponse response = sendOffMain(request);
  EXPECT_EQ(response.status, 302);
  EXPECT_EQ(response.body, "moved");
  EXPECT_EQ(server.requestCount(), 1u);
  EXPECT_EQ(target.requestCount(), 0u);
}

TEST(HttpClient, RefusesPlainHttpToOtherMachinesAndMalformedHeaders) {
  FakeProvider server([](const RecordedRequest&) { return Reply{200, "ok"}; });
  for (const QString& url : {QStringLiteral("http://example.com/v1/messages"), QStringLiteral("http://10.0.0.1/"),
                             QStringLiteral("ftp://127.0.0.1:%1/").arg(server.port()), QStringLiteral("file:///etc/passwd"),
                             QStringLiteral("https://"), QStringLiteral("not a url"),
                             QStringLiteral("http://127.0.0.1.example.com:%1/").arg(server.port())}) {
    SCOPED_TRACE(url.toStdString());
    HttpRequest request;
    request.url = url;
    const HttpResponse response = sendOffMain(request);
    EXPECT_FALSE(response.transportOk());
    EXPECT_EQ(response.status, 0);
  }
  HttpRequest injected;
  injected.url = server.baseUrl() + QStringLiteral("/");
  // Sent as it stands, the line break would end the x-api-key header and start a second one,
  // X-Evil. The whole request has to fail instead of going out with a shortened or split header.
  injected.headers = {{"x-api-key", "abc\r\nX-Evil: 1"}};
  const HttpResponse response = sendOffMain(injected);
  EXPECT_FALSE(response.transportOk());
  // The value of a refused header is likely a key, so the error text must not quote it.
  EXPECT_FALSE(response.error.contains(QStringLiteral("abc")));
  // Covers the loop above too: none of the refused requests may have reached the server.
  EXPECT_EQ(server.requestCount(), 0u);
}

// Two ways of getting no answer, a server that is too slow and one that drops the connection. Both
// must give status 0 and an error text, which sets them apart from an HTTP error such as 404.
TEST(HttpClient, TimeOutAndDroppedConnectionAreTransportErrors) {
  FakeProvider slow([](const RecordedRequest&) {
    Reply reply{200, "late"};
    reply.delay = 30s;
    return reply;
  });
  HttpRequest request;
  request.method = "POST";
  request.url = slow.baseUrl() + QStringLiteral("/slow");
  request.headers = {{"Authorization", "Bearer sk-hidden-value"}};
  // The reply is held back for 30 s, the limit is 300 ms and the check below allows 5 s. A client
  // that ignored the limit would fail that check, while a slow test machine still has room.
  request.timeoutMs = 300;
  const auto started = std::chrono::steady_clock::now();
  const HttpResponse timedOut = sendOffMain(request);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_FALSE(timedOut.transportOk());
  EXPECT_TRUE(timedOut.error.contains(QStringLiteral("timed out"), Qt::CaseInsensitive)) << timedOut.error.toStdString();
  EXPECT_FALSE(timedOut.error.contains(QStringLiteral("sk-hidden-value")));
  EXPECT_EQ(timedOut.status, 0);
  // Checks only the default in seconds of a fresh request; the request above was limited by
  // timeoutMs.
  EXPECT_EQ(HttpRequest().timeoutSec, 60);

  DroppingServer dropping;
  // The request is reused, so it is still a POST with its Authorization header; just the URL and
  // the limit change.
  request.url = dropping.baseUrl() + QStringLiteral("/drop");
  request.timeoutMs = 5000;
  const HttpResponse dropped = sendOffMain(request);
  EXPECT_FALSE(dropped.transportOk());
  EXPECT_EQ(dropped.status, 0);
  EXPECT_TRUE(dropped.body.isEmpty());
  // A single connection means the dropped POST was not tried again. The server may have acted on
  // it before the connection broke, so a silent retry could carry it out twice.
  EXPECT_EQ(dropping.connectionCount(), 1u);
}

// The reply starts well, with status 200, but sends 40 bytes of the 4096 it announces. The client
// must drop both the status and the partial body, or a caller would take half a JSON text for a
// complete answer.
TEST(HttpClient, BodyCutOffBeforeItsAnnouncedLengthIsATransportError) {
  FakeProvider server([](const RecordedRequest&) {
    Reply reply{200, R"({"content":[{"text":"{\"summary\":\"S\",)"};
    reply.declaredLength = 4096;
    return reply;
  });
  HttpRequest request;
  request.method = "POST";
  request.url = server.baseUrl() + QStringLiteral("/v1/messages");
  request.timeoutMs = 5000;
  const HttpResponse response = sendOffMain(request);
  EXPECT_FALSE(response.transportOk());
  EXPECT_EQ(response.status, 0);
  EXPECT_TRUE(response.body.isEmpty());
  EXPECT_EQ(server.requestCount(), 1u);
}

// The server answers each request with its own path, so a response handed to the wrong caller
// shows up as a wrong body.
TEST(HttpClient, ManyThreadsAtOnce) {
  FakeProvider server([](const RecordedRequest& r) { return Reply{200, QByteArray::fromStdString(r.path)}; });
  std::vector<std::future<HttpResponse>> calls;
  for (int i = 0; i < 12; ++i) {
    HttpRequest request;
    request.url = server.baseUrl() + QStringLiteral("/n%1").arg(i);
    // The request is captured by value because the loop variable is gone before the thread may
    // have read it. The futures are declared after the server, so on leaving the test they are
    // destroyed, and waited for, first.
    calls.push_back(std::async(std::launch::async, [request] { return HttpClient::send(request); }));
  }
  for (int i = 0; i < 12; ++i) {
    // Collected by index, whatever order the calls finish in, so that response i can be compared
    // with path i.
    const HttpResponse response = calls[size_t(i)].get();
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, QStringLiteral("/n%1").arg(i).toUtf8());
  }
}

}  // namespace

namespace {

TEST(HttpClient, AsyncSendAnswersOnTheMainThreadWhileItsContextLives) {
  FakeProvider server([](const RecordedRequest&) { return Reply{200, "pong"}; });
  HttpRequest request;
  request.url = server.baseUrl() + QStringLiteral("/ping");

  QObject context;
  std::optional<HttpResponse> answer;
  bool onMain = false;
  HttpClient::sendAsync(request, &context, [&](const HttpResponse& r) {
    answer = r;
    onMain = isMainThread();
  });
  // The answer is delivered on this same thread, so the wait has to let the event loop run; simply
  // blocking here would keep the callback from ever being called.
  ASSERT_TRUE(testsupport::waitUntil([&] { return answer.has_value(); }));
  EXPECT_TRUE(onMain);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "pong");

  // Holds the replies back, so that the second request is certain to be still open when its
  // context is destroyed.
  server.hold();
  bool called = false;
  {
    QObject shortLived;
    HttpClient::sendAsync(request, &shortLived, [&](const HttpResponse&) { called = true; });
    // Two, because the server's count includes the first ping. Waiting for it proves that the
    // request really went out before the context dies; otherwise the test could pass without
    // testing anything.
    ASSERT_TRUE(server.waitForRequests(2));
  }
  // Released only now, after the context is gone, so the reply arrives with nobody left to receive
  // it.
  server.release();
  // The condition is never true, so this always runs for the full 400 ms, which gives a wrongly
  // delivered callback time to show itself. The result is false by design and is therefore
  // ignored.
  testsupport::waitUntil([] { return false; }, 400ms);
  EXPECT_FALSE(called);
}

}  // namespace

namespace {

// `size` zero bytes compressed with gzip.
QByteArray gzipOfZeros(qint64 size) {
  // Zeroing the struct also sets the allocator fields to null, which zlib requires before the init
  // call to use its default allocators.
  z_stream z{};
  // 15 is the largest window, 32 KB; adding 16 makes zlib write a gzip header and trailer in place
  // of its own.
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
  // One block of 1 MiB is fed again and again, so 200 MiB of input never has to be in memory at
  // once.
  static const QByteArray zeros(1 << 20, '\0');
  QByteArray out;
  char buffer[1 << 16];
  qint64 left = size;
  int flush = Z_NO_FLUSH;
  do {
    const qint64 n = std::min<qint64>(left, zeros.size());
    left -= n;
    // The final block must carry Z_FINISH or the stream has no proper end. For 200 MiB that is the
    // 200th round, where left reaches 0; a size of 0 finishes in the first round with no input.
    flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.constData()));
    z.avail_in = uInt(n);
    // A completely filled buffer means more output may be waiting, so deflate is called again with
    // the same flush value until some space is left over.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buffer);
      z.avail_out = sizeof buffer;
      deflate(&z, flush);
      out.append(buffer, qsizetype(sizeof buffer - z.avail_out));
    } while (z.avail_out == 0);
  } while (flush != Z_FINISH);
  deflateEnd(&z);
  return out;
}

// The limit applies to the decoded body, and the table tests it from both sides: exactly the cap
// passes, plain or compressed, and one byte more fails. The 1 GiB case really sends two bytes, so
// its announced length alone has to be enough for the refusal.
TEST(HttpClient, BodiesAreCappedAfterDecoding) {
  const qint64 cap = HttpClient::defaultMaxBodyBytes;
  // Keeps the cases meaningful: the cap has to stay below the 50 MiB body and above the size of
  // the compressed bomb.
  EXPECT_GE(cap, 1 << 20);
  EXPECT_LE(cap, 16 << 20);
  static const QByteArray bomb = gzipOfZeros(200LL << 20);  // 200 MB of zeros
  // The bomb is under 1 MiB as sent, so a limit on the received bytes would let it through; it is
  // caught only by counting while decoding.
  ASSERT_LT(bomb.size(), 1 << 20);
  const QByteArray atCap(cap, 'a');

  struct Case {
    const char* what;
    Reply reply;
    bool tooLarge;
    qint64 size = -1;  // a body too large: its size as told (-1: not known)
  };
  auto encoded = [](QByteArray body, const char* encoding) {
    Reply reply{200, std::move(body), "application/json"};
    reply.headers = {{"Content-Encoding", encoding}};
    return reply;
  };
  auto announced = [](size_t length) {
    Reply reply{200, "{}"};
    reply.declaredLength = length;
    return reply;
  };
  const Case cases[] = {
      {"50 MB body", Reply{200, QByteArray(50 << 20, 'x')}, true, 50 << 20},
      {"gzip bomb", encoded(bomb, "gzip"), true, -1},
      {"gzip a little over the cap", encoded(gzipOfZeros(cap + 1000), "gzip"), true, cap + 1000},
      {"one byte over", Reply{200, atCap + 'a'}, true, cap + 1},
      {"1 GiB announced", announced(size_t(1) << 30), true, qint64(1) << 30},
      {"exactly the cap", Reply{200, atCap}, false},
      {"gzip within the cap", encoded(gzipOfZeros(cap), "gzip"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new server for each case, so the count of one request below also proves that an oversized
    // answer is not asked for again.
    FakeProvider server([&](const RecordedRequest&) { return c.reply; });
    HttpRequest request;
    request.url = server.baseUrl() + QStringLiteral("/big");
    request.timeoutMs = 60'000;
    const HttpResponse response = sendOffMain(request);
    if (c.tooLarge) {
      EXPECT_EQ(response.error, QStringLiteral("response too large"));
      EXPECT_TRUE(response.tooLarge);
      EXPECT_EQ(response.tooLargeBytes, c.size);
      EXPECT_EQ(response.status, 0);
      EXPECT_TRUE(response.body.isEmpty());
    } else {
      EXPECT_TRUE(response.transportOk()) << response.error.toStdString();
      EXPECT_EQ(response.status, 200);
      EXPECT_EQ(response.body.size(), cap);
    }
    ASSERT_EQ(server.requestCount(), 1u);
    // The offer names just the encodings the client can decode; a server that keeps to it never
    // sends one of those refused further down.
    EXPECT_EQ(server.requests()[0].header("Accept-Encoding"), "gzip, deflate");
  }
}

// Replies that an ordinary request refuses as too large succeed here, since the body is not wanted
// and must not count. The 401 and 403 cases show that the server's own status comes through
// unchanged, as a check of a key would need.
TEST(HttpClient, AStatusOnlyRequestEndsWhereTheBodyBeginsWhateverItsSize) {
  static const QByteArray bomb = gzipOfZeros(200LL << 20);
  Reply announcedHuge{401, "{}"};
  announcedHuge.declaredLength = size_t(1) << 30;
  Reply gzipBomb{200, bomb, "application/json"};
  gzipBomb.headers = {{"Content-Encoding", "gzip"}};
  const std::pair<const char*, Reply> cases[] = {
      {"50 MB body", Reply{200, QByteArray(50 << 20, 'x')}},
      {"gzip bomb", gzipBomb},
      {"1 GiB announced", announcedHuge},
      {"empty body", Reply{403, ""}},
  };
  for (const auto& [what, reply] : cases) {
    SCOPED_TRACE(what);
    FakeProvider server([&](const RecordedRequest&) { return reply; });
    HttpRequest request;
    request.url = server.baseUrl() + QStringLiteral("/v1/models");
    request.statusOnly = true;
    const HttpResponse response = sendOffMain(request);
    EXPECT_TRUE(response.transportOk()) << response.error.toStdString();
    EXPECT_EQ(response.status, reply.status);
    EXPECT_TRUE(response.body.isEmpty());
  }
}

TEST(HttpClient, EncodingsOtherThanGzipAndDeflateAreRefused) {
  // In "gzip, zstd" one encoding is supported and the other is not. The whole response must be
  // refused, as undoing only a part would hand the caller bytes that are still encoded.
  for (const char* encoding : {"zstd", "br", "gzip, zstd", "compress"}) {
    SCOPED_TRACE(encoding);
    FakeProvider server([&](const RecordedRequest&) {
      Reply reply{200, "\x28\xb5\x2f\xfd garbage"};
      reply.headers = {{"Content-Encoding", encoding}};
      return reply;
    });
    HttpRequest request;
    request.url = server.baseUrl() + QStringLiteral("/odd");
    const HttpResponse response = sendOffMain(request);
    EXPECT_EQ(response.error, QStringLiteral("unsupported content encoding"));
    EXPECT_EQ(response.status, 0);
    EXPECT_TRUE(response.body.isEmpty());
  }
  // The counterpart: identity means no encoding at all, so a server that states it must not be
  // refused.
  FakeProvider identity([](const RecordedRequest&) {
    Reply reply{200, "plain"};
    reply.headers = {{"Content-Encoding", "identity"}};
    return reply;
  });
  HttpRequest request;
  request.url = identity.baseUrl() + QStringLiteral("/plain");
  EXPECT_EQ(sendOffMain(request).body, "plain");
}

// With no thread to run on, sendAsync must still call back, or its caller would wait forever. The
// request count of 0 shows that it does not fall back to sending on the calling thread.
TEST(HttpClient, ARefusedThreadIsAnsweredWithAFailureOnTheMainThread) {
  FakeProvider server([](const RecordedRequest&) { return Reply{200, "pong"}; });
  HttpRequest request;
  request.url = server.baseUrl() + QStringLiteral("/ping");
  QObject context;
  std::optional<HttpResponse> answer;
  {
    // Threads are refused only while sendAsync runs; the guard is gone before the wait, so the
    // failure has to have been settled by then or need no thread.
    testsupport::RefuseThreads refuse;
    HttpClient::sendAsync(request, &context, [&](const HttpResponse& r) { answer = r; });
  }
  ASSERT_TRUE(testsupport::waitUntil([&] { return answer.has_value(); }));
  EXPECT_FALSE(answer->transportOk());
  EXPECT_EQ(server.requestCount(), 0u);
}

}  // namespace
