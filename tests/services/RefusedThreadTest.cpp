// Every service that works in the background, when the system refuses it a thread: the refusal
// is logged and reported through the service's usual failure, and the application goes on.
#include <gtest/gtest.h>

#include "RefuseThreads.h"
#include "ServiceSupport.h"
#include "TestSupport.h"
#include "core/AppState.h"
#include "core/Preferences.h"
#include "services/PermissionsModel.h"
#include "services/Telemetry.h"
#include "services/UpdateController.h"
#include "services/Updater.h"

using servicesupport::FakeServer;
using testsupport::LogTail;
using servicesupport::VersionGuard;
using testsupport::waitUntil;

// Refuses threads to three services at once, checks that each fails in its own way, and then
// repeats a check with threads available.
TEST(RefusedThread, ServicesLogItReportTheirUsualFailureAndGoOn) {
  FakeServer server([](const servicesupport::Request&) { return servicesupport::Reply{200, R"({"version":"9.0"})"}; });
  Preferences::setValue(QStringLiteral("hosts.website"), server.base());
  Preferences::setValue(QStringLiteral("hosts.analytics"), server.base());
  Preferences::setValue(QStringLiteral("usageReportingEnabled"), true);
  // A release number, since a development build neither polls nor pings and would never ask for
  // those threads. It is also below the 9.0 the server offers, so a check that got through would
  // find an update.
  VersionGuard v(QStringLiteral("1.0"));
  AppState state;
  auto updater = Updater::createForTesting();
  PermissionsModel permissions;

  LogTail log;
  std::optional<UpdateCheckResult> checked;
  {
    testsupport::RefuseThreads refuse;
    // The counter runs on across uses, so only the difference belongs to this block.
    const int refusedBefore = testsupport::RefuseThreads::refusedCount();
    updater->startPolling(&state);
    updater->controller().check([&](const UpdateCheckResult& r) { checked = r; });
    Telemetry::pingLaunch();
    permissions.refresh();
    permissions.requestMic();
    // Five calls, five refusals: polling, the check on demand, the launch ping, the refresh and
    // the microphone request.
    EXPECT_EQ(testsupport::RefuseThreads::refusedCount() - refusedBefore, 5);
  }
  ASSERT_TRUE(waitUntil([&] { return checked.has_value(); }));
  EXPECT_EQ(checked->kind, UpdateCheckResult::Kind::failed);
  EXPECT_FALSE(checked->error.isEmpty());
  // The condition never holds, so this is a plain pause of 200 ms in which a stray request would
  // still reach the server.
  waitUntil([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(server.count(), 0u);
  EXPECT_FALSE(state.updateAvailable().has_value());
  // A check that could not run says nothing about access, so the state stays unknown rather than
  // denied.
  EXPECT_EQ(permissions.mic(), PermissionsModel::State::unknown);

  QStringList refusals;
  for (const QString& tag : {QStringLiteral("updater"), QStringLiteral("telemetry"), QStringLiteral("perms")})
    refusals += log.messages(tag).filter(QStringLiteral("could not start a thread for "));
  // Matches the refusal count, so no refusal went by without a log line.
  EXPECT_EQ(refusals.size(), 5) << refusals.join('\n').toStdString();

  // Threads are back: the same services work again.
  checked.reset();
  updater->controller().check([&](const UpdateCheckResult& r) { checked = r; });
  ASSERT_TRUE(waitUntil([&] { return checked.has_value(); }));
  EXPECT_EQ(checked->kind, UpdateCheckResult::Kind::updateAvailable);

  // Left in place, these would send later tests to a server that is gone.
  Preferences::remove(QStringLiteral("hosts.website"));
  Preferences::remove(QStringLiteral("hosts.analytics"));
  Preferences::remove(QStringLiteral("usageReportingEnabled"));
}
