// One provider call against fake Anthropic, OpenAI and Gemini servers: the request of each
// provider, the reading of the reply, its clean-up and decoding, and every failure's log line and
// status report.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>
#include <chrono>
#include <future>

#include "LogTail.h"
#include "support/BrainSupport.h"
#include "support/FakeProvider.h"
#include "brain/ProviderCall.h"
#include "core/Preferences.h"

using namespace fakeprovider;
using testsupport::LogTail;
using brainsupport::Reports;

namespace {

// The key passed to each call. The tests look for it in request headers and in the log, and the
// escaping tests rewrite its two dashes, so a replacement has to keep some dashes.
const QString kSecret = QStringLiteral("sk-test-9f8e7d6c5b4a");

// Each entry gets a fresh id. The default label, "Work key", is the text that the status reports
// and the size message are expected to quote.
ApiKeyEntry entryFor(LLMProvider provider, const QString& model = QStringLiteral("model-x"),
                     const QString& label = QStringLiteral("Work key")) {
  return ApiKeyEntry{QUuid::createUuid(), provider, label, model, true};
}

// Bytes that are not a JSON object give an empty object, so a malformed request fails the body
// comparison instead of stopping the test.
QJsonObject json(const QByteArray& bytes) { return QJsonDocument::fromJson(bytes).object(); }

class ProviderCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With the debug log off, an error status leaves only its "error body" line. Tests that expect
    // the "HTTP 401 (n bytes)" line switch it on themselves.
    brainsupport::disableDebugLog();
    // A host set by one test would otherwise redirect the next:
    // KeysAreNeverSentInTheClearToAnotherMachine writes hosts.openai and leaves it there.
    for (const char* key : {"hosts.anthropic", "hosts.openai", "hosts.gemini"}) Preferences::remove(QString::fromLatin1(key));
  }

  // Runs one call on a worker thread, as the brain does, and waits for it.
  std::optional<Panels> call(const ApiKeyEntry& entry, const QString& transcript = QStringLiteral("Them: hi"),
                             int timeoutMs = 10'000) {
    // The persona is handed over as a function that reads the fixture's member, and reports go to
    // the fixture's collector. Both are used from the worker thread, which is fine only because
    // call() waits for it.
    ProviderCall::Hooks hooks{[this] { return persona; }, reports.callback(), timeoutMs};
    // The lambda copies its arguments, and get() blocks until the worker has finished, so a test
    // can read the reports and the log right after call() returns. The steering and the current
    // panels are empty and the quiet flag is false.
    return std::async(std::launch::async, [=] {
             return ProviderCall::call(entry, kSecret, transcript, {}, {}, false, hooks);
           }).get();
  }

  QString persona = QStringLiteral("Persona: be brief.\n");
  // Collects over all calls of one test, so a test that makes several calls checks the whole list
  // at its end.
  Reports reports;
};

