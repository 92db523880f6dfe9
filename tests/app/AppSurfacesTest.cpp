// The application's surfaces built by the delegate: the tray menu, the overlay panel, the
// windows, click-through and the session export, on the test X server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QToolButton>
#include <QWindow>

#include "ServiceSupport.h"
#include "TestSupport.h"
#include "app/AppDelegate.h"
#include "app/TrayIcon.h"
#include "core/Log.h"
#include "core/Paths.h"
#include "core/Preferences.h"
#include "core/SessionExport.h"
#include "core/SessionStore.h"
#include "overlay/ContentView.h"
#include "overlay/Meters.h"
#include "overlay/OverlayPanel.h"
#include "overlay/OverlayWidgets.h"
#include "personas/PersonaStore.h"
#include "services/PermissionsModel.h"
#include "services/Updater.h"
#include "speech/VADConfig.h"

using servicesupport::FakeServer;
using testsupport::LogTail;
using servicesupport::Reply;
using testsupport::waitUntil;

namespace {

// SetUp() puts the preferences in place before the delegate is made, and TearDown() takes both
// away again, so that a test does not start from what another one left.
class AppSurfacesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // xprop and the _NET_WM properties need a real X11 window, so set-up stops at once on another
    // platform such as offscreen.
    ASSERT_EQ(QGuiApplication::platformName(), "xcb") << "the test X server must be running";
    // The model download fails at once: these tests need no transcription.
    Preferences::setValue("hosts.modelHub", "http://127.0.0.1:9");
    Preferences::setValue("migratedFromTessivane", true);
    // A saved frame wins over the default place. The start-up test saves "100 120 760 540", which
    // would break the top right check in a later launch.
    Preferences::remove(OverlayPanel::frameKey("QuillmereOverlay"));
    delegate = std::make_unique<AppDelegate>();
    delegate->applicationDidFinishLaunching();
  }
  void TearDown() override {
    // The delegate goes first, so that a preference it writes while being destroyed is removed
    // with the file as well.
    delegate.reset();
    QFile::remove(Paths::preferencesFile());
  }
  std::unique_ptr<AppDelegate> delegate;
};

QStringList menuTexts(QMenu* menu) {
  QStringList out;
  for (QAction* a : menu->actions()) {
    // An action with a shortcut gives "Quit Quillmere [Ctrl+Q]", one without gives its text alone.
    // toString() uses Qt's portable form, whatever the language.
    out << (a->isSeparator() ? QStringLiteral("---")
                             : a->text() + (a->shortcut().isEmpty() ? QString() : " [" + a->shortcut().toString() + "]"));
  }
  return out;
}

}  // namespace

