#pragma once
// Runs the current test again in a child process whose session bus has no keyring on it (libsecret
// keeps its bus connection for the life of a process, so the parent cannot lose its keyring).
// The child sees childScenario() == "no-keyring" and does the test's real work.
#include <gtest/gtest.h>

#include "KeySupport.h"
#include "TestSupport.h"

namespace settingstest {

inline bool inChildWithoutKeyring() { return keysupport::childScenario() == QLatin1String("no-keyring"); }

inline void runInChildWithoutKeyring() {
  keysupport::runCurrentTestOnOwnBus(QStringLiteral("no-keyring"), QStringLiteral("bare"),
                                     keysupport::BusKeyring::none);
}

}  // namespace settingstest