TEST_F(ProviderCallTest, EachProviderGetsItsOwnRequest) {
  // Built from the same arguments that call() passes on, which lets the bodies below be compared
  // as a whole.
  const QString userMessage = Prompt::userMessage(QStringLiteral("Them: hi"), {}, {}, false);
  const QString systemPrompt = Prompt::systemPrompt(persona);
  for (LLMProvider provider : {LLMProvider::anthropic, LLMProvider::openai, LLMProvider::gemini}) {
    SCOPED_TRACE(provider.rawValue().toStdString());
    // A new server for each provider, so the request count below starts from zero and must be
    // exactly one.
    FakeProvider server([provider](const RecordedRequest&) {
      return panelsReply(provider, QStringLiteral("S"), {QStringLiteral("h1")}, {QStringLiteral("a1")});
    });
    ASSERT_TRUE(server.ok());
    server.serve(provider);

    const auto panels = call(entryFor(provider));
    ASSERT_TRUE(panels.has_value());
    EXPECT_EQ(*panels, (Panels{QStringLiteral("S"), {QStringLiteral("h1")}, {QStringLiteral("a1")}}));

    ASSERT_EQ(server.requestCount(), 1u);
    const RecordedRequest request = server.requests().front();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    // The prompts do contain newlines, but JSON writes those inside strings as a backslash and an
    // "n". A raw newline could only come from indented output.
    EXPECT_FALSE(request.body.contains('\n'));  // compact
    // Comparing parsed objects ignores the order of the keys, but a missing, extra or differently
    // typed field still fails.
    const QJsonObject body = json(request.body);
    switch (provider) {
      case LLMProvider::anthropic:
        EXPECT_EQ(request.path, "/v1/messages");
        EXPECT_EQ(request.header("x-api-key"), kSecret.toUtf8());
        EXPECT_EQ(request.header("anthropic-version"), "2023-06-01");
        EXPECT_FALSE(request.hasHeader("Authorization"));
        // The system prompt stands outside the messages here, as a text block, because the
        // cache_control mark is attached to a block and not to a plain string.
        EXPECT_EQ(body, (QJsonObject{
                            {"model", "model-x"},
                            {"max_tokens", 1024},
                            {"system", QJsonArray{QJsonObject{{"type", "text"},
                                                              {"text", systemPrompt},
                                                              {"cache_control", QJsonObject{{"type", "ephemeral"}}}}}},
                            {"messages", QJsonArray{QJsonObject{{"role", "user"}, {"content", userMessage}}}}}));
        break;
      case LLMProvider::openai:
        EXPECT_EQ(request.path, "/v1/chat/completions");
        EXPECT_EQ(request.header("Authorization"), "Bearer " + kSecret.toUtf8());
        EXPECT_FALSE(request.hasHeader("x-api-key"));
        // Here the system prompt is the first message, and response_format asks for a JSON object.
        EXPECT_EQ(body, (QJsonObject{{"model", "model-x"},
                                     {"max_completion_tokens", 1024},
                                     {"response_format", QJsonObject{{"type", "json_object"}}},
                                     {"messages", QJsonArray{QJsonObject{{"role", "system"}, {"content", systemPrompt}},
                                                             QJsonObject{{"role", "user"}, {"content", userMessage}}}}}));
        break;
      case LLMProvider::gemini:
        // The model is part of the path and does not appear in the body, which is why its
        // characters matter; see GeminiModelThatCannotFormAnEndpointSendsNothing.
        EXPECT_EQ(request.path, "/v1beta/models/model-x:generateContent");
        EXPECT_EQ(request.header("x-goog-api-key"), kSecret.toUtf8());
        EXPECT_FALSE(request.hasHeader("Authorization"));
        EXPECT_EQ(body,
                  (QJsonObject{
                      {"system_instruction", QJsonObject{{"parts", QJsonArray{QJsonObject{{"text", systemPrompt}}}}}},
                      {"contents", QJsonArray{QJsonObject{{"role", "user"},
                                                          {"parts", QJsonArray{QJsonObject{{"text", userMessage}}}}}}},
                      {"generationConfig", QJsonObject{{"responseMimeType", "application/json"}, {"maxOutputTokens", 1024}}}}));
        break;
    }
  }
  // A successful call is silent: it leaves no status report behind.
  EXPECT_TRUE(reports.all().isEmpty());
}

