// A released build made without the update check and the launch ping, as a distribution may
// make it: nothing is polled or sent, and neither the tray menu nor the settings offer them.
#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QFile>
#include <QWidget>

#include "ServiceSupport.h"
#include "TestSupport.h"
#include "app/AppDelegate.h"
#include "core/BuildSettings.h"
#include "core/Paths.h"
#include "core/Preferences.h"

using servicesupport::FakeServer;
using servicesupport::Reply;
using servicesupport::Request;
using testsupport::waitUntil;

namespace {

// The settings window's usage-ping switch.
QCheckBox* usageSwitch(QWidget* window) {
  for (QCheckBox* box : window->findChildren<QCheckBox*>()) {
    if (box->text().contains("usage ping")) return box;
  }
  return nullptr;
}

}  // namespace

TEST(BuildOptions, LeftOutTheyNeitherPollNorPingNorShow) {
  FakeServer website([](const Request&) { return Reply{200, R"({"version":"99.0"})"}; });
  FakeServer analytics([](const Request&) { return Reply{200, "{}"}; });
  Preferences::setValue("hosts.website", website.base());
  Preferences::setValue("hosts.analytics", analytics.base());
  Preferences::setValue("hosts.modelHub", "http://127.0.0.1:9");
  Preferences::setValue("usageReportingEnabled", true);
  Preferences::setValue("migratedFromTessivane", true);
  servicesupport::VersionGuard release("2.3");

  struct Row {
    bool included;
    std::size_t polls, pings;  // requests after this row's launch, in all
  };
  // Left out first: what the build with them then sends arrives later than anything the first
  // launch would have sent.
  for (const Row& row : {Row{false, 0, 0}, Row{true, 1, 1}}) {
    SCOPED_TRACE(row.included ? "included" : "left out");
    BuildSettings::setIncludedForTesting(row.included, row.included);
    {
      AppDelegate delegate;
      delegate.applicationDidFinishLaunching();
      ASSERT_NE(delegate.updateMenuItem(), nullptr);
      EXPECT_EQ(delegate.updateMenuItem()->isVisible(), row.included);
      delegate.openSettings();
      QCheckBox* ping = usageSwitch(delegate.settingsWindow());
      ASSERT_NE(ping, nullptr);
      EXPECT_EQ(ping->isVisible(), row.included);
      if (row.included) {
        EXPECT_TRUE(waitUntil([&] { return website.count() >= row.polls && analytics.count() >= row.pings; }));
      }
      EXPECT_EQ(website.count(), row.polls);
      EXPECT_EQ(analytics.count(), row.pings);
    }
  }
  EXPECT_EQ(website.requests().at(0).path, "/version.json");
  EXPECT_EQ(analytics.requests().at(0).path, "/api/send");
  BuildSettings::setIncludedForTesting(std::nullopt, std::nullopt);
  QFile::remove(Paths::preferencesFile());
}
