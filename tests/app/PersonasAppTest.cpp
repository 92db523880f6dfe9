// The personas library on the quillmere program under the test X server, used as a person would:
// a personas folder whose git hangs while the windows keep answering, unsaved edits at quit
// (Quit from the tray, SIGTERM, an edit the file refuses), a restore whose write fails, and an
// active persona the brain cannot use. Screenshots are left in the artefacts folder.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <vector>

#include "Faults.h"
#include "RealApp.h"
#include "ServiceSupport.h"
#include "TestSupport.h"
#include "core/Paths.h"
#include "core/Preferences.h"
#include "ui/UiStyle.h"

// Xlib last: its macros (Status, None, Bool) would break the Qt headers.
#include <X11/Xlib.h>

using testsupport::waitUntil;
using namespace realapp;
using namespace std::chrono_literals;

namespace {

const QString kTitle = QStringLiteral("Quillmere \u2014 Personas");

// Texts as the windows draw them, and the overlay's status line (the SUMMARY panel's placeholder).
const Shape& unsavedMark() {
  static const Shape mark = text(QStringLiteral("\u25CF"), 12);
  return mark;
}

QString personaPath(const QString& name) { return Paths::personasDir() + "/" + name + ".md"; }

void writeBytes(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
  ASSERT_EQ(f.write(bytes), bytes.size());
}

// git in the personas folder, as its owner would run it.
QString git(const QStringList& args) {
  QString out;
  EXPECT_TRUE(servicesupport::run("git", QStringList{"-C", Paths::personasDir(), "-c", "user.name=Test Author", "-c",
                                                     "user.email=author@example.com"} +
                                             args,
                                  &out))
      << args.join(' ').toStdString() << ": " << out.toStdString();
  return out.trimmed();
}

// The git process that `parent` runs now; 0 when none.
pid_t childGit(qint64 parent) {
  for (const QString& entry : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    bool number = false;
    const pid_t pid = entry.toInt(&number);
    if (!number) continue;
    const QByteArray stat = testsupport::readFile("/proc/" + entry + "/stat");
    const qsizetype close = stat.lastIndexOf(')');
    if (close < 0 || stat.mid(stat.indexOf('(') + 1, close - stat.indexOf('(') - 1) != "git") continue;
    const QList<QByteArray> fields = stat.mid(close + 2).split(' ');  // state, ppid, ...
    if (fields.size() > 1 && fields[1].toLongLong() == parent) return pid;
  }
  return 0;
}

// Whether the process runs (is neither gone nor a zombie).
bool running(pid_t pid) {
  const QByteArray stat = testsupport::readFile("/proc/" + QByteArray::number(pid) + "/stat");
  const qsizetype close = stat.lastIndexOf(')');
  return close > 0 && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

// _NET_WM_PING, as a window manager asks whether a window's program still answers: the program's
// main thread sends the message back to the root window.
class Pinger {
 public:
  Pinger() : display_(XOpenDisplay(nullptr)) {
    if (!display_) return;
    // Qt sends its answer to the root window for StructureNotify (and SubstructureRedirect) listeners.
    XSelectInput(display_, DefaultRootWindow(display_), StructureNotifyMask);
    protocols_ = XInternAtom(display_, "WM_PROTOCOLS", False);
    ping_ = XInternAtom(display_, "_NET_WM_PING", False);
  }
  ~Pinger() {
    if (display_) XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }

  // How long the answer took, in milliseconds; none within `timeout`.
  std::optional<double> ping(const QString& window, std::chrono::milliseconds timeout) {
    const long stamp = ++stamp_;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = Window(window.toULong());
    event.xclient.message_type = protocols_;
    event.xclient.format = 32;
    event.xclient.data.l[0] = long(ping_);
    event.xclient.data.l[1] = stamp;
    event.xclient.data.l[2] = long(window.toULong());
    const auto start = std::chrono::steady_clock::now();
    XSendEvent(display_, event.xclient.window, False, NoEventMask, &event);
    XFlush(display_);
    while (std::chrono::steady_clock::now() - start < timeout) {
      while (XPending(display_)) {
        XEvent reply;
        XNextEvent(display_, &reply);
        if (reply.type == ClientMessage && reply.xclient.message_type == protocols_ &&
            Atom(reply.xclient.data.l[0]) == ping_ && reply.xclient.data.l[1] == stamp)
          return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      }
      pollfd fd{ConnectionNumber(display_), POLLIN, 0};
      ::poll(&fd, 1, 10);
    }
    return std::nullopt;
  }

 private:
  Display* display_;
  Atom protocols_ = 0;
  Atom ping_ = 0;
  long stamp_ = 1000;
};

class PersonasAppTest : public RealAppTest {
 protected:
  void SetUp() override {
    // The model download fails at once: these journeys need no transcription.
    Preferences::setValue("hosts.modelHub", "http://127.0.0.1:9");
    Preferences::setValue("migratedFromTessivane", true);
    Preferences::setValue("activePersona", "coach");
    QDir(Paths::personasDir()).removeRecursively();
    QDir(Paths::dataDir() + "/recovered-personas").removeRecursively();
    ASSERT_TRUE(QDir().mkpath(Paths::personasDir()));
    writeBytes(personaPath("coach"), "Coach.");
    writeBytes(personaPath("notes"), "Notes.");
  }

  void start() {
    startApp();
    ASSERT_TRUE(waitUntil([&] { return !overlay().isEmpty(); }, 20s)) << log().toStdString();
    overlayFrame = windowGeometry(overlay());
    // The start-up's routine lines have reached the status line.
    ASSERT_TRUE(logHas("[audio] audio tap started")) << log().toStdString();
  }
  // Ends the program with SIGTERM, as a logout does, and the tray, so that both can start again.
  void stop() {
    app.terminate();
    expectAppEnds();
    stopTray();
  }
  void stopTray() {
    trayer.terminate();
    trayer.waitForFinished(5000);
  }

  QString openPersonas() {
    EXPECT_TRUE(chooseFromTrayMenu(QStringLiteral("Personas\u2026")));
    const QString window = waitForWindow(kTitle);
    EXPECT_FALSE(window.isEmpty()) << "the personas window shows";
    return window;
  }
  // Types `typed` at the end of the editor that shows `shown`, until the unsaved mark shows.
  void edit(const QRect& frame, const QString& shown, const QString& typed) {
    ASSERT_TRUE(clickOn(mono(shown, 12), frame));
    key("ctrl+End");
    type(typed);
    ASSERT_FALSE(waitFor(unsavedMark(), frame).isNull()) << "the unsaved mark";
  }

  QRect overlayFrame;
};

}  // namespace

// A personas folder whose .git/config includes a named pipe: git waits on it for a writer. The
// test holds git there (it opens the pipe for writing and writes nothing) and pings both windows
// as a window manager does. That the main thread answers at all while git is held is the proof:
// waiting for git on the main thread, it could not answer before git ended. The bound of
// 100 ms is held by the median of the answers (a loaded machine may delay a few of them, never
// most), and the figures are written down.
TEST_F(PersonasAppTest, GitThatHangsLeavesTheWindowsAnsweringAndIsSaid) {
  git({"init", "-q"});
  git({"add", "-A"});
  git({"commit", "-q", "-m", "first"});
  const QString fifo = testsupport::sandboxDir() + "/git-config-pipe";
  QFile::remove(fifo);
  ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
  git({"config", "include.path", fifo});
  start();
  Pinger pinger;
  ASSERT_TRUE(pinger.ok());
  const std::optional<double> before = pinger.ping(overlay(), 10s);
  ASSERT_TRUE(before.has_value()) << "the overlay answers a ping before git runs";

  const QString personas = openPersonas();  // the manager asks git for coach.md's history
  ASSERT_FALSE(personas.isEmpty());
  int writer = -1;
  ASSERT_TRUE(waitUntil(
      [&] {
        writer = ::open(QFile::encodeName(fifo).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return writer >= 0;
      },
      20s))
      << "git opens the pipe";
  const pid_t held = childGit(app.processId());
  ASSERT_GT(held, 0) << "git runs, held on the pipe";

  std::vector<double> answers;
  for (int i = 0; i < 40 && running(held); ++i) {
    const QString window = i % 2 ? personas : overlay();
    const std::optional<double> ms = pinger.ping(window, 10s);
    ASSERT_TRUE(ms.has_value()) << "ping " << i << " was not answered";
    if (running(held)) answers.push_back(*ms);  // answered while git was still held
  }
  ASSERT_GE(answers.size(), 10u) << "the windows answer while git is held";
  std::vector<double> sorted = answers;
  std::sort(sorted.begin(), sorted.end());
  const double median = sorted[sorted.size() / 2];
  const double slowest = sorted.back();
  const std::string figures = "pings answered while git was held: " + std::to_string(answers.size()) +
                              "; median " + std::to_string(median) + " ms; slowest " + std::to_string(slowest) + " ms";
  std::cout << figures << std::endl;
  RecordProperty("pings", figures);
  QDir().mkpath(QStringLiteral(QM_ARTIFACTS_DIR));
  std::ofstream(QM_ARTIFACTS_DIR "/personas-git-hang-pings.txt") << figures << "\n";
  EXPECT_LT(median, 100.0) << figures;

  // Then the program ends git at its time limit and says so; the windows never stopped.
  const QRect frame = windowGeometry(personas);
  EXPECT_FALSE(waitFor(text(QStringLiteral("git did not answer"), 10), frame, 30s).isNull());
  EXPECT_TRUE(logHas("[persona] git did not answer within 5 s and was ended: git config"));
  EXPECT_TRUE(waitUntil([&] { return !running(held); }));
  screenshot("personas-git-did-not-answer");
  ::close(writer);
}

TEST_F(PersonasAppTest, UnsavedEditsAreSavedWhenQuitFromTheTray) {
  start();
  const QString personas = openPersonas();
  ASSERT_FALSE(personas.isEmpty());
  edit(windowGeometry(personas), "Coach.", " Typed before quitting.");
  ASSERT_TRUE(chooseFromTrayMenu(QStringLiteral("Quit Quillmere")));
  expectAppEnds();
  EXPECT_EQ(testsupport::readFile(personaPath("coach")), "Coach. Typed before quitting.");
  EXPECT_TRUE(log().contains("[app] quitting: Quit chosen from the menu")) << log().toStdString();
}

TEST_F(PersonasAppTest, UnsavedEditsAreSavedOnSigterm) {
  start();
  const QString personas = openPersonas();
  ASSERT_FALSE(personas.isEmpty());
  // Edited, then the window closed: the edits stay in it, and are saved all the same.
  edit(windowGeometry(personas), "Coach.", " Typed before the logout.");
  closeWindow(personas);
  ASSERT_TRUE(waitUntil([&] { return visibleWindow(kTitle).isEmpty(); }));
  app.terminate();
  expectAppEnds();
  EXPECT_EQ(testsupport::readFile(personaPath("coach")), "Coach. Typed before the logout.");
  EXPECT_TRUE(log().contains("[persona] unsaved edits to coach.md saved at quit"));
  EXPECT_TRUE(log().contains("[app] quitting: received SIGTERM")) << log().toStdString();
}

// Edits the file refuses: Quit from the menu asks (Cancel stays, Discard quits); SIGTERM keeps
// them in a recovery file that the next start names until the personas window is opened.
TEST_F(PersonasAppTest, EditsTheFileRefusesAreAskedAboutOrKeptForTheNextStart) {
  testsupport::Immutable locked(personaPath("coach"));
  ASSERT_TRUE(locked.set()) << "the file could not be made read-only";
  start();
  QString personas = openPersonas();
  ASSERT_FALSE(personas.isEmpty());
  QRect frame = windowGeometry(personas);
  edit(frame, "Coach.", " Words the file refuses.");

  const QString askTitle = QStringLiteral("Quit Quillmere?");
  ASSERT_TRUE(chooseFromTrayMenu(QStringLiteral("Quit Quillmere")));
  QString ask = waitForWindow(askTitle);
  ASSERT_FALSE(ask.isEmpty()) << "the quit asks";
  EXPECT_FALSE(waitFor(text("Your edits to coach.md could not be saved."), windowGeometry(ask)).isNull());
  screenshot("personas-quit-asks");
  ASSERT_TRUE(clickOn(text("Cancel"), windowGeometry(ask)));
  ASSERT_TRUE(waitUntil([&] { return visibleWindow(askTitle).isEmpty(); }));
  EXPECT_EQ(app.state(), QProcess::Running) << "Cancel stays";
  EXPECT_FALSE(waitFor(mono("Coach. Words the file refuses.", 12), frame).isNull()) << "with the edits";
  EXPECT_TRUE(logHas("[app] quit cancelled: the unsaved persona edits stay"));

  ASSERT_TRUE(chooseFromTrayMenu(QStringLiteral("Quit Quillmere")));
  ask = waitForWindow(askTitle);
  ASSERT_FALSE(ask.isEmpty());
  ASSERT_TRUE(clickOn(text("Discard"), windowGeometry(ask)));
  expectAppEnds();
  stopTray();
  EXPECT_TRUE(log().contains("[persona] unsaved edits to coach.md discarded at quit"));
  EXPECT_EQ(testsupport::readFile(personaPath("coach")), "Coach.");

  // SIGTERM: nobody can be asked.
  start();
  personas = openPersonas();
  ASSERT_FALSE(personas.isEmpty());
  frame = windowGeometry(personas);
  edit(frame, "Coach.", " Kept for later.");
  stop();
  EXPECT_EQ(testsupport::readFile(personaPath("coach")), "Coach.");
  const QStringList kept =
      QDir(Paths::dataDir() + "/recovered-personas").entryList({"coach *.md"}, QDir::Files);
  ASSERT_EQ(kept.size(), 1) << log().toStdString();
  const QString keptPath = Paths::dataDir() + "/recovered-personas/" + kept.first();
  EXPECT_EQ(testsupport::readFile(keptPath), "Coach. Kept for later.");
  EXPECT_TRUE(log().contains("[persona] unsaved edits to coach.md kept at quit in " + keptPath));

  // The next start names the file: in the log, and in the status line until Personas… is opened.
  start();
  EXPECT_TRUE(logHas("[persona] persona edits that could not be saved at the last quit were kept in " + keptPath));
  const Shape notice = overlayText(QStringLiteral("persona edits that could not be saved at the last quit"));
  EXPECT_FALSE(waitFor(notice, overlayFrame).isNull());
  screenshot("personas-recovered-notice");
  personas = openPersonas();
  ASSERT_FALSE(personas.isEmpty());
  EXPECT_FALSE(waitFor(text(QStringLiteral("edits not saved at the last quit:"), 10), windowGeometry(personas)).isNull());
  screenshot("personas-recovered-in-manager");
  EXPECT_TRUE(waitUntilGone(notice, overlayFrame));
}

TEST_F(PersonasAppTest, ARestoreWhoseWriteFailsSaysSo) {
  writeBytes(personaPath("coach"), "Version one.");
  git({"init", "-q"});
  git({"add", "-A"});
  git({"commit", "-q", "-m", "one"});
  const QStringList first = git({"log", "-1", "--date=short", "--format=%h%x1f%ad%x1f%s"}).split(QChar(0x1f));
  ASSERT_EQ(first.size(), 3);
  writeBytes(personaPath("coach"), "Version two.");
  git({"commit", "-q", "-a", "-m", "two"});
  testsupport::Immutable locked(personaPath("coach"));
  ASSERT_TRUE(locked.set()) << "the file could not be made read-only";
  start();
  const QString personas = openPersonas();
  ASSERT_FALSE(personas.isEmpty());
  const QRect frame = windowGeometry(personas);
  ASSERT_FALSE(waitFor(mono("Version two.", 12), frame).isNull());
  ASSERT_TRUE(clickOn(text("History", 11), frame));
  ASSERT_TRUE(clickOn(text(first[1] + "  " + first[2] + "  (" + first[0] + QStringLiteral(") \u2014 restore"))));
  EXPECT_FALSE(waitFor(text(QStringLiteral("restore FAILED:"), 10), frame).isNull());
  EXPECT_TRUE(logHas("[persona] save failed for coach: "));
  EXPECT_TRUE(find(screenshot(), text(QStringLiteral("restored coach"), 10), frame).isEmpty());
  EXPECT_EQ(testsupport::readFile(personaPath("coach")), "Version two.");
  screenshot("personas-app-restore-failed");
}

TEST_F(PersonasAppTest, AnActivePersonaThatIsNotUtf8IsSaidToBeUnusable) {
  writeBytes(personaPath("latin"), "Caf\xe9 notes\n");
  Preferences::setValue("activePersona", "latin");
  start();
  // (The line wraps where the overlay's width says: its start is looked for.)
  EXPECT_FALSE(waitFor(overlayText(QStringLiteral("the active persona cannot be used: latin.md")), overlayFrame).isNull());
  EXPECT_TRUE(logHas("[persona] the active persona cannot be used: latin.md is not UTF-8 text"));
  screenshot("personas-active-unusable-overlay");
  const QString personas = openPersonas();
  ASSERT_FALSE(personas.isEmpty());
  const QRect frame = windowGeometry(personas);
  const Shape unusable = text(QStringLiteral("Active \u2014 cannot be used"));
  const QRect button = waitFor(unusable, frame);
  ASSERT_FALSE(button.isNull());
  EXPECT_TRUE(near(inkColor(screenshot(), unusable, button), UiStyle::color(UiStyle::Tint::orange), 60))
      << "in orange, not in the green of a working persona";
  screenshot("personas-active-unusable-manager");

  // Another persona activated: the overlay's line goes.
  ASSERT_TRUE(clickOn(text("coach", 12), frame));
  ASSERT_TRUE(clickOn(text("Activate"), frame));
  EXPECT_FALSE(waitFor(text(QStringLiteral("Active \u2713")), frame).isNull());
  EXPECT_TRUE(waitUntilGone(overlayText(QStringLiteral("the active persona cannot be used")), overlayFrame));
}
