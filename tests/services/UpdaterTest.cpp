/*
 * Checks the updater from the comparison of version texts up to the hourly poll and the check on
 * demand. A version document is fetched from the hosts.website address, its version is compared
 * with the running one, and the result goes into AppState for a poll or to a callback for a check.
 * Pure decisions are tested directly through VersionDocument, UpdateController::evaluate and
 * BuildSettings; the rest runs against a local FakeServer whose answer can be changed in mid-test.
 * VersionGuard sets the running version, which matters because a development build never polls.
 */
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <atomic>

#include "ServiceSupport.h"
#include "TestSupport.h"
#include "core/AppState.h"
#include "core/BuildSettings.h"
#include "core/Preferences.h"
#include "services/UpdateController.h"
#include "services/Updater.h"
#include "services/VersionDocument.h"

using servicesupport::FakeServer;
using servicesupport::LogTail;
using servicesupport::VersionGuard;
using servicesupport::Reply;
using testsupport::waitUntil;

namespace {

Reply json(const QByteArray& body, int status = 200) { return Reply{status, body, "application/json"}; }

}  // namespace

// Compares part by part as numbers, so "1.10" is newer than "1.9" because 10 > 9, and missing
// parts count as 0, which makes "1.0" equal to "1".
TEST(UpdaterVersions, IsNewerComparesDottedNumbers) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  };
  // A part that is no number counts as 0: "1.2-beta" reads as 1.0 and is not newer than 1.1. Empty
  // parts are dropped, so "1..2" reads as 1.2 and beats 1.1; counted as 0 they would give 1.0.2
  // and lose. Signs are read, so "-1" is below 0.
  const Case cases[] = {
      {"1.10", "1.9", true},   {"1.9", "1.10", false}, {"1.0", "1", false},    {"1", "1.0", false},
      {"1.0.1", "1", true},    {"2.0", "10.0", false}, {"1.2-beta", "1.1", false}, {"", "0", false},
      {"x2", "1", false},      {"1..2", "1.1", true},  {".2.", "1", true},     {"", "", false},
      {"...", "", false},      {"+2", "1", true},      {"-1", "0", false},     {"0", "-1", true},
      {"99999999999999999999", "1", false},  // out of range counts as 0
      {"2", "1.99", true},     {"1.2.3", "1.2.3", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VersionDocument::isNewer(QString::fromUtf8(c.a), QString::fromUtf8(c.b)), c.newer) << c.a << " vs " << c.b;
  }
}

TEST(UpdaterVersions, DevelopmentBuildReadsDev) {
  {
    // The version 999.0 marks a development build, however high it would compare.
    VersionGuard v(QStringLiteral("999.0"));
    EXPECT_EQ(Updater::versionString(), QStringLiteral("dev"));
    EXPECT_TRUE(Updater::isDevelopmentBuild());
  }
  {
    VersionGuard v{QString()};
    EXPECT_EQ(Updater::versionString(), QStringLiteral("dev"));
  }
  {
    VersionGuard v(QStringLiteral("2.3"));
    EXPECT_EQ(Updater::versionString(), QStringLiteral("2.3"));
    EXPECT_FALSE(Updater::isDevelopmentBuild());
  }
  // This (local) build is a development build.
  EXPECT_EQ(Updater::versionString(), QStringLiteral("dev"));
}

// Points the website host at a local server whose status and body each test may change between
// requests.
class UpdaterPoll : public ::testing::Test {
 protected:
  void SetUp() override {
    Preferences::setValue(QStringLiteral("hosts.website"), server.base());
  }
  void TearDown() override { Preferences::remove(QStringLiteral("hosts.website")); }

