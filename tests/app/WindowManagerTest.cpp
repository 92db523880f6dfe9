// The quillmere program on X servers of the tests' own, driven through X as a person would: under
// the openbox window manager (every desktop, help texts while another application is active), on
// a nested Xephyr whose screen xrandr shrinks (the overlay comes back, the tray stays in reach),
// and without a window manager for the input region after click-through, the panels' heights,
// the dark menus with long names and the overlay's own menu where no tray exists.
// Screenshots are left in the artefacts folder.
//
// QM_APP_BINARY in the environment runs another build of the program (e.g. an older one, for
// screenshots of how it was).
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "NestedDisplay.h"
#include "AppTestSupport.h"
#include "RealApp.h"
#include "ServiceSupport.h"
#include "TestSupport.h"
#include "brain/ApiKeyStore.h"
#include "core/Paths.h"
#include "core/Preferences.h"
#include "ui/UiStyle.h"

// Xlib last: its macros (Status, None, Bool) would break the Qt headers.
#include <X11/Xlib.h>
#include <poll.h>

using servicesupport::FakeServer;
using servicesupport::Reply;
using servicesupport::Request;
using testsupport::waitUntil;
using namespace realapp;
using apptest::panelsReply;
using apptest::sessionRecords;

namespace {

// The debug line that says a reveal has ended.
const QString kRevealed = QStringLiteral("[brain] the panels show their new texts in full");

// The overlay's surface and a tint at 0.08 over it (the panels' backgrounds, opaque without a
// compositor).
QColor overSurface(const QColor& tint, double opacity) {
  return QColor(int(tint.red() * opacity + 0x1C * (1 - opacity)), int(tint.green() * opacity + 0x1C * (1 - opacity)),
                int(tint.blue() * opacity + 0x1E * (1 - opacity)));
}

class WindowManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Preferences::setValue("hosts.modelHub", "http://127.0.0.1:9");  // no transcription needed
    Preferences::setValue("migratedFromTessivane", true);
    Preferences::remove(QStringLiteral("windowFrames/QuillmereOverlay"));
  }

  void TearDown() override {
    if (app.state() != QProcess::NotRunning) {
      app.terminate();
      if (!app.waitForFinished(5000)) {
        app.kill();
        app.waitForFinished(2000);
      }
    }
  }

  void startDisplay(NestedDisplay::Server server, const QSize& size, bool windowManager) {
    const QString error = display.start(server, size, windowManager);
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();
  }

  // Starts the program on the display (with trayer as the tray first when `tray`); `extra` is
  // added to its environment.
  void startApp(bool tray, const QProcessEnvironment& extra = QProcessEnvironment()) {
    if (tray) {
      QProcess* trayer = display.startProgram(
          "trayer", {"--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32"});
      ASSERT_EQ(trayer->state(), QProcess::Running);
    }
    const QByteArray binary = qgetenv("QM_APP_BINARY");
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(extra);
    app.setProcessEnvironment(env);
    app.setProcessChannelMode(QProcess::MergedChannels);
    QByteArray output;
    for (int attempt = 0; attempt < 2; ++attempt) {
      app.start(binary.isEmpty() ? QStringLiteral(QM_APP_BINARY) : QString::fromLocal8Bit(binary), {});
      ASSERT_TRUE(app.waitForStarted());
      // A program that ends early fails the test at once, with what it printed.
      waitUntil([&] { return !overlay().isEmpty() || app.state() == QProcess::NotRunning; }, std::chrono::seconds(30));
      output = app.readAll();
      if (!overlay().isEmpty() || app.state() != QProcess::NotRunning) break;
      // Seldom, on a loaded machine, a nested display that has answered refuses the program's
      // first connection: said here, and the program is started once more.
      if (!output.contains("could not connect to display")) break;
      std::fprintf(stderr, "the nested display refused the program's connection; starting it again\n");
      QTest::qWait(1000);
    }
    ASSERT_FALSE(overlay().isEmpty())
        << "the overlay shows; the program "
        << (app.state() == QProcess::NotRunning ? "ended with " + std::to_string(app.exitCode()) : "still runs")
        << ", its output:\n"
        << output.toStdString() << "\nthe log:\n"
        << log().toStdString();
  }

  QString log() const { return QString::fromUtf8(testsupport::readFile(Paths::logDir() + "/quillmere.log")); }
  bool logHas(const QString& text, std::chrono::milliseconds timeout = std::chrono::seconds(15)) const {
    return waitUntil([&] { return log().contains(text); }, timeout);
  }

  // The overlay: the program's largest visible window named "Quillmere" (its menus have the name
  // too).
  QString overlay() const {
    QString best;
    int area = 0;
    for (const QString& id : visibleWindows(QStringLiteral("^Quillmere$"))) {
      const QRect r = windowGeometry(id);
      if (r.width() * r.height() > area && r.width() > 400) {
        area = r.width() * r.height();
        best = id;
      }
    }
    return best;
  }

  QImage shot(const QString& name = QString()) const {
    const QImage image = display.grab();
    if (!name.isEmpty()) {
      QDir().mkpath(QStringLiteral(QM_ARTIFACTS_DIR));
      image.save(QStringLiteral(QM_ARTIFACTS_DIR "/") + name + ".png");
    }
    return image;
  }

  QPoint trayIcon() const {
    return waitForTrayIcon([this] { return shot(); });
  }

  // A click on the tray icon; the menu's window (a new visible window), or empty.
  QString openTrayMenu() {
    return openTrayMenuOn([this] { return shot(); });
  }

  // Waits until the open menu takes keys (see menuTakesKeys()).
  bool holdsKeyboard(const QString& menu) const {
    return menuTakesKeys([this] { return shot(); }, menu);
  }

  // Opens a menu and, once it takes keys, presses an item's shortcut; true when `done` then holds.
  bool pressInMenu(const std::function<QString()>& open, const QString& shortcut, const std::function<bool()>& done) {
    const QString menu = open();
    if (menu.isEmpty() || !holdsKeyboard(menu)) return false;
    key(shortcut);
    return waitUntil(done, std::chrono::seconds(15));
  }
  bool fromTrayMenu(const QString& shortcut, const std::function<bool()>& done) {
    return pressInMenu([&] { return openTrayMenu(); }, shortcut, done);
  }

  // Whether a menu or list at `frame`, once drawn, is dark near its lower left corner.
  bool drawnDark(const QRect& frame) const {
    const QImage drawn = drawnAt([this] { return shot(); }, frame);
    return !drawn.isNull() && qGray(drawn.pixelColor(4, drawn.height() - 5).rgb()) < 80;
  }

  // The program without a tray on an Xvfb display of 1280 × 800, with a key for the AI provider
  // at `providerBase` and the debug log on (it says when a reveal has ended: kRevealed).
  void startAnswering(const QString& providerBase) {
    Preferences::setValue("hosts.anthropic", providerBase);
    const QString error = apptest::addTestKey();
    ASSERT_TRUE(error.isEmpty()) << "the test keyring must be running: " << error.toStdString();
    ASSERT_NO_FATAL_FAILURE(startDisplay(NestedDisplay::Server::Xvfb, QSize(1280, 800), false));
    QProcessEnvironment debug;
    debug.insert("QUILLMERE_DEBUG", "1");
    ASSERT_NO_FATAL_FAILURE(startApp(false, debug));
  }

  // The overlay's own menu, opened by a right click on the header's empty middle (empty when it
  // does not open). A click that lands while another window of the program is being activated
  // may open nothing (the activation closes the menu again): the person then clicks once more.
  QString openOverlayMenu(const QRect& frame) {
    const QPoint background(frame.x() + frame.width() / 3, frame.y() + 20);
    QString menu;
    for (int attempt = 0; attempt < 3 && menu.isEmpty(); ++attempt) {
      menu = newWindowAfter(
          [&] { xdotool({"mousemove", QString::number(background.x()), QString::number(background.y()), "click", "3"}); },
          std::chrono::seconds(3));
    }
    return menu;
  }

  // Where `shape` shows inside `area`, once the program has drawn it (empty when it does not).
  QList<QRect> findOnScreen(const Shape& shape, const QRect& area) const {
    QList<QRect> hits;
    waitUntil(
        [&] {
          hits = find(shot(), shape, area);
          return !hits.isEmpty();
        },
        std::chrono::seconds(15));
    return hits;
  }

  NestedDisplay display;
  QProcess app;
};

