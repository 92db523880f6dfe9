// The personas manager offscreen, on a personas folder of its own with git run for real: the
// name rule, opening, editing and switching, create, activate, commit, history and restore, and
// the files it must not write over.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFileInfo>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QUrl>
#include <QTextDocument>
#include <QTimer>
#include <memory>
#include <optional>

#include "PersonaTestSupport.h"
#include "Faults.h"
#include "LogTail.h"
#include "TestSupport.h"
#include "ViewTestSupport.h"
#include "core/Preferences.h"
#include "personas/PersonaStore.h"
#include "personasview/PersonaManagerView.h"

using namespace personatest;
using namespace viewtest;
using testsupport::logText;
using testsupport::waitUntil;

namespace {

// The manager's questions are modal: this answers the next one with the button titled `answer`
// once it shows, and keeps what it asked.
struct Answer {
  // The question's main text and its informative text, joined by a line break; empty until a
  // message box has appeared.
  QString asked;
  // Set only when a button with the wanted title was found, so a wrong title also shows up as a
  // failed check.
  bool done = false;
};
// Call this before the step that raises the question. A modal box holds its caller in a nested
// event loop, so nothing after that step runs until the box closes; timers still fire inside the
// loop, which lets this one press the button.
std::shared_ptr<Answer> answerNextQuestion(const QString& answer) {
  auto result = std::make_shared<Answer>();
  auto* poll = new QTimer;
  poll->setInterval(10);
  // The lambda holds its own share of the result, so the result stays valid however long the
  // caller keeps it.
  QObject::connect(poll, &QTimer::timeout, [poll, result, answer] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    // No message box is up yet, so the timer keeps trying every 10 ms.
    if (!box) return;
    result->asked = box->text() + QLatin1Char('\n') + box->informativeText();
    for (QAbstractButton* b : box->buttons())
      if (b->text() == answer) {
        result->done = true;
        b->click();
      }
    // One box is handled and then the polling ends, so each later question needs a call of its
    // own.
    poll->stop();
    poll->deleteLater();
  });
  poll->start();
  return result;
}

// A tooltip as Qt shows it: rich text when it looks like markup, else the text itself.
QString shownToolTip(const QString& tip) {
  // Qt makes this same guess when it shows a tooltip. A name containing tags that was set without
  // escaping would lose them here and no longer equal the name.
  if (!Qt::mightBeRichText(tip)) return tip;
  QTextDocument doc;
  doc.setHtml(tip);
  return doc.toPlainText();
}

// Holds a real store and a real manager window and drives them by mouse and keyboard through the
// accessors below. Write the files and set the preference first, then call open(); after any step
// that starts git, call settle() before looking at the result.
struct ManagerTest : PersonaFixture {
  void SetUp() override {
    PersonaFixture::SetUp();
    Preferences::remove(QStringLiteral("activePersona"));
  }
  void TearDown() override {
    // The view was given a reference to the store, so it has to go first.
    view.reset();
    store.reset();
    PersonaFixture::TearDown();
  }
  // Opens the manager on the folder as it is now, once it has read the history.
  void open(std::optional<PersonaStore::GitLimits> limits = std::nullopt) {
    // Replaces any earlier store. A test that opens a second time resets the view beforehand,
    // because the old view still refers to the store destroyed here.
    store = std::make_unique<PersonaStore>(dir(), noStarters());
    // Has to be set before the view exists, since opening the view already starts a git read that
    // must run under these limits.
    if (limits) store->setGitLimits(*limits);
    // The callback stands in for the shell and records each activation, repeated ones included.
    view = std::make_unique<PersonaManagerView>(*store, [this](const QString& name) { activated << name; });
    view->resize(PersonaManagerView::windowSize());
    view->show();
    // Tests that pass limits want to look at the manager while git is still running, so they call
    // settle() themselves.
    if (!limits) settle();
  }
  // Waits until the git operations the manager asked for have reported.
  void settle() {
    EXPECT_TRUE(waitUntil([&] { return !view->gitRunning(); }, std::chrono::seconds(60))) << "git reported";
  }
  QListWidget* list() const { return view->findChild<QListWidget*>(); }
  QPlainTextEdit* editor() const { return view->findChild<QPlainTextEdit*>(); }
  QLineEdit* newName() const { return view->findChild<QLineEdit*>(); }
  QPushButton* button(const QString& text) const { return buttonWithText<QPushButton>(view.get(), text); }
  // "Activate", or "Active ✓" on the active persona.
  QPushButton* activateButton() const {
    // Gives null when the button carries neither label, as when it reads "Active — cannot be
    // used"; tests of that state look for the label directly.
    QPushButton* b = button(QStringLiteral("Activate"));
    return b ? b : button(QStringLiteral("Active \u2713"));
  }
  // This button is recognised by its tooltip, so changing that text breaks create().
  QToolButton* plus() const {
    for (QToolButton* b : view->findChildren<QToolButton*>())
      if (b->toolTip() == QStringLiteral("Create a persona with this name")) return b;
    return nullptr;
  }
  QToolButton* historyButton() const { return buttonWithText<QToolButton>(view.get(), QStringLiteral("History")); }
  QString title() const {
    // The title has no fixed text to search for, so it is reached through the edit mark: the first
    // label under the same parent is the title.
    return labelWithText(view.get(), QStringLiteral("\u25CF"))
        ->parentWidget()
        ->findChildren<QLabel*>()
        .first()
        ->text();
  }
  // Asks about visibility relative to the window, so the answer does not depend on the window
  // itself being on screen.
  bool dirtyMarkShown() const { return labelWithText(view.get(), QStringLiteral("\u25CF"))->isVisibleTo(view.get()); }
  QString statusLine() const { return view->status(); }
  QStringList rows() const {
    QStringList out;
    for (int i = 0; i < list()->count(); ++i) out << list()->item(i)->text();
    return out;
  }
  QString highlighted() const {
    const auto items = list()->selectedItems();
    return items.isEmpty() ? QString() : items.first()->text();
  }
  void clickRow(const QString& name) {
    const auto found = list()->findItems(name, Qt::MatchExactly);
    // An ASSERT inside a helper leaves only the helper; the calling test goes on and fails at its
    // own checks.
    ASSERT_EQ(found.size(), 1) << name.toStdString();
    const QRect r = list()->visualItemRect(found.first());
    // Item rectangles are in viewport coordinates, so the click goes to the viewport and not to
    // the list widget.
    QTest::mouseClick(list()->viewport(), Qt::LeftButton, {}, r.center());
  }
  void type(const QString& text) {
    editor()->setFocus();
    // Keys go in at the cursor, so it is moved to the end first and the typed text is appended to
    // the file's text.
    editor()->moveCursor(QTextCursor::End);
    QTest::keyClicks(editor(), text);
  }
  void create(const QString& name) {
    // A refused name stays in the field; selecting it makes the new name replace it instead of
    // being added to it.
    newName()->selectAll();
    QTest::keyClicks(newName(), name);
    QTest::mouseClick(plus(), Qt::LeftButton);
  }
  QStringList historyItems() const {
    auto* menu = historyButton()->menu();
    // The menu gets its entries when it is about to show. Emitting the signal by hand fills it
    // without opening a popup that would grab the input.
    emit menu->aboutToShow();
    QStringList out;
    for (QAction* a : menu->actions()) out << a->text();
    return out;
  }
  void chooseHistory(int index) {
    auto* menu = historyButton()->menu();
    emit menu->aboutToShow();
    // Entries run from the newest commit to the oldest, so index 0 is the latest version and 1 the
    // one before it.
    menu->actions().at(index)->trigger();
  }