// extractText() works on bytes alone, so no server or fixture is needed. Of two text blocks the
// first wins: "A" is returned and "B" ignored. A number, a null, an object where an array belongs,
// an empty array or another provider's shape gives no text rather than a converted or empty one.
TEST(ProviderCallExtract, FindsTheReplyTextOnlyWhereEachProviderPutsIt) {
  struct Case {
    LLMProvider provider;
    const char* body;
    std::optional<QString> text;
  };
  const Case cases[] = {
      {LLMProvider::anthropic, R"({"content":[{"type":"text","text":"A"},{"text":"B"}]})", QStringLiteral("A")},
      {LLMProvider::anthropic, R"({"content":[{"type":"tool_use","id":"x"}]})", std::nullopt},
      {LLMProvider::anthropic, R"({"content":[]})", std::nullopt},
      {LLMProvider::anthropic, R"({"content":[{"text":5}]})", std::nullopt},
      {LLMProvider::anthropic, R"({"choices":[{"message":{"content":"A"}}]})", std::nullopt},
      {LLMProvider::openai, R"({"choices":[{"message":{"role":"assistant","content":"O"}}]})", QStringLiteral("O")},
      {LLMProvider::openai, R"({"choices":[{"message":{"content":null}}]})", std::nullopt},
      {LLMProvider::openai, R"({"choices":{"message":{"content":"O"}}})", std::nullopt},
      {LLMProvider::gemini, R"({"candidates":[{"content":{"parts":[{"text":"G"}]}}]})", QStringLiteral("G")},
      {LLMProvider::gemini, R"({"candidates":[{"content":{"parts":[]}}]})", std::nullopt},
      {LLMProvider::gemini, R"({"candidates":[{"finishReason":"SAFETY"}]})", std::nullopt},
      {LLMProvider::gemini, R"([{"candidates":[]}])", std::nullopt},
      {LLMProvider::openai, "not json", std::nullopt},
      {LLMProvider::openai, "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(ProviderCall::extractText(c.provider, QByteArray(c.body)), c.text);
  }
}

// The object is cut out from the first "{" to the last "}", which drops the prose around it. In "
// } before { " the last "}" comes before the first "{", so there is nothing to cut and only the
// outer spaces go. Without braces, the wrapping fence still goes, whatever the case of its
// language word: "```JSON\n[1]\n```" becomes "[1]".
TEST(ProviderCallClean, StripsTheWrappingFenceAndProseButNotTheFencesInside) {
  const struct {
    const char* reply;
    const char* cleaned;
  } cases[] = {
      {"```json\n{\"a\":1}\n```", "{\"a\":1}"},
      {"```\n{\"a\":1}\n```\n", "{\"a\":1}"},
      {"Here you go:\n{\"a\":{\"b\":2}}\nHope it helps!", "{\"a\":{\"b\":2}}"},
      // The fences of a code block inside the object stay, language word and all.
      {"```json\n{\"advice\":[\"Try:\\n```python\\nprint(1)\\n```\"]}\n```",
       "{\"advice\":[\"Try:\\n```python\\nprint(1)\\n```\"]}"},
      {"{\"a\":\"````x ```json y\"}", "{\"a\":\"````x ```json y\"}"},
      {"  } before { ", "} before {"},
      {"no braces at all\n", "no braces at all"},
      {"```JSON\n[1]\n```", "[1]"},
  };
  for (const auto& c : cases) EXPECT_EQ(ProviderCall::cleanReply(QString::fromUtf8(c.reply)), QString::fromUtf8(c.cleaned)) << c.reply;
}

TEST_F(ProviderCallTest, RepliesAreCleanedAndDecoded) {
  const QString valid = QStringLiteral(R"({"summary":"S","highlights":["h"],"advice":["a"]})");
  const Panels expected{QStringLiteral("S"), {QStringLiteral("h")}, {QStringLiteral("a")}};
  // A reply together with the panels it must give; nullopt means that the reply is rejected as a
  // whole.
  struct Case {
    QString reply;
    std::optional<Panels> panels;
  };
  // In the raw string literals "\n" is a JSON escape, which decoding turns into a real newline, as
  // the expected panels show. An unknown key such as "extra" is ignored, while a missing list, a
  // null summary, a string in place of a list or a number inside a list rejects everything, with
  // no partly filled panels.
  const Case cases[] = {
      {QStringLiteral("```json\n") + valid + QStringLiteral("\n```"), expected},
      {QStringLiteral("Sure! Here are the panels:\n") + valid + QStringLiteral("\nLet me know."), expected},
      {QStringLiteral(R"({"summary":"S","highlights":[],"advice":["Try:\n```python\nprint(1)\n```"],"extra":1})"),
       Panels{QStringLiteral("S"), {}, {QStringLiteral("Try:\n```python\nprint(1)\n```")}}},
      // A wrapped reply whose advice holds a code block: the wrapping fence goes, the block's stays.
      {QStringLiteral("```json\n") +
           QStringLiteral(R"({"summary":"S","highlights":[],"advice":["```json\n{\"k\": 1}\n```"]})") +
           QStringLiteral("\n```"),
       Panels{QStringLiteral("S"), {}, {QStringLiteral("```json\n{\"k\": 1}\n```")}}},
      {QStringLiteral(R"({"summary":"S","highlights":"h","advice":[]})"), std::nullopt},
      {QStringLiteral(R"({"summary":"S","highlights":[]})"), std::nullopt},
      {QStringLiteral(R"({"summary":null,"highlights":[],"advice":[]})"), std::nullopt},
      {QStringLiteral(R"({"summary":"S","highlights":[1],"advice":[]})"), std::nullopt},
      {QStringLiteral("} nothing here {"), std::nullopt},
  };
  FakeProvider server;
  ASSERT_TRUE(server.ok());
  server.serve(LLMProvider::openai);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.toStdString());
    // The responder refers to the loop's current case. It is replaced on each pass, and call() has
    // returned before the case goes out of scope.
    server.setResponder([&](const RecordedRequest&) { return success(LLMProvider::openai, c.reply); });
    // Opened anew for each reply, so that the line count below belongs to this reply alone.
    LogTail log;
    const std::optional<Panels> got = call(entryFor(LLMProvider::openai));
    EXPECT_EQ(got, c.panels) << (got ? (got->summary + " | " + got->highlights.join("|") + " | " + got->advice.join("|")).toStdString() : "none");
    const QStringList lines = log.messages(QStringLiteral("brain"));
    if (c.panels) {
      EXPECT_TRUE(lines.isEmpty()) << lines.join('\n').toStdString();
    } else {
      ASSERT_EQ(lines.size(), 1);
      EXPECT_TRUE(lines[0].startsWith(QStringLiteral("JSON parse failed: "))) << lines[0].toStdString();
      // The replies that fail here are shorter than 200 characters, so left(200) leaves them
      // whole; the next test covers the cut.
      EXPECT_TRUE(lines[0].endsWith(QStringLiteral(". raw: ") + c.reply.left(200))) << lines[0].toStdString();
    }
  }
  EXPECT_TRUE(reports.all().isEmpty());  // decoding failures are not reported to the user
}