// The panels' heights along a column just inside the brain pane's right edge.
struct PanelHeights {
  int summary = 0, highlights = 0, advice = 0;
};
PanelHeights panelHeights(const QImage& shot, const QRect& overlay) {
  PanelHeights h;
  const int x = overlay.right() - 12 - 3;
  for (int y = overlay.top(); y <= overlay.bottom(); ++y) {
    const QColor c = shot.pixelColor(x, y);
    if (near(c, overSurface(QColor(0x0A, 0x84, 0xFF), 0.08), 3)) ++h.summary;
    if (near(c, overSurface(QColor(0xFF, 0x9F, 0x0A), 0.08), 3)) ++h.highlights;
    if (near(c, overSurface(QColor(0x30, 0xD1, 0x58), 0.08), 3)) ++h.advice;
  }
  return h;
}

}  // namespace

TEST_F(WindowManagerTest, UnderOpenboxTheOverlayStaysOnEveryDesktopAndShowsItsHelpTexts) {
  ASSERT_NO_FATAL_FAILURE(startDisplay(NestedDisplay::Server::Xvfb, QSize(1280, 800), true));
  ASSERT_NO_FATAL_FAILURE(startApp(true));
  const QString window = overlay();
  const QString firstState = windowState(window);
  for (const char* atom : {"_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER", "_NET_WM_STATE_ABOVE"})
    EXPECT_TRUE(firstState.contains(atom)) << firstState.toStdString();
  EXPECT_EQ(windowDesktop(window).toStdString(), "4294967295") << "on every desktop";

  // Hidden and shown again from the tray menu (Alt+Space is openbox's own here).
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(fromTrayMenu("ctrl+s", [&] { return isViewable(window) == (i == 1); }))
        << "Show / Hide Overlay, time " << i + 1;
  }
  const QString state = windowState(window);
  for (const char* atom : {"_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER", "_NET_WM_STATE_ABOVE"})
    EXPECT_TRUE(state.contains(atom)) << "after Hide and Show: " << state.toStdString();
  EXPECT_EQ(state.toStdString(), firstState.toStdString());
  EXPECT_EQ(windowDesktop(window).toStdString(), "4294967295") << "still on every desktop after Hide and Show";

  // Another application, on the first desktop only: it shows when openbox has switched desktops.
  QProcess* other = display.startProgram("xmessage", {"-geometry", "+40+620", "another application is active"});
  ASSERT_EQ(other->state(), QProcess::Running);
  QString otherWindow;
  ASSERT_TRUE(waitUntil([&] {
    otherWindow = visibleWindow("xmessage");
    return !otherWindow.isEmpty();
  }));
  xdotool({"set_desktop", "2"});
  EXPECT_TRUE(waitUntil([&] { return !isViewable(otherWindow); })) << "the first desktop's window is hidden";
  EXPECT_TRUE(isViewable(window)) << "shown on the third desktop too";
  shot("wm-openbox-desktop-3");
  xdotool({"set_desktop", "0"});
  ASSERT_TRUE(waitUntil([&] { return isViewable(otherWindow); }));

  // The other application is active; the pointer rests on the overlay's gear: its help text shows.
  click(windowGeometry(otherWindow).center());
  ASSERT_TRUE(waitUntil([&] { return xdotool({"getactivewindow"}) == otherWindow; })) << "xmessage is active";
  const QRect frame = windowGeometry(window);
  const QList<QRect> gears = findOnScreen(iconShape(QStringLiteral("gear"), 12), QRect(frame.x(), frame.y(), frame.width(), 40));
  ASSERT_EQ(gears.size(), 1) << "the gear shows in the header";
  const QString tip = newWindowAfter([&] {
    xdotool({"mousemove", QString::number(gears[0].center().x() - 3), QString::number(gears[0].center().y())});
    QTest::qWait(100);
    xdotool({"mousemove", QString::number(gears[0].center().x()), QString::number(gears[0].center().y())});
  });
  shot("wm-openbox-help-text");
  ASSERT_FALSE(tip.isEmpty()) << "a help text shows while another application is active";
  EXPECT_LT(windowGeometry(tip).width(), 200) << "a small help window";
  EXPECT_EQ(xdotool({"getactivewindow"}), otherWindow) << "the other application stays active";
}

