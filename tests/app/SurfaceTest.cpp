// The quillmere program on the test X server with trayer as the system tray, driven only through
// X as a person would: the tray icon and its menu, the menu's keys, the global hotkey,
// click-through, real speech on both channels, the steer box, the export and the help window.
// Screenshots are left in the artefacts folder.
#include <gtest/gtest.h>

#include <QDir>
#include <QGuiApplication>
#include <QJsonObject>
#include <QMouseEvent>
#include <QProcess>
#include <QTest>
#include <QWidget>
#include <QWindow>

#include "AppTestSupport.h"
#include "RealApp.h"
#include "ServiceSupport.h"
#include "TestSupport.h"
#include "brain/ApiKeyStore.h"
#include "core/Paths.h"
#include "core/Preferences.h"
#include "ui/UiStyle.h"

using servicesupport::FakeServer;
using servicesupport::Reply;
using servicesupport::Request;
using testsupport::waitUntil;
using namespace realapp;
using apptest::sessionRecords;

namespace {

// A window of the test process that records the clicks it gets.
class ClickTarget : public QWidget {
 public:
  QList<QPoint> clicks;  // where, on the screen

 protected:
  void mousePressEvent(QMouseEvent* event) override { clicks << event->globalPosition().toPoint(); }
};

class SurfaceTest : public RealAppTest {
 protected:
  void SetUp() override {
    Preferences::setValue("hosts.modelHub", hub.base());
    Preferences::setValue("hosts.anthropic", provider.base());
    Preferences::setValue("whisperModel", "base.en");
    Preferences::setValue("migratedFromTessivane", true);
    ApiKeyStore keys;
    const QString error = apptest::addKey(keys, LLMProvider::anthropic, "test", "sk-test-key");
    ASSERT_TRUE(error.isEmpty()) << "the test keyring must be running: " << error.toStdString();
    startApp();
  }

  FakeServer hub{apptest::hubReply};
  FakeServer provider{[](const Request&) {
    return Reply{200, apptest::panelsReply("They talk about the weather and a test.", {"A test is running"},
                                           {"Say hello back"})};
  }};
};

}  // namespace

