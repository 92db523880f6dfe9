// The brain's scheduling, failover and apply step, against fake provider servers and the test
// keyring.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QElapsedTimer>
#include <QTimer>
#include <csignal>
#include <cstdio>
#include <thread>
#include <atomic>
#include <future>
#include <tuple>

#include "LogTail.h"
#include "support/BrainSupport.h"
#include "support/FakeProvider.h"
#include "support/KeySupport.h"
#include "RefuseThreads.h"
#include "TestSupport.h"
#include "brain/Brain.h"
#include "brain/Keychain.h"
#include "core/Preferences.h"

using namespace fakeprovider;
using testsupport::LogTail;
using brainsupport::Reports;
using namespace std::chrono_literals;

namespace {

// The user message of a recorded request, whatever its provider.
QString userMessageOf(const RecordedRequest& request) {
  const QJsonObject body = QJsonDocument::fromJson(request.body).object();
  if (body.contains(QStringLiteral("contents")))
    return body["contents"][0]["parts"][0]["text"].toString();
  const QJsonArray messages = body["messages"].toArray();
  return messages.last()["content"].toString();
}

QString systemPromptOf(const RecordedRequest& request) {
  const QJsonObject body = QJsonDocument::fromJson(request.body).object();
  if (body.contains(QStringLiteral("system"))) return body["system"][0]["text"].toString();
  if (body.contains(QStringLiteral("system_instruction")))
    return body["system_instruction"]["parts"][0]["text"].toString();
  return body["messages"][0]["content"].toString();
}

// Spins the event loop for a while, for checks that something does NOT happen.
void settle(std::chrono::milliseconds time = 400ms) {
  testsupport::waitUntil([] { return false; }, time);
}

class BrainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    brainsupport::disableDebugLog();
    QString problem;
    ASSERT_TRUE(Keychain::write(QStringLiteral("brain-test-probe"), QStringLiteral("x"), Keychain::defaultService, &problem))
        << "the test keyring is needed: " << problem.toStdString();
    for (const char* key : {"apiKeys.meta", "apiKeys.primary", "hosts.anthropic", "hosts.openai", "hosts.gemini"})
      Preferences::remove(QString::fromLatin1(key));
    ASSERT_TRUE(anthropic.ok() && openai.ok() && gemini.ok());
    anthropic.serve(LLMProvider::anthropic);
    openai.serve(LLMProvider::openai);
    gemini.serve(LLMProvider::gemini);
    store = std::make_unique<ApiKeyStore>();
  }

  void TearDown() override {
    brain.reset();
    anthropic.release();
    openai.release();
    gemini.release();
  }

  ApiKeyEntry addKey(LLMProvider provider, const QString& label, const QString& secret, const QString& model = {}) {
    return keysupport::addKey(*store, provider, label, secret, model);
  }

  void makeBrain() {
    brain = std::make_unique<Brain>(&state, store.get());
    brain->requestTimeoutMs = 5000;
    brain->onLog = reports.callback();
    brain->onPanels = [this](const QString& s, const QString& h, const QString& a) { applied.emplace_back(s, h, a); };
    brain->onKeysFailing = [this](const QString& problem) { keysFailing.append(problem); };
    brain->personaProvider = [] { return QStringLiteral("PERSONA: sales call coach"); };
    brain->setClock([this] { return now; });
  }

  bool waitIdle() {
    return testsupport::waitUntil([&] { return !brain->busy(); }, 10s);
  }

  AppState state;
  QStringList keysFailing;  // what onKeysFailing was told, in order
  std::unique_ptr<ApiKeyStore> store;
  FakeProvider anthropic, openai, gemini;
  std::unique_ptr<Brain> brain;
  Reports reports;
  std::vector<std::tuple<QString, QString, QString>> applied;
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
};

