// Runs in a widget application on the test X server (Xvfb).
#include <gtest/gtest.h>

#include <QGuiApplication>

#include "ServiceSupport.h"
#include "TestSupport.h"
#include "services/HotkeyManager.h"

// X11 last: its macros clash with Qt's headers.
#include <X11/Xlib.h>
#include <X11/keysym.h>

using testsupport::LogTail;
using testsupport::waitUntil;

namespace {

bool xdotool(const QStringList& args) { return servicesupport::run(QStringLiteral("xdotool"), args); }

int g_xError = 0;
int recordError(Display*, XErrorEvent* e) {
  g_xError = e->error_code;
  return 0;
}

// Grabs Alt+Space (no lock keys) for another client; returns the X error code, 0 on success.
int grabFor(Display* other) {
  g_xError = 0;
  auto previous = XSetErrorHandler(recordError);
  XGrabKey(other, XKeysymToKeycode(other, XK_space), Mod1Mask, DefaultRootWindow(other), True, GrabModeAsync,
           GrabModeAsync);
  XSync(other, False);
  XSetErrorHandler(previous);
  return g_xError;
}

class HotkeyOnX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "the test X server must be running";
  }
};

}  // namespace

TEST_F(HotkeyOnX11, AltSpaceCallsBackWhateverTheLockKeys) {
  LogTail log;
  int presses = 0;
  {
    HotkeyManager hotkeys;
    hotkeys.onHotkey = [&] { ++presses; };
    hotkeys.registerHotkey();
    EXPECT_TRUE(hotkeys.isRegistered());
    EXPECT_EQ(log.messages("hotkey"), QStringList{"Alt+Space registered"});

    ASSERT_TRUE(xdotool({"key", "alt+space"}));
    ASSERT_TRUE(waitUntil([&] { return presses == 1; }));

    // With Num Lock and Caps Lock on the shortcut still works.
    ASSERT_TRUE(xdotool({"key", "Num_Lock", "Caps_Lock"}));
    ASSERT_TRUE(xdotool({"key", "alt+space"}));
    const bool withLocks = waitUntil([&] { return presses == 2; });
    ASSERT_TRUE(xdotool({"key", "Num_Lock", "Caps_Lock"}));  // the server keeps lock states between tests
    ASSERT_TRUE(withLocks);

    // Space alone and other Alt combinations are not ours.
    ASSERT_TRUE(xdotool({"key", "space", "ctrl+alt+space", "alt+a"}));
    waitUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(presses, 2);
  }
  // Released with the manager: the key is free again for another client.
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(grabFor(other), 0);
  XCloseDisplay(other);
}

TEST_F(HotkeyOnX11, HoldingTheKeysDownTogglesOnce) {
  int presses = 0;
  HotkeyManager hotkeys;
  hotkeys.onHotkey = [&] { ++presses; };
  hotkeys.registerHotkey();
  ASSERT_TRUE(hotkeys.isRegistered());

  // Held well past the server's auto-repeat delay, the press repeats many times.
  ASSERT_TRUE(xdotool({"keydown", "alt+space", "sleep", "1.5", "keyup", "space", "keyup", "alt"}));
  waitUntil([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(presses, 1);

  // The next press of its own toggles again.
  ASSERT_TRUE(xdotool({"key", "alt+space"}));
  EXPECT_TRUE(waitUntil([&] { return presses == 2; }));
}

TEST_F(HotkeyOnX11, AClashWithAnotherClientIsLoggedAndNothingIsCalled) {
  // Another client (as a window manager would) holds Alt+Space.
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(grabFor(other), 0);

  LogTail log;
  int presses = 0;
  HotkeyManager hotkeys;
  hotkeys.onHotkey = [&] { ++presses; };
  hotkeys.registerHotkey();
  EXPECT_FALSE(hotkeys.isRegistered());
  EXPECT_EQ(log.messages("hotkey"), QStringList{"registration failed (10)"});  // BadAccess

  ASSERT_TRUE(xdotool({"key", "alt+space"}));
  waitUntil([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(presses, 0);
  XCloseDisplay(other);
}

TEST_F(HotkeyOnX11, APressBeforeTheCallbackIsSetDoesNothing) {
  HotkeyManager hotkeys;
  hotkeys.registerHotkey();
  ASSERT_TRUE(hotkeys.isRegistered());
  ASSERT_TRUE(xdotool({"key", "alt+space"}));
  waitUntil([] { return false; }, std::chrono::milliseconds(200));
  int presses = 0;
  hotkeys.onHotkey = [&] { ++presses; };
  ASSERT_TRUE(xdotool({"key", "alt+space"}));
  EXPECT_TRUE(waitUntil([&] { return presses == 1; }));
}
