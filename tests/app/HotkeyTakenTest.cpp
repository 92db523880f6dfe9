// Alt+Space held by another program (a window manager binds it to its window menu): the user is
// told in the status and in the tray, instead of being promised a shortcut that does nothing.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QProcess>
#include <QSystemTrayIcon>
#include <QToolTip>

#include "RealApp.h"
#include "TestSupport.h"
#include "app/AppDelegate.h"
#include "app/TrayIcon.h"
#include "core/AppState.h"
#include "core/Paths.h"
#include "core/Preferences.h"
#include "ui/UiStyle.h"

// Xlib last: its macros (Status, None, Bool) would break the Qt headers.
#include <X11/Xlib.h>
#include <X11/keysym.h>

using testsupport::waitUntil;
using namespace realapp;

namespace {

const QString kReason = QStringLiteral("taken by another program");
const QString kTrayTip = QStringLiteral("Quillmere \u2014 Alt+Space unavailable: taken by another program");

// Another client of the test X server holding Alt+Space while it lives.
class AltSpaceHolder {
 public:
  AltSpaceHolder() : display_(XOpenDisplay(nullptr)) {
    if (!display_) return;
    keycode_ = XKeysymToKeycode(display_, XK_space);
    XGrabKey(display_, keycode_, Mod1Mask, DefaultRootWindow(display_), True, GrabModeAsync, GrabModeAsync);
    XSync(display_, False);
  }
  ~AltSpaceHolder() {
    if (!display_) return;
    XUngrabKey(display_, keycode_, Mod1Mask, DefaultRootWindow(display_));
    XCloseDisplay(display_);
  }
  bool holds() const { return display_ != nullptr; }

 private:
  Display* display_;
  int keycode_ = 0;
};

}  // namespace

TEST(HotkeyTaken, TheStatusAndTheTrayTellIt) {
  ASSERT_EQ(QGuiApplication::platformName(), "xcb") << "the test X server must be running";
  Preferences::setValue("hosts.modelHub", "http://127.0.0.1:9");
  Preferences::setValue("migratedFromTessivane", true);
  AltSpaceHolder holder;
  ASSERT_TRUE(holder.holds());
  {
    AppDelegate delegate;
    delegate.applicationDidFinishLaunching();
    const QString problem = QStringLiteral(
        "Alt+Space unavailable \u2014 taken by another program (often the window manager); use the tray icon to show "
        "or hide the overlay, or free the key in the desktop's keyboard shortcuts and restart Quillmere");
    AppState& state = delegate.live().state();
    EXPECT_TRUE(state.problems().contains(problem)) << state.status().toStdString();
    // Only a restart takes the key again: the text stays under every later line, a new session's too.
    ASSERT_TRUE(waitUntil([&] { return !state.routineStatus().isEmpty() && state.routineStatus() != problem; },
                          std::chrono::seconds(20)))
        << "a later start-up line arrives";
    EXPECT_TRUE(state.status().split('\n').contains(problem)) << state.status().toStdString();
    delegate.live().newSession();
    EXPECT_TRUE(state.status().startsWith(QStringLiteral("new session \u2014 listening\n")));
    EXPECT_TRUE(state.status().split('\n').contains(problem)) << state.status().toStdString();
    ASSERT_NE(delegate.tray(), nullptr);
    EXPECT_EQ(delegate.tray()->systemTrayIcon()->toolTip(), kTrayTip);
    EXPECT_EQ(delegate.tray()->toggleItem()->toolTip(), "Global hotkey: Alt+Space (unavailable: " + kReason + ")");
  }
  QFile::remove(Paths::preferencesFile());
}

class HotkeyTakenByTheWindowManager : public RealAppTest {
 protected:
  void SetUp() override {
    Preferences::setValue("hosts.modelHub", "http://127.0.0.1:9");
    Preferences::setValue("migratedFromTessivane", true);
    // openbox binds Alt+Space to its window menu by default.
    windowManager.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    windowManager.start("openbox", {});
    ASSERT_TRUE(windowManager.waitForStarted());
    ASSERT_TRUE(waitUntil([] {
      QString out;
      QProcess xprop;
      xprop.start("xprop", {"-root", "_NET_SUPPORTING_WM_CHECK"});
      return xprop.waitForFinished(5000) && xprop.readAll().contains("window id");
    })) << "openbox runs";
  }
  void TearDown() override {
    RealAppTest::TearDown();
    windowManager.terminate();
    if (!windowManager.waitForFinished(5000)) windowManager.kill();
    windowManager.waitForFinished(2000);
  }
  QProcess windowManager;
};

TEST_F(HotkeyTakenByTheWindowManager, TheTrayIconsTooltipSaysSo) {
  startApp();
  ASSERT_TRUE(logHas("[hotkey] registration failed (10)")) << log().toStdString();
  ASSERT_TRUE(waitUntil([&] { return !overlay().isEmpty(); }, std::chrono::seconds(20))) << log().toStdString();
  // The start's later lines do not hide it: the status line (the empty SUMMARY panel's text) keeps it.
  ASSERT_TRUE(logHas("[audio] audio tap started")) << log().toStdString();
  EXPECT_FALSE(waitFor(textShape(QStringLiteral("Alt+Space unavailable \u2014 taken by another program"),
                                 UiStyle::font(12)),
                       windowGeometry(overlay()))
                   .isNull());
  screenshot("hotkey-taken-status");

  // The person rests the mouse on the tray icon.
  QPoint icon;
  ASSERT_TRUE(waitUntil(
      [&] {
        const QImage shot = screenshot();
        icon = findColor(shot, QRect(shot.width() - 200, 0, 200, 40), QColor(0x5E, 0x5C, 0xE6), 30);
        return !icon.isNull();
      },
      std::chrono::seconds(30)))
      << "the tray icon is shown";
  xdotool({"mousemove", QString::number(icon.x()), QString::number(icon.y())});
  xdotool({"mousemove", QString::number(icon.x() + 1), QString::number(icon.y())});
  EXPECT_FALSE(waitFor(textShape(kTrayTip, QToolTip::font())).isNull());
  screenshot("hotkey-taken-tray-tooltip");
}