TEST_F(BrainTest, WithoutAnEnabledKeyNothingIsCalledOrRemembered) {
  LogTail log;
  makeBrain();
  EXPECT_EQ(log.messages(QStringLiteral("brain")),
            QStringList{QStringLiteral("init: 0 enabled key(s) in the key manager")});
  state.appendSteer(QStringLiteral("be brief"));
  brain->steer(QStringLiteral("be brief"));
  brain->tick(true);
  brain->tick(false);
  EXPECT_FALSE(brain->busy());
  EXPECT_FALSE(brain->pendingForce());
  EXPECT_FALSE(state.brainBusy());
  EXPECT_EQ(brain->lastCount(), -1);
  EXPECT_EQ(brain->steering(), QStringList{QStringLiteral("be brief")});
  settle(200ms);
  EXPECT_EQ(anthropic.requestCount() + openai.requestCount() + gemini.requestCount(), 0u);
}

TEST_F(BrainTest, ForcedTickBeforeSpeechCallsAndAppliesBulletedPanels) {
  brainsupport::enableDebugLog();
  anthropic.setResponder([](const RecordedRequest&) {
    return panelsReply(LLMProvider::anthropic, QStringLiteral("Intro \u00e9\u0301"), {QStringLiteral("h1"), QStringLiteral("h2")}, {});
  });
  addKey(LLMProvider::anthropic, QStringLiteral("Main"), QStringLiteral("sk-ant-1"));
  LogTail log;
  makeBrain();
  std::vector<bool> busyChanges;
  QObject::connect(&state, &AppState::brainBusyChanged, [&] { busyChanges.push_back(state.brainBusy()); });

  brain->tick(true);
  EXPECT_TRUE(brain->busy());
  EXPECT_EQ(brain->lastCount(), 0);
  ASSERT_TRUE(waitIdle());

  ASSERT_EQ(anthropic.requestCount(), 1u);
  const RecordedRequest request = anthropic.requests()[0];
  EXPECT_EQ(userMessageOf(request), Prompt::userMessage(QString(), {}, {}, false));
  EXPECT_TRUE(userMessageOf(request).contains(QStringLiteral("(no speech yet)")));
  EXPECT_EQ(systemPromptOf(request), Prompt::systemPrompt(QStringLiteral("PERSONA: sales call coach")));
  EXPECT_EQ(request.header("x-api-key"), "sk-ant-1");

  EXPECT_EQ(state.summaryTarget(), QStringLiteral("Intro \u00e9\u0301"));
  EXPECT_EQ(state.highlightsTarget(), QStringLiteral("\u2022 h1\n\u2022 h2"));
  EXPECT_EQ(state.adviceTarget(), QString());
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0], std::make_tuple(QStringLiteral("Intro \u00e9\u0301"), QStringLiteral("\u2022 h1\n\u2022 h2"), QString()));
  EXPECT_EQ(busyChanges, (std::vector<bool>{true, false}));
  EXPECT_FALSE(state.brainBusy());
  EXPECT_EQ(log.messages(QStringLiteral("brain")),
            (QStringList{QStringLiteral("init: 1 enabled key(s) in the key manager"),
                         QStringLiteral("tick fired (force=true, quiet=false #0, v=0, steering=0)"),
                         QStringLiteral("anthropic HTTP 200 (%1 bytes)").arg(panelsReply(LLMProvider::anthropic, QStringLiteral("Intro \u00e9\u0301"), {QStringLiteral("h1"), QStringLiteral("h2")}, {}).body.size()),
                         QStringLiteral("panels updated (summary 7 chars, 2 highlights, 0 advice)")}));

  // The next call sends the panels as they were applied.
  state.appendFinal(1, QStringLiteral("So, tell me about yourself."));
  brain->tick(false);
  ASSERT_TRUE(waitIdle());
  ASSERT_EQ(anthropic.requestCount(), 2u);
  EXPECT_EQ(userMessageOf(anthropic.requests()[1]),
            Prompt::userMessage(QStringLiteral("Them: So, tell me about yourself."), {},
                                {QStringLiteral("Intro \u00e9\u0301"), QStringLiteral("\u2022 h1\n\u2022 h2"), QString()}, false));
}