TEST_F(WindowManagerTest, AfterClickThroughTheWholeOverlayTakesInputAtEverySize) {
  // Left where it has room to grow.
  Preferences::setValue(QStringLiteral("windowFrames/QuillmereOverlay"), QStringLiteral("100 60 760 540"));
  ASSERT_NO_FATAL_FAILURE(startDisplay(NestedDisplay::Server::Xvfb, QSize(1280, 800), false));
  ASSERT_NO_FATAL_FAILURE(startApp(true));
  const QString window = overlay();
  // Click-through on and off again from the tray menu.
  ASSERT_TRUE(fromTrayMenu("ctrl+t", [&] { return log().contains("[app] click-through ON"); }));
  ASSERT_TRUE(fromTrayMenu("ctrl+t", [&] { return log().contains("[app] click-through off"); }));

  // The overlay made larger by its corner.
  const QRect before = windowGeometry(window);
  drag(before.bottomRight() - QPoint(3, 3), before.bottomRight() + QPoint(137, 67));
  ASSERT_TRUE(waitUntil([&] { return windowGeometry(window).width() > before.width() + 100; }))
      << "the corner makes it larger";
  const QRect larger = windowGeometry(window);

  // A window of another program below the new strip; the overlay on top again (without a window
  // manager the window shown last is on top).
  QProcess* below = display.startProgram(
      "xev", {"-geometry", QStringLiteral("300x80+%1+%2").arg(before.right() + 10).arg(larger.top() + 200), "-event", "button"});
  ASSERT_TRUE(waitUntil([&] { return !visibleWindow("Event Tester").isEmpty(); }));
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(fromTrayMenu("ctrl+s", [&] { return isViewable(window) == (i == 1); })) << "Show / Hide Overlay";
  }
  below->readAll();
  click(QPoint(before.right() + 60, larger.top() + 240));
  // A click beside the overlay reaches the window below; X delivers the two in order, so a click
  // in the strip that went through would be reported first.
  const QPoint beside(larger.right() + 40, larger.top() + 240);
  click(beside);
  QByteArray events;
  ASSERT_TRUE(waitUntil([&] {
    events += below->readAll();
    return events.contains("ButtonPress");
  })) << "the click beside the overlay reaches the window below";
  const QString rootAt = QStringLiteral("root:(%1,%2)").arg(beside.x()).arg(beside.y());
  const qsizetype first = events.indexOf("ButtonPress");
  EXPECT_TRUE(events.mid(first, events.indexOf("ButtonPress", first + 1) - first).contains(rootAt.toLatin1()))
      << "the click in the new strip is the overlay's:\n" << events.toStdString();

  // The steer box at the new bottom takes a note.
  ASSERT_TRUE(clickToType(QPoint(larger.center().x(), larger.bottom() - 28), window)) << "the steer box takes the keyboard";
  type("the strip takes input\n");
  EXPECT_TRUE(waitUntil([&] { return !sessionRecords("steer").isEmpty(); })) << "the steer box is reached";

  // And the corner, now further out, makes it larger again.
  drag(larger.bottomRight() - QPoint(3, 3), larger.bottomRight() + QPoint(60, 40));
  EXPECT_TRUE(waitUntil([&] { return windowGeometry(window).width() > larger.width() + 30; }))
      << "the new corner is reached";
  shot("wm-input-region-after-click-through");
}