TEST_F(ProviderCallTest, UndecodableReplyLogsOnlyTheFirst200Characters) {
  // Starts with "{" and ends with "}", so the clean-up keeps it whole and it is the decoding that
  // fails. The cut falls among the x's: 9 characters of "{ broken " and 191 of the 400 x's make
  // 200.
  const QString reply = QStringLiteral("{ broken ") + QString(400, QLatin1Char('x')) + QStringLiteral("\u00e9\u0301 }");
  FakeProvider server([&](const RecordedRequest&) { return success(LLMProvider::gemini, reply); });
  server.serve(LLMProvider::gemini);
  LogTail log;
  EXPECT_FALSE(call(entryFor(LLMProvider::gemini)).has_value());
  const QStringList lines = log.messages(QStringLiteral("brain"));
  ASSERT_EQ(lines.size(), 1);
  // Having ". raw: " directly before the excerpt pins its start, and endsWith() pins its end, so
  // one character more or less would fail.
  EXPECT_TRUE(lines[0].endsWith(QStringLiteral(". raw: ") + reply.left(200)));
}

TEST_F(ProviderCallTest, ErrorStatusIsLoggedWithTheBodyAndReportedWithTheLabel) {
  // Needed for the first of the two expected log lines, the one with the status and the size.
  brainsupport::enableDebugLog();
  // The 300th character is "e" with a combining accent: it is kept whole.
  const QByteArray head = R"({"type":"error","error":{"type":"authentication_error","message":")";
  // The padding brings the text to 299 characters whatever the length of the head. The "e" is then
  // UTF-16 unit 300 and its accent (bytes cc 81) unit 301, so a limit of 300 characters has to let
  // 301 units through. A cut by units would log a bare "e".
  const QByteArray body = head + QByteArray(299 - head.size(), 'm') + "e\xcc\x81" + QByteArray(100, 'z') + R"("}})";
  FakeProvider server([&](const RecordedRequest&) { return Reply{401, body}; });
  server.serve(LLMProvider::anthropic);
  LogTail log;
  EXPECT_FALSE(call(entryFor(LLMProvider::anthropic, QStringLiteral("m"), QStringLiteral("Team \u00e9 key"))).has_value());
  // The size is counted in bytes of the body as received, while the excerpt is counted in
  // characters.
  EXPECT_EQ(log.messages(QStringLiteral("brain")),
            (QStringList{QStringLiteral("anthropic HTTP 401 (%1 bytes)").arg(body.size()),
                         QStringLiteral("anthropic error body: ") + QString::fromUtf8(body).left(301)}));
  EXPECT_TRUE(QString::fromUtf8(body).left(301).endsWith(QStringLiteral("e\u0301")));
  // The user's report names the key by its label and leaves the provider's text out; that goes to
  // the log only.
  EXPECT_EQ(reports.all(), QStringList{QStringLiteral("brain HTTP 401 (Team \u00e9 key)")});
}

