// Key validation against fake Anthropic, OpenAI and Gemini servers on 127.0.0.1, with the keys
// that pass stored in the test keyring.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QSignalSpy>
#include <atomic>
#include <thread>

#include "BrainSupport.h"
#include "FakeProvider.h"
#include "KeySupport.h"
#include "TestSupport.h"
#include "WithoutKeyring.h"
#include "brain/ApiKeyStore.h"
#include "net/HttpClient.h"
#include "brain/Keychain.h"
#include "core/Preferences.h"
#include "settings/AddKeyModel.h"

using fakeprovider::FakeProvider;
using fakeprovider::RecordedRequest;
using fakeprovider::Reply;
using testsupport::waitUntil;
using Color = AddKeyModel::StatusColor;

namespace {

// Answers every connection with a few bytes that are not HTTP, then hangs up.
class GarbageServer {
 public:
  GarbageServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        char buffer[4096];
        (void)::recv(c, buffer, sizeof buffer, 0);
        const char garbage[] = "\x13\x37 this is no reply at all\n\n";
        (void)::send(c, garbage, sizeof garbage - 1, MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~GarbageServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  QString baseUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void pointAllProvidersAt(const QString& base) {
  for (LLMProvider p : LLMProvider::allCases()) Preferences::setValue(QStringLiteral("hosts.") + p.rawValue(), base);
}

struct AddKeyModelTest : ::testing::Test {
  void SetUp() override {
    ASSERT_TRUE(keysupport::keyringProblem().isEmpty()) << keysupport::keyringProblem().toStdString();
    Preferences::remove(QLatin1String(ApiKeyStore::metaPreference));
    Preferences::remove(QLatin1String(ApiKeyStore::primaryPreference));
    keys = std::make_unique<ApiKeyStore>();
    model.timeoutMs = 20'000;
  }
  void TearDown() override {
    for (const ApiKeyEntry& e : QList<ApiKeyEntry>(keys->entries())) keys->remove(e.id);
  }
  // Presses the button and waits for the answer to be handled.
  void validate() {
    model.validateAndAdd(*keys, [this] { ++doneCalls; });
    ASSERT_TRUE(waitUntil([&] { return !model.validating(); }, std::chrono::seconds(30)));
  }

  AddKeyModel model;
  std::unique_ptr<ApiKeyStore> keys;
  int doneCalls = 0;
};

}  // namespace

TEST(AddKeyModelRules, StartValuesAndTheProviderRule) {
  AddKeyModel m;
  EXPECT_EQ(m.provider(), LLMProvider::anthropic);
  EXPECT_EQ(m.model(), QStringLiteral("claude-sonnet-4-6"));
  EXPECT_TRUE(m.label().isEmpty() && m.key().isEmpty() && m.status().isEmpty());
  EXPECT_EQ(m.statusColor(), Color::secondary);
  EXPECT_FALSE(m.validating());

  m.setLabel(QStringLiteral("Work"));
  m.setKey(QStringLiteral("sk-typed"));
  m.setModel(QStringLiteral("my-own-model"));
  m.setProvider(LLMProvider::openai);
  EXPECT_EQ(m.model(), QStringLiteral("gpt-4o-mini"));
  EXPECT_EQ(m.label(), QStringLiteral("Work"));
  EXPECT_EQ(m.key(), QStringLiteral("sk-typed"));
  m.setModel(QStringLiteral("gpt-4.1"));
  m.setProvider(LLMProvider::openai);  // the same provider again still resets the model
  EXPECT_EQ(m.model(), QStringLiteral("gpt-4o-mini"));
  m.setProvider(LLMProvider::gemini);
  EXPECT_EQ(m.model(), QStringLiteral("gemini-2.0-flash"));

  EXPECT_EQ(AddKeyModel::keyPlaceholder(LLMProvider::anthropic), QStringLiteral("sk-ant-\u2026"));
  EXPECT_EQ(AddKeyModel::keyPlaceholder(LLMProvider::openai), QStringLiteral("sk-\u2026"));
  EXPECT_EQ(AddKeyModel::keyPlaceholder(LLMProvider::gemini), QStringLiteral("AIza\u2026"));
}

TEST(AddKeyModelRules, RequestsGoOnlyToHttpsOrThisMachine) {
  Preferences::setValue(QStringLiteral("hosts.anthropic"), QStringLiteral("http://api.example.com/"));
  const HttpRequest plain = AddKeyModel::validationRequest(LLMProvider::anthropic, QStringLiteral("sk-ant-1"));
  EXPECT_EQ(plain.url, QStringLiteral("http://api.example.com/v1/models"));
  EXPECT_EQ(plain.timeoutMs, 60'000);
  // The HTTP client refuses it without sending the key anywhere.
  const HttpResponse refused = HttpClient::send(plain);
  EXPECT_FALSE(refused.transportOk());
  EXPECT_TRUE(refused.error.contains(QStringLiteral("only https"))) << refused.error.toStdString();
  Preferences::remove(QStringLiteral("hosts.anthropic"));
  EXPECT_EQ(AddKeyModel::validationRequest(LLMProvider::anthropic, QStringLiteral("k")).url,
            QStringLiteral("https://api.anthropic.com/v1/models"));
  EXPECT_EQ(AddKeyModel::validationRequest(LLMProvider::gemini, QStringLiteral("k")).url,
            QStringLiteral("https://generativelanguage.googleapis.com/v1beta/models"));
}

TEST_F(AddKeyModelTest, BlankKeySendsNothing) {
  FakeProvider server([](const RecordedRequest&) { return Reply(200); });
  pointAllProvidersAt(server.baseUrl());
  for (const QString& blank : {QString(), QStringLiteral("   "), QStringLiteral("\n\t \n")}) {
    model.setKey(blank);
    QSignalSpy busy(&model, &AddKeyModel::validatingChanged);
    model.validateAndAdd(*keys, [this] { ++doneCalls; });
    EXPECT_EQ(model.status(), QStringLiteral("paste a key first"));
    EXPECT_EQ(model.statusColor(), Color::red);
    EXPECT_FALSE(model.validating());
    EXPECT_EQ(busy.count(), 0);
  }
  QCoreApplication::processEvents();
  EXPECT_EQ(server.requestCount(), 0u);
  EXPECT_TRUE(keys->entries().isEmpty());
  EXPECT_EQ(doneCalls, 0);
}

TEST_F(AddKeyModelTest, EachAnswerGivesItsOutcome) {
  const QByteArray fiftyMegabytes(50 * 1024 * 1024, 'x');
  struct Case {
    LLMProvider provider;
    Reply reply;
    QString status;
    Color color;
    bool added;
  } cases[] = {
      {LLMProvider::anthropic, Reply(401, R"({"error":"invalid x-api-key"})"),
       QStringLiteral("\u2717 Anthropic rejected the key (HTTP 401)"), Color::red, false},
      {LLMProvider::openai, Reply(403), QStringLiteral("\u2717 OpenAI rejected the key (HTTP 403)"), Color::red, false},
      {LLMProvider::gemini, Reply(200, R"({"models":[]})"), QStringLiteral("\u2713 valid \u2014 added to your keys"),
       Color::green, true},
      {LLMProvider::anthropic, Reply(200, "not json at all \x01\x02", "text/plain"),
       QStringLiteral("\u2713 valid \u2014 added to your keys"), Color::green, true},
      {LLMProvider::openai, Reply(204), QStringLiteral("validation failed: HTTP 204 "), Color::orange, false},
      {LLMProvider::gemini, Reply(500, "Internal error"), QStringLiteral("validation failed: HTTP 500 "), Color::orange,
       false},
      {LLMProvider::anthropic, Reply(429), QStringLiteral("validation failed: HTTP 429 "), Color::orange, false},
      {LLMProvider::openai, Reply(200, fiftyMegabytes, "application/octet-stream"),
       QStringLiteral("\u2713 valid \u2014 added to your keys"), Color::green, true},
      {LLMProvider::gemini, Reply(503, fiftyMegabytes, "application/octet-stream"),
       QStringLiteral("validation failed: HTTP 503 "), Color::orange, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status.toStdString() + " / " + c.provider.rawValue().toStdString());
    FakeProvider server([&c](const RecordedRequest&) { return c.reply; });
    server.serve(c.provider);
    brainsupport::LogTail log;
    const qsizetype before = keys->entries().size();
    const int doneBefore = doneCalls;
    model.setProvider(c.provider);
    model.setLabel(QStringLiteral("Label ") + c.provider.rawValue());
    model.setKey(QStringLiteral("sk-case-secret-") + c.provider.rawValue());
    validate();
    EXPECT_EQ(model.status(), c.status);
    EXPECT_EQ(model.statusColor(), c.color);
    EXPECT_EQ(keys->entries().size(), before + (c.added ? 1 : 0));
    EXPECT_EQ(doneCalls, doneBefore + (c.added ? 1 : 0));
    if (c.added) {
      const ApiKeyEntry& e = keys->entries().last();
      EXPECT_EQ(e.provider, c.provider);
      EXPECT_EQ(e.label, QStringLiteral("Label ") + c.provider.rawValue());
      EXPECT_EQ(e.model, c.provider.defaultModel());
      EXPECT_EQ(keys->secret(e.id), std::optional<QString>(QStringLiteral("sk-case-secret-") + c.provider.rawValue()));
      EXPECT_TRUE(model.key().isEmpty() && model.label().isEmpty()) << "the form forgets what it stored";
      EXPECT_EQ(model.provider(), c.provider);
      EXPECT_EQ(model.model(), c.provider.defaultModel());
    } else {
      EXPECT_EQ(model.key(), QStringLiteral("sk-case-secret-") + c.provider.rawValue()) << "kept for correction";
    }
    const QString code =
        c.status.contains(QStringLiteral("valid \u2014")) ? QStringLiteral("200") : QString::number(c.reply.status);
    EXPECT_EQ(log.messages(QStringLiteral("settings")),
              QStringList{c.provider.rawValue() + QStringLiteral(" key validation HTTP ") + code});
    EXPECT_FALSE(log.bytes().contains("sk-case-secret")) << "the key is never logged";
  }
}

TEST_F(AddKeyModelTest, EachProviderIsAskedForItsModelsWithTheTrimmedKeyInItsHeader) {
  struct Case {
    LLMProvider provider;
    std::string path;
    std::vector<std::pair<std::string, QByteArray>> headers;
  } cases[] = {
      {LLMProvider::anthropic, "/v1/models", {{"x-api-key", "sk-ant-abc"}, {"anthropic-version", "2023-06-01"}}},
      {LLMProvider::openai, "/v1/models", {{"authorization", "Bearer sk-ant-abc"}}},
      {LLMProvider::gemini, "/v1beta/models", {{"x-goog-api-key", "sk-ant-abc"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider.rawValue().toStdString());
    FakeProvider server([](const RecordedRequest&) { return Reply(200); });
    server.serve(c.provider);
    model.setProvider(c.provider);
    // Pasted with blanks and a line break around it: sent and stored without them.
    model.setKey(QStringLiteral("  sk-ant-abc \r\n"));
    validate();
    ASSERT_EQ(server.requestCount(), 1u);
    const RecordedRequest r = server.requests().front();
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, c.path);
    EXPECT_TRUE(r.body.isEmpty());
    for (const auto& [name, value] : c.headers) EXPECT_EQ(r.header(name), value) << name;
    EXPECT_FALSE(r.allHeaderValues().contains(" \r")) << "trimmed";
    ASSERT_FALSE(keys->entries().isEmpty());
    EXPECT_EQ(keys->secret(keys->entries().last().id), std::optional<QString>(QStringLiteral("sk-ant-abc")));
  }
}

TEST_F(AddKeyModelTest, NoAnswerGivesMinusOneWithTheReason) {
  struct Case {
    const char* what;
    std::function<QString()> start;  // returns the base address
    QString reason;                  // part of the description in parentheses
  };
  FakeProvider silent([](const RecordedRequest&) { return Reply(200); });
  silent.hold();  // never answers within the time limit
  fakeprovider::DroppingServer dropping;
  GarbageServer garbage;
  const Case cases[] = {
      {"silent", [&] { return silent.baseUrl(); }, QStringLiteral("timed out")},
      {"hangs up", [&] { return dropping.baseUrl(); }, QStringLiteral("Empty reply")},
      {"not HTTP", [&] { return garbage.baseUrl(); }, QStringLiteral("HTTP/0.9")},
      {"nobody listening", [] { return QStringLiteral("http://127.0.0.1:9"); }, QStringLiteral("onnect")},
  };
  model.timeoutMs = 700;  // stands for the 60 s limit
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pointAllProvidersAt(c.start());
    brainsupport::LogTail log;
    model.setKey(QStringLiteral("sk-ant-unanswered"));
    validate();
    EXPECT_TRUE(model.status().startsWith(QStringLiteral("validation failed: HTTP -1 (")))
        << model.status().toStdString();
    EXPECT_TRUE(model.status().endsWith(QLatin1Char(')')));
    EXPECT_TRUE(model.status().contains(c.reason)) << model.status().toStdString();
    EXPECT_EQ(model.statusColor(), Color::orange);
    EXPECT_TRUE(keys->entries().isEmpty());
    EXPECT_EQ(log.messages(QStringLiteral("settings")),
              QStringList{QStringLiteral("anthropic key validation HTTP -1")});
  }
  silent.release();
}

TEST_F(AddKeyModelTest, TheAnswerAppliesToWhatWasPressedNotToWhatThePickerShowsLater) {
  FakeProvider server([](const RecordedRequest&) { return Reply(200); });
  pointAllProvidersAt(server.baseUrl());
  server.hold();
  model.setProvider(LLMProvider::anthropic);
  model.setLabel(QStringLiteral("Pressed"));
  model.setModel(QStringLiteral("claude-opus-4"));
  model.setKey(QStringLiteral("sk-ant-pressed"));
  QSignalSpy busy(&model, &AddKeyModel::validatingChanged);
  model.validateAndAdd(*keys, [this] { ++doneCalls; });
  EXPECT_TRUE(model.validating());
  EXPECT_EQ(model.status(), QStringLiteral("validating against Anthropic\u2026"));
  EXPECT_EQ(model.statusColor(), Color::secondary);
  ASSERT_TRUE(server.waitForRequests(1));

  // A second press while busy sends nothing.
  model.validateAndAdd(*keys, [this] { ++doneCalls; });
  // The picker changes while the answer is on its way.
  model.setProvider(LLMProvider::openai);
  model.setLabel(QStringLiteral("Changed"));
  server.release();
  ASSERT_TRUE(waitUntil([&] { return !model.validating(); }));
  EXPECT_EQ(busy.count(), 2);
  EXPECT_EQ(server.requestCount(), 1u);
  EXPECT_EQ(server.requests().front().path, "/v1/models");
  EXPECT_EQ(server.requests().front().header("x-api-key"), "sk-ant-pressed");
  ASSERT_EQ(keys->entries().size(), 1);
  const ApiKeyEntry e = keys->entries().first();
  EXPECT_EQ(e.provider, LLMProvider::anthropic);
  EXPECT_EQ(e.label, QStringLiteral("Pressed"));
  EXPECT_EQ(e.model, QStringLiteral("claude-opus-4"));
  EXPECT_EQ(doneCalls, 1);
  EXPECT_EQ(model.status(), QStringLiteral("\u2713 valid \u2014 added to your keys"));
}

TEST_F(AddKeyModelTest, AnEmptyLabelBecomesTheProvidersName) {
  FakeProvider server([](const RecordedRequest&) { return Reply(200); });
  server.serve(LLMProvider::gemini);
  model.setProvider(LLMProvider::gemini);
  model.setKey(QStringLiteral("AIza-key"));
  validate();
  ASSERT_EQ(keys->entries().size(), 1);
  EXPECT_EQ(keys->entries().first().label, QStringLiteral("Google Gemini"));
}

// ---- no keyring ----

TEST(AddKeyModelWithoutKeyring, AKeyTheKeyringRefusesIsNeverReportedAsAdded) {
  if (settingstest::inChildWithoutKeyring()) {
    Keychain::setTimeout(std::chrono::milliseconds(2000));
    FakeProvider server([](const RecordedRequest&) { return Reply(200); });
    server.serve(LLMProvider::openai);
    ApiKeyStore keys;
    AddKeyModel model;
    model.setProvider(LLMProvider::openai);
    model.setLabel(QStringLiteral("Work"));
    model.setKey(QStringLiteral("sk-nowhere-to-go"));
    bool done = false;
    brainsupport::LogTail log;
    model.validateAndAdd(keys, [&] { done = true; });
    ASSERT_TRUE(waitUntil([&] { return !model.validating(); }, std::chrono::seconds(30)));
    EXPECT_EQ(model.statusColor(), Color::red);
    EXPECT_TRUE(model.status().startsWith(QStringLiteral("\u2717 not stored"))) << model.status().toStdString();
    EXPECT_FALSE(model.status().contains(QStringLiteral("added")));
    EXPECT_FALSE(done);
    EXPECT_EQ(model.key(), QStringLiteral("sk-nowhere-to-go")) << "nothing typed is lost";
    EXPECT_TRUE(keys.failoverChain().isEmpty());
    EXPECT_FALSE(log.bytes().contains("sk-nowhere-to-go"));
    return;
  }
  settingstest::runInChildWithoutKeyring();
}