TEST_F(SurfaceTest, ThePersonDrivesTheTrayTheOverlayAndTheSteerBox) {
  ASSERT_TRUE(logHas("[hotkey] Alt+Space registered")) << log().toStdString() << programReport(app);
  ASSERT_TRUE(logHas("[stt] Whisper (CPU) ready")) << log().toStdString();
  ASSERT_TRUE(waitUntil([&] { return !overlay().isEmpty(); })) << "the overlay is shown at launch";
  const QRect frame = windowGeometry(overlay());
  EXPECT_EQ(frame.size(), QSize(760, 540));
  EXPECT_FALSE(log().contains("no system tray available")) << "trayer is the tray";

  // The tray icon opens the menu with its nine items.
  const QString menu = openTrayMenu();
  ASSERT_FALSE(menu.isEmpty()) << "a click on the tray icon opens the menu";
  const QRect menuFrame = windowGeometry(menu);
  EXPECT_GT(menuFrame.height(), 9 * 16) << "nine items";
  ASSERT_TRUE(menuTakesKeys([] { return screenshot(); }, menu));
  screenshot("surface-tray-menu");

  // Ctrl+T while the menu is open: click-through, and the menu closes.
  xdotool({"key", "ctrl+t"});
  ASSERT_TRUE(logHas("[app] click-through ON", std::chrono::seconds(5)));
  EXPECT_TRUE(waitUntil([&] { return !visibleWindows(".*").contains(menu); }));

  // A window of another application under the overlay gets the clicks now.
  // It reaches out to the left of the overlay, where it can always be clicked.
  ClickTarget below;
  below.setWindowTitle("Below the overlay");
  below.setGeometry(frame.x() - 150, frame.y() + 250, 400, 100);
  below.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&below));
  // Without a window manager the newest window is on top: bring the overlay up again with the hotkey.
  xdotool({"key", "alt+space"});
  ASSERT_TRUE(waitUntil([&] { return overlay().isEmpty(); })) << "Alt+Space hides the overlay";
  xdotool({"key", "alt+space"});
  ASSERT_TRUE(waitUntil([&] { return !overlay().isEmpty(); })) << "and shows it again";
  const QPoint onOverlay(frame.x() + 200, frame.y() + 300), beside(frame.x() - 75, frame.y() + 300);
  xdotool({"mousemove", QString::number(onOverlay.x()), QString::number(onOverlay.y()), "click", "1"});
  EXPECT_TRUE(waitUntil([&] { return below.clicks.size() == 1; }, std::chrono::seconds(5))) << "the click passes through";
  EXPECT_EQ(below.clicks.value(0), onOverlay);
  screenshot("surface-click-through");

  // The menu again, Ctrl+T: the overlay takes the clicks again. A click beside it reaches the
  // window below; X delivers the two in order, so a click on the overlay that went through would
  // be counted first.
  ASSERT_TRUE(openTrayMenuForKeys());
  xdotool({"key", "ctrl+t"});
  ASSERT_TRUE(logHas("[app] click-through off", std::chrono::seconds(5)));
  xdotool({"mousemove", QString::number(onOverlay.x()), QString::number(onOverlay.y()), "click", "1"});
  xdotool({"mousemove", QString::number(beside.x()), QString::number(beside.y()), "click", "1"});
  EXPECT_TRUE(waitUntil([&] { return below.clicks.size() >= 2; }, std::chrono::seconds(5)));
  EXPECT_EQ(below.clicks.value(1), beside) << "the overlay is in the way again";

  // Speech into the microphone and out of the speakers: a You and a Them bubble.
  const QString you = testsupport::sandboxDir() + "/you.wav", them = testsupport::sandboxDir() + "/them.wav";
  ASSERT_TRUE(servicesupport::run("espeak-ng", {"-w", you, "Hello, this is my own voice speaking now."}));
  ASSERT_TRUE(servicesupport::run("espeak-ng", {"-w", them, "And this is the other side of the call."}));
  ASSERT_TRUE(servicesupport::run("paplay", {"-d", "mic_feed", you}, nullptr, 30000));
  ASSERT_TRUE(waitUntil([&] { return sessionRecords("line").size() >= 1; }, std::chrono::seconds(20))) << log().toStdString();
  ASSERT_TRUE(servicesupport::run("paplay", {"-d", "speakers", them}, nullptr, 30000));
  ASSERT_TRUE(waitUntil([&] { return sessionRecords("line").size() >= 2; }, std::chrono::seconds(20))) << log().toStdString();
  EXPECT_EQ(sessionRecords("line")[0]["speaker"].toString(), "You");
  EXPECT_EQ(sessionRecords("line")[1]["speaker"].toString(), "Them");
  ASSERT_TRUE(waitUntil([&] { return provider.count() >= 1 && !sessionRecords("panels").isEmpty(); }));

  // A note typed into the steer box while another window has the keyboard.
  below.move(20, 600);
  below.activateWindow();
  ASSERT_TRUE(waitUntil([&] { return QGuiApplication::focusWindow() == below.windowHandle(); }));
  const QString belowWindow = QString::number(below.winId());
  ASSERT_TRUE(waitUntil([&] { return focusedWindow() == belowWindow; }));
  // A click on the overlay's header leaves the keyboard where it is. The gear's help text, which
  // shows only once the program has handled the click, says when to look.
  const QRect gear = waitFor(iconShape(QStringLiteral("gear"), 12), QRect(frame.x(), frame.y(), frame.width(), 40));
  ASSERT_FALSE(gear.isNull()) << "the gear shows in the header";
  xdotool({"mousemove", QString::number(frame.x() + 300), QString::number(frame.y() + 20), "click", "1"});
  const QString tip = newWindowAfter(
      [&] { xdotool({"mousemove", QString::number(gear.center().x()), QString::number(gear.center().y())}); });
  ASSERT_FALSE(tip.isEmpty()) << "the gear's help text shows";
  EXPECT_EQ(focusedWindow(), belowWindow) << "the overlay does not take the keyboard";
  const std::size_t callsBefore = provider.count();
  xdotool({"mousemove", QString::number(frame.x() + 380), QString::number(frame.bottom() - 28), "click", "1"});
  // Keys typed before the overlay has the keyboard would go to the other window.
  ASSERT_TRUE(waitUntil([&] { return focusedWindow() == overlay(); })) << "a click on the steer box gives it the keyboard";
  xdotool({"type", "--delay", "20", "remember the budget"});
  xdotool({"key", "Return"});
  ASSERT_TRUE(waitUntil([&] { return !sessionRecords("steer").isEmpty(); }, std::chrono::seconds(10))) << log().toStdString();
  EXPECT_EQ(sessionRecords("steer")[0]["text"].toString(), "remember the budget");
  ASSERT_TRUE(waitUntil([&] {
    for (const Request& r : provider.requests()) {
      if (r.body.contains("remember the budget")) return true;
    }
    return false;
  })) << "the note is part of the next request";
  EXPECT_GT(provider.count(), callsBefore);
  // The answer is revealed in about a second (later on a busy machine): SUMMARY's blue tint fills
  // the top of the right column, with the summary in it.
  const QRect summaryArea(frame.center().x() + 10, frame.y() + 100, 360, 150);
  EXPECT_FALSE(waitFor(textShape("They talk about the weather and a test.", UiStyle::font(12)), summaryArea,
                       std::chrono::seconds(20))
                   .isNull());
  int summary = 0;
  findColor(screenshot(), summaryArea,
            QColor(int(0x0A * 0.08 + 28 * 0.92), int(0x84 * 0.08 + 28 * 0.92), int(0xFF * 0.08 + 30 * 0.92)), 3, &summary);
  EXPECT_GT(summary, 5000);

  // The bubbles on their sides: Them cyan on the left, You green and the steer note yellow on the right.
  const QImage shot = screenshot("surface-overlay-conversation");
  const QRect transcript(frame.x() + 12, frame.y() + 100, 370, 380);
  const QRect leftHalf(transcript.x(), transcript.y(), transcript.width() / 2, transcript.height());
  const QRect rightHalf(transcript.center().x(), transcript.y(), transcript.width() / 2, transcript.height());
  // Bubble fills: the colour at 0.14 over the overlay's surface.
  auto blend = [](const QColor& c) {
    return QColor(int(c.red() * 0.14 + 28 * 0.86), int(c.green() * 0.14 + 28 * 0.86), int(c.blue() * 0.14 + 30 * 0.86));
  };
  int cyanLeft = 0, cyanRight = 0, greenRight = 0, greenLeft = 0, yellowRight = 0;
  findColor(shot, leftHalf, blend(QColor(0x64, 0xD2, 0xFF)), 3, &cyanLeft);
  findColor(shot, rightHalf, blend(QColor(0x64, 0xD2, 0xFF)), 3, &cyanRight);
  findColor(shot, rightHalf, blend(QColor(0x30, 0xD1, 0x58)), 3, &greenRight);
  findColor(shot, leftHalf, blend(QColor(0x30, 0xD1, 0x58)), 3, &greenLeft);
  findColor(shot, rightHalf, blend(QColor(0xFF, 0xD6, 0x0A)), 3, &yellowRight);
  EXPECT_GT(cyanLeft, 500) << "a Them bubble on the left";
  EXPECT_GT(greenRight, 500) << "a You bubble on the right";
  EXPECT_GT(yellowRight, 300) << "the steer bubble on the right";
  EXPECT_GT(cyanLeft, cyanRight);
  EXPECT_GT(greenRight, greenLeft);

  // Ctrl+E in the menu: the save dialog; the file is written where the person says.
  ASSERT_TRUE(openTrayMenuForKeys());
  xdotool({"key", "ctrl+e"});
  ASSERT_TRUE(waitUntil([&] { return !visibleWindows("^Export Quillmere Session$").isEmpty(); }));
  ASSERT_TRUE(waitUntil([&] { return focusedWindow() == visibleWindow("Export Quillmere Session"); }))
      << "the save dialog has the keyboard";
  const QString target = testsupport::sandboxDir() + "/exported.md";
  xdotool({"key", "ctrl+a"});
  xdotool({"type", "--delay", "10", target});
  xdotool({"key", "Return"});
  ASSERT_TRUE(logHas("[session] exported markdown to " + target, std::chrono::seconds(10))) << log().toStdString();
  const QString exported = QString::fromUtf8(testsupport::readFile(target));
  EXPECT_TRUE(exported.contains("remember the budget"));

  // F1 in the menu opens the help window; closed, Ctrl+? shows the same one again.
  const QString helpTitle = QStringLiteral("^Quillmere \u2014 Help$");
  ASSERT_TRUE(openTrayMenuForKeys());
  xdotool({"key", "F1"});
  ASSERT_TRUE(waitUntil([&] { return visibleWindows(helpTitle).size() == 1; }));
  closeWindow(visibleWindows(helpTitle).value(0));
  ASSERT_TRUE(waitUntil([&] { return visibleWindows(helpTitle).isEmpty(); })) << "the help window closes";
  ASSERT_TRUE(openTrayMenuForKeys());
  xdotool({"key", "ctrl+question"});
  ASSERT_TRUE(waitUntil([&] { return !visibleWindows(helpTitle).isEmpty(); }));
  EXPECT_EQ(visibleWindows(helpTitle).size(), 1);
  screenshot("surface-help-window");

  // "Quit Quillmere" by its key in the open menu ends the program cleanly.
  ASSERT_TRUE(openTrayMenuForKeys());
  xdotool({"key", "ctrl+q"});
  expectAppEnds();
}