TEST_F(ProviderCallTest, ErrorBodyThatIsNotUtf8IsLoggedEmpty) {
  // The byte ff cannot occur in UTF-8. One such byte empties the whole excerpt: even the readable
  // "bad" is not logged. The space after \xfe also ends the escape, which would otherwise take in
  // the "b" and "a" as hex digits.
  FakeProvider server([](const RecordedRequest&) { return Reply{500, QByteArray("\xff\xfe bad", 6), "text/plain"}; });
  server.serve(LLMProvider::openai);
  LogTail log;
  EXPECT_FALSE(call(entryFor(LLMProvider::openai)).has_value());
  EXPECT_EQ(log.messages(QStringLiteral("brain")), QStringList{QStringLiteral("openai error body: ")});
  EXPECT_EQ(reports.all(), QStringList{QStringLiteral("brain HTTP 500 (Work key)")});
}

// The status is 200, but extractText() finds no text. This is the opposite of a reply whose text
// does not decode, which is logged and not reported.
TEST_F(ProviderCallTest, WrongShapeIsReportedAndNotLogged) {
  const struct {
    LLMProvider provider;
    QByteArray body;
  } cases[] = {
      {LLMProvider::anthropic, R"({"content":[{"type":"text"}]})"},
      {LLMProvider::openai, R"({"choices":[]})"},
      {LLMProvider::gemini, "<html>maintenance</html>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.toStdString());
    // A collector for each case, because the fixture's own would still hold the reports of the
    // earlier ones.
    Reports local;
    FakeProvider server([&](const RecordedRequest&) { return Reply{200, c.body}; });
    server.serve(c.provider);
    LogTail log;
    // The persona function is left empty here; the call still goes out and gets as far as reading
    // the response.
    ProviderCall::Hooks hooks{{}, local.callback(), 10'000};
    const ApiKeyEntry entry = entryFor(c.provider);
    // Capturing by reference is allowed because get() waits for the worker before any of these
    // locals is destroyed.
    EXPECT_FALSE(std::async(std::launch::async, [&] {
                   return ProviderCall::call(entry, kSecret, {}, {}, {}, false, hooks);
                 }).get());
    EXPECT_EQ(local.all(), QStringList{QStringLiteral("brain: unexpected ") + c.provider.rawValue() +
                                       QStringLiteral(" response shape")});
    EXPECT_TRUE(log.messages(QStringLiteral("brain")).isEmpty());
  }
}

// Two ways to get no response, a dropped connection and a timeout. Both reports land in the
// fixture's collector in this order, which is why all[1] below is the timeout.
TEST_F(ProviderCallTest, NoResponseIsReportedAsBrainError) {
  {
    DroppingServer dropping;
    ASSERT_TRUE(dropping.ok());
    dropping.serve(LLMProvider::openai);
    LogTail log;
    EXPECT_FALSE(call(entryFor(LLMProvider::openai)).has_value());
    // One connection means that a dropped call is not tried again.
    EXPECT_EQ(dropping.connectionCount(), 1u);
    EXPECT_TRUE(log.messages(QStringLiteral("brain")).isEmpty());
  }
  {
    FakeProvider slow([](const RecordedRequest&) {
      Reply reply = panelsReply(LLMProvider::anthropic, QStringLiteral("late"));
      // Far longer than the 400 ms given to the call, so only the timeout can end it. The 5 second
      // bound below leaves room for a slow machine and still shows that the call did not wait for
      // the reply.
      reply.delay = std::chrono::seconds(30);
      return reply;
    });
    slow.serve(LLMProvider::anthropic);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(call(entryFor(LLMProvider::anthropic), QStringLiteral("Them: hi"), 400).has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(slow.requestCount(), 1u);
  }
  const QStringList all = reports.all();
  ASSERT_EQ(all.size(), 2);
  for (const QString& text : all) {
    EXPECT_TRUE(text.startsWith(QStringLiteral("brain error: "))) << text.toStdString();
    // The prefix alone is not enough: some reason has to follow it.
    EXPECT_GT(text.size(), QStringLiteral("brain error: ").size());
  }
  EXPECT_TRUE(all[1].contains(QStringLiteral("timed out"), Qt::CaseInsensitive)) << all[1].toStdString();
}

TEST_F(ProviderCallTest, GeminiModelThatCannotFormAnEndpointSendsNothing) {
  FakeProvider server([](const RecordedRequest&) { return panelsReply(LLMProvider::gemini, QStringLiteral("S")); });
  server.serve(LLMProvider::gemini);
  // Each name would change or break the URL if pasted into the path: "m?key=1" would start a
  // query, "m#x" a fragment, and a slash or ".." would lead to another path. The call returns
  // nothing, and neither the log nor the user hears of it.
  for (const QString& model : {QStringLiteral("gemini flash"), QStringLiteral("../../v1/files"), QStringLiteral("m?key=1"),
                               QStringLiteral("m#x"), QStringLiteral("m/x"), QStringLiteral(""), QStringLiteral(".."),
                               QStringLiteral("g\u00e9mini"), QStringLiteral("m%2F")}) {
    SCOPED_TRACE(model.toStdString());
    LogTail log;
    EXPECT_FALSE(call(entryFor(LLMProvider::gemini, model)).has_value());
    EXPECT_TRUE(log.messages(QStringLiteral("brain")).isEmpty());
  }
  // Checked after the loop, so one count covers all of the rejected names. The accepted name below
  // then has to be the first request the server sees.
  EXPECT_EQ(server.requestCount(), 0u);
  EXPECT_TRUE(reports.all().isEmpty());
  // A model name with the characters real model names use goes through as stored.
  EXPECT_TRUE(call(entryFor(LLMProvider::gemini, QStringLiteral("gemini-2.0-flash_001@v~1"))).has_value());
  ASSERT_EQ(server.requestCount(), 1u);
  EXPECT_EQ(server.requests()[0].path, "/v1beta/models/gemini-2.0-flash_001@v~1:generateContent");
}

// A plain http address of another machine is refused, also in a private network, and so is a
// scheme other than http even on this machine. Each refusal gives one report, hence three.
TEST_F(ProviderCallTest, KeysAreNeverSentInTheClearToAnotherMachine) {
  for (const char* host : {"http://example.com", "ftp://127.0.0.1:1", "http://10.0.0.1"}) {
    Preferences::setValue(QStringLiteral("hosts.openai"), QString::fromLatin1(host));
    EXPECT_FALSE(call(entryFor(LLMProvider::openai)).has_value());
  }
  const QStringList all = reports.all();
  ASSERT_EQ(all.size(), 3);
  for (const QString& text : all) EXPECT_TRUE(text.startsWith(QStringLiteral("brain error: refused"))) << text.toStdString();
}

TEST_F(ProviderCallTest, SecretEchoedByTheProviderIsNotLogged) {
  brainsupport::enableDebugLog();
  // One server plays both providers and tells them apart by the path. That covers both places
  // where a provider's text reaches the log: the body of an error status and a reply that does not
  // decode.
  FakeProvider server([](const RecordedRequest& request) {
    if (request.path == "/v1/chat/completions")
      return Reply{401, R"({"error":{"message":"Incorrect API key provided: )" + request.header("Authorization").mid(7) +
                            R"(."}})"};
    return success(LLMProvider::anthropic, QStringLiteral("not json; your key was ") + QString::fromUtf8(request.header("x-api-key")));
  });
  server.serve(LLMProvider::openai);
  server.serve(LLMProvider::anthropic);
  LogTail log;
  EXPECT_FALSE(call(entryFor(LLMProvider::openai)).has_value());
  EXPECT_FALSE(call(entryFor(LLMProvider::anthropic)).has_value());
  // All the bytes written, not just the "brain" messages, so the final check would also find the
  // key in a line of another category.
  const QByteArray written = log.bytes();
  EXPECT_TRUE(written.contains("Incorrect API key provided: [redacted]")) << written.toStdString();
  EXPECT_TRUE(written.contains("your key was [redacted]")) << written.toStdString();
  EXPECT_FALSE(written.contains(kSecret.toUtf8()));
}

