// Runs in a console application: there is no X11 display to grab the key on.
#include <gtest/gtest.h>

#include "ServiceSupport.h"
#include "services/HotkeyManager.h"

TEST(HotkeyWithoutX11, RegistrationFailsWithALogLineAndNoCrash) {
  testsupport::LogTail log;
  HotkeyManager hotkeys;
  hotkeys.onHotkey = [] { FAIL() << "no press can arrive"; };
  hotkeys.registerHotkey();
  EXPECT_FALSE(hotkeys.isRegistered());
  EXPECT_EQ(log.messages("hotkey"), QStringList{"registration failed (no X11 display)"});
}