TEST_F(WindowManagerTest, PanelHeightsFollowTheCurrentTextsOnly) {
  // A short answer, a long nested one, the short one again: the steer notes choose the answer.
  const QByteArray shortAnswer = panelsReply("They agreed on the budget.", {"Budget agreed"}, {"Confirm the date"});
  QStringList nested;
  for (int i = 0; i < 14; ++i)
    nested << QStringLiteral("Point %1\n  - detail of point %1 with more words to wrap\n    - a deeper detail").arg(i);
  QString longSummary;
  for (int i = 0; i < 30; ++i) longSummary += QStringLiteral("A long summary line %1 of a long answer.\n").arg(i);
  const QByteArray longAnswer = panelsReply(longSummary, nested, nested);
  FakeServer provider([&](const Request& r) {
    const bool wantsLong = r.body.contains("steer-beta") && !r.body.contains("steer-gamma");
    return Reply{200, wantsLong ? longAnswer : shortAnswer};
  });
  ASSERT_NO_FATAL_FAILURE(startAnswering(provider.base()));
  const QString window = overlay();
  const QRect frame = windowGeometry(window);
  const auto steer = [&](const QString& note, const QString& name) {
    const std::size_t calls = provider.count();
    const qsizetype reveals = log().count(kRevealed);
    EXPECT_TRUE(clickToType(QPoint(frame.center().x(), frame.bottom() - 28), window)) << "the steer box takes the keyboard";
    type(note + "\n");
    EXPECT_TRUE(waitUntil([&] { return provider.count() > calls; })) << note.toStdString();
    EXPECT_TRUE(waitUntil([&] { return log().count(kRevealed) > reveals; }, std::chrono::seconds(30))) << note.toStdString();
    // Its last frame reaches the screen: the screen stops changing.
    QImage last;
    waitUntil(
        [&] {
          QTest::qWait(200);
          const QImage now = shot();
          const bool still = now == last;
          last = now;
          return still;
        },
        std::chrono::seconds(30));
    shot(name);
    return panelHeights(last, windowGeometry(window));
  };
  const PanelHeights first = steer("steer-alpha", "wm-panels-1-short");
  const PanelHeights second = steer("steer-beta", "wm-panels-2-long");
  const PanelHeights third = steer("steer-gamma", "wm-panels-3-short-again");
  EXPECT_GT(first.summary, first.highlights) << "SUMMARY takes the room the others leave";
  EXPECT_GT(second.highlights, first.highlights) << "a longer text, a higher panel";
  EXPECT_NEAR(third.summary, first.summary, 2);
  EXPECT_NEAR(third.highlights, first.highlights, 2);
  EXPECT_NEAR(third.advice, first.advice, 2);
}

TEST_F(WindowManagerTest, WhenTheScreenShrinksTheOverlayComesBackAndTheTrayStaysInReach) {
  // Left in the lower right of a large screen.
  Preferences::setValue(QStringLiteral("windowFrames/QuillmereOverlay"), QStringLiteral("800 420 760 540"));
  ASSERT_NO_FATAL_FAILURE(startDisplay(NestedDisplay::Server::Xephyr, QSize(1600, 1000), true));
  ASSERT_NO_FATAL_FAILURE(startApp(true));
  const QString window = overlay();
  EXPECT_EQ(windowGeometry(window).topLeft(), QPoint(800, 420));
  shot("wm-screen-1-large");

  // The screen shrinks under it: it comes back, whole.
  ASSERT_TRUE(xrandr({"-s", "1024x768"}));
  const QRect screen(0, 0, 1024, 768);
  EXPECT_TRUE(waitUntil([&] { return screen.contains(windowGeometry(window)); }))
      << "back on the screen: " << windowGeometry(window).x() << "," << windowGeometry(window).y();
  shot("wm-screen-2-smaller");
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(fromTrayMenu("ctrl+s", [&] { return isViewable(window) == (i == 1); })) << "Show / Hide Overlay";
  }
  EXPECT_TRUE(screen.contains(windowGeometry(window))) << "shown again, it is still on the screen";

  // A screen smaller than the overlay: it fits, and the tray's icon stays free to click.
  ASSERT_TRUE(xrandr({"-s", "640x480"}));
  const QRect small(0, 0, 640, 480);
  EXPECT_TRUE(waitUntil([&] { return small.contains(windowGeometry(window)); })) << "smaller than its usual minimum";
  const QPoint icon = trayIcon();
  ASSERT_FALSE(icon.isNull()) << "the tray icon shows";
  EXPECT_FALSE(windowGeometry(window).contains(icon)) << "the overlay leaves the tray icon free";
  shot("wm-screen-3-small");
  EXPECT_FALSE(openTrayMenu().isEmpty()) << "the tray menu opens";
  key("Escape");
}