TEST_F(BrainTest, PlainTicksWaitForSpeechThenRefineQuietlyTwice) {
  openai.setResponder([](const RecordedRequest&) { return panelsReply(LLMProvider::openai, QStringLiteral("S")); });
  addKey(LLMProvider::openai, QStringLiteral("O"), QStringLiteral("sk-o"));
  makeBrain();
  auto quietCalls = [&] {
    int n = 0;
    for (const auto& r : openai.requests()) n += userMessageOf(r).contains(Prompt::quietNote());
    return n;
  };

  // Before anyone speaks, plain ticks call nothing but keep renewing the time of the last change.
  for (int i = 0; i < 3; ++i) {
    now += 10s;
    brain->tick(false);
    EXPECT_FALSE(brain->busy());
    EXPECT_EQ(brain->lastChangeAt(), now);
  }
  EXPECT_EQ(brain->lastCount(), -1);

  state.appendFinal(1, QStringLiteral("What is your notice period?"));
  brain->tick(false);
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(openai.requestCount(), 1u);
  const auto changedAt = now;

  now += 5s;
  brain->tick(false);  // too soon for a quiet refinement
  EXPECT_FALSE(brain->busy());

  brainsupport::enableDebugLog();
  LogTail log;
  now += 1s;
  brain->tick(false);
  EXPECT_TRUE(brain->busy());
  EXPECT_EQ(brain->quietRefinements(), 1);
  brain->tick(false);  // dropped while busy, not remembered
  EXPECT_FALSE(brain->pendingForce());
  ASSERT_TRUE(waitIdle());

  brain->tick(false);
  EXPECT_EQ(brain->quietRefinements(), 2);
  ASSERT_TRUE(waitIdle());
  now += 60s;
  brain->tick(false);
  EXPECT_FALSE(brain->busy());
  settle(100ms);
  EXPECT_EQ(openai.requestCount(), 3u);
  EXPECT_EQ(quietCalls(), 2);
  const QStringList fired = log.messages(QStringLiteral("brain")).filter(QStringLiteral("tick fired"));
  EXPECT_EQ(fired, (QStringList{QStringLiteral("tick fired (force=false, quiet=true #1, v=1, steering=0)"),
                                QStringLiteral("tick fired (force=false, quiet=true #2, v=1, steering=0)")}));

  // A forced tick at the same version is no change: no quiet note, the counters stay.
  brain->tick(true);
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(openai.requestCount(), 4u);
  EXPECT_EQ(quietCalls(), 2);
  EXPECT_EQ(brain->quietRefinements(), 2);
  EXPECT_EQ(brain->lastChangeAt(), changedAt);

  // A steering note raises the version first, so its forced tick counts as a change.
  state.appendSteer(QStringLiteral("mention the 4 weeks"));
  brain->steer(QStringLiteral("  mention the 4 weeks \n"));
  EXPECT_EQ(brain->quietRefinements(), 0);
  EXPECT_EQ(brain->lastChangeAt(), now);
  ASSERT_TRUE(waitIdle());
  ASSERT_EQ(openai.requestCount(), 5u);
  EXPECT_TRUE(userMessageOf(openai.requests()[4]).contains(
      QStringLiteral("\nUSER STEERING (highest priority):\n- mention the 4 weeks\n\nUpdate the three panels")));
  EXPECT_EQ(quietCalls(), 2);
}

TEST_F(BrainTest, BlankSteeringNoteIsIgnored) {
  addKey(LLMProvider::openai, QStringLiteral("O"), QStringLiteral("sk-o"));
  makeBrain();
  brain->steer(QStringLiteral(" \n\t "));
  EXPECT_TRUE(brain->steering().isEmpty());
  EXPECT_FALSE(brain->busy());
}

TEST_F(BrainTest, ForcedTicksDuringACallFoldIntoOneRerun) {
  gemini.setResponder([](const RecordedRequest&) { return panelsReply(LLMProvider::gemini, QStringLiteral("G")); });
  addKey(LLMProvider::gemini, QStringLiteral("G"), QStringLiteral("g-key"));
  makeBrain();
  gemini.hold();
  brain->tick(true);
  ASSERT_TRUE(gemini.waitForRequests(1));
  brain->tick(true);
  brain->tick(true);
  brain->tick(false);
  brain->tick(true);
  EXPECT_TRUE(brain->pendingForce());
  gemini.release();

  ASSERT_TRUE(testsupport::waitUntil([&] { return applied.size() == 2 && !brain->busy(); }));
  settle();
  EXPECT_EQ(gemini.requestCount(), 2u);
  EXPECT_EQ(applied.size(), 2u);
  EXPECT_FALSE(brain->pendingForce());
}