TEST_F(AppSurfacesTest, StartUpShowsTheOverlayTopRightAndTheTrayMenu) {
  OverlayPanel* panel = delegate->panel();
  ASSERT_NE(panel, nullptr);
  EXPECT_TRUE(waitUntil([&] { return panel->isVisible(); }));
  EXPECT_EQ(panel->size(), QSize(760, 540));
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  // QRect::right() is the last column inside the rectangle, so the gap is 24 pixels exactly. With
  // a free area of 1280x800 at 0,0 right() is 1279 and the panel's top right corner must be at
  // 1255,24.
  EXPECT_EQ(panel->geometry().topRight(), QPoint(area.right() - 24, area.top() + 24));
  EXPECT_TRUE(panel->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_TRUE(panel->windowHandle()->flags() & Qt::WindowDoesNotAcceptFocus);

  TrayIcon* tray = delegate->tray();
  ASSERT_NE(tray, nullptr);
  EXPECT_EQ(menuTexts(tray->menu()), (QStringList{QStringLiteral("Show / Hide Overlay [Ctrl+S]"),
                                                  QStringLiteral("Click-Through Mode [Ctrl+T]"),
                                                  QStringLiteral("Personas\u2026 [Ctrl+P]"),
                                                  QStringLiteral("Export Session\u2026 [Ctrl+E]"),
                                                  QStringLiteral("Settings\u2026 [Ctrl+,]"),
                                                  QStringLiteral("Help\u2026 [Ctrl+?]"),
                                                  "---",
                                                  QStringLiteral("Check for Updates\u2026 (vdev)"),
                                                  QStringLiteral("Quit Quillmere [Ctrl+Q]")}));
  EXPECT_EQ(tray->menu()->actions()[0]->toolTip(), "Global hotkey: Alt+Space");
  EXPECT_EQ(tray->systemTrayIcon()->toolTip(), "Quillmere");

  // The update item follows the announcement, delivered on the main thread.
  delegate->live().state().setUpdateAvailable(QString("3.1"));
  // Polled, because the new text arrives through the event loop and not inside the setter.
  EXPECT_TRUE(waitUntil([&] { return delegate->updateMenuItem()->text() == QStringLiteral("Update to 3.1\u2026"); }));
  delegate->live().state().setUpdateAvailable(std::nullopt);
  EXPECT_TRUE(waitUntil(
      [&] { return delegate->updateMenuItem()->text() == QStringLiteral("Check for Updates\u2026 (vdev)"); }));

  // On every desktop, out of the task bar and the pager.
  QString props;
  ASSERT_TRUE(servicesupport::run("xprop", {"-id", QString::number(panel->winId()), "_NET_WM_DESKTOP", "_NET_WM_STATE"}, &props));
  // 4294967295 is 0xFFFFFFFF, the value by which the window manager hints mean all desktops.
  EXPECT_TRUE(props.contains("_NET_WM_DESKTOP(CARDINAL) = 4294967295")) << props.toStdString();
  for (const char* state : {"_NET_WM_STATE_STICKY", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER",
                            "_NET_WM_STATE_ABOVE"}) {
    EXPECT_TRUE(props.contains(state)) << props.toStdString();
  }

  // Where the user leaves it is saved, and restored at the next launch.
  panel->move(100, 120);
  // The frame is stored as x, y, width and height. The move is reported back by the X server as an
  // event, so the preference is polled.
  EXPECT_TRUE(waitUntil([] {
    return Preferences::string(OverlayPanel::frameKey("QuillmereOverlay"), QString()) == "100 120 760 540";
  }));

  // The overlay toggle hides and shows it again.
  delegate->toggleOverlay();
  EXPECT_FALSE(panel->isVisible());
  delegate->toggleOverlay();
  EXPECT_TRUE(panel->isVisible());
}

TEST(TrayMenuKeys, ShortcutsMatchWhileTheMenuIsOpen) {
  TrayIcon tray("dev", {});
  QList<QAction*> items = tray.menu()->actions();
  // Gives the text of the action a key press would trigger. No match becomes an empty string, so
  // hits and misses are compared alike.
  auto pressed = [&](int key, Qt::KeyboardModifiers mods) {
    QKeyEvent e(QEvent::KeyPress, key, mods);
    QAction* a = tray.menu()->actionForKey(e);
    return a ? a->text() : QString();
  };
  EXPECT_EQ(pressed(Qt::Key_T, Qt::ControlModifier), "Click-Through Mode");
  EXPECT_EQ(pressed(Qt::Key_E, Qt::ControlModifier), QStringLiteral("Export Session\u2026"));
  EXPECT_EQ(pressed(Qt::Key_Comma, Qt::ControlModifier), QStringLiteral("Settings\u2026"));
  // "?" needs Shift on most layouts, none on others; F1 too.
  EXPECT_EQ(pressed(Qt::Key_Question, Qt::ControlModifier | Qt::ShiftModifier), QStringLiteral("Help\u2026"));
  EXPECT_EQ(pressed(Qt::Key_Question, Qt::ControlModifier), QStringLiteral("Help\u2026"));
  EXPECT_EQ(pressed(Qt::Key_F1, Qt::NoModifier), QStringLiteral("Help\u2026"));
  EXPECT_EQ(pressed(Qt::Key_Q, Qt::ControlModifier), "Quit Quillmere");
  EXPECT_EQ(pressed(Qt::Key_T, Qt::NoModifier), "") << "letters alone stay the menu's";
  EXPECT_EQ(pressed(Qt::Key_T, Qt::ControlModifier | Qt::ShiftModifier), "") << "Shift matters for letters";

  // In a menu text a single & marks the mnemonic letter and is not drawn, so the one in "2.0 & up"
  // must be doubled to show.
  EXPECT_EQ(TrayIcon::updateItemTitle(QString("2.0 & up"), "dev"), QStringLiteral("Update to 2.0 && up\u2026"))
      << "an & from the feed is shown";
  // The title adds the "v" itself, which is why the version "dev" reads "(vdev)" in the start-up
  // test.
  EXPECT_EQ(TrayIcon::updateItemTitle(std::nullopt, "1.4"), QStringLiteral("Check for Updates\u2026 (v1.4)"));
}

TEST_F(AppSurfacesTest, ClickThroughTwiceReturnsToNormalWithTwoLogLines) {
  // Started after the launch, whose own "app" lines would otherwise stand in the exact list
  // compared at the end.
  LogTail log;
  OverlayPanel* panel = delegate->panel();
  delegate->toggleClickThrough();
  EXPECT_TRUE(delegate->live().state().clickThrough());
  EXPECT_TRUE(delegate->clickThroughItem()->isChecked());
  // Read from the native window, since that is where the flag has to arrive for clicks to pass
  // through.
  EXPECT_TRUE(panel->windowHandle()->flags() & Qt::WindowTransparentForInput);
  auto* content = static_cast<ContentView*>(panel->content());
  EXPECT_TRUE(content->passThroughBadge()->isVisible());
  delegate->toggleClickThrough();
  EXPECT_FALSE(delegate->live().state().clickThrough());
  EXPECT_FALSE(delegate->clickThroughItem()->isChecked());
  EXPECT_FALSE(panel->windowHandle()->flags() & Qt::WindowTransparentForInput);
  EXPECT_FALSE(content->passThroughBadge()->isVisible());
  EXPECT_EQ(log.messages("app"), (QStringList{"click-through ON", "click-through off"}));
}

TEST_F(AppSurfacesTest, TheOverlaysSensitivityReachesTheSpeechGates) {
  LogTail log;
  auto* content = static_cast<ContentView*>(delegate->panel()->content());
  content->sensitivity()->segment(2)->click();
  // Compared with a float literal: 1.8 as a double is not equal to the nearest float.
  EXPECT_EQ(VADConfig::k(), 1.8f);
  EXPECT_EQ(Preferences::string("vadSensitivity", {}), QStringLiteral("high"));
  EXPECT_EQ(log.messages("vad"), QStringList{"sensitivity -> high (k=1.8)"});
  // Besides checking segment 1, this leaves the process-wide k at 3.0 for the tests that run after
  // it.
  content->sensitivity()->segment(1)->click();
  EXPECT_EQ(VADConfig::k(), 3.0f);
}

TEST_F(AppSurfacesTest, WindowsAreMadeOnceAndReused) {
  // Has to come before the first openSettings(), which is what sets bufferCounts.
  EXPECT_FALSE(delegate->permsModel().bufferCounts) << "connected on the first settings opening";
  delegate->openSettings();
  QWidget* settings = delegate->settingsWindow();
  ASSERT_NE(settings, nullptr);
  EXPECT_TRUE(delegate->permsModel().bufferCounts);
  EXPECT_EQ(settings->windowTitle(), QStringLiteral("Quillmere \u2014 Settings"));
  EXPECT_EQ(settings->size(), QSize(560, 740));
  EXPECT_EQ(settings->minimumSize(), settings->maximumSize()) << "not resizable";
  EXPECT_TRUE(settings->windowFlags() & Qt::WindowStaysOnTopHint) << "above the overlay";
  // Closing may only hide the window. The same pointer is used and compared afterwards, so a
  // window deleted on close would leave it dangling.
  settings->close();
  EXPECT_FALSE(settings->isVisible());
  delegate->openSettings();
  EXPECT_EQ(delegate->settingsWindow(), settings);
  EXPECT_TRUE(settings->isVisible());

  delegate->menuHelp();
  QWidget* help = delegate->helpWindow();
  ASSERT_NE(help, nullptr);
  EXPECT_EQ(help->windowTitle(), QStringLiteral("Quillmere \u2014 Help"));
  EXPECT_EQ(help->size(), QSize(560, 620));
  EXPECT_NE(help->minimumSize(), help->maximumSize()) << "resizable";
  delegate->menuHelp();
  EXPECT_EQ(delegate->helpWindow(), help);
  // Minimised by the user, it comes back on the next opening.
  help->showMinimized();
  delegate->menuHelp();
  EXPECT_FALSE(help->windowState() & Qt::WindowMinimized);
  EXPECT_TRUE(help->isVisible());

  // Each opening of the personas manager lists the folder as it is now.
  delegate->openPersonaManager();
  QWidget* personas = delegate->personaWindow();
  ASSERT_NE(personas, nullptr);
  EXPECT_EQ(personas->windowTitle(), QStringLiteral("Quillmere \u2014 Personas"));
  EXPECT_EQ(personas->size(), QSize(720, 480));
  {
    // Written past the store, as a file manager would do it. The block ends before the next
    // opening, so that QFile has flushed and closed the file by then.
    QFile f(delegate->personaStore().dir() + "/Added Outside.md");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("Added by hand.");
  }
  EXPECT_FALSE(delegate->live().state().personas().contains("Added Outside"));
  delegate->openPersonaManager();
  EXPECT_EQ(delegate->personaWindow(), personas);
  EXPECT_TRUE(delegate->live().state().personas().contains("Added Outside"));
}

TEST_F(AppSurfacesTest, ExportWritesTheMarkdownAtomically) {
  delegate->live().state().appendFinal(1, "Hello there.");
  delegate->live().handleSteer("ask about the budget");
  delegate->personaStore().setActive("meeting-navigator");
  const QString dir = testsupport::sandboxDir() + "/export";
  QDir().mkpath(dir);
  const QString path = dir + "/quillmere-session.md";
  // The export must replace the file as a whole; the comparison below would show any rest of this
  // text.
  QFile old(path);
  ASSERT_TRUE(old.open(QIODevice::WriteOnly));
  old.write("an older export that is replaced");
  old.close();

  LogTail log;
  EXPECT_TRUE(delegate->live().writeExport(path));
  // The expected text comes from SessionExport::markdown() itself, so this checks that the file
  // holds it whole and in UTF-8, not how the markdown is laid out.
  EXPECT_EQ(QString::fromUtf8(testsupport::readFile(path)),
            SessionExport::markdown(delegate->live().state(), "meeting-navigator"));
  EXPECT_EQ(log.messages("session"), QStringList{"exported markdown to " + path});

  // The export goes where the user chose with the rights the user's umask gives, not with the
  // private rights of the session record.
  const struct {
    mode_t umask;
    mode_t mode;
  } masks[] = {{022, 0644}, {077, 0600}};
  // A new file gets 0666 without the umask's bits: 022 leaves 0644 and 077 leaves 0600.
  for (const auto& m : masks) {
    // The umask is printed in octal with three digits, giving umask-022.md and umask-077.md. Each
    // round has its own name, so the mode seen is that of a newly made file.
    const QString fresh = dir + QStringLiteral("/umask-%1.md").arg(m.umask, 3, 8, QLatin1Char('0'));
    // The umask belongs to the whole process, so it is changed for the export alone. The check in
    // between is an EXPECT, which does not return, so the old value is put back even on failure.
    const mode_t before = ::umask(m.umask);
    EXPECT_TRUE(delegate->live().writeExport(fresh));
    ::umask(before);
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(fresh).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, m.mode) << "umask " << std::oct << m.umask;
  }

  // A folder that cannot be written: a clear log line and no file at all, not even a part.
  const QString locked = dir + "/locked";
  QDir().mkpath(locked);
  QFile::setPermissions(locked, QFile::ReadOwner | QFile::ExeOwner);
  LogTail failed;
  // Root may write despite the mode bits, so for root this case cannot fail as wanted and is left
  // out.
  const bool root = QFileInfo(locked).isWritable();
  if (!root) {
    EXPECT_FALSE(delegate->live().writeExport(locked + "/session.md"));
    ASSERT_EQ(failed.messages("session").size(), 1);
    EXPECT_TRUE(failed.messages("session")[0].startsWith("export FAILED: ")) << failed.messages("session")[0].toStdString();
  }
  EXPECT_FALSE(delegate->live().writeExport(dir + "/no-such-folder/session.md"));
  EXPECT_TRUE(failed.messages("session").last().startsWith("export FAILED: "));
  EXPECT_FALSE(QFile::exists(dir + "/no-such-folder"));
  // Gives the write right back so that the sandbox can be cleared. The listing below includes
  // hidden entries, as a temporary part file may have a dot name.
  QFile::setPermissions(locked, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  EXPECT_TRUE(QDir(locked).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden).isEmpty());
}