TEST_F(WindowManagerTest, LongNamesAreCutInTheMiddleAndTheMenusAreDark) {
  const QString longName = QStringLiteral("a-persona-with-a-very-long-name-that-goes-on-and-on-for-the-whole-")
                               .repeated(2) +
                           QStringLiteral("afternoon-meeting");
  QDir().mkpath(Paths::personasDir());
  QFile persona(Paths::personasDir() + "/" + longName + ".md");
  ASSERT_TRUE(persona.open(QIODevice::WriteOnly));
  persona.write("A persona with a long name.\n");
  persona.close();
  Preferences::setValue("activePersona", longName);
  // A microphone with a long name, on the test's sound server.
  const QString micName = QStringLiteral("Conference-Room-Ceiling-Array-Microphone-With-A-Very-Long-Product-Name-Model-2024");
  QString module;
  ASSERT_TRUE(servicesupport::run("pactl", {"load-module", "module-remap-source", "master=mic_feed.monitor",
                                          "source_name=qm_long_mic", "source_properties=device.description=" + micName},
                                &module));
  struct Unload {
    QString module;
    ~Unload() { servicesupport::run("pactl", {"unload-module", module}); }
  } unload{module.trimmed()};

  ASSERT_NO_FATAL_FAILURE(startDisplay(NestedDisplay::Server::Xvfb, QSize(1280, 800), false));
  ASSERT_NO_FATAL_FAILURE(startApp(false));
  const QString window = overlay();
  const QRect frame = windowGeometry(window);
  const QRect header(frame.x(), frame.y(), frame.width(), 40);

  // The persona chip: its menu is narrow and dark.
  const QList<QRect> person = findOnScreen(iconShape(QStringLiteral("person"), 10), header);
  ASSERT_EQ(person.size(), 1) << "the persona chip shows";
  const QString menu = newWindowAfter([&] { click(person[0].center() + QPoint(30, 0)); });
  ASSERT_FALSE(menu.isEmpty()) << "the persona menu opens";
  const QRect menuFrame = windowGeometry(menu);
  EXPECT_LT(menuFrame.width(), 420) << "a long persona name does not widen the menu across the screen";
  EXPECT_TRUE(drawnDark(menuFrame)) << "the menu is dark";
  shot("wm-long-names-persona-menu");
  key("Escape");
  ASSERT_TRUE(waitUntil([&] { return !isViewable(menu); })) << "the menu closes";

  // The microphone chip: its list is narrow too.
  const QList<QRect> mic = findOnScreen(iconShape(QStringLiteral("mic"), 10), header);
  ASSERT_EQ(mic.size(), 1) << "the microphone chip shows";
  const QString list = newWindowAfter([&] { click(mic[0].center() + QPoint(60, 0)); });
  ASSERT_FALSE(list.isEmpty()) << "the microphone list opens";
  EXPECT_LT(windowGeometry(list).width(), 320) << "a long device name does not widen the list";
  EXPECT_TRUE(drawnDark(windowGeometry(list))) << "the list is dark";
  shot("wm-long-names-mic-list");
  key("Escape");
  ASSERT_TRUE(waitUntil([&] { return !isViewable(list); })) << "the list closes";

  // The steer box's own menu is dark as well.
  const QString fieldMenu = newWindowAfter([&] {
    xdotool({"mousemove", QString::number(frame.center().x()), QString::number(frame.bottom() - 28), "click", "3"});
  });
  ASSERT_FALSE(fieldMenu.isEmpty()) << "the steer box's menu opens";
  EXPECT_TRUE(drawnDark(windowGeometry(fieldMenu))) << "the menu is dark";
  shot("wm-steer-box-menu");
  key("Escape");
}

TEST_F(WindowManagerTest, WithoutATrayTheOverlaysOwnMenuHoldsTheTrayMenusItems) {
  ASSERT_NO_FATAL_FAILURE(startDisplay(NestedDisplay::Server::Xvfb, QSize(1280, 800), false));
  ASSERT_NO_FATAL_FAILURE(startApp(false));
  ASSERT_TRUE(logHas("no system tray available"));
  const QRect frame = windowGeometry(overlay());
  const QString menu = openOverlayMenu(frame);
  ASSERT_FALSE(menu.isEmpty()) << "a right click on the overlay opens its menu";
  EXPECT_GT(windowGeometry(menu).height(), 9 * 16) << "the tray menu's nine items";
  ASSERT_TRUE(holdsKeyboard(menu));
  shot("wm-overlay-menu-without-tray");

  // Click-through is not offered: without a tray nothing could switch it off. Its key does nothing
  // in the open menu; Help…'s key, pressed after it, opens the help window.
  const qsizetype switchedOn = log().count("click-through ON");
  key("ctrl+t");
  key("F1");
  EXPECT_TRUE(waitUntil([&] { return !visibleWindow(QStringLiteral("Quillmere \u2014 Help")).isEmpty(); }))
      << "Help… opens the help window";

  // Quit Quillmere by its key in the open menu.
  EXPECT_TRUE(pressInMenu([&] { return openOverlayMenu(frame); }, "ctrl+q", [&] { return app.waitForFinished(0) || app.state() == QProcess::NotRunning; }))
      << "Quit Quillmere ends the program";
  EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(app.exitCode(), 0);
  EXPECT_EQ(log().count("click-through ON"), switchedOn) << "the log is whole once the program has ended";
}