TEST_F(BrainTest, ResetDuringACallDiscardsItsAnswer) {
  std::promise<void> releaseFirst, releaseSecond;
  std::shared_future<void> first = releaseFirst.get_future().share(), second = releaseSecond.get_future().share();
  std::atomic<int> served{0};
  anthropic.setResponder([&, first, second](const RecordedRequest&) {
    if (++served == 1) {
      first.wait();
      return panelsReply(LLMProvider::anthropic, QStringLiteral("old session"), {QStringLiteral("old")});
    }
    second.wait();
    return panelsReply(LLMProvider::anthropic, QStringLiteral("new session"));
  });
  addKey(LLMProvider::anthropic, QStringLiteral("A"), QStringLiteral("sk-a"));
  makeBrain();
  LogTail log;

  state.appendSteer(QStringLiteral("old note"));
  brain->steer(QStringLiteral("old note"));
  ASSERT_TRUE(anthropic.waitForRequests(1));
  brain->tick(true);  // remembered as pending, and kept across the reset
  brain->resetSession();
  state.resetSession();
  EXPECT_FALSE(brain->busy());
  EXPECT_FALSE(state.brainBusy());
  EXPECT_EQ(brain->generation(), 1);
  EXPECT_EQ(brain->lastCount(), -1);
  EXPECT_TRUE(brain->steering().isEmpty());
  EXPECT_TRUE(brain->pendingForce());
  EXPECT_EQ(log.messages(QStringLiteral("brain")), QStringList{QStringLiteral("session reset (generation 1)")});

  brain->tick(true);  // a new call starts at once
  EXPECT_TRUE(brain->busy());
  ASSERT_TRUE(anthropic.waitForRequests(2));
  EXPECT_FALSE(userMessageOf(anthropic.requests()[1]).contains(QStringLiteral("old note")));

  releaseFirst.set_value();
  settle(600ms);
  EXPECT_TRUE(brain->busy());  // the old answer neither applied nor ended the new call
  EXPECT_TRUE(state.brainBusy());
  EXPECT_TRUE(applied.empty());
  EXPECT_EQ(state.summaryTarget(), QString());

  releaseSecond.set_value();
  ASSERT_TRUE(testsupport::waitUntil([&] { return !applied.empty(); }));
  EXPECT_EQ(state.summaryTarget(), QStringLiteral("new session"));
  // The forced tick remembered before the reset runs once after the new call.
  ASSERT_TRUE(testsupport::waitUntil([&] { return applied.size() == 2 && !brain->busy(); }));
  EXPECT_EQ(anthropic.requestCount(), 3u);
}