  // Declared before the server, as are the body and its mutex: they exist before its handler can
  // run and are destroyed only after the server is.
  std::atomic<int> status{200};
  QByteArray body = R"({"version":"1.5","notes":"ignored"})";
  // Guards body, which the test changes while the server's handler may be reading it. Tests change
  // it through setBody for that reason.
  std::mutex bodyMutex;
  // Status and body are read at each request, so a change takes effect from the next request on.
  FakeServer server{[this](const servicesupport::Request&) {
    std::lock_guard lock(bodyMutex);
    return json(body, status.load());
  }};
  void setBody(const QByteArray& b) {
    std::lock_guard lock(bodyMutex);
    body = b;
  }
  AppState state;
};

TEST_F(UpdaterPoll, CreationNamesTheFeedAndTheVersionDocument) {
  LogTail log;
  auto updater = Updater::createForTesting();
  EXPECT_EQ(updater->versionURL().toString(), server.base() + QStringLiteral("/version.json"));
  EXPECT_EQ(log.messages(QStringLiteral("updater")),
            QStringList{QStringLiteral("updatecheck started \u2014 feed: (build settings)")});
}

TEST_F(UpdaterPoll, NewerVersionIsAnnouncedAndTheSameVersionClearsIt) {
  VersionGuard v(QStringLiteral("1.4"));
  LogTail log;
  auto first = Updater::createForTesting();
  first->startPolling(&state);
  // The first request goes out at once rather than after the first interval, which is an hour and
  // could not be waited for.
  ASSERT_TRUE(waitUntil([&] { return state.updateAvailable().has_value(); }));
  EXPECT_EQ(*state.updateAvailable(), QStringLiteral("1.5"));
  EXPECT_EQ(server.requests().at(0).method, "GET");
  EXPECT_EQ(server.requests().at(0).path, "/version.json");
  ASSERT_NE(first->pollTimer(), nullptr);
  // In milliseconds: 3600 * 1000 is one hour.
  EXPECT_EQ(first->pollTimer()->interval(), 3600 * 1000);
  EXPECT_TRUE(first->pollTimer()->isActive());
  EXPECT_TRUE(log.messages(QStringLiteral("updater")).contains(QStringLiteral("update available: 1.4 \u2192 1.5")));

  // The next launch finds the version withdrawn: the announcement goes away.
  setBody(R"({"version":"1.4"})");
  auto second = Updater::createForTesting();
  // Uses the same AppState, which still holds 1.5. The document now names 1.4, the running
  // version, and that has to clear the old announcement.
  second->startPolling(&state);
  EXPECT_TRUE(waitUntil([&] { return !state.updateAvailable().has_value(); }));
}

TEST_F(UpdaterPoll, ErrorStatusWithReadableBodyCountsAndUnreadableBodiesChangeNothing) {
  VersionGuard v(QStringLiteral("1.4"));
  // The poll goes by the body alone: a 503 with a readable document still announces 2.0. The check
  // on demand treats an error status differently.
  status = 503;
  setBody(R"({"version":"2.0"})");
  auto a = Updater::createForTesting();
  a->startPolling(&state);
  ASSERT_TRUE(waitUntil([&] { return state.updateAvailable() == std::optional<QString>(QStringLiteral("2.0")); }));

  status = 200;
  // In turn: no JSON, an array, a version that is a number, an object without a version, and no
  // body at all.
  for (const QByteArray& bad : {QByteArray("not json"), QByteArray("[\"1.0\"]"), QByteArray(R"({"version":1.0})"),
                                QByteArray(R"({"other":"1.0"})"), QByteArray()}) {
    setBody(bad);
    LogTail log;
    // The server's count keeps growing over the loop, so each round waits for one request beyond
    // its own starting point.
    const std::size_t before = server.count();
    auto u = Updater::createForTesting();
    u->startPolling(&state);
    ASSERT_TRUE(waitUntil([&] { return server.count() > before; }));
    // The request has arrived, but its answer still has to be handled. Nothing signals that an
    // answer was ignored, so a short pause has to do.
    waitUntil([] { return false; }, std::chrono::milliseconds(150));
    // An unreadable document is not taken as news that the update was withdrawn; the earlier 2.0
    // stays.
    EXPECT_EQ(state.updateAvailable(), std::optional<QString>(QStringLiteral("2.0"))) << bad.toStdString();
    EXPECT_TRUE(log.messages(QStringLiteral("updater")).filter(QStringLiteral("update available")).isEmpty());
  }
}