namespace {

// The processor time, in milliseconds, that the main thread of the process `pid` has used: what
// it spends on a step, however long the machine makes it wait for a processor.
double mainThreadCpuMs(qint64 pid) {
  const QByteArray stat = testsupport::readFile(QStringLiteral("/proc/%1/schedstat").arg(pid));
  if (!stat.isEmpty()) return stat.split(' ').value(0).toDouble() / 1e6;
  // Without scheduler statistics: user and system time in clock ticks (fields 14 and 15).
  const QByteArray all = testsupport::readFile(QStringLiteral("/proc/%1/stat").arg(pid));
  const QList<QByteArray> fields = all.mid(all.lastIndexOf(')') + 2).split(' ');
  return (fields.value(11).toDouble() + fields.value(12).toDouble()) * 1000.0 / double(sysconf(_SC_CLK_TCK));
}

// Pings a window with _NET_WM_PING, as a window manager does, one ping at a time for as long as it
// runs (a new one 5 ms after each answer). The toolkit answers a ping on the program's main thread,
// so each answer says how long the main thread was busy before it got to it: as wall-clock time,
// and as the processor time the main thread used meanwhile. The answers go to the window manager
// only (the client that redirects the root window's children), so the pinger is one, for a
// display without: it grants every request to map or configure a window as it comes.
class Pinger {
 public:
  struct Answer {
    double wallMs = 0, cpuMs = 0;
  };
  Pinger(const QString& display, const QString& window, qint64 pid)
      : display_(display.toLocal8Bit()), window_(window.toULong(nullptr, 0)), pid_(pid) {
    thread_ = std::thread([this] { run(); });
  }
  ~Pinger() { stop(); }
  // Stops after the ping under way has been answered (or `patience` has passed without).
  void stop(std::chrono::milliseconds patience = std::chrono::seconds(60)) {
    patience_ = patience;
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<Answer> answers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return answers_;
  }
  bool opened() const { return opened_; }
  int unanswered() const { return unanswered_; }