TEST_F(BrainTest, FailoverAcrossThreeKeysWhereTheSecondServes) {
  anthropic.setResponder([](const RecordedRequest&) {
    return Reply{401, R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})"};
  });
  openai.setResponder([](const RecordedRequest&) {
    return panelsReply(LLMProvider::openai, QStringLiteral("served"), {}, {QStringLiteral("say yes")});
  });
  gemini.setResponder([](const RecordedRequest&) { return panelsReply(LLMProvider::gemini, QStringLiteral("third")); });
  addKey(LLMProvider::anthropic, QStringLiteral("Claude work"), QStringLiteral("sk-ant-A"));
  addKey(LLMProvider::openai, QStringLiteral("OpenAI personal"), QStringLiteral("sk-oai-B"));
  addKey(LLMProvider::gemini, QStringLiteral("Gemini spare"), QStringLiteral("g-C"));
  makeBrain();
  LogTail log;
  brain->tick(true);
  ASSERT_TRUE(waitIdle());

  EXPECT_EQ(anthropic.requestCount(), 1u);
  ASSERT_EQ(openai.requestCount(), 1u);
  EXPECT_EQ(gemini.requestCount(), 0u);
  EXPECT_EQ(openai.requests()[0].header("Authorization"), "Bearer sk-oai-B");
  EXPECT_EQ(log.messages(QStringLiteral("brain")),
            (QStringList{QStringLiteral("anthropic error body: {\"type\":\"error\",\"error\":{\"type\":\"authentication_error\","
                                        "\"message\":\"invalid x-api-key\"}}"),
                         QStringLiteral("key 'Claude work' (anthropic) failed \u2014 trying next"),
                         QStringLiteral("FAILOVER: 'OpenAI personal' (openai) served after 1 failed key(s)")}));
  EXPECT_EQ(reports.all(), (QStringList{QStringLiteral("brain HTTP 401 (Claude work)"),
                                        QStringLiteral("failover \u2192 OpenAI personal")}));
  EXPECT_EQ(state.summaryTarget(), QStringLiteral("served"));
  EXPECT_EQ(state.adviceTarget(), QStringLiteral("\u2022 say yes"));
  EXPECT_EQ(state.highlightsTarget(), QString());
}

// A reply over the cap is not read: the status says so with its size, and the next key serves.
TEST_F(BrainTest, AReplyOverTheCapIsReportedWithItsSizeAndTheNextKeyServes) {
  const QByteArray huge = successBody(LLMProvider::anthropic, QString(5 * 1024 * 1024, QLatin1Char('x')));
  anthropic.setResponder([&](const RecordedRequest&) { return Reply{200, huge}; });
  openai.setResponder([](const RecordedRequest&) { return panelsReply(LLMProvider::openai, QStringLiteral("served")); });
  addKey(LLMProvider::anthropic, QStringLiteral("Claude work"), QStringLiteral("sk-ant-A"));
  addKey(LLMProvider::openai, QStringLiteral("OpenAI personal"), QStringLiteral("sk-oai-B"));
  makeBrain();
  LogTail log;
  brain->tick(true);
  ASSERT_TRUE(waitIdle());
  const QString tooLarge = QStringLiteral("the reply for 'Claude work' was too large (5.0 MiB; the limit is 4 MiB)");
  EXPECT_EQ(reports.all(), (QStringList{QStringLiteral("brain: ") + tooLarge, QStringLiteral("failover \u2192 OpenAI personal")}));
  EXPECT_EQ(log.messages(QStringLiteral("brain")),
            (QStringList{QStringLiteral("anthropic reply too large: ") + tooLarge,
                         QStringLiteral("key 'Claude work' (anthropic) failed \u2014 trying next"),
                         QStringLiteral("FAILOVER: 'OpenAI personal' (openai) served after 1 failed key(s)")}));
  EXPECT_EQ(state.summaryTarget(), QStringLiteral("served"));
  EXPECT_EQ(keysFailing, QStringList{QString()}) << "a key served";
}

