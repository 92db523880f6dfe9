// The settings, personas and help windows of the quillmere program on the test X server, used
// as a person would: opened from the tray menu, the overlay and F1, clicked and typed into
// through X, closed with the title bar's close request and opened again. What to click is found
// on the screen by its drawn text or icon; screenshots are left in the artefacts folder.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>
#include <optional>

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
using UiStyle::Tint;

namespace {


using apptest::checkKey;

// The keys a fake provider was sent, in order, one a line.
std::string sentKeys(const FakeServer& server, const std::string& header) {
  std::string out;
  for (const Request& r : server.requests()) out += r.header(header).toStdString() + "\n";
  return out;
}

std::optional<ApiKeyEntry> storedKey(const QString& label) {
  ApiKeyStore keys;
  for (const ApiKeyEntry& e : keys.entries())
    if (e.label == label) return e;
  return std::nullopt;
}

QString personaFile(const QString& name) {
  return QString::fromUtf8(testsupport::readFile(Paths::personasDir() + "/" + name + ".md"));
}

class WindowsSurfaceTest : public RealAppTest {
 protected:
  void SetUp() override {
    // The model download fails at once: these journeys need no transcription.
    Preferences::setValue("hosts.modelHub", "http://127.0.0.1:9");
    Preferences::setValue("hosts.anthropic", anthropic.base());
    Preferences::setValue("hosts.openai", openai.base());
    Preferences::setValue("hosts.gemini", gemini.base());
    Preferences::setValue("migratedFromTessivane", true);
    // "Open in the file manager" runs xdg-open: ours writes down what it was asked to open.
    const QString bin = testsupport::sandboxDir() + "/bin";
    opened = testsupport::sandboxDir() + "/opened.txt";
    QFile::remove(opened);
    QDir().mkpath(bin);
    QFile script(bin + "/xdg-open");
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    script.write("#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + opened.toUtf8() + "'\n");
    script.close();
    script.setPermissions(script.permissions() | QFileDevice::ExeOwner);
    QProcessEnvironment env;
    env.insert("PATH", bin + ":" + qEnvironmentVariable("PATH"));
    startApp(env);
    ASSERT_TRUE(waitUntil([&] { return !overlay().isEmpty(); }, std::chrono::seconds(20))) << log().toStdString();
    // The start-up messages have reached the status line; from here on only the journey changes it.
    ASSERT_TRUE(logHas("[audio] audio tap started")) << log().toStdString();
    ASSERT_TRUE(logHas("[stt] Whisper (CPU) load FAILED")) << log().toStdString();
  }

  // A window that has just been opened is in front: above the overlay, marked to stay above it
  // for a window manager, and with the keyboard.
  void expectInFront(const QString& window) {
    const QStringList stack = stackingOrder();
    ASSERT_TRUE(stack.contains(window));
    EXPECT_LT(stack.indexOf(window), stack.indexOf(overlay())) << "above the overlay";
    EXPECT_TRUE(windowState(window).contains("_NET_WM_STATE_ABOVE")) << windowState(window).toStdString();
    EXPECT_TRUE(waitUntil([&] { return focusedWindow() == window; }, std::chrono::seconds(5))) << "has the keyboard";
  }

  // Waits for the window named `title`: shown once, with its size, in front.
  QString expectWindow(const QString& title, const QSize& size) {
    const QString window = waitForWindow(title);
    EXPECT_FALSE(window.isEmpty()) << title.toStdString() << " shows";
    if (window.isEmpty()) return window;
    EXPECT_EQ(windowGeometry(window).size(), size);
    expectInFront(window);
    return window;
  }
  QString openFromTrayMenu(const QString& item, const QString& title, const QSize& size) {
    EXPECT_TRUE(chooseFromTrayMenu(item));
    return expectWindow(title, size);
  }

  void closeAndWait(const QString& window, const QString& title) {
    closeWindow(window);
    ASSERT_TRUE(waitUntil([&] { return visibleWindows(".*").indexOf(window) < 0 && visibleWindow(title).isEmpty(); }))
        << "the title bar's close hides the window";
  }

  QStringList openedPaths() const {
    return QString::fromUtf8(testsupport::readFile(opened)).split('\n', Qt::SkipEmptyParts);
  }

  // Ends the program as a logout does: it quits cleanly.
  void quitApp() {
    app.terminate();
    expectAppEnds();
  }

  FakeServer anthropic{checkKey};
  FakeServer openai{checkKey};
  FakeServer gemini{checkKey};
  QString opened;
};

}  // namespace

TEST_F(WindowsSurfaceTest, SettingsAddsKeysOnlyAfterTheProviderAcceptsThemAndManagesThem) {
  const QString title = QStringLiteral("Quillmere \u2014 Settings");
  const QString settings = openFromTrayMenu(QStringLiteral("Settings\u2026"), title, {560, 740});
  ASSERT_FALSE(settings.isEmpty());
  const QRect frame = windowGeometry(settings);
  EXPECT_FALSE(
      waitFor(text(QStringLiteral("No keys yet \u2014 add one below to turn the brain on."), 11), frame).isNull());
  // The self-check rows show their buttons until the sound server has answered, and then
  // "granted", which moves the form below them up: a click before that, on a busy machine, lands
  // on the wrong field. A person waits for the window to settle too.
  ASSERT_TRUE(waitUntil([&] { return find(screenshot(), text("granted", 10), frame).size() == 2; },
                        std::chrono::seconds(30)))
      << "both self-check rows read \"granted\"";

  // A label, and a key with trailing blanks that Anthropic refuses.
  ASSERT_TRUE(clickOn(text("label (optional)", 11), frame));
  type("Work");
  ASSERT_TRUE(clickOn(mono(QStringLiteral("sk-ant-\u2026"), 12), frame));
  type("sk-ant-refused-1  ");
  const Shape validate = text("Validate & Add");
  ASSERT_TRUE(clickOn(validate, frame));
  const Shape refused = text(QStringLiteral("\u2717 Anthropic rejected the key (HTTP 401)"), 11);
  const QRect refusal = waitFor(refused, frame);
  ASSERT_FALSE(refusal.isNull());
  QImage shot = screenshot("windows-settings-refused");
  EXPECT_TRUE(near(inkColor(shot, refused, refusal), UiStyle::color(Tint::red), 60))
      << "in red: " << inkColor(shot, refused, refusal).name().toStdString();
  EXPECT_EQ(sentKeys(anthropic, "x-api-key"), "sk-ant-refused-1\n") << "sent without the blanks";
  EXPECT_FALSE(storedKey("Work")) << "a refused key is not stored";

  // The key field (left of the button) still holds the refused key: replace it with a good one.
  const QRect button = waitFor(validate, frame);
  ASSERT_FALSE(button.isNull());
  click(QPoint(button.left() - 120, button.center().y()));
  key("ctrl+a");
  type("sk-ant-accepted-1  ");
  click(button.center());
  const Shape added = text(QStringLiteral("\u2713 valid \u2014 added to your keys"), 11);
  const QRect addedAt = waitFor(added, frame);
  ASSERT_FALSE(addedAt.isNull());
  const QRect work = waitFor(text("Work", 12, QFont::DemiBold), frame);
  ASSERT_FALSE(work.isNull()) << "the key's row";
  EXPECT_FALSE(waitFor(text("PRIMARY", 8, QFont::Black), frame).isNull()) << "the first key is the primary one";
  EXPECT_TRUE(waitUntilGone(text(QStringLiteral("No keys yet \u2014 add one below to turn the brain on."), 11), frame));
  // The form forgets the label and the key: their placeholders show again.
  EXPECT_FALSE(waitFor(text("label (optional)", 11), frame).isNull());
  EXPECT_FALSE(waitFor(mono(QStringLiteral("sk-ant-\u2026"), 12), frame).isNull());
  shot = screenshot("windows-settings-added");
  EXPECT_TRUE(near(inkColor(shot, added, addedAt), UiStyle::color(Tint::green), 60));
  const std::optional<ApiKeyEntry> stored = storedKey("Work");
  ASSERT_TRUE(stored);
  EXPECT_EQ(ApiKeyStore().secret(stored->id), "sk-ant-accepted-1") << "trimmed, in the keyring";
  EXPECT_EQ(sentKeys(anthropic, "x-api-key"), "sk-ant-refused-1\nsk-ant-accepted-1\n");
  const QString preferences = QString::fromUtf8(testsupport::readFile(Paths::preferencesFile()));
  for (const char* secret : {"sk-ant-refused-1", "sk-ant-accepted-1"}) {
    EXPECT_FALSE(preferences.contains(secret)) << "never in the preferences";
    EXPECT_FALSE(log().contains(secret)) << "never in the log";
  }

  // OpenAI from the provider picker: its placeholder and default model; a key with blanks around it.
  ASSERT_TRUE(clickOn(text("Anthropic"), frame));
  ASSERT_TRUE(clickOn(text("OpenAI"), frame)) << "the picker's list";
  EXPECT_FALSE(waitFor(mono("gpt-4o-mini", 11), frame).isNull());
  ASSERT_TRUE(clickOn(mono(QStringLiteral("sk-\u2026"), 12), frame));
  type("  sk-accepted-2 ");
  ASSERT_TRUE(clickOn(validate, frame));
  const QRect openaiRow = waitFor(text("OpenAI", 12, QFont::DemiBold), frame);
  ASSERT_FALSE(openaiRow.isNull()) << "the OpenAI key's row";
  EXPECT_EQ(sentKeys(openai, "authorization"), "Bearer sk-accepted-2\n");

  // Google Gemini refuses with 403.
  ASSERT_TRUE(clickOn(text("OpenAI"), frame.adjusted(0, openaiRow.bottom() + 10 - frame.top(), 0, 0)));
  ASSERT_TRUE(clickOn(text("Google Gemini"), frame));
  ASSERT_TRUE(clickOn(mono(QStringLiteral("AIza\u2026"), 12), frame));
  type("AIza-refused-3");
  ASSERT_TRUE(clickOn(validate, frame));
  EXPECT_FALSE(waitFor(text(QStringLiteral("\u2717 Google Gemini rejected the key (HTTP 403)"), 11), frame).isNull());
  EXPECT_EQ(sentKeys(gemini, "x-goog-api-key"), "AIza-refused-3\n");

  // The OpenAI key becomes the primary one with a click on its round button.
  const QRect openaiBand(frame.left(), openaiRow.top() - 12, frame.width(), openaiRow.height() + 24);
  ASSERT_TRUE(clickOn(iconShape("settings-radio-off", 14), openaiBand));
  EXPECT_FALSE(waitFor(text("PRIMARY", 8, QFont::Black), openaiBand).isNull()) << "the badge moves to OpenAI";
  const std::optional<ApiKeyEntry> openaiKey = storedKey("OpenAI");
  ASSERT_TRUE(openaiKey);
  EXPECT_TRUE(waitUntil([&] { return ApiKeyStore().primaryID() == openaiKey->id; }));

  // "Work" is disabled with its switch: kept, dimmed, never used.
  const QRect workBand(frame.left(), work.top() - 12, frame.width(), work.height() + 24);
  QCheckBox box;
  box.setChecked(true);
  box.adjustSize();
  const Shape checked = pictureShape("a ticked switch", box.grab().toImage());
  const int inkBefore = qGray(inkColor(screenshot(), text("Work", 12, QFont::DemiBold), work).rgb());
  ASSERT_TRUE(clickOn(checked, workBand));
  EXPECT_TRUE(waitUntil([&] { return storedKey("Work") && !storedKey("Work")->enabled; }));
  EXPECT_TRUE(waitUntil([&] {
    return qGray(inkColor(screenshot(), text("Work", 12, QFont::DemiBold), work).rgb()) > inkBefore + 40;
  })) << "the row is dimmed";
  screenshot("windows-settings-keys");

  // ...and deleted with the bin: gone from the list and from the keyring.
  ASSERT_TRUE(clickOn(iconShape("settings-trash", 13), workBand));
  EXPECT_TRUE(waitUntilGone(text("Work", 12, QFont::DemiBold), frame));
  EXPECT_TRUE(waitUntil([&] { return !storedKey("Work"); }));
  EXPECT_FALSE(ApiKeyStore().secret(stored->id)) << "removed from the keyring";

  // The audio self-check: both channels flow from the test sound server.
  ASSERT_TRUE(clickOn(text("Run self-check", 11), frame));
  EXPECT_TRUE(
      waitUntil([&] { return find(screenshot(), mono(QStringLiteral("\u2713 flowing"), 10), frame).size() == 2; },
                std::chrono::seconds(20)))
      << "both flow rows report audio";
  screenshot("windows-settings-self-check");

  // Hiding and showing the overlay with the hotkey leaves the window above it.
  ASSERT_TRUE(logHas("[hotkey] Alt+Space registered"));
  key("alt+space");
  ASSERT_TRUE(waitUntil([&] { return overlay().isEmpty(); })) << "Alt+Space hides the overlay";
  key("alt+space");
  ASSERT_TRUE(waitUntil([&] { return !overlay().isEmpty(); })) << "and shows it again";
  EXPECT_TRUE(waitUntil([&] { return stackingOrder().indexOf(settings) < stackingOrder().indexOf(overlay()); }))
      << "the settings window stays above the overlay";

  // Closed with the title bar and opened again: the same window with the same content.
  closeAndWait(settings, title);
  const QString again = openFromTrayMenu(QStringLiteral("Settings\u2026"), title, {560, 740});
  ASSERT_FALSE(again.isEmpty());
  EXPECT_EQ(windowGeometry(again), frame);
  EXPECT_FALSE(waitFor(text(QStringLiteral("\u2717 Google Gemini rejected the key (HTTP 403)"), 11), frame).isNull())
      << "the form keeps its last outcome";
  EXPECT_FALSE(waitFor(text("Google Gemini"), frame).isNull()) << "and its provider";
  const QRect row = waitFor(text("OpenAI", 12, QFont::DemiBold), frame);
  ASSERT_FALSE(row.isNull());
  EXPECT_FALSE(
      waitFor(text("PRIMARY", 8, QFont::Black), QRect(frame.left(), row.top() - 12, frame.width(), row.height() + 24))
          .isNull());
  EXPECT_EQ(find(screenshot(), mono(QStringLiteral("\u2713 flowing"), 10), frame).size(), 2)
      << "the self-check's results";
  screenshot("windows-settings-reopened");

  quitApp();
  ApiKeyStore keys;
  for (const ApiKeyEntry& e : keys.entries()) keys.remove(e.id);
}

TEST_F(WindowsSurfaceTest, PersonasAreCreatedEditedActivatedCommittedAndRestored) {
  const QString title = QStringLiteral("Quillmere \u2014 Personas");
  const QString personas = openFromTrayMenu(QStringLiteral("Personas\u2026"), title, {720, 480});
  ASSERT_FALSE(personas.isEmpty());
  const QRect frame = windowGeometry(personas);

  // A new persona from a typed name.
  ASSERT_TRUE(clickOn(text("new-persona-name", 11), frame));
  type("Weekly Sync!");
  ASSERT_TRUE(clickOn(iconShape("personas-plus", 14), frame));
  ASSERT_FALSE(waitFor(mono("weekly-sync.md", 12, QFont::DemiBold), frame).isNull()) << "it is selected";
  EXPECT_FALSE(waitFor(text("weekly-sync", 12), frame).isNull()) << "and listed";
  const QString starter = QStringLiteral("Describe the situation and how to help\u2026");
  EXPECT_EQ(personaFile("weekly-sync"), starter);

  // Typed into the editor: the unsaved mark; Ctrl+S saves.
  ASSERT_TRUE(clickOn(mono(starter, 12), frame));
  key("ctrl+End");
  type("\nWe meet on Mondays.");
  const Shape unsaved = text(QStringLiteral("\u25CF"), 12);
  ASSERT_FALSE(waitFor(unsaved, frame).isNull()) << "the unsaved mark";
  key("ctrl+s");
  EXPECT_TRUE(waitUntil([&] { return personaFile("weekly-sync") == starter + "\nWe meet on Mondays."; }))
      << personaFile("weekly-sync").toStdString();
  EXPECT_FALSE(waitFor(text(QStringLiteral("saved \u2713"), 10), frame).isNull());
  EXPECT_TRUE(waitUntilGone(unsaved, frame));

  // Activated: the overlay's persona chip shows it, and the status line says so.
  ASSERT_TRUE(clickOn(text("Activate"), frame));
  EXPECT_FALSE(waitFor(text(QStringLiteral("Active \u2713")), frame).isNull());
  const QRect overlayFrame = windowGeometry(overlay());
  EXPECT_FALSE(
      waitFor(text("weekly-sync", 11), QRect(overlayFrame.topLeft(), QSize(overlayFrame.width(), 50))).isNull())
      << "the persona chip";
  EXPECT_FALSE(waitFor(text("persona: weekly-sync (applies on next update)", 12), overlayFrame).isNull())
      << "the status line";
  EXPECT_TRUE(logHas("[persona] activated: weekly-sync"));
  screenshot("windows-personas-activated");

  // The folder becomes a git repository; an edit is saved and committed.
  ASSERT_TRUE(clickOn(text("Make folder a git repo", 11), frame));
  EXPECT_FALSE(waitFor(text(QStringLiteral("git repo initialized \u2713"), 10), frame).isNull());
  ASSERT_TRUE(QFileInfo(Paths::personasDir() + "/.git").exists());
  ASSERT_TRUE(clickOn(mono("We meet on Mondays.", 12), frame));
  key("ctrl+End");
  type(" Bring the numbers.");
  key("ctrl+s");
  ASSERT_TRUE(waitUntil([&] { return personaFile("weekly-sync").endsWith("Bring the numbers."); }));
  ASSERT_TRUE(clickOn(text("Commit changes", 11), frame));
  EXPECT_FALSE(waitFor(text(QStringLiteral("committed \u2713"), 10), frame).isNull());
  QString gitLog;
  ASSERT_TRUE(servicesupport::run(
      "git", {"-C", Paths::personasDir(), "log", "--date=short", "--format=%h%x1f%ad%x1f%s", "--", "weekly-sync.md"},
      &gitLog));
  const QStringList commits = gitLog.trimmed().split('\n');
  ASSERT_EQ(commits.size(), 2) << gitLog.toStdString();
  const QStringList first = commits.last().split(QChar(0x1f));
  ASSERT_EQ(first.size(), 3);
  const QString firstEntry = first[1] + "  " + first[2] + "  (" + first[0] + QStringLiteral(") \u2014 restore");

  // Unsaved words, then History: restoring the first version asks first.
  ASSERT_TRUE(clickOn(mono("We meet on Mondays. Bring the numbers.", 12), frame));
  key("ctrl+End");
  type(" Unsaved words.");
  ASSERT_FALSE(waitFor(unsaved, frame).isNull());
  ASSERT_TRUE(clickOn(text("History", 11), frame));
  ASSERT_TRUE(clickOn(text(firstEntry))) << "the history lists the first commit";
  const QString askTitle = QStringLiteral("Restore an older version?");
  const QString ask = waitForWindow(askTitle);
  ASSERT_FALSE(ask.isEmpty()) << "unsaved edits: the manager asks first";
  EXPECT_LT(stackingOrder().indexOf(ask), stackingOrder().indexOf(personas));
  EXPECT_TRUE(waitUntil([&] { return focusedWindow() == ask; }));
  const QRect askFrame = windowGeometry(ask);
  EXPECT_FALSE(waitFor(text("Discard your unsaved edits to weekly-sync.md?"), askFrame).isNull());
  screenshot("windows-personas-restore-asks");
  ASSERT_TRUE(clickOn(text("Cancel"), askFrame));
  ASSERT_TRUE(waitUntil([&] { return visibleWindow(askTitle).isEmpty(); }));
  EXPECT_FALSE(waitFor(mono("Unsaved words.", 12), frame).isNull()) << "Cancel keeps the edits";
  EXPECT_FALSE(find(screenshot(), unsaved, frame).isEmpty());

  ASSERT_TRUE(clickOn(text("History", 11), frame));
  ASSERT_TRUE(clickOn(text(firstEntry)));
  const QString askAgain = waitForWindow(askTitle);
  ASSERT_FALSE(askAgain.isEmpty());
  ASSERT_TRUE(clickOn(text("Discard and Restore"), windowGeometry(askAgain)));
  EXPECT_TRUE(waitUntil([&] { return personaFile("weekly-sync") == starter + "\nWe meet on Mondays."; }))
      << personaFile("weekly-sync").toStdString();
  EXPECT_FALSE(waitFor(text("restored weekly-sync @ " + first[0], 10), frame).isNull());
  EXPECT_TRUE(waitUntilGone(mono("Unsaved words.", 12), frame));
  EXPECT_TRUE(waitUntilGone(unsaved, frame));
  screenshot("windows-personas-restored");

  // Closed with the title bar, opened again from the overlay's persona chip: as it was left.
  closeAndWait(personas, title);
  ASSERT_TRUE(clickOn(text("weekly-sync", 11), QRect(overlayFrame.topLeft(), QSize(overlayFrame.width(), 50))));
  ASSERT_TRUE(clickOn(text(QStringLiteral("Manage personas\u2026"))));
  ASSERT_FALSE(expectWindow(title, {720, 480}).isEmpty()) << "Manage personas… opens the manager";
  EXPECT_FALSE(waitFor(mono("weekly-sync.md", 12, QFont::DemiBold), frame).isNull());
  EXPECT_FALSE(waitFor(text("restored weekly-sync @ " + first[0], 10), frame).isNull());

  // Show in file manager: the personas folder opens (no file manager answers on the test bus).
  ASSERT_TRUE(clickOn(text("Show in file manager", 11), frame));
  const bool revealed =
      waitUntil([&] { return openedPaths().contains(QUrl::fromLocalFile(Paths::personasDir()).toString()); },
                std::chrono::seconds(30));
  if (!revealed) screenshot("windows-personas-nothing-opened");
  EXPECT_TRUE(revealed) << openedPaths().join(", ").toStdString();
  screenshot("windows-personas-reopened");
  quitApp();
}

TEST_F(WindowsSurfaceTest, HelpOpensWithF1AndFromTheMenuAndOpensThePersonasFolder) {
  ASSERT_TRUE(openTrayMenuForKeys());
  key("F1");
  const QString title = QStringLiteral("Quillmere \u2014 Help");
  const QString help = expectWindow(title, {560, 620});
  ASSERT_FALSE(help.isEmpty()) << "F1 in the menu opens the help";
  const QRect frame = windowGeometry(help);
  EXPECT_FALSE(waitFor(text("What Quillmere is", 13, QFont::Bold), frame).isNull());
  screenshot("windows-help");
  // The page scrolls with the wheel down to its last section.
  scroll(frame.center(), 40);
  EXPECT_FALSE(waitFor(text("Good to know", 13, QFont::Bold), frame).isNull());
  screenshot("windows-help-end");

  closeAndWait(help, title);
  ASSERT_FALSE(openFromTrayMenu(QStringLiteral("Help\u2026"), title, {560, 620}).isEmpty());
  EXPECT_FALSE(waitFor(text("Good to know", 13, QFont::Bold), frame).isNull()) << "where it was left";
  scroll(frame.center(), -40);
  ASSERT_TRUE(clickOn(text("Open Personas Folder in File Manager"), frame));
  EXPECT_TRUE(waitUntil([&] { return !openedPaths().isEmpty(); }, std::chrono::seconds(30)));
  EXPECT_EQ(openedPaths().join(", ").toStdString(), QUrl::fromLocalFile(Paths::personasDir()).toString().toStdString());
  quitApp();
}