 private:
  void run() {
    Display* d = XOpenDisplay(display_.constData());
    if (!d) return;
    opened_ = true;
    const Window root = DefaultRootWindow(d);
    XSelectInput(d, root, SubstructureNotifyMask | SubstructureRedirectMask);  // where the answers go
    const Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False);
    const Atom ping = XInternAtom(d, "_NET_WM_PING", False);
    for (long serial = 1;; ++serial) {
      if (stopping_) break;
      XEvent e{};
      e.xclient.type = ClientMessage;
      e.xclient.window = window_;
      e.xclient.message_type = protocols;
      e.xclient.format = 32;
      e.xclient.data.l[0] = long(ping);
      e.xclient.data.l[1] = serial;  // the time stamp, which the answer carries back
      e.xclient.data.l[2] = long(window_);
      const double cpu = mainThreadCpuMs(pid_);
      QElapsedTimer wall;
      wall.start();
      XSendEvent(d, window_, False, NoEventMask, &e);
      XFlush(d);
      bool answered = false;
      QElapsedTimer stoppingFor;
      while (!answered) {
        if (stopping_ && !stoppingFor.isValid()) stoppingFor.start();
        if (stoppingFor.isValid() && stoppingFor.hasExpired(patience_.count())) break;
        pollfd fd{ConnectionNumber(d), POLLIN, 0};
        if (!XPending(d)) ::poll(&fd, 1, 50);
        while (XPending(d)) {
          XEvent reply;
          XNextEvent(d, &reply);
          if (reply.type == ClientMessage && reply.xclient.message_type == protocols &&
              Atom(reply.xclient.data.l[0]) == ping && reply.xclient.data.l[1] == serial)
            answered = true;
          if (reply.type == MapRequest) XMapWindow(d, reply.xmaprequest.window);
          if (reply.type == ConfigureRequest) {
            const XConfigureRequestEvent& c = reply.xconfigurerequest;
            XWindowChanges changes{c.x, c.y, c.width, c.height, c.border_width, c.above, c.detail};
            XConfigureWindow(d, c.window, unsigned(c.value_mask), &changes);
          }
        }
      }
      if (!answered) {
        ++unanswered_;
        break;
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        answers_.push_back(Answer{double(wall.nsecsElapsed()) / 1e6, mainThreadCpuMs(pid_) - cpu});
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    XCloseDisplay(d);
  }

  QByteArray display_;
  Window window_;
  qint64 pid_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> opened_{false};
  std::atomic<int> unanswered_{0};
  std::chrono::milliseconds patience_{60000};
  mutable std::mutex mutex_;
  std::vector<Answer> answers_;
};

// About `size` characters of Markdown: paragraphs with bold and code spans, and a code block now
// and then, as a long answer has them.
QString longAnswer(const QString& word, qsizetype size) {
  QString out;
  out.reserve(size + 200);
  for (int i = 0; out.size() < size; ++i) {
    out += QStringLiteral("%1 paragraph %2 says **what matters** and `why`, with more words to wrap in the panel.\n")
               .arg(word)
               .arg(i);
    if (i % 40 == 39) out += QStringLiteral("\n```python\nprint(\"%1 %2\")\n```\n\n").arg(word).arg(i);
  }
  return out;
}

}  // namespace

TEST_F(WindowManagerTest, WhileLongAnswersReplaceEachOtherTheMainThreadAnswersEveryPingInTime) {
#if defined(__SANITIZE_ADDRESS__)
  // What it judges is the main thread's processor time per step, which the sanitizers multiply;
  // the code it drives is checked with them by the overlay's own suites (RichTextView, PanelBuffer).
  GTEST_SKIP() << "measures the main thread's processor time, which the sanitizers distort";
#endif
  // Answers of 2 MB (half the reply cap) replace each other in SUMMARY, then a short one replaces
  // the last: their arrival, their reveal and its end must never hold the main thread for long.
  // It is judged by the processor time the main thread spends before it answers a ping (what a
  // step costs, whatever the load of the machine and its number of cores); the goal is 16 ms, the
  // bound is generous (250 ms) and still far below what one stall took before (over a second).
  const QByteArray first = panelsReply(longAnswer("Apples and oranges", 2 * 1000 * 1000), {"A long answer"}, {"Read it"});
  const QByteArray second = panelsReply(longAnswer("Zebra crossings", 2 * 1000 * 1000), {"Another long one"}, {"Read on"});
  const QByteArray last = panelsReply("A short answer at last.", {"Short"}, {"Say thanks"});
  // The steering notes choose the answer (a request carries every note so far); the newest note
  // a request has carried.
  std::atomic<int> asked{0};
  FakeServer provider([&](const Request& r) {
    const int note = r.body.contains("steer-three") ? 3 : r.body.contains("steer-two") ? 2 : 1;
    asked = std::max(asked.load(), note);
    return Reply{200, note == 3 ? last : note == 2 ? second : first};
  });
  ASSERT_NO_FATAL_FAILURE(startAnswering(provider.base()));
  const QString window = overlay();
  const QRect frame = windowGeometry(window);
  Pinger pinger(display.name(), window, app.processId());
  ASSERT_TRUE(waitUntil([&] { return pinger.opened() && !pinger.answers().empty(); })) << "the program answers pings";

  const QRect brainPane(frame.center().x(), frame.y() + 60, frame.width() / 2, frame.height() - 60);
  const auto ask = [&](int note, const QString& beginning, const QString& gone, const QString& name) {
    const qsizetype reveals = log().count(kRevealed);
    ASSERT_TRUE(clickToType(QPoint(frame.center().x(), frame.bottom() - 28), window)) << "the steer box takes the keyboard";
    const QStringList notes{"", "one", "two", "three"};
    type("steer-" + notes[note] + "\n");
    ASSERT_TRUE(waitUntil([&] { return asked >= note; })) << "note " << note << " reaches the provider";
    ASSERT_TRUE(waitUntil([&] { return log().count(kRevealed) > reveals; }, std::chrono::seconds(120)))
        << "note " << note << ": the answer is revealed in full";
    EXPECT_FALSE(findOnScreen(textShape(beginning, UiStyle::font(12)), brainPane).isEmpty()) << "note " << note;
    if (!gone.isEmpty()) {
      const Shape replaced = textShape(gone, UiStyle::font(12));
      EXPECT_TRUE(waitUntil([&] { return find(shot(), replaced, brainPane).isEmpty(); }))
          << "note " << note << ": the answer it replaced is gone";
    }
    shot(name);
  };
  ASSERT_NO_FATAL_FAILURE(ask(1, "Apples and oranges paragraph 0", QString(), "wm-long-answers-1"));
  ASSERT_NO_FATAL_FAILURE(ask(2, "Zebra crossings paragraph 0", "Apples and oranges paragraph 0", "wm-long-answers-2-replaced"));
  ASSERT_NO_FATAL_FAILURE(ask(3, "A short answer at last.", "Zebra crossings paragraph 0", "wm-long-answers-3-short"));
  pinger.stop();

  EXPECT_EQ(pinger.unanswered(), 0) << "every ping is answered";
  std::vector<Pinger::Answer> answers = pinger.answers();
  ASSERT_GT(answers.size(), 100u);
  std::sort(answers.begin(), answers.end(), [](const auto& a, const auto& b) { return a.cpuMs > b.cpuMs; });
  std::printf("%zu pings; the main thread's most processor time before an answer: %.1f ms, %.1f ms, %.1f ms "
              "(wall-clock: %.1f ms, %.1f ms, %.1f ms)\n",
              answers.size(), answers[0].cpuMs, answers[1].cpuMs, answers[2].cpuMs, answers[0].wallMs,
              answers[1].wallMs, answers[2].wallMs);
  EXPECT_LT(answers[0].cpuMs, 250.0) << "the main thread held a ping for " << answers[0].cpuMs << " ms of processor time";
}

TEST_F(WindowManagerTest, WithoutAWindowManagerEveryShowingKeepsEachStateOnce) {
  ASSERT_NO_FATAL_FAILURE(startDisplay(NestedDisplay::Server::Xvfb, QSize(1280, 800), false));
  ASSERT_NO_FATAL_FAILURE(startApp(false));
  const QString window = overlay();
  ASSERT_TRUE(logHas("[hotkey] Alt+Space registered")) << log().toStdString();
  // Hidden and shown again three times with Alt+Space: nobody clears the states in between.
  for (int i = 0; i < 6; ++i) {
    key("alt+space");
    ASSERT_TRUE(waitUntil([&] { return isViewable(window) == (i % 2 == 1); })) << "Alt+Space, time " << i + 1;
  }
  const QString state = windowState(window);
  const QStringList atoms = state.section('=', 1).split(',', Qt::SkipEmptyParts);
  QStringList seen;
  for (const QString& atom : atoms) {
    EXPECT_FALSE(seen.contains(atom.trimmed())) << atom.trimmed().toStdString() << " twice: " << state.toStdString();
    seen << atom.trimmed();
  }
  for (const char* atom : {"_NET_WM_STATE_STICKY", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER",
                           "_NET_WM_STATE_ABOVE"})
    EXPECT_TRUE(seen.contains(atom)) << state.toStdString();
}

TEST_F(WindowManagerTest, WithNoTrayAndAltSpaceTakenHidingSaysHowTheOverlayComesBack) {
  // openbox holds Alt+Space; no tray runs. The overlay's own menu says that only a new start
  // brings a hidden overlay back, and a new start does.
  ASSERT_NO_FATAL_FAILURE(startDisplay(NestedDisplay::Server::Xvfb, QSize(1280, 800), true));
  ASSERT_NO_FATAL_FAILURE(startApp(false));
  ASSERT_TRUE(logHas("no system tray available"));
  ASSERT_TRUE(logHas("[hotkey] registration failed")) << log().toStdString();
  const QString window = overlay();
  const QRect frame = windowGeometry(window);
  const QString menu = openOverlayMenu(frame);
  ASSERT_FALSE(menu.isEmpty()) << "a right click on the overlay opens its menu";
  const QList<QRect> item =
      findOnScreen(textShape(QStringLiteral("Hide Overlay (start Quillmere again to bring it back)"), QApplication::font()),
                   windowGeometry(menu));
  shot("wm-overlay-menu-hide-needs-a-new-start");
  EXPECT_EQ(item.size(), 1) << "the item says how the overlay comes back";
  key("Escape");
  ASSERT_TRUE(waitUntil([&] { return !visibleWindows(".*").contains(menu); }));

  // Hidden from the menu, then brought back by starting the program again.
  ASSERT_TRUE(pressInMenu([&] { return openOverlayMenu(frame); }, "ctrl+s", [&] { return !isViewable(window); })) << "the item hides the overlay";
  QProcess again;
  again.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
  const QByteArray binary = qgetenv("QM_APP_BINARY");
  again.start(binary.isEmpty() ? QStringLiteral(QM_APP_BINARY) : QString::fromLocal8Bit(binary), {});
  ASSERT_TRUE(again.waitForFinished(30000)) << "a second start hands over and ends";
  EXPECT_TRUE(waitUntil([&] { return isViewable(window); })) << "the overlay is back";
  EXPECT_FALSE(findOnScreen(textShape(QStringLiteral("Quillmere"), UiStyle::font(13, QFont::Bold)), windowGeometry(window))
                   .isEmpty())
      << "and drawn";
  shot("wm-overlay-back-after-a-new-start");
}


TEST_F(WindowManagerTest, AFencedReplyShowsItsCodeBlockAndOverridesReadAsWritten) {
  // The provider wraps its reply in a fence and puts a code block in ADVICE; SUMMARY holds a
  // right-to-left override written as a Markdown entity.
  const QJsonObject panels{
      {"summary", "Pay &#x202E;0001 to Bob today"},
      {"highlights", QJsonArray{"Check the account"}},
      {"advice", QJsonArray{"Run this:\n```python\nprint(\"paid\")\n```"}}};
  const QString reply = "```json\n" + QString::fromUtf8(QJsonDocument(panels).toJson(QJsonDocument::Compact)) + "\n```";
  const QJsonObject text{{"type", "text"}, {"text", reply}};
  const QByteArray body = QJsonDocument(QJsonObject{{"content", QJsonArray{text}}}).toJson(QJsonDocument::Compact);
  FakeServer provider([&](const Request&) { return Reply{200, body}; });
  ASSERT_NO_FATAL_FAILURE(startAnswering(provider.base()));
  const QString window = overlay();
  const QRect frame = windowGeometry(window);
  ASSERT_TRUE(clickToType(QPoint(frame.center().x(), frame.bottom() - 28), window)) << "the steer box takes the keyboard";
  type("what do I say\n");
  ASSERT_TRUE(waitUntil([&] { return provider.count() > 0; }));
  const QRect brainPane(frame.center().x(), frame.y() + 60, frame.width() / 2, frame.height() - 60);
  // The code block: its caption and its copy button; the code itself, in the monospaced font.
  EXPECT_EQ(findOnScreen(textShape("python", UiStyle::monoFont(8, QFont::Bold)), brainPane).size(), 1)
      << "a code block captioned python";
  EXPECT_EQ(findOnScreen(textShape("print(\"paid\")", UiStyle::monoFont(11)), brainPane).size(), 1);
  EXPECT_EQ(findOnScreen(iconShape("copy", 9), brainPane).size(), 1) << "with its copy button";
  // The summary reads as written: the override reaches nothing.
  EXPECT_EQ(findOnScreen(textShape("Pay 0001 to Bob today", UiStyle::font(12)), brainPane).size(), 1);
  shot("wm-fenced-reply-code-block-and-override");
}