TEST_F(BrainTest, WhenEveryKeyFailsThePanelsStay) {
  openai.setResponder([](const RecordedRequest&) { return Reply{429, R"({"error":"rate limited"})"}; });
  const ApiKeyEntry g = addKey(LLMProvider::gemini, QStringLiteral("G"), QStringLiteral("g-key"), QStringLiteral("gemini 2.0"));
  addKey(LLMProvider::openai, QStringLiteral("O"), QStringLiteral("sk-o"));
  state.setPanels(QStringLiteral("before"), QStringLiteral("\u2022 h"), QStringLiteral("\u2022 a"));
  makeBrain();
  LogTail log;
  brain->tick(true);
  ASSERT_TRUE(waitIdle());

  EXPECT_EQ(gemini.requestCount(), 0u);  // the model cannot form an endpoint: no request
  EXPECT_EQ(openai.requestCount(), 1u);
  EXPECT_EQ(log.messages(QStringLiteral("brain")),
            (QStringList{QStringLiteral("key 'G' (gemini) failed \u2014 trying next"),
                         QStringLiteral("openai error body: {\"error\":\"rate limited\"}"),
                         QStringLiteral("key 'O' (openai) failed")}));
  EXPECT_EQ(reports.all(), QStringList{QStringLiteral("brain HTTP 429 (O)")});
  EXPECT_EQ(keysFailing, QStringList{QStringLiteral("every AI key failed \u2014 brain HTTP 429 (O)")});
  EXPECT_EQ(state.summaryTarget(), QStringLiteral("before"));
  EXPECT_EQ(state.highlightsTarget(), QStringLiteral("\u2022 h"));
  EXPECT_TRUE(applied.empty());
  EXPECT_FALSE(state.brainBusy());

  // Keys whose secret cannot be read leave an empty chain: the call ends without a request.
  Keychain::deleteItem(g.keychainAccount());
  store->setEnabled(store->entries()[1].id, false);
  brain->tick(true);
  EXPECT_TRUE(state.brainBusy());
  ASSERT_TRUE(waitIdle());
  EXPECT_FALSE(state.brainBusy());
  EXPECT_EQ(keysFailing.size(), 1) << "no key tried: nothing said of the keys";
  EXPECT_EQ(openai.requestCount() + gemini.requestCount(), 1u);
}

TEST_F(BrainTest, BrainEndingDuringACallStopsTheChain) {
  anthropic.setResponder([](const RecordedRequest&) { return Reply{500, "{}"}; });
  openai.setResponder([](const RecordedRequest&) { return panelsReply(LLMProvider::openai, QStringLiteral("late")); });
  addKey(LLMProvider::anthropic, QStringLiteral("A"), QStringLiteral("sk-a"));
  addKey(LLMProvider::openai, QStringLiteral("O"), QStringLiteral("sk-o"));
  makeBrain();
  anthropic.hold();
  brain->tick(true);
  ASSERT_TRUE(anthropic.waitForRequests(1));
  brain.reset();
  anthropic.release();
  settle(600ms);
  EXPECT_EQ(openai.requestCount(), 0u);  // the next key counts as failed without a request
  EXPECT_EQ(state.summaryTarget(), QString());
  // The call under way finishes with the callbacks it started with; nothing follows it.
  EXPECT_EQ(reports.all(), QStringList{QStringLiteral("brain HTTP 500 (A)")});
}

TEST_F(BrainTest, NoSecretReachesTheLogFile) {
  brainsupport::enableDebugLog();
  const QString secrets[] = {QStringLiteral("sk-ant-api03-SECRETone111"), QStringLiteral("sk-proj-SECRETtwo222"),
                             QStringLiteral("AIzaSECRETthree333")};
  // Providers that echo the key back in error bodies and replies.
  anthropic.setResponder([](const RecordedRequest& r) {
    return Reply{401, "{\"error\":{\"message\":\"invalid x-api-key " + r.header("x-api-key") + "\"}}"};
  });
  openai.setResponder([](const RecordedRequest& r) {
    return success(LLMProvider::openai, QStringLiteral("I cannot use ") + QString::fromUtf8(r.header("Authorization")));
  });
  gemini.setResponder([](const RecordedRequest&) {
    return panelsReply(LLMProvider::gemini, QStringLiteral("ok"));
  });
  addKey(LLMProvider::anthropic, QStringLiteral("A"), secrets[0]);
  addKey(LLMProvider::openai, QStringLiteral("O"), secrets[1]);
  addKey(LLMProvider::gemini, QStringLiteral("G"), secrets[2]);
  makeBrain();
  brain->tick(true);
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(state.summaryTarget(), QStringLiteral("ok"));
  EXPECT_EQ(gemini.requests().at(0).header("x-goog-api-key"), secrets[2].toUtf8());

  const QString file = testsupport::logText();
  EXPECT_TRUE(file.contains("[brain] FAILOVER: 'G' (gemini) served after 2 failed key(s)"));
  EXPECT_TRUE(file.contains("invalid x-api-key [redacted]"));
  for (const QString& secret : secrets) EXPECT_FALSE(file.contains(secret)) << secret.toStdString();
  for (const QString& report : reports.all())
    for (const QString& secret : secrets) EXPECT_FALSE(report.contains(secret));
}

}  // namespace