TEST_F(UpdaterPoll, DevelopmentBuildNeverPolls) {
  VersionGuard v(QStringLiteral("999.0"));
  auto updater = Updater::createForTesting();
  updater->startPolling(&state);
  // No timer exists at all, so no later poll can start either.
  EXPECT_EQ(updater->pollTimer(), nullptr);
  // A released build polling the same server afterwards is the only visitor.
  {
    VersionGuard release(QStringLiteral("1.0"));
    auto other = Updater::createForTesting();
    other->startPolling(&state);
    ASSERT_TRUE(waitUntil([&] { return server.count() >= 1; }));
  }
  waitUntil([] { return false; }, std::chrono::milliseconds(200));
  // Exactly one request, the release build's. The pause before it gives a late one from the
  // development build the chance to show up.
  EXPECT_EQ(server.count(), 1u);
}

TEST_F(UpdaterPoll, OnDemandCheckReportsTheNewerVersionAndASafeDownloadPage) {
  VersionGuard v(QStringLiteral("1.4"));
  setBody(R"({"version":"1.5","url":"https://quillmere.example/download"})");
  auto updater = Updater::createForTesting();
  std::optional<UpdateCheckResult> result;
  updater->controller().check([&](const UpdateCheckResult& r) { result = r; });
  ASSERT_TRUE(waitUntil([&] { return result.has_value(); }));
  EXPECT_EQ(result->kind, UpdateCheckResult::Kind::updateAvailable);
  EXPECT_EQ(result->latest, QStringLiteral("1.5"));
  EXPECT_EQ(result->downloadPage.toString(), QStringLiteral("https://quillmere.example/download"));

  // Cleared so that the next wait can't end on the first check's result.
  result.reset();
  // The body is still the readable 1.5 document, so it is the status alone that makes this check
  // fail, and the error names it.
  status = 404;
  updater->controller().check([&](const UpdateCheckResult& r) { result = r; });
  ASSERT_TRUE(waitUntil([&] { return result.has_value(); }));
  EXPECT_EQ(result->kind, UpdateCheckResult::Kind::failed);
  EXPECT_TRUE(result->error.contains(QStringLiteral("404")));
}

TEST(UpdateFeed, EvaluateDecidesAndNeverOffersAPlainHttpPage) {
  const QString site = QStringLiteral("https://quillmere.app");
  // The plain http page is replaced by the website's address, but the update itself is still
  // reported.
  auto r = UpdateController::evaluate(R"({"version":"2.0","url":"http://evil.example/x"})", QStringLiteral("1.0"), site);
  EXPECT_EQ(r.kind, UpdateCheckResult::Kind::updateAvailable);
  EXPECT_EQ(r.downloadPage.toString(), site);
  // An equal version is up to date, not an update.
  r = UpdateController::evaluate(R"({"version":"1.0"})", QStringLiteral("1.0"), site);
  EXPECT_EQ(r.kind, UpdateCheckResult::Kind::upToDate);
  r = UpdateController::evaluate("<html>", QStringLiteral("1.0"), site);
  EXPECT_EQ(r.kind, UpdateCheckResult::Kind::failed);
}

// The document names 9.9, newer than 1.4, so if it were read in spite of its 6 MiB, an update
// would be reported instead of the failure.
TEST_F(UpdaterPoll, AnOversizedDocumentIsACappedFailure) {
  VersionGuard v(QStringLiteral("1.4"));
  // A readable document, but far larger than any version document: it is not read at all.
  setBody(R"({"version":"9.9","padding":")" + QByteArray(6 * 1024 * 1024, 'x') + "\"}");
  auto updater = Updater::createForTesting();
  std::optional<UpdateCheckResult> result;
  updater->controller().check([&](const UpdateCheckResult& r) { result = r; });
  ASSERT_TRUE(waitUntil([&] { return result.has_value(); }));
  EXPECT_EQ(result->kind, UpdateCheckResult::Kind::failed);
  EXPECT_EQ(result->error, QStringLiteral("response too large"));

  updater->startPolling(&state);
  // The check on demand made the first request, so the second one is the poll's. The same limit
  // has to hold there, without an announcement.
  ASSERT_TRUE(waitUntil([&] { return server.count() >= 2; }));
  waitUntil([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_FALSE(state.updateAvailable().has_value());
}

// Decides whether a text may be treated as a version at all, which is stricter than isNewer: that
// one gives a result for any text, such as "x2" or "1..2".
TEST(UpdaterVersions, OnlyADottedVersionTextIsAVersion) {
  struct Case {
    const char* text;
    bool version;
  };
  // A suffix with - or + is fine after the numbers, but empty parts, surrounding spaces, markup
  // and line breaks are not, and nothing is trimmed. The last case has an Arabic-Indic digit one,
  // so being a digit in Unicode is not enough.
  const Case cases[] = {
      {"1", true},          {"2.3", true},           {"1.10.0", true},      {"1.2-beta", true},
      {"2.0.0-rc1+b5", true}, {"", false},           {"x2", false},         {".1", false},
      {"1.", false},        {"1..2", false},         {"9.9 ", false},       {" 9.9", false},
      {"9.9<br>", false},   {"9.9&amp;", false},     {"9.9\n[keys] x", false}, {"1.\u0661", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(VersionDocument::isVersionText(QString::fromUtf8(c.text)), c.version) << c.text;
  // The longest permitted length passes and one character more does not.
  EXPECT_TRUE(VersionDocument::isVersionText(QString(VersionDocument::maxVersionLength, QLatin1Char('9'))));
  EXPECT_FALSE(VersionDocument::isVersionText(QString(VersionDocument::maxVersionLength + 1, QLatin1Char('9'))));
}

// Markup, a link, an image that would be read without end or a forged log line in "version": the
// document names no version, so nothing is announced, logged or offered in the dialog.
TEST_F(UpdaterPoll, AVersionThatIsNoVersionTextIsNeverAnnouncedOrOffered) {
  // Each bad text begins with 9.9, so a reader that took just the leading number would announce an
  // update over 1.4.
  VersionGuard v(QStringLiteral("1.4"));
  const QByteArray bad[] = {
      R"({"version":"9.9<br><a href=\"file:///etc/passwd\">CLICK HERE TO INSTALL</a>"})",
      R"({"version":"9.9 <img src=\"/dev/zero\">"})",
      R"({"version":"9.9\n12:00:00.000 [keys] forged\r\u001b[2J"})",
  };
  for (const QByteArray& body : bad) {
    SCOPED_TRACE(body.toStdString());
    setBody(body);
    LogTail log;
    const std::size_t before = server.count();
    auto updater = Updater::createForTesting();
    updater->startPolling(&state);
    ASSERT_TRUE(waitUntil([&] { return server.count() > before; }));
    waitUntil([] { return false; }, std::chrono::milliseconds(150));
    EXPECT_FALSE(state.updateAvailable().has_value());
    // The third body contains a line break followed by a [keys] line; written to the log as it is,
    // it would appear as a message with that tag.
    EXPECT_TRUE(log.messages(QStringLiteral("keys")).isEmpty());
    EXPECT_TRUE(log.messages(QStringLiteral("updater")).filter(QStringLiteral("update available")).isEmpty());

    // The same body goes through the decision behind the dialog, which has to fail and name no
    // version.
    const UpdateCheckResult r = UpdateController::evaluate(body, QStringLiteral("1.4"), QStringLiteral("https://quillmere.app"));
    EXPECT_EQ(r.kind, UpdateCheckResult::Kind::failed);
    EXPECT_TRUE(r.latest.isEmpty());
  }
}

// The browser opens an update's page only on https to a host that is not this machine: a page on
// 127.0.0.1 could drive a local service (a printer's admin pages). Only tests take loopback pages.
TEST(UpdateFeed, DownloadPagesAreHttpsOnHostsOtherThanThisMachine) {
  const QString site = QStringLiteral("https://quillmere.app");
  struct Case {
    const char* url;
    bool page;
  };
  const Case cases[] = {
      {"https://quillmere.example/download", true}, {"https://127.0.0.1.example.com/x", true},
      {"https://[2001:db8::1]/x", true},            {"http://quillmere.example/download", false},
      {"http://127.0.0.1:631/admin/", false},       {"https://127.0.0.1:631/admin/", false},
      {"https://127.1/x", false},                   {"https://2130706433/x", false},
      {"https://127.0.0.1./x", false},              {"https://localhost/x", false},
      {"https://LocalHost./x", false},              {"https://printer.localhost/x", false},
      {"https://[::1]/x", false},                   {"https://[::ffff:127.0.0.1]/x", false},
      {"https://0.0.0.0:631/x", false},             {"https://[::]/x", false},
      {"file:///etc/passwd", false},                {"javascript:alert(1)", false},
      {"https:///nohost", false},                   {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // The address is put into the JSON without escaping, so a new case must not contain quotes or
    // backslashes.
    const QByteArray feed = QByteArray(R"({"version":"2.0","url":")") + c.url + "\"}";
    const UpdateCheckResult r = UpdateController::evaluate(feed, QStringLiteral("1.0"), site);
    // A refused page doesn't hold back the update; only the page changes, to the website's
    // address.
    EXPECT_EQ(r.kind, UpdateCheckResult::Kind::updateAvailable);
    EXPECT_EQ(r.downloadPage.toString(), c.page ? QString::fromLatin1(c.url) : site);
  }
  // A website on this machine is no page either: then the dialog offers none.
  auto r = UpdateController::evaluate(R"({"version":"2.0","url":"http://127.0.0.1:631/x"})", QStringLiteral("1.0"),
                                      QStringLiteral("http://127.0.0.1:8080"));
  // The website address used as a fallback has to pass the same test as the page, so here nothing
  // is left to offer.
  EXPECT_TRUE(r.downloadPage.isEmpty());
}

TEST(UpdateFeed, LoopbackPagesOnlyThroughTheTestSwitch) {
  // The switch is off unless a test turns it on, so this has to come first.
  EXPECT_FALSE(BuildSettings::isAllowedPage(QUrl(QStringLiteral("http://127.0.0.1:8080/download"))));
  // A preference cannot turn it on: the website host on this machine stays no page.
  Preferences::setValue(QStringLiteral("hosts.website"), QStringLiteral("http://127.0.0.1:8080"));
  EXPECT_FALSE(BuildSettings::isAllowedPage(QUrl(BuildSettings::host(QStringLiteral("website")))));
  Preferences::remove(QStringLiteral("hosts.website"));

  // The test switch lets loopback pages through, plain http included, and nothing else.
  BuildSettings::setLoopbackPagesForTesting(true);
  EXPECT_TRUE(BuildSettings::isAllowedPage(QUrl(QStringLiteral("http://127.0.0.1:8080/download"))));
  EXPECT_TRUE(BuildSettings::isAllowedPage(QUrl(QStringLiteral("https://localhost/x"))));
  // The switch doesn't permit http in general: on any other host, https is still required.
  EXPECT_FALSE(BuildSettings::isAllowedPage(QUrl(QStringLiteral("http://quillmere.example/x"))));
  // The setting outlives this test, so it is turned off again; the last check confirms that
  // loopback pages are refused once more.
  BuildSettings::setLoopbackPagesForTesting(false);
  EXPECT_FALSE(BuildSettings::isAllowedPage(QUrl(QStringLiteral("http://127.0.0.1:8080/download"))));
}