// A provider or gateway may echo the key in an escaped form: it is redacted in every one of them,
// and the rest of the body is logged as it came.
TEST_F(ProviderCallTest, AKeyEchoedInAnyEscapedFormIsRedacted) {
  auto every = [](const QString& text, const QString& pattern) {
    QString out;
    for (QChar c : text) out += pattern.arg(c.unicode(), pattern.contains(QLatin1Char('u')) ? 4 : 2, 16, QLatin1Char('0'));
    return out;
  };
  // The key with each of its dashes written as `dash`.
  auto dashed = [](const QString& dash) { return QString(kSecret).replace(QLatin1Char('-'), dash); };
  const QString forms[] = {
      every(kSecret, QStringLiteral("\\u%1")),                      // \u0073\u006b...
      every(kSecret, QStringLiteral("\\u%1")).toUpper().replace(QStringLiteral("\\U"), QStringLiteral("\\u")),
      dashed(QStringLiteral("\\u002d")),                        // sk\u002dtest...
      every(kSecret, QStringLiteral("%%1")),                          // %73%6b...
      dashed(QStringLiteral("%2D")),                              // sk%2Dtest...
      dashed(QStringLiteral("%252D")),                            // encoded twice
      dashed(QStringLiteral("\\\\u002d")),                    // a JSON text inside a JSON string
      dashed(QStringLiteral("&#45;")),                            // a character reference
      dashed(QStringLiteral("&#x2D;")),
  };
  // Only a placeholder, as each pass of the loop sets its own responder before it calls.
  FakeProvider server([](const RecordedRequest&) { return Reply{}; });
  server.serve(LLMProvider::openai);
  for (const QString& form : forms) {
    SCOPED_TRACE(form.toStdString());
    // The text after the key has a plain dash, an "&" and a "%20" of its own. They must reach the
    // log unchanged, so decoding the whole body in order to find the key would fail the
    // comparison.
    const QByteArray body = R"({"error":{"message":"Incorrect API key provided: )" + form.toUtf8() + R"( - see /v1/keys?a=1&b=%20"}})";
    server.setResponder([&](const RecordedRequest&) { return Reply{401, body}; });
    LogTail log;
    EXPECT_FALSE(call(entryFor(LLMProvider::openai)).has_value());
    EXPECT_EQ(log.messages(QStringLiteral("brain")),
              QStringList{QStringLiteral(R"(openai error body: {"error":{"message":"Incorrect API key provided: [redacted] - see /v1/keys?a=1&b=%20"}})")});
  }
  // The same for a reply that does not decode.
  server.setResponder([&](const RecordedRequest&) {
    return success(LLMProvider::openai, QStringLiteral("not json; your key was ") + dashed(QStringLiteral("%2d")));
  });
  LogTail log;
  EXPECT_FALSE(call(entryFor(LLMProvider::openai)).has_value());
  const QStringList lines = log.messages(QStringLiteral("brain"));
  ASSERT_EQ(lines.size(), 1);
  EXPECT_TRUE(lines[0].endsWith(QStringLiteral("not json; your key was [redacted]"))) << lines[0].toStdString();
}

}  // namespace