TEST_F(BrainTest, ARefusedCallThreadEndsTheTickAndTheNextOneWorks) {
  anthropic.setResponder([](const RecordedRequest&) { return panelsReply(LLMProvider::anthropic, QStringLiteral("S")); });
  addKey(LLMProvider::anthropic, QStringLiteral("Main"), QStringLiteral("sk-ant-1"));
  makeBrain();
  LogTail log;
  {
    testsupport::RefuseThreads refuse;
    brain->tick(true);
  }
  ASSERT_TRUE(waitIdle());
  EXPECT_FALSE(state.brainBusy());
  EXPECT_FALSE(log.messages(QStringLiteral("brain")).filter(QStringLiteral("could not start a thread for ")).isEmpty());
  EXPECT_EQ(anthropic.requestCount(), 0u);

  brain->tick(true);
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(anthropic.requestCount(), 1u);
  EXPECT_EQ(applied.size(), 1u);
}

// ---- A keyring that hangs ----

// The keyring daemon is frozen (SIGSTOP) while a tick with three keys runs. The main thread must
// go on handling events meanwhile: a helper thaws the daemon only once the main thread has
// handled 25 timer events with it frozen. A tick that waited for the keyring on the main thread
// would hold those events back until the keyring calls gave up, and then lose the keys.
TEST_F(BrainTest, AHangingKeyringHoldsUpTheCallNotTheMainThread) {
  if (keysupport::childScenario() == QLatin1String("frozen-keyring")) {
    const pid_t keyring = pid_t(keysupport::childKeyringPid());
    ASSERT_GT(keyring, 0);
    Keychain::setTimeout(20s);
    anthropic.setResponder([](const RecordedRequest&) { return panelsReply(LLMProvider::anthropic, QStringLiteral("ok")); });
    addKey(LLMProvider::anthropic, QStringLiteral("Main"), QStringLiteral("sk-ant-1"));
    addKey(LLMProvider::openai, QStringLiteral("Backup"), QStringLiteral("sk-2"));
    addKey(LLMProvider::gemini, QStringLiteral("Spare"), QStringLiteral("AIza-3"));
    makeBrain();

    std::atomic<int> beats{0};
    QTimer heartbeat;
    heartbeat.setInterval(20);
    QElapsedTimer sinceBeat;
    qint64 longestGapMs = 0;
    QObject::connect(&heartbeat, &QTimer::timeout, [&] {
      if (sinceBeat.isValid()) longestGapMs = std::max(longestGapMs, sinceBeat.elapsed());
      sinceBeat.restart();
      ++beats;
    });
    heartbeat.start();

    ASSERT_EQ(::kill(keyring, SIGSTOP), 0);
    std::atomic<bool> thawedByBeats{false};
    std::thread thaw([&] {
      const int start = beats;
      const auto deadline = std::chrono::steady_clock::now() + 45s;
      while (beats < start + 25 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
      thawedByBeats = beats >= start + 25;
      ::kill(keyring, SIGCONT);
    });
    brain->tick(true);
    const bool answered = testsupport::waitUntil([&] { return anthropic.requestCount() > 0 || !brain->busy(); }, 60s);
    thaw.join();
    EXPECT_TRUE(thawedByBeats) << "the main thread handled its events while the keyring hung";
    ASSERT_TRUE(answered);
    ASSERT_TRUE(waitIdle());
    ASSERT_EQ(anthropic.requestCount(), 1u) << "the tick goes on once the keyring answers, primary key first";
    EXPECT_EQ(anthropic.requests()[0].header("x-api-key"), "sk-ant-1");
    EXPECT_EQ(openai.requestCount() + gemini.requestCount(), 0u);
    std::printf("longest wait between two main-thread timer events while the keyring hung: %lld ms\n",
                static_cast<long long>(longestGapMs));
    return;
  }
  keysupport::runCurrentTestOnOwnBus(QStringLiteral("frozen-keyring"), QStringLiteral("frozen"),
                                     keysupport::BusKeyring::answering);
}
