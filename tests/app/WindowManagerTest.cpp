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
#include <QJsonObject>
#include <QTest>
#include <cstdio>

#include "NestedDisplay.h"
#include "AppTestSupport.h"
#include "RealApp.h"
#include "ServiceSupport.h"
#include "TestSupport.h"
#include "brain/ApiKeyStore.h"
#include "core/Paths.h"
#include "core/Preferences.h"

using servicesupport::FakeServer;
using servicesupport::Reply;
using servicesupport::Request;
using testsupport::waitUntil;
using namespace realapp;
using apptest::panelsReply;
using apptest::sessionRecords;

namespace {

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
  Preferences::setValue("hosts.anthropic", provider.base());
  ApiKeyStore keys;
  const QString error = apptest::addKey(keys, LLMProvider::anthropic, "test", "sk-test-key");
  ASSERT_TRUE(error.isEmpty()) << "the test keyring must be running: " << error.toStdString();

  ASSERT_NO_FATAL_FAILURE(startDisplay(NestedDisplay::Server::Xvfb, QSize(1280, 800), false));
  QProcessEnvironment debug;
  debug.insert("QUILLMERE_DEBUG", "1");  // the log says when a reveal has ended
  ASSERT_NO_FATAL_FAILURE(startApp(false, debug));
  const QString window = overlay();
  const QRect frame = windowGeometry(window);
  const QString revealed = QStringLiteral("[brain] the panels show their new texts in full");
  const auto steer = [&](const QString& note, const QString& name) {
    const std::size_t calls = provider.count();
    const qsizetype reveals = log().count(revealed);
    EXPECT_TRUE(clickToType(QPoint(frame.center().x(), frame.bottom() - 28), window)) << "the steer box takes the keyboard";
    type(note + "\n");
    EXPECT_TRUE(waitUntil([&] { return provider.count() > calls; })) << note.toStdString();
    EXPECT_TRUE(waitUntil([&] { return log().count(revealed) > reveals; }, std::chrono::seconds(30))) << note.toStdString();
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
  // A right click on the header's empty middle.
  const QPoint background(frame.x() + frame.width() / 3, frame.y() + 20);
  const auto openMenu = [&] {
    // A click that lands while another window of the program is being activated may open
    // nothing (the activation closes the menu again): the person then clicks once more.
    QString menu;
    for (int attempt = 0; attempt < 3 && menu.isEmpty(); ++attempt) {
      menu = newWindowAfter(
          [&] { xdotool({"mousemove", QString::number(background.x()), QString::number(background.y()), "click", "3"}); },
          std::chrono::seconds(3));
    }
    return menu;
  };
  const QString menu = openMenu();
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
  EXPECT_TRUE(pressInMenu(openMenu, "ctrl+q", [&] { return app.waitForFinished(0) || app.state() == QProcess::NotRunning; }))
      << "Quit Quillmere ends the program";
  EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(app.exitCode(), 0);
  EXPECT_EQ(log().count("click-through ON"), switchedOn) << "the log is whole once the program has ended";
}