  // Declared before the view so that it is destroyed after it, as members are destroyed in reverse
  // order.
  std::unique_ptr<PersonaStore> store;
  std::unique_ptr<PersonaManagerView> view;
  QStringList activated;
};

}  // namespace

TEST(PersonaNameRule, Table) {
  // Taken together the rows give the rule: trim the ends, turn each inner space into a hyphen,
  // lower the case, and drop what is not a letter, digit, combining mark, underscore or hyphen.
  // Nothing is collapsed: "a - b" has two spaces around a hyphen and gives three hyphens, and the
  // dropped emoji leaves the hyphens of both its spaces. Tabs and line breaks inside a name vanish
  // without a hyphen.
  const std::pair<QString, QString> cases[] = {
      {QStringLiteral("  Sales Call: ACME  "), QStringLiteral("sales-call-acme")},
      {QStringLiteral("a.b/c"), QStringLiteral("abc")},
      {QStringLiteral("\u00DCn\u00EFcode \u00D1ame"), QStringLiteral("\u00FCn\u00EFcode-\u00F1ame")},
      {QStringLiteral("U\u0308nicode"), QStringLiteral("u\u0308nicode")},  // a letter keeps its combining mark
      {QStringLiteral("a - b"), QStringLiteral("a---b")},
      {QStringLiteral("   "), QString()},
      {QStringLiteral("!!!...///"), QString()},
      {QStringLiteral("Weekly Sync!"), QStringLiteral("weekly-sync")},
      {QStringLiteral("emoji \U0001F600 x"), QStringLiteral("emoji--x")},
      {QStringLiteral("tab\tinside\nline"), QStringLiteral("tabinsideline")},
      {QStringLiteral("snake_case-2"), QStringLiteral("snake_case-2")},
      {QStringLiteral("\u0130stanbul"), QStringLiteral("i\u0307stanbul")},  // full mapping, no locale
      {QStringLiteral("\u0661\u0662 \u03A3\u039F\u03A6\u0399\u0391"),
       QStringLiteral("\u0661\u0662-\u03C3\u03BF\u03C6\u03B9\u03B1")},
      {QStringLiteral("\n\t Coach \r\n"), QStringLiteral("coach")},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(PersonaManagerView::sanitize(in), out) << in.toStdString();
}

TEST_F(ManagerTest, OpensOnTheActivePersonaWithItsHistory) {
  writeBytes(file("coach.md"), "Coach text.");
  writeBytes(file("notes.md"), "Notes.");
  ASSERT_EQ(runGit(dir(), {"init", "-q"}).code, 0);
  const QString id = commitAll(dir(), "first");
  // Makes notes the active one although coach is listed first, which tells opening on the active
  // persona apart from opening on the first row.
  Preferences::setValue(QStringLiteral("activePersona"), QStringLiteral("notes"));
  open();
  EXPECT_EQ(view->windowTitle(), QStringLiteral("Quillmere \u2014 Personas"));
  EXPECT_EQ(view->minimumSize(), QSize(680, 460));
  EXPECT_EQ(view->sizeHint(), QSize(720, 480));
  EXPECT_EQ(rows(), (QStringList{"coach", "notes"}));
  EXPECT_EQ(view->selected(), QStringLiteral("notes"));
  EXPECT_EQ(highlighted(), QStringLiteral("notes"));
  EXPECT_EQ(editor()->toPlainText(), QStringLiteral("Notes."));
  EXPECT_EQ(title(), QStringLiteral("notes.md"));
  EXPECT_FALSE(dirtyMarkShown());
  EXPECT_FALSE(button(QStringLiteral("Save"))->isEnabled());
  EXPECT_NE(button(QStringLiteral("Active \u2713")), nullptr);
  EXPECT_TRUE(historyButton()->isEnabled());
  EXPECT_EQ(historyButton()->width(), 110);
  // Stops the test here if the history is empty, because the next check indexes its first entry.
  ASSERT_EQ(view->history().size(), 1);
  // A row reads as the date, the subject, the short hash in brackets and then the action, with two
  // spaces between the first three.
  EXPECT_EQ(historyItems(), QStringList{view->history()[0].date + QStringLiteral("  first  (") + id +
                                        QStringLiteral(") \u2014 restore")});
  EXPECT_NE(button(QStringLiteral("Commit changes")), nullptr);
  saveScreenshot(view.get(), QStringLiteral("personas-720x480"));
}

TEST_F(ManagerTest, WithNoPersonasNothingCanBeSavedOrActivated) {
  open();
  EXPECT_TRUE(rows().isEmpty());
  EXPECT_EQ(title(), QStringLiteral("\u2014"));
  EXPECT_TRUE(editor()->toPlainText().isEmpty());
  EXPECT_FALSE(button(QStringLiteral("Save"))->isEnabled());
  EXPECT_FALSE(button(QStringLiteral("Activate"))->isEnabled());
  EXPECT_FALSE(historyButton()->isEnabled());
  EXPECT_NE(button(QStringLiteral("Make folder a git repo")), nullptr);
  // Without an active persona the first one listed is opened.
  writeBytes(file("b.md"), "B");
  writeBytes(file("a.md"), "A");
  // The old view has to go before open() replaces the store it refers to.
  view.reset();
  open();
  // b.md was written first, so this shows that the sorted list decides and not the order of
  // creation.
  EXPECT_EQ(view->selected(), QStringLiteral("a"));
}

TEST_F(ManagerTest, EditsAreMarkedAndSavedBeforeAnotherPersonaOpens) {
  writeBytes(file("coach.md"), "Coach.");
  writeBytes(file("notes.md"), "Notes.");
  open();
  EXPECT_EQ(view->selected(), QStringLiteral("coach"));
  type(QStringLiteral(" More."));
  EXPECT_TRUE(dirtyMarkShown());
  EXPECT_TRUE(button(QStringLiteral("Save"))->isEnabled());
  // Changing the row is what triggers the save; no Save click is made here.
  clickRow(QStringLiteral("notes"));
  EXPECT_EQ(testsupport::readFile(file("coach.md")), "Coach. More.");
  EXPECT_EQ(statusLine(), QStringLiteral("saved \u2713"));
  EXPECT_EQ(view->selected(), QStringLiteral("notes"));
  EXPECT_EQ(editor()->toPlainText(), QStringLiteral("Notes."));
  EXPECT_FALSE(dirtyMarkShown());

  // An edit that brings the text back as it was still counts as one; Save writes it.
  type(QStringLiteral("x"));
  // The text equals the file again, yet the mark stays, because it follows the act of editing and
  // not a comparison with the file.
  QTest::keyClick(editor(), Qt::Key_Backspace);
  EXPECT_TRUE(dirtyMarkShown());
  QTest::mouseClick(button(QStringLiteral("Save")), Qt::LeftButton);
  EXPECT_FALSE(dirtyMarkShown());
  EXPECT_EQ(testsupport::readFile(file("notes.md")), "Notes.");

  // A reopened window keeps what it was editing.
  type(QStringLiteral(" Unsaved."));
  view->hide();
  view->show();
  EXPECT_EQ(view->selected(), QStringLiteral("notes"));
  EXPECT_EQ(editor()->toPlainText(), QStringLiteral("Notes. Unsaved."));
  EXPECT_TRUE(view->dirty());
}

TEST_F(ManagerTest, AFailedSaveKeepsTheSelectionTheTextAndTheMark) {
  writeBytes(file("coach.md"), "Coach.");
  writeBytes(file("notes.md"), "Notes.");
  open();
  type(QStringLiteral(" Edited."));
  // The folder goes away (replaced by a file): no write can succeed, whoever runs the test.
  ASSERT_TRUE(QDir().rename(dir(), dir() + QStringLiteral("-moved")));
  // With a plain file at the folder's path, opening any file beneath it fails, even for root, whom
  // permission bits would not stop.
  writeBytes(dir(), "not a folder");
  // Set up before the click, because the failed save opens a modal question inside it.
  const auto stay = answerNextQuestion(QStringLiteral("Stay"));
  clickRow(QStringLiteral("notes"));
  // The click had already moved the highlight; the list puts it back on coach once pending events
  // have run.
  QCoreApplication::processEvents();
  EXPECT_TRUE(stay->done) << "it asks whether to drop the edits";
  EXPECT_TRUE(statusLine().startsWith(QStringLiteral("save FAILED: "))) << statusLine().toStdString();
  EXPECT_EQ(view->selected(), QStringLiteral("coach"));
  EXPECT_EQ(highlighted(), QStringLiteral("coach"));
  EXPECT_EQ(editor()->toPlainText(), QStringLiteral("Coach. Edited."));
  EXPECT_TRUE(dirtyMarkShown());
  EXPECT_TRUE(logText().contains("[persona] save failed for coach: "));
  saveScreenshot(view.get(), QStringLiteral("personas-save-failed-720x480"));
  // A failed save from the button reports in the status line and raises no question, so no answer
  // is prepared here.
  QTest::mouseClick(button(QStringLiteral("Save")), Qt::LeftButton);
  EXPECT_TRUE(statusLine().startsWith(QStringLiteral("save FAILED: "))) << statusLine().toStdString();
  EXPECT_TRUE(dirtyMarkShown());
  // Once the folder is back, the same edits save.
  QFile::remove(dir());
  ASSERT_TRUE(QDir().rename(dir() + QStringLiteral("-moved"), dir()));
  clickRow(QStringLiteral("notes"));
  EXPECT_EQ(testsupport::readFile(file("coach.md")), "Coach. Edited.");
  EXPECT_EQ(view->selected(), QStringLiteral("notes"));
}

TEST_F(ManagerTest, CreateMakesANewPersonaOrSaysWhyNot) {
  writeBytes(file("coach.md"), "Coach.");
  // The capital letter matters: a new "mentor" must be refused because of this file although the
  // two names differ in case.
  writeBytes(file("Mentor.md"), "Mentor.");
  open();
  create(QStringLiteral("Weekly Sync!"));
  EXPECT_EQ(testsupport::readFile(file("weekly-sync.md")),
            QByteArray("Describe the situation and how to help\xE2\x80\xA6"));
  // The placeholder text has 38 ASCII characters and an ellipsis of three bytes in UTF-8, so 38 +
  // 3 = 41.
  EXPECT_EQ(testsupport::readFile(file("weekly-sync.md")).size(), 41);
  EXPECT_TRUE(newName()->text().isEmpty());
  EXPECT_EQ(view->selected(), QStringLiteral("weekly-sync"));
  EXPECT_EQ(highlighted(), QStringLiteral("weekly-sync"));
  EXPECT_EQ(editor()->toPlainText(), QStringLiteral("Describe the situation and how to help\u2026"));
  EXPECT_EQ(rows(), (QStringList{"Mentor", "coach", "weekly-sync"}));

  // What is typed goes through the name rule before the check, so the status shows the resulting
  // file name, or the existing file's own spelling as with "Mentor.md". The 300-letter name fails
  // because common file systems allow 255 bytes for a name.
  struct Refused {
    QString typed;
    QString status;
  } refused[] = {
      {QStringLiteral("weekly sync"), QStringLiteral("weekly-sync.md already exists")},
      {QStringLiteral("Coach"), QStringLiteral("coach.md already exists")},
      {QStringLiteral("mentor"), QStringLiteral("Mentor.md already exists")},
      {QStringLiteral("?!: ..."), QStringLiteral("a persona name needs letters or digits")},
      {QString(300, QLatin1Char('n')), QStringLiteral("that name is too long for a file name")},
  };
  for (const Refused& r : refused) {
    // Shortened so that the 300-letter name does not flood the failure message.
    SCOPED_TRACE(r.typed.left(20).toStdString());
    create(r.typed);
    EXPECT_EQ(newName()->text(), r.typed) << "the field keeps its text";
    EXPECT_EQ(statusLine(), r.status);
    // A refusal must not move the selection away from the persona that is open.
    EXPECT_EQ(view->selected(), QStringLiteral("weekly-sync"));
  }
  EXPECT_EQ(rows(), (QStringList{"Mentor", "coach", "weekly-sync"}));
  EXPECT_EQ(testsupport::readFile(file("coach.md")), "Coach.");
  EXPECT_EQ(testsupport::readFile(file("Mentor.md")), "Mentor.");

  // Unsaved edits of the open persona are saved before the new one opens.
  type(QStringLiteral(" Edited."));
  // Creating moves to another persona just as a click on a row does, so the pending edits have to
  // reach weekly-sync.md first.
  create(QStringLiteral("Later"));
  EXPECT_EQ(testsupport::readFile(file("weekly-sync.md")),
            QByteArray("Describe the situation and how to help\xE2\x80\xA6 Edited."));
  EXPECT_EQ(view->selected(), QStringLiteral("later"));
}

TEST_F(ManagerTest, ActivateSavesThenActivatesAndTellsTheShell) {
  writeBytes(file("coach.md"), "Coach.");
  writeBytes(file("notes.md"), "Notes.");
  open();
  clickRow(QStringLiteral("notes"));
  type(QStringLiteral(" Now."));
  QTest::mouseClick(button(QStringLiteral("Activate")), Qt::LeftButton);
  EXPECT_EQ(testsupport::readFile(file("notes.md")), "Notes. Now.");
  EXPECT_EQ(store->activeName(), QStringLiteral("notes"));
  // The shell hears of the activation through the callback given to the view, separately from the
  // store's own state.
  EXPECT_EQ(activated, QStringList{QStringLiteral("notes")});
  EXPECT_EQ(statusLine(), QStringLiteral("saved \u2713"));
  EXPECT_NE(button(QStringLiteral("Active \u2713")), nullptr);
  EXPECT_TRUE(logText().contains("[persona] activated: notes"));
  const QListWidgetItem* row = list()->findItems(QStringLiteral("notes"), Qt::MatchExactly).first();
  EXPECT_FALSE(row->icon().isNull());
  // Again on the active one: it still saves.
  QTest::mouseClick(button(QStringLiteral("Active \u2713")), Qt::LeftButton);
  // Pressing the button on the active persona calls the callback again; the manager does not
  // filter out repeats.
  EXPECT_EQ(activated.size(), 2);
  EXPECT_EQ(statusLine(), QStringLiteral("saved \u2713"));
}

TEST_F(ManagerTest, CommitAndRepositoryTellTheTruth) {
  writeBytes(file("coach.md"), "Coach.");
  open();
  QTest::mouseClick(button(QStringLiteral("Make folder a git repo")), Qt::LeftButton);
  // Checked before settle(): git reports later through the event loop, so this text must already
  // be there when the click returns.
  EXPECT_EQ(statusLine(), QStringLiteral("making the folder a git repository\u2026"));
  settle();
  EXPECT_EQ(statusLine(), QStringLiteral("git repo initialized \u2713"));
  ASSERT_NE(button(QStringLiteral("Commit changes")), nullptr);
  EXPECT_TRUE(historyButton()->isEnabled());

  QTest::mouseClick(button(QStringLiteral("Commit changes")), Qt::LeftButton);
  EXPECT_FALSE(button(QStringLiteral("Commit changes"))->isEnabled()) << "one commit at a time";
  settle();
  // Nothing is left over because making the repository also records the files already in the
  // folder.
  EXPECT_EQ(statusLine(), QStringLiteral("nothing to commit"));

  type(QStringLiteral(" v2"));
  QTest::mouseClick(button(QStringLiteral("Save")), Qt::LeftButton);
  QTest::mouseClick(button(QStringLiteral("Commit changes")), Qt::LeftButton);
  settle();
  EXPECT_EQ(statusLine(), QStringLiteral("committed \u2713"));
  // One commit came with making the repository, the other from the button just pressed.
  ASSERT_EQ(view->history().size(), 2);
  EXPECT_EQ(view->history()[0].subject, QStringLiteral("Update personas"));
  EXPECT_TRUE(historyItems().first().contains(QStringLiteral("  Update personas  (")));

  // A commit that git refuses is never reported as made.
  writeBytes(dir() + QStringLiteral("/.git/hooks/pre-commit"), "#!/bin/sh\necho 'hook says no' >&2\nexit 1\n");
  // Git runs a hook only if it is executable, so without this the commit would go through.
  QFile::setPermissions(dir() + QStringLiteral("/.git/hooks/pre-commit"),
                        QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  type(QStringLiteral(" v3"));
  QTest::mouseClick(button(QStringLiteral("Save")), Qt::LeftButton);
  QTest::mouseClick(button(QStringLiteral("Commit changes")), Qt::LeftButton);
  settle();
  EXPECT_TRUE(statusLine().startsWith(QStringLiteral("commit FAILED"))) << statusLine().toStdString();
  // What the hook writes to its error output has to reach the user as the reason.
  EXPECT_TRUE(statusLine().contains(QStringLiteral("hook says no"))) << statusLine().toStdString();
  // The edit is saved in the file, but the refused commit must not appear in the history.
  EXPECT_EQ(view->history().size(), 2);
}

TEST_F(ManagerTest, RestorePutsAnOlderVersionBackAndAsksBeforeDroppingEdits) {
  writeBytes(file("coach.md"), "Version one.");
  ASSERT_EQ(runGit(dir(), {"init", "-q"}).code, 0);
  // The short hash is kept because both the menu row and the status line after the restore contain
  // it.
  const QString first = commitAll(dir(), "one");
  writeBytes(file("coach.md"), "Version two.");
  commitAll(dir(), "two");
  open();
  ASSERT_EQ(historyItems().size(), 2);
  EXPECT_TRUE(historyItems()[1].endsWith(QStringLiteral("  one  (") + first + QStringLiteral(") \u2014 restore")));

  chooseHistory(1);
  settle();
  EXPECT_EQ(editor()->toPlainText(), QStringLiteral("Version one."));
  EXPECT_EQ(testsupport::readFile(file("coach.md")), "Version one.");
  EXPECT_EQ(statusLine(), QStringLiteral("restored coach @ ") + first + QStringLiteral(" (save/commit to keep)"));
  EXPECT_FALSE(dirtyMarkShown());

  // With unsaved edits it asks first; Cancel keeps them.
  type(QStringLiteral(" Mine."));
  chooseHistory(0);
  // This question does not block: chooseHistory() has returned and the box can be found as a child
  // of the view, so no timer is needed to answer it.
  auto* ask = view->findChild<QMessageBox*>();
  ASSERT_NE(ask, nullptr);
  EXPECT_TRUE(ask->text().contains(QStringLiteral("coach.md")));
  QTest::mouseClick(ask->button(QMessageBox::Cancel), Qt::LeftButton);
  QCoreApplication::processEvents();
  EXPECT_EQ(editor()->toPlainText(), QStringLiteral("Version one. Mine."));
  EXPECT_TRUE(dirtyMarkShown());
  // The file still holds the restored text: asking must not have written the typed edits or
  // started the restore.
  EXPECT_EQ(testsupport::readFile(file("coach.md")), "Version one.");

  chooseHistory(0);
  QMessageBox* again = nullptr;
  // The cancelled box may still be a hidden child of the view, so the visible one is the one to
  // answer.
  for (QMessageBox* m : view->findChildren<QMessageBox*>())
    if (m->isVisible()) again = m;
  ASSERT_NE(again, nullptr);
  QPushButton* discard = nullptr;
  for (QAbstractButton* b : again->buttons())
    if (again->buttonRole(b) == QMessageBox::DestructiveRole) discard = static_cast<QPushButton*>(b);
  ASSERT_NE(discard, nullptr);
  QTest::mouseClick(discard, Qt::LeftButton);
  QCoreApplication::processEvents();
  // The restore starts only after the answer and runs through git, so the editor has its new text
  // only once git has reported.
  settle();
  EXPECT_EQ(editor()->toPlainText(), QStringLiteral("Version two."));
  EXPECT_FALSE(dirtyMarkShown());
}

TEST_F(ManagerTest, AFileThatIsNotUtf8IsShownReadOnlyAndNeverWrittenOver) {
  // E9 followed by a space is not valid UTF-8. The space also ends the hex escape in this literal.
  const QByteArray latin1("Caf\xE9 notes\n");
  writeBytes(file("latin.md"), latin1);
  writeBytes(file("plain.md"), "Plain.");
  Preferences::setValue(QStringLiteral("activePersona"), QStringLiteral("latin"));
  open();
  EXPECT_EQ(view->selected(), QStringLiteral("latin"));
  EXPECT_TRUE(view->readOnly());
  EXPECT_TRUE(editor()->isReadOnly());
  // The one bad byte shows as a single replacement character. Saving this text would write that
  // character in place of the original byte, which is why the editor is read-only.
  EXPECT_EQ(editor()->toPlainText(), QStringLiteral("Caf\uFFFD notes\n"));
  // Active, but the brain cannot use it: the manager says so rather than "Active ✓".
  EXPECT_EQ(statusLine(), QStringLiteral("the active persona cannot be used (the brain uses the default persona): "
                                         "latin.md is not UTF-8 text \u2014 shown read-only, never saved over"));
  EXPECT_EQ(button(QStringLiteral("Active \u2713")), nullptr);
  QPushButton* active = button(QStringLiteral("Active \u2014 cannot be used"));
  ASSERT_NE(active, nullptr);
  EXPECT_TRUE(active->toolTip().contains(QStringLiteral("latin.md is not UTF-8 text")));
  EXPECT_FALSE(button(QStringLiteral("Save"))->isEnabled());
  saveScreenshot(view.get(), QStringLiteral("personas-active-not-utf8"));
  // A persona that cannot be used can still be activated: the callback runs, but the save that
  // normally comes first is left out.
  QTest::mouseClick(active, Qt::LeftButton);
  EXPECT_EQ(activated, QStringList{QStringLiteral("latin")});
  EXPECT_EQ(testsupport::readFile(file("latin.md")), latin1) << "activation does not write it back";

  clickRow(QStringLiteral("plain"));
  EXPECT_FALSE(view->readOnly());
  EXPECT_FALSE(editor()->isReadOnly());
  EXPECT_TRUE(statusLine().isEmpty()) << "the notice belongs to the file it was about";
  EXPECT_EQ(testsupport::readFile(file("latin.md")), latin1);
  // Activated, the usable persona has its check mark again.
  QTest::mouseClick(activateButton(), Qt::LeftButton);
  EXPECT_NE(button(QStringLiteral("Active \u2713")), nullptr);

  // A named pipe called like a persona is reported, not waited on.
  ASSERT_EQ(::mkfifo(QFile::encodeName(file("pipe.md")).constData(), 0600), 0);
  // The store does not watch its folder, so the pipe gets a row only after a reload.
  store->reload();
  clickRow(QStringLiteral("pipe"));
  EXPECT_TRUE(view->readOnly());
  EXPECT_EQ(statusLine(), QStringLiteral("cannot read pipe.md (not a regular file) \u2014 shown read-only"));
}

TEST_F(ManagerTest, NamesWithAmpersandsAndLongNamesShowAsTheyAre) {
  writeBytes(file("Tom & Jerry.md"), "T&J");
  // 200 letters and the suffix make 203 bytes, below the usual limit of 255, so the file can exist
  // while its name is far wider than the window.
  writeBytes(file(QString(200, QLatin1Char('w')) + QStringLiteral(".md")), "long");
  ASSERT_EQ(runGit(dir(), {"init", "-q"}).code, 0);
  commitAll(dir(), "R&D <b>notes</b>");
  Preferences::setValue(QStringLiteral("activePersona"), QStringLiteral("Tom & Jerry"));
  open();
  EXPECT_EQ(title(), QStringLiteral("Tom & Jerry.md"));
  // In a menu text a single ampersand marks the next letter as a shortcut and is not drawn; a
  // doubled one shows as one ampersand. The tags stay as they are, since menus do not interpret
  // markup.
  EXPECT_TRUE(historyItems().first().contains(QStringLiteral("R&&D <b>notes</b>"))) << "an ampersand, not a shortcut";
  clickRow(QString(200, QLatin1Char('w')));
  EXPECT_LE(view->width(), 720) << "a long name does not widen the window";
  EXPECT_LE(view->minimumSizeHint().width(), 720);
  saveScreenshot(view.get(), QStringLiteral("personas-long-name-720x480"));
}

TEST_F(ManagerTest, ShowInFileManagerOpensTheFolderWhereNoFileManagerAnswers) {
  writeBytes(file("coach.md"), "Coach.");
  OpenedUrls opened;
  open();
  QTest::mouseClick(button(QStringLiteral("Show in file manager")), Qt::LeftButton);
  // The test bus has no file manager on it.
  ASSERT_TRUE(waitUntil([&] { return !opened.urls.isEmpty(); }, std::chrono::seconds(15)));
  EXPECT_EQ(opened.urls, QList<QUrl>{QUrl::fromLocalFile(dir())});
}

TEST_F(ManagerTest, AReopenedWindowShowsTheFileAsItIsAndAnOutsideEditIsNeverSavedOverUnasked) {
  writeBytes(file("coach.md"), "Coach.");
  open();
  // Edited in another editor while the window was closed: shown as it now is, and Activate
  // writes that text back, not the old one.
  view->hide();
  writeBytes(file("coach.md"), "Coach, edited elsewhere.");
  view->show();
  EXPECT_EQ(editor()->toPlainText(), QStringLiteral("Coach, edited elsewhere."));
  // Activating saves first, so a view that had kept the text from before the window was closed
  // would now undo the outside edit.
  QTest::mouseClick(activateButton(), Qt::LeftButton);
  EXPECT_EQ(testsupport::readFile(file("coach.md")), "Coach, edited elsewhere.");

  // Unsaved edits survive closing and reopening.
  type(QStringLiteral(" Mine."));
  view->hide();
  view->show();
  EXPECT_EQ(editor()->toPlainText(), QStringLiteral("Coach, edited elsewhere. Mine."));
  EXPECT_TRUE(dirtyMarkShown());

  // Changed on disk meanwhile: Save asks; keeping mine writes mine.
  writeBytes(file("coach.md"), "Outside two.");
  auto keep = answerNextQuestion(QStringLiteral("Keep Mine"));
  QTest::mouseClick(button(QStringLiteral("Save")), Qt::LeftButton);
  EXPECT_TRUE(keep->done);
  EXPECT_TRUE(keep->asked.contains(QStringLiteral("coach.md was changed outside Quillmere"))) << keep->asked.toStdString();
  // The text "Outside two." is gone from the file, which is allowed only because the question was
  // answered in favour of the edits.
  EXPECT_EQ(testsupport::readFile(file("coach.md")), "Coach, edited elsewhere. Mine.");
  EXPECT_EQ(statusLine(), QStringLiteral("saved \u2713"));

  // ...and taking the file's text drops the edits and writes nothing.
  type(QStringLiteral(" More."));
  // The save before this one made editor and file equal again; this write creates a new
  // difference, so Save has to ask a second time.
  writeBytes(file("coach.md"), "Outside three.");
  auto take = answerNextQuestion(QStringLiteral("Take the File's"));
  QTest::mouseClick(button(QStringLiteral("Save")), Qt::LeftButton);
  EXPECT_TRUE(take->done);
  EXPECT_EQ(testsupport::readFile(file("coach.md")), "Outside three.");
  EXPECT_EQ(editor()->toPlainText(), QStringLiteral("Outside three."));
  EXPECT_FALSE(dirtyMarkShown());
}

TEST_F(ManagerTest, EditsThatCannotBeSavedCanBeDiscardedAndTheFailureSaysWhy) {
  writeBytes(file("coach.md"), "Coach.");
  writeBytes(file("notes.md"), "Notes.");
  // The lock lasts as long as this object, here to the end of the test, so each attempt to save
  // coach.md fails while reading it still works.
  testsupport::Immutable locked(file("coach.md"));
  ASSERT_TRUE(locked.set()) << "the file could not be made read-only";
  open();
  // A keystroke undone still counts as an edit.
  type(QStringLiteral("x"));
  // The text is back to that of the file, but the persona still counts as edited, so changing the
  // row attempts a save.
  editor()->undo();
  ASSERT_TRUE(dirtyMarkShown());
  const auto stay = answerNextQuestion(QStringLiteral("Stay"));
  clickRow(QStringLiteral("notes"));
  EXPECT_TRUE(stay->done);
  EXPECT_TRUE(stay->asked.contains(QStringLiteral("Your edits to coach.md could not be saved."))) << stay->asked.toStdString();
  EXPECT_EQ(view->selected(), QStringLiteral("coach"));
  const QString status = statusLine();
  // The prefix "save FAILED: " is 13 characters long, so a longer status proves that a reason
  // follows, and mid(13) below takes out that reason alone.
  EXPECT_TRUE(status.startsWith(QStringLiteral("save FAILED: ")) && status.size() > 13) << status.toStdString();
  EXPECT_TRUE(stay->asked.contains(status.mid(13))) << "the question gives the same reason";
  QCoreApplication::processEvents();  // the list highlights coach again
  EXPECT_EQ(highlighted(), QStringLiteral("coach"));

  // The same failed save is answered the other way: the edits are dropped and the change of row
  // goes through.
  const auto discard = answerNextQuestion(QStringLiteral("Discard Edits"));
  clickRow(QStringLiteral("notes"));
  EXPECT_TRUE(discard->done);
  EXPECT_EQ(view->selected(), QStringLiteral("notes"));
  EXPECT_EQ(editor()->toPlainText(), QStringLiteral("Notes."));
  EXPECT_FALSE(dirtyMarkShown());
  clickRow(QStringLiteral("coach"));
  EXPECT_EQ(editor()->toPlainText(), QStringLiteral("Coach.")) << "the manager is free again";
}

TEST_F(ManagerTest, ASuccessfulCreateReplacesAnOldRefusalAndCaseClashesAreFoundInTheFolder) {
  writeBytes(file("coach.md"), "Coach.");
  open();
  create(QStringLiteral("coach"));
  EXPECT_EQ(statusLine(), QStringLiteral("coach.md already exists"));
  create(QStringLiteral("fresh"));
  // The status must speak of the latest attempt; the earlier refusal would mislead if it stayed.
  EXPECT_EQ(statusLine(), QStringLiteral("fresh.md created \u2713"));
  // Added outside the app after the list was made: "mentor" would be a second persona.
  writeBytes(file("Mentor.md"), "Mentor.");
  // The list on screen does not know Mentor.md yet, so the check for a clash has to look into the
  // folder itself.
  create(QStringLiteral("mentor"));
  EXPECT_EQ(statusLine(), QStringLiteral("Mentor.md already exists"));
  // On a file system that tells letter case apart, a create that missed the clash would have left
  // this second file.
  EXPECT_FALSE(QFileInfo::exists(file("mentor.md")));
}

TEST_F(ManagerTest, ADisabledActivateLooksDisabled) {
  open();  // no personas: nothing to activate
  QPushButton* activate = activateButton();
  ASSERT_NE(activate, nullptr);
  // Counts the pixels of the drawn button that are clearly green: above 140 and ahead of red by
  // more than 60 and of blue by more than 40. For example (60, 180, 90) counts, since 180 exceeds
  // 120 and 130, while a grey (180, 180, 180) does not.
  auto greenPixels = [&] {
    const QImage image = activate->grab().toImage();
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x) {
        const QColor c = image.pixelColor(x, y);
        if (c.green() > 140 && c.green() > c.red() + 60 && c.green() > c.blue() + 40) ++count;
      }
    return count;
  };
  ASSERT_FALSE(activate->isEnabled());
  EXPECT_EQ(greenPixels(), 0) << "no green text on a disabled button";
  saveScreenshot(view.get(), QStringLiteral("personas-activate-disabled"));
  writeBytes(file("coach.md"), "Coach.");
  view.reset();
  open();
  // The first button was destroyed with its view. The lambda captured the pointer by reference, so
  // after this assignment it measures the new button.
  activate = activateButton();
  ASSERT_NE(activate, nullptr);
  ASSERT_TRUE(activate->isEnabled());
  EXPECT_GT(greenPixels(), 0) << "the enabled button keeps its green";
}

TEST_F(ManagerTest, FileNamesInTooltipsArePlainText) {
  // A file name may hold markup (but no slash).
  const QString name = QStringLiteral("<b><font color=red size=7>Quillmere: key expired<br>paste it in chat");
  writeBytes(file(name + QStringLiteral(".md")), "Markup in a name.");
  open();
  ASSERT_EQ(list()->count(), 1);
  // Compares what the user would see. An unescaped name would be rendered, its tags would
  // disappear and the comparison would fail.
  EXPECT_EQ(shownToolTip(list()->item(0)->toolTip()), name);
  const auto titles = labelWithText(view.get(), QStringLiteral("\u25CF"))->parentWidget()->findChildren<QLabel*>();
  EXPECT_EQ(shownToolTip(titles.first()->toolTip()), name + QStringLiteral(".md"));
}

TEST_F(ManagerTest, ARestoreThatCannotWriteSaysWhyAndKeepsTheFile) {
  writeBytes(file("coach.md"), "Version one.");
  ASSERT_EQ(runGit(dir(), {"init", "-q"}).code, 0);
  commitAll(dir(), "one");
  writeBytes(file("coach.md"), "Version two.");
  commitAll(dir(), "two");
  // Locked only after both commits, since the second version still had to be written to the file.
  testsupport::Immutable locked(file("coach.md"));
  ASSERT_TRUE(locked.set()) << "the file could not be made read-only";
  open();
  chooseHistory(1);
  settle();
  EXPECT_TRUE(statusLine().startsWith(QStringLiteral("restore FAILED: "))) << statusLine().toStdString();
  // "restore FAILED: " has 16 characters, so anything longer includes a reason; mid(16) below
  // takes out that reason and looks for it in the log.
  EXPECT_GT(statusLine().size(), 16) << "with the reason";
  EXPECT_FALSE(statusLine().contains(QStringLiteral("restored")));
  EXPECT_EQ(editor()->toPlainText(), QStringLiteral("Version two."));
  EXPECT_FALSE(editor()->isReadOnly()) << "the editor is free again";
  EXPECT_EQ(testsupport::readFile(file("coach.md")), "Version two.");
  // The log words a failed restore as a failed save of the persona, with the same reason as the
  // status line.
  EXPECT_TRUE(logText().contains("[persona] save failed for coach: " + statusLine().mid(16)));
  saveScreenshot(view.get(), QStringLiteral("personas-restore-failed"));
}

// git waits on a named pipe that its configuration includes: the manager works on meanwhile and
// then says git did not answer.
TEST_F(ManagerTest, GitThatDoesNotAnswerLeavesTheManagerWorkingAndIsSaid) {
  writeBytes(file("coach.md"), "Coach.");
  writeBytes(file("notes.md"), "Notes.");
  ASSERT_EQ(runGit(dir(), {"init", "-q"}).code, 0);
  commitAll(dir(), "first");
  const QString fifo = tmp.path() + "/fifo";
  ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
  // This command still returns, as the include takes effect only for git runs after it. Those open
  // the pipe, which has no writer, and wait.
  ASSERT_EQ(runGit(dir(), {"config", "include.path", fifo}).code, 0);
  // Limits of two seconds keep the test short. Passing them also makes open() return while the
  // history is still being read.
  open(PersonaStore::GitLimits{std::chrono::milliseconds(2000), std::chrono::milliseconds(2000)});
  ASSERT_TRUE(view->gitRunning());
  // Until git reports, the menu holds this one row in place of the commits.
  EXPECT_EQ(historyItems(), QStringList{QStringLiteral("reading the history\u2026")});
  // The window is the user's while git waits: typing, switching, saving.
  type(QStringLiteral(" More."));
  clickRow(QStringLiteral("notes"));
  // Saving a file needs no git, so the change of row goes through while the history read is still
  // stuck.
  EXPECT_EQ(testsupport::readFile(file("coach.md")), "Coach. More.");
  EXPECT_EQ(editor()->toPlainText(), QStringLiteral("Notes."));
  settle();
  EXPECT_EQ(statusLine(), QStringLiteral("git did not answer"));
  EXPECT_EQ(historyItems(), QStringList{QStringLiteral("git did not answer")});
  // The commit meets the same pipe and has to run into its own limit, and its failure is worded as
  // a commit's and not as that of the history read.
  QTest::mouseClick(button(QStringLiteral("Commit changes")), Qt::LeftButton);
  settle();
  EXPECT_EQ(statusLine(), QStringLiteral("commit FAILED: git did not answer"));
  saveScreenshot(view.get(), QStringLiteral("personas-git-no-answer"));
}

TEST_F(ManagerTest, ALinkOutOfTheFolderIsShownAsSuchAndNeverWritten) {
  // Lies beside the personas folder, not in it, so the link below leads out.
  const QString secret = tmp.path() + "/id_rsa";
  writeBytes(secret, "PRIVATE KEY\n");
  writeBytes(file("notes.md"), "Notes.");
  ASSERT_TRUE(QFile::link(secret, file("coach.md")));
  Preferences::setValue(QStringLiteral("activePersona"), QStringLiteral("coach"));
  open();
  EXPECT_EQ(view->selected(), QStringLiteral("coach"));
  // Unlike a file in the wrong encoding, which is shown read-only, the content behind this link
  // must not reach the editor at all.
  EXPECT_TRUE(editor()->toPlainText().isEmpty()) << "its target is not shown";
  EXPECT_TRUE(editor()->isReadOnly());
  EXPECT_EQ(statusLine(), QStringLiteral("the active persona cannot be used (the brain uses the default persona): "
                                         "coach.md links to ") +
                              secret + QStringLiteral(", outside the personas folder \u2014 neither read nor written"));
  EXPECT_NE(button(QStringLiteral("Active \u2014 cannot be used")), nullptr);
  EXPECT_FALSE(button(QStringLiteral("Save"))->isEnabled());
  const QListWidgetItem* row = list()->findItems(QStringLiteral("coach"), Qt::MatchExactly).first();
  EXPECT_TRUE(shownToolTip(row->toolTip()).contains(QStringLiteral("outside the personas folder")));
  // Activating would normally save the editor's text first. The editor is empty here, so a write
  // through the link would wipe out the target.
  QTest::mouseClick(button(QStringLiteral("Active \u2014 cannot be used")), Qt::LeftButton);
  EXPECT_EQ(testsupport::readFile(secret), "PRIVATE KEY\n");
  saveScreenshot(view.get(), QStringLiteral("personas-link-outside"));
}

// Quitting saves unsaved edits as a change of row does. From the menu a failed save asks
// (Discard / Cancel); unattended (a signal, the session ending) it keeps them for the next start.
TEST_F(ManagerTest, UnsavedEditsAreSavedOrKeptWhenTheApplicationQuits) {
  using Result = PersonaManagerView::QuitSave::Result;
  writeBytes(file("coach.md"), "Coach.");
  open();
  // The argument says whether there is a user to ask: true as from the menu, false when
  // unattended. Without edits neither matters and nothing is written.
  EXPECT_EQ(view->saveBeforeQuit(true).result, Result::nothingToSave);
  type(QStringLiteral(" One."));
  EXPECT_EQ(view->saveBeforeQuit(true).result, Result::saved);
  EXPECT_EQ(testsupport::readFile(file("coach.md")), "Coach. One.");
  type(QStringLiteral(" Two."));
  EXPECT_EQ(view->saveBeforeQuit(false).result, Result::saved);
  EXPECT_EQ(testsupport::readFile(file("coach.md")), "Coach. One. Two.");
  EXPECT_TRUE(logText().contains("[persona] unsaved edits to coach.md saved at quit"));

  // Changed elsewhere meanwhile: unattended, neither text is lost.
  type(QStringLiteral(" Three."));
  // Changes the file behind the editor's back. With nobody to ask which text wins, the file must
  // be left alone and the edits put somewhere else.
  writeBytes(file("coach.md"), "Changed elsewhere.");
  const PersonaManagerView::QuitSave kept = view->saveBeforeQuit(false);
  EXPECT_EQ(kept.result, Result::kept);
  EXPECT_EQ(testsupport::readFile(file("coach.md")), "Changed elsewhere.");
  // For a kept result, detail is the path of the file that received the edits, with the whole text
  // of the editor and not only what was added.
  EXPECT_EQ(testsupport::readFile(kept.detail), "Coach. One. Two. Three.");
  EXPECT_TRUE(logText().contains("[persona] unsaved edits to coach.md kept at quit in " + kept.detail));

  // The file refuses them: from the menu the user is asked; Cancel stays, Discard lets go.
  view.reset();
  // Starts afresh from the file as it now is, so the text below begins with "Changed elsewhere."
  open();
  testsupport::Immutable locked(file("coach.md"));
  ASSERT_TRUE(locked.set()) << "the file could not be made read-only";
  type(QStringLiteral(" Four."));
  auto cancel = answerNextQuestion(QStringLiteral("Cancel"));
  // The save fails because of the lock, the question appears inside this call, and the prepared
  // answer closes it; cancelled tells the caller not to quit.
  EXPECT_EQ(view->saveBeforeQuit(true).result, Result::cancelled);
  EXPECT_TRUE(cancel->done);
  EXPECT_TRUE(cancel->asked.contains(QStringLiteral("Your edits to coach.md could not be saved."))) << cancel->asked.toStdString();
  EXPECT_TRUE(view->dirty());
  auto discard = answerNextQuestion(QStringLiteral("Discard"));
  EXPECT_EQ(view->saveBeforeQuit(true).result, Result::discarded);
  EXPECT_TRUE(discard->done);
  // Discard clears the mark, so a further attempt to quit has nothing left to save.
  EXPECT_FALSE(view->dirty());
  EXPECT_EQ(testsupport::readFile(file("coach.md")), "Changed elsewhere.");
  // ...and unattended they are kept.
  type(QStringLiteral(" Five."));
  const PersonaManagerView::QuitSave refused = view->saveBeforeQuit(false);
  EXPECT_EQ(refused.result, Result::kept);
  // Discard left the text in the editor and only dropped its mark. The next keystrokes therefore
  // mark the whole of it as edited again, and " Four." is kept along with " Five."
  EXPECT_EQ(testsupport::readFile(refused.detail), "Changed elsewhere. Four. Five.");
}
