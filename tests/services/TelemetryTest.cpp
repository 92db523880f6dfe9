/*
 * Checks the launch ping: when it is sent, what the request contains and what is logged
 * afterwards. It goes out only if the usage preference is a true boolean and the build is a
 * release, so the tests set both, the second through a VersionGuard. A local FakeServer takes the
 * collector's place by way of the hosts.analytics preference and records requests. The ping
 * returns nothing, so results are read from the server's count or the log, and its absence can
 * only be shown by waiting a while.
 */
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include "ServiceSupport.h"
#include "TestSupport.h"
#include "core/Preferences.h"
#include "services/Telemetry.h"
#include "services/Updater.h"

using servicesupport::FakeServer;
using testsupport::LogTail;
using servicesupport::VersionGuard;
using testsupport::waitUntil;

namespace {

// Waits on a condition that is never true, which makes a fixed pause of 200 ms for requests that
// should not come.
void settle() { waitUntil([] { return false; }, std::chrono::milliseconds(200)); }

class TelemetryPing : public ::testing::Test {
 protected:
  void SetUp() override {
    Preferences::setValue(QStringLiteral("hosts.analytics"), server.base());
    Preferences::remove(QStringLiteral("usageReportingEnabled"));
  }
  void TearDown() override {
    Preferences::remove(QStringLiteral("hosts.analytics"));
    Preferences::remove(QStringLiteral("usageReportingEnabled"));
    Preferences::remove(QStringLiteral("debugLogging"));
  }
  // A new server for each test, built before SetUp asks for its address, so counts start at zero.
  FakeServer server{[](const servicesupport::Request&) { return servicesupport::Reply{200, "{}"}; }};
};

}  // namespace

TEST_F(TelemetryPing, EnabledOnlyForATrueBoolean) {
  // SetUp removed the preference, so this is the default: off.
  EXPECT_FALSE(Telemetry::enabled());
  struct Case {
    QVariant value;
    bool enabled;
  };
  // Stricter than QVariant's own conversion, which would take "yes", "TRUE" and 1 as true. The
  // text "true" has to pass, since that is how a boolean reads back from an INI file.
  const Case cases[] = {{true, true}, {false, false}, {QStringLiteral("yes"), false}, {1, false},
                        {QStringLiteral("TRUE"), false}, {QStringLiteral("true"), true}};
  for (const Case& c : cases) {
    Preferences::setValue(QStringLiteral("usageReportingEnabled"), c.value);
    EXPECT_EQ(Telemetry::enabled(), c.enabled) << c.value.toString().toStdString();
  }
}

TEST_F(TelemetryPing, ReleasedBuildWithThePingOnSendsOneEvent) {
  VersionGuard v(QStringLiteral("2.3"));
  Preferences::setValue(QStringLiteral("usageReportingEnabled"), true);
  Telemetry::pingLaunch();
  ASSERT_TRUE(waitUntil([&] { return server.count() == 1; }));
  const auto request = server.requests().front();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/api/send");
  EXPECT_EQ(request.header("content-type"), "application/json");
  EXPECT_EQ(request.header("user-agent"), "Quillmere/2.3 (X11; Linux)");
  EXPECT_FALSE(request.body.contains(' ')) << "compact JSON";

  const QJsonObject event = QJsonDocument::fromJson(request.body).object();
  // QJsonObject returns its keys sorted, so the list is independent of the order sent and also
  // rules out extra fields.
  EXPECT_EQ(event.keys(), (QStringList{"payload", "type"}));
  EXPECT_EQ(event["type"].toString(), "event");
  const QJsonObject payload = event["payload"].toObject();
  EXPECT_EQ(payload.keys(), (QStringList{"data", "hostname", "name", "url", "website"}));
  EXPECT_EQ(payload["url"].toString(), "/app-launch");
  EXPECT_EQ(payload["name"].toString(), "app-launch");
  EXPECT_FALSE(payload["hostname"].toString().isEmpty());
  // Only the lower-case UUID form is checked, not a particular value.
  EXPECT_TRUE(QRegularExpression("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")
                  .match(payload["website"].toString())
                  .hasMatch());
  EXPECT_EQ(payload["data"].toObject(), (QJsonObject{{"version", "2.3"}}));
  // Gives a second, unwanted event time to arrive before the count is checked again.
  settle();
  EXPECT_EQ(server.count(), 1u);
}

// Goes through four launches, each held back by the preference or by the version, and counts
// requests once at the end.
TEST_F(TelemetryPing, NothingIsSentWhenOffOrInADevelopmentBuild) {
  {
    VersionGuard v(QStringLiteral("2.3"));
    Telemetry::pingLaunch();  // preference absent
    Preferences::setValue(QStringLiteral("usageReportingEnabled"), QStringLiteral("on"));
    Telemetry::pingLaunch();  // not a boolean
  }
  Preferences::setValue(QStringLiteral("usageReportingEnabled"), true);
  {
    VersionGuard v(QStringLiteral("999.0"));
    Telemetry::pingLaunch();
  }
  Telemetry::pingLaunch();  // this local build is a development build too
  settle();
  EXPECT_EQ(server.count(), 0u);
}

TEST_F(TelemetryPing, UnreachableCollectorEndsInAMinusOneDebugLine) {
  VersionGuard v(QStringLiteral("2.3"));
  Preferences::setValue(QStringLiteral("usageReportingEnabled"), true);
  // The result line is written only with debug logging on, so without this the wait below would
  // run out.
  Preferences::setValue(QStringLiteral("debugLogging"), true);
  // Nothing is expected to listen on this port, so the connection fails without any HTTP status.
  Preferences::setValue(QStringLiteral("hosts.analytics"), QStringLiteral("http://127.0.0.1:1"));
  LogTail log;
  Telemetry::pingLaunch();
  EXPECT_TRUE(waitUntil([&] { return !log.messages(QStringLiteral("telemetry")).isEmpty(); }));
  EXPECT_EQ(log.messages(QStringLiteral("telemetry")), QStringList{QStringLiteral("launch ping HTTP -1")});

  // A rejected ping logs the collector's status.
  Preferences::setValue(QStringLiteral("hosts.analytics"), server.base());
  LogTail again;
  Telemetry::pingLaunch();
  EXPECT_TRUE(waitUntil([&] { return !again.messages(QStringLiteral("telemetry")).isEmpty(); }));
  // Here an answer did arrive, so its status takes the place that -1 had above.
  EXPECT_EQ(again.messages(QStringLiteral("telemetry")), QStringList{QStringLiteral("launch ping HTTP 200")});
}
