#pragma once
// Runs the current test again in a child process whose session bus has no keyring on it (libsecret
// keeps its bus connection for the life of a process, so the parent cannot lose its keyring).
// The child sees childScenario() == "no-keyring" and does the test's real work.
#include <gtest/gtest.h>

#include <QProcessEnvironment>

#include "KeySupport.h"
#include "TestSupport.h"

namespace settingstest {

inline bool inChildWithoutKeyring() { return keysupport::childScenario() == QLatin1String("no-keyring"); }

inline void runInChildWithoutKeyring() {
  keysupport::BareBus bus(testsupport::sandboxDir() + QStringLiteral("/bare-bus"));
  ASSERT_TRUE(bus.ok()) << "could not start dbus-daemon";
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus.address());
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const keysupport::ChildResult r = keysupport::runChild(
      QStringLiteral("%1.%2").arg(QLatin1String(info->test_suite_name()), QLatin1String(info->name())),
      QStringLiteral("no-keyring"), env);
  ASSERT_TRUE(r.finished) << "hung:\n" << r.output.toStdString();
  EXPECT_EQ(r.exitCode, 0) << r.output.toStdString();
  EXPECT_TRUE(r.output.contains("[  PASSED  ] 1 test")) << r.output.toStdString();
}

}  // namespace settingstest