// Stands after the end of the unnamed namespace, but kSecret, entryFor() and the fixture remain
// visible in the rest of the file.
TEST_F(ProviderCallTest, AnOversizedReplyIsReportedWithItsSizeAndTheErrorExcerptStaysShortAndRedacted) {
  // A reply in the right shape, but three times the cap: its announced size is told; one sent
  // without a length is counted as far as it goes.
  const QByteArray huge = successBody(LLMProvider::openai, QString(3 * HttpClient::defaultMaxBodyBytes, QLatin1Char('x')));
  FakeProvider server([&](const RecordedRequest&) { return Reply{200, huge}; });
  server.serve(LLMProvider::openai);
  LogTail log;
  // A minute instead of the usual ten seconds, so that a slow transfer of this much data does not
  // end as a timeout.
  EXPECT_FALSE(call(entryFor(LLMProvider::openai), QStringLiteral("Them: hi"), 60'000).has_value());
  const QString tooLarge = QStringLiteral("the reply for 'Work key' was too large (12.0 MiB; the limit is 4 MiB)");
  EXPECT_EQ(reports.all(), QStringList{QStringLiteral("brain: ") + tooLarge});
  // Both reported and logged, unlike a wrong shape (only reported) or an undecodable reply (only
  // logged).
  EXPECT_EQ(log.messages(QStringLiteral("brain")), QStringList{QStringLiteral("openai reply too large: ") + tooLarge});
  // A size of -1 stands for an unknown length, so the text names only the limit.
  EXPECT_EQ(ProviderCall::tooLargeText(QStringLiteral("K"), -1, HttpClient::defaultMaxBodyBytes),
            QStringLiteral("the reply for 'K' was too large (more than the 4 MiB limit)"));

  // A long error body: the excerpt is the first 300 characters of the redacted text, and a key
  // that the cut would split shows as little of itself as one that is whole.
  const QByteArray tail(2 << 20, 'z');
  // "[redacted]" has 10 characters: after 290 m's it just fits into 300, and after 296 only "[red"
  // does. The key has to be replaced before the cut. The other way round, the second case would
  // log the key's first four characters, since a piece of a key no longer matches the whole.
  const struct {
    int before;
    QString excerpt;
  } cases[] = {
      {290, QString(290, QLatin1Char('m')) + QStringLiteral("[redacted]")},
      {296, QString(296, QLatin1Char('m')) + QStringLiteral("[red")},
      {0, QStringLiteral("[redacted]") + QString(290, QLatin1Char('z'))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    const QByteArray body = QByteArray(c.before, 'm') + kSecret.toUtf8() + tail;
    server.setResponder([&](const RecordedRequest&) { return Reply{401, body, "text/plain"}; });
    // Separate from the log above, which already holds the "too large" line, and new for each case
    // so that exactly one line is expected.
    LogTail errors;
    EXPECT_FALSE(call(entryFor(LLMProvider::openai)).has_value());
    EXPECT_EQ(errors.messages(QStringLiteral("brain")), QStringList{QStringLiteral("openai error body: ") + c.excerpt});
  }
}
