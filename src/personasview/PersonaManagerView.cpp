/*
 * Lets the user list, create, edit, activate and restore personas, and saves or rescues unsaved
 * edits at quit. selected_ names the persona in the editor; loadSelected() fills the editor from
 * its file, while showStore() and showHeader() paint the list, title and buttons from the store
 * and the flags. An edit sets dirty_. Since loadSelected() drops the editor's text, unsaved edits
 * must be saved or given up before it runs. Git work is handed to the store and answered later by
 * callbacks, which first check that the window still exists.
 */
#include "personasview/PersonaManagerView.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QPointer>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QShortcut>
#include <QSignalBlocker>
#include <QSplitter>
#include <QStandardPaths>
#include <QTextBoundaryFinder>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>

#include "core/Log.h"
#include "core/Text.h"
#include "personas/PersonaStore.h"
#include "ui/UiStyle.h"

using UiStyle::Tint;

namespace {

const QString& kTag = PersonaStore::logTag;
// A new file starts with this text rather than empty, because for an empty active file the brain
// falls back to the default persona.
const QString kNewPersonaText = QStringLiteral("Describe the situation and how to help\u2026");
// The longest file name the usual Linux file systems accept, in bytes.
constexpr int kMaxFileNameBytes = 255;

// Auto-default is off because inside a dialog Qt would otherwise let Enter, typed in a field,
// press one of these buttons.
QPushButton* leftButton(const QString& text, const QIcon& icon, QWidget* parent) {
  auto* b = new QPushButton(icon, text, parent);
  b->setFont(UiStyle::font(11));
  b->setAutoDefault(false);
  return b;
}

// A one-line label that may be narrower than its text: the text is then shortened in the middle.
class ElidedLabel : public QLabel {
 public:
  using QLabel::QLabel;
  // A one-line QLabel normally asks for the full width of its text, so a long name would push the
  // window wider. With 40 pixels as the least width the layout may squeeze the label; the height
  // still follows the font.
  QSize minimumSizeHint() const override { return {40, QLabel::minimumSizeHint().height()}; }

 protected:
  // Replaces QLabel's own painting, so an alignment or rich text set on the label has no effect on
  // what is drawn. text() keeps the whole name; only the drawn string is shortened, afresh for the
  // current width at each repaint.
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setPen(palette().color(QPalette::WindowText));
    p.drawText(contentsRect(), Qt::AlignLeft | Qt::AlignVCenter,
               fontMetrics().elidedText(text(), Qt::ElideMiddle, contentsRect().width()));
  }
};

// A list row's icon in its colour, and in the highlighted text's colour on a selected row.
QIcon rowIcon(const QString& name, const QColor& tint) {
  // The selected variant is added to the same icon under QIcon::Selected, so the list picks it for
  // the highlighted row by itself and no code has to swap icons when the selection moves.
  QIcon icon = UiStyle::icon(name, 13, tint);
  const QIcon selected = UiStyle::icon(name, 13, QApplication::palette().color(QPalette::HighlightedText));
  for (const QSize& size : selected.availableSizes()) icon.addPixmap(selected.pixmap(size), QIcon::Selected);
  return icon;
}

}  // namespace

// Turns typed text into a file name without its ".md": trimmed, lower-cased, spaces made dashes,
// and then only letters, numbers, dashes and underscores kept. "My Coach #2" becomes "my-coach-2".
// Dots and slashes are dropped, so "../x" becomes "x" and the result cannot name another folder.
// The result may be empty or hold dashes only; create() checks for that.
QString PersonaManagerView::sanitize(const QString& text) {
  // Lower-casing is the full Unicode mapping, the same in every locale.
  const QString lowered = Text::trimmed(text).toLower().replace(QLatin1Char(' '), QLatin1Char('-'));
  QString out;
  QTextBoundaryFinder clusters(QTextBoundaryFinder::Grapheme, lowered);
  qsizetype start = 0;
  // toNextBoundary() gives the end of the next cluster and -1 after the last, which ends the loop.
  // Going by cluster keeps a letter together with its combining marks: an "e" followed by U+0301
  // is one cluster and is kept whole.
  for (qsizetype end = clusters.toNextBoundary(); end >= 0; end = clusters.toNextBoundary()) {
    const QStringView cluster = QStringView(lowered).mid(start, end - start);
    start = end;
    if (cluster.isEmpty()) continue;
    if (cluster == u"-" || cluster == u"_") {
      out += cluster;
      continue;
    }
    // A character counts by its first code point: a letter or a number, with whatever marks follow.
    const char32_t first = cluster.toUcs4().value(0);
    if (QChar::isLetterOrNumber(first)) out += cluster;
  }
  return out;
}

// Both panes are built before the first showStore(), which uses widgets of both. No persona is
// loaded here; onShowing() picks one when the window is first shown.
PersonaManagerView::PersonaManagerView(PersonaStore& store, std::function<void(const QString&)> onActivate,
                                       QWidget* parent)
    : QWidget(parent), store_(store), onActivate_(std::move(onActivate)) {
  setWindowTitle(windowTitleText());
  setMinimumSize(680, 460);
  auto* root = new QHBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  auto* split = new QSplitter(Qt::Horizontal, this);
  split->setChildrenCollapsible(false);
  split->addWidget(buildLeftPane());
  split->addWidget(buildRightPane());
  split->setStretchFactor(0, 0);
  split->setStretchFactor(1, 1);
  split->setSizes({220, 500});
  root->addWidget(split);

  // The editor's Save key, as in any editor; like the button it does nothing without changes.
  auto* saveKey = new QShortcut(QKeySequence::Save, this);
  // The key works while the focus is in this widget or one of its children, so it does not fire
  // for other windows.
  saveKey->setContext(Qt::WidgetWithChildrenShortcut);
  connect(saveKey, &QShortcut::activated, this, [this] {
    if (save_->isEnabled()) saveSelected();
  });

  // selectRow() may save, and a save reloads the store, which can report a change from inside the
  // list's own selection signal. showStore() may then clear the list and delete the items being
  // handled, so in that case it waits for a zero timer, which runs once control is back in the
  // event loop.
  connect(&store_, &PersonaStore::changed, this, [this] {
    // A change reported while the list is handling a click is shown right after it.
    if (inSelection_)
      QTimer::singleShot(0, this, &PersonaManagerView::showStore);
    else
      showStore();
  });
  showStore();
}

QWidget* PersonaManagerView::buildLeftPane() {
  auto* pane = new QWidget(this);
  pane->setMinimumWidth(190);
  pane->setMaximumWidth(260);
  auto* column = new QVBoxLayout(pane);
  column->setContentsMargins(10, 10, 10, 10);
  column->setSpacing(8);

  QLabel* title = UiStyle::label(QStringLiteral("PERSONAS"), 10, QFont::Black, pane);
  UiStyle::setTextColor(title, UiStyle::color(Tint::secondary));
  column->addWidget(title);

  list_ = new QListWidget(pane);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setFont(UiStyle::font(12));
  list_->setIconSize(QSize(13, 13));
  list_->setTextElideMode(Qt::ElideMiddle);
  // A long name is shortened to the pane's width rather than scrolled sideways.
  list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list_->setUniformItemSizes(true);
  list_->setFrameShape(QFrame::NoFrame);
  list_->setSpacing(1);
  column->addWidget(list_, 1);
  connect(list_, &QListWidget::itemSelectionChanged, this, &PersonaManagerView::selectRow);

  auto* createRow = new QHBoxLayout;
  createRow->setSpacing(6);
  newName_ = new QLineEdit(pane);
  newName_->setPlaceholderText(QStringLiteral("new-persona-name"));
  newName_->setFont(UiStyle::font(11));
  createRow->addWidget(newName_, 1);
  auto* plus = new QToolButton(pane);
  plus->setIcon(UiStyle::icon(QStringLiteral("personas-plus"), 14, UiStyle::color(Tint::primary)));
  plus->setToolTip(QStringLiteral("Create a persona with this name"));
  createRow->addWidget(plus);
  column->addLayout(createRow);
  connect(plus, &QToolButton::clicked, this, &PersonaManagerView::create);

  auto* repo = new QVBoxLayout;
  repo->setSpacing(6);
  repo->addWidget(UiStyle::divider(pane));
  QPushButton* reveal =
      leftButton(QStringLiteral("Show in file manager"),
                 UiStyle::icon(QStringLiteral("settings-folder"), 14, UiStyle::color(Tint::primary)), pane);
  repo->addWidget(reveal, 0, Qt::AlignLeft);
  connect(reveal, &QPushButton::clicked, this, &PersonaManagerView::reveal);
  gitButton_ = leftButton(QString(), QIcon(), pane);
  repo->addWidget(gitButton_, 0, Qt::AlignLeft);
  // One button serves both actions. The store is asked again at the click, so the choice follows
  // the folder as it is now and not the button's text, which showStore() last set.
  connect(gitButton_, &QPushButton::clicked, this, [this] {
    if (store_.isGitRepository())
      commit();
    else
      makeRepository();
  });
  statusLabel_ = UiStyle::label(QString(), 10, QFont::Normal, pane);
  statusLabel_->setWordWrap(true);
  // Room for two lines from the start, so that a longer status does not move the list and the
  // buttons above it.
  statusLabel_->setText(QStringLiteral("\n"));
  // The two-line text is only there to be measured: its height becomes the label's minimum, and
  // the text is cleared again.
  statusLabel_->setMinimumHeight(statusLabel_->sizeHint().height());
  statusLabel_->clear();
  statusLabel_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  UiStyle::setTextColor(statusLabel_, UiStyle::color(Tint::secondary));
  repo->addWidget(statusLabel_);
  column->addLayout(repo);
  return pane;
}

QWidget* PersonaManagerView::buildRightPane() {
  auto* pane = new QWidget(this);
  pane->setMinimumWidth(420);
  auto* column = new QVBoxLayout(pane);
  column->setContentsMargins(10, 10, 10, 10);
  column->setSpacing(8);

  auto* header = new QHBoxLayout;
  header->setSpacing(8);
  // A long name is shortened in the middle instead of widening the window.
  title_ = new ElidedLabel(pane);
  title_->setTextFormat(Qt::PlainText);
  title_->setFont(UiStyle::monoFont(12, QFont::DemiBold));
  header->addWidget(title_);
  dirtyMark_ = UiStyle::label(QStringLiteral("\u25CF"), 12, QFont::Normal, pane);
  dirtyMark_->setToolTip(QStringLiteral("Unsaved edits"));
  UiStyle::setTextColor(dirtyMark_, UiStyle::color(Tint::orange));
  header->addWidget(dirtyMark_);
  header->addStretch(1);

  historyButton_ = new QToolButton(pane);
  historyButton_->setText(QStringLiteral("History"));
  historyButton_->setIcon(UiStyle::icon(QStringLiteral("personas-history"), 13, UiStyle::color(Tint::primary)));
  historyButton_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  historyButton_->setFont(UiStyle::font(11));
  historyButton_->setFixedWidth(110);
  historyButton_->setPopupMode(QToolButton::InstantPopup);
  historyMenu_ = new QMenu(historyButton_);
  historyButton_->setMenu(historyMenu_);
  // The menu is built each time it opens, from history_ as it is then. An answer from git that
  // arrives while it is open shows at the next opening.
  connect(historyMenu_, &QMenu::aboutToShow, this, &PersonaManagerView::fillHistoryMenu);
  header->addWidget(historyButton_);

  save_ = new QPushButton(QStringLiteral("Save"), pane);
  save_->setAutoDefault(false);
  header->addWidget(save_);
  connect(save_, &QPushButton::clicked, this, [this] { saveSelected(); });
  activate_ = new QPushButton(pane);
  activate_->setAutoDefault(false);
  UiStyle::setTextColor(activate_, UiStyle::color(Tint::green));
  header->addWidget(activate_);
  connect(activate_, &QPushButton::clicked, this, &PersonaManagerView::activate);
  column->addLayout(header);

  editor_ = new QPlainTextEdit(pane);
  editor_->setFont(UiStyle::monoFont(12, QFont::Normal));
  editor_->setFrameShape(QFrame::NoFrame);
  editor_->setStyleSheet(
      QStringLiteral("QPlainTextEdit { background: rgba(0, 0, 0, 0.15); border-radius: 8px; padding: 4px; }"));
  column->addWidget(editor_, 1);
  // loading_ keeps the text that loadSelected() puts in from counting as an edit. Once dirty_ is
  // set, further typing returns at once, so the header is repainted for the first change only and
  // not at each key.
  connect(editor_, &QPlainTextEdit::textChanged, this, [this] {
    if (loading_ || dirty_) return;
    // Any edit marks the persona, even one that brings back the text as it was.
    dirty_ = true;
    showHeader();
  });
  return pane;
}

void PersonaManagerView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Only the first showing picks the persona: a reopened window keeps what it was editing, and
  // shows it as the file now is unless it holds unsaved edits (the file may have been edited
  // elsewhere meanwhile).
  if (!shown_) {
    shown_ = true;
    onShowing();
  } else if (!dirty_) {
    loadSelected();
  }
}

// Picks the active persona, else the first in the list, else none. The active name is taken even
// when the list does not hold it; the editor then shows whatever loadSelected() finds for it.
void PersonaManagerView::onShowing() {
  const QString active = store_.activeName();
  if (!active.isEmpty())
    selected_ = active;
  else if (!store_.names().isEmpty())
    selected_ = store_.names().first();
  else
    selected_.clear();
  loadSelected();
}

// Brings the list, the git button and the header in line with the store. It reads selected_ but
// never changes it, so a persona whose file has vanished stays in the editor, with its edits, and
// simply has no highlighted row.
void PersonaManagerView::showStore() {
  const QStringList& names = store_.names();
  const QString active = store_.activeName();
  // Without the blocker, clearing the list and selecting rows here would call selectRow(), which
  // could save or load a persona in the middle of a repaint.
  QSignalBlocker block(list_);
  QStringList shown;
  for (int i = 0; i < list_->count(); ++i) shown << list_->item(i)->data(Qt::UserRole).toString();
  // The rows are rebuilt only when the names or their order differ. Otherwise the existing items
  // stay, and only their icons, selection and tooltips are refreshed below.
  if (shown != names) {
    list_->clear();
    for (const QString& name : names) {
      auto* item = new QListWidgetItem(name, list_);
      // The name is also kept as data, and the code that reads rows back uses this copy and not
      // the displayed text.
      item->setData(Qt::UserRole, name);
    }
  }
  const QIcon person = rowIcon(QStringLiteral("personas-person"), UiStyle::color(Tint::secondary));
  // The active persona in orange when the brain cannot use its file.
  const QIcon activeIcon = rowIcon(QStringLiteral("personas-person-active"),
                                   UiStyle::color(store_.activeProblem().isEmpty() ? Tint::green : Tint::orange));
  for (int i = 0; i < list_->count(); ++i) {
    QListWidgetItem* item = list_->item(i);
    const QString name = item->data(Qt::UserRole).toString();
    item->setIcon(name == active ? activeIcon : person);
    item->setSelected(name == selected_);
    const QString link = store_.linkProblem(name);
    item->setToolTip(UiStyle::plainToolTip(
        link.isEmpty() ? name : name + QStringLiteral(".md ") + link + QStringLiteral(" — not used")));
  }
  if (const int row = int(names.indexOf(selected_)); row >= 0)
    list_->setCurrentRow(row);
  else
    list_->setCurrentRow(-1);

  const bool git = store_.isGitRepository();
  gitButton_->setText(git ? QStringLiteral("Commit changes") : QStringLiteral("Make folder a git repo"));
  gitButton_->setIcon(UiStyle::icon(git ? QStringLiteral("personas-commit") : QStringLiteral("personas-git-init"), 14,
                                    UiStyle::color(Tint::primary)));
  gitButton_->setEnabled(!gitBusy_);
  showHeader();
}

// Sets the title and the header's buttons from the current flags. Code that changes dirty_,
// readOnly_ or selected_ has to come through here afterwards, or the buttons show the old state.
void PersonaManagerView::showHeader() {
  const QString full = selected_.isEmpty() ? QStringLiteral("\u2014") : selected_ + QStringLiteral(".md");
  title_->setText(full);
  title_->setToolTip(UiStyle::plainToolTip(full));
  dirtyMark_->setVisible(dirty_);
  historyButton_->setEnabled(store_.isGitRepository() && !selected_.isEmpty());
  // Save needs all three: a persona, an edit, and a file that may be written. The shortcut relies
  // on this too, since it asks only whether the button is enabled.
  save_->setEnabled(!selected_.isEmpty() && dirty_ && !readOnly_);
  const bool active = !selected_.isEmpty() && selected_ == store_.activeName();
  // A check mark only where the brain really uses the persona.
  const QString problem = active ? store_.activeProblem() : QString();
  activate_->setText(!active            ? QStringLiteral("Activate")
                     : problem.isEmpty() ? QStringLiteral("Active \u2713")
                                         : QStringLiteral("Active \u2014 cannot be used"));
  UiStyle::setTextColor(activate_, UiStyle::color(problem.isEmpty() ? Tint::green : Tint::orange));
  activate_->setToolTip(problem.isEmpty() ? QString()
                                          : UiStyle::plainToolTip(QStringLiteral("The brain uses the default persona: ") +
                                                                  problem));
  // The button stays usable for the persona that is already active; a click then writes the
  // editor's text back and activates it again.
  activate_->setEnabled(!selected_.isEmpty());
}

// With no commits to show, a single disabled line says why. The order of the tests matters: a
// request still running comes first, then a git that did not answer, and only then is an empty
// history taken to mean no commits or no repository.
void PersonaManagerView::fillHistoryMenu() {
  historyMenu_->clear();
  if (history_.isEmpty()) {
    QAction* none = historyMenu_->addAction(historyPending_    ? QStringLiteral("reading the history\u2026")
                                            : historyNoAnswer_ ? PersonaStore::noAnswerText()
                                            : store_.isGitRepository() ? QStringLiteral("no commits for this file")
                                                                       : QStringLiteral("not a git repo"));
    none->setEnabled(false);
  }
  for (const GitCommit& c : history_) {
    QAction* a = historyMenu_->addAction(UiStyle::literalMnemonic(
        c.date + QStringLiteral("  ") + c.subject + QStringLiteral("  (") + c.id + QStringLiteral(") \u2014 restore")));
    // The commit is captured by value, because history_ is cleared or replaced when a persona is
    // loaded or git answers, possibly before the entry is chosen.
    connect(a, &QAction::triggered, this, [this, c] { restore(c); });
  }
}

// Each new message ends the claim of showFileNotice() on the status line. loadSelected() can
// therefore remove an old file notice without wiping a later message such as "saved".
void PersonaManagerView::setStatus(const QString& text) {
  status_ = text;
  readOnlyNotice_ = false;
  statusLabel_->setText(text);
}

// Replaces the editor's content by the file of selected_ and drops whatever was typed; callers
// must have settled unsaved edits before. A missing file gives an empty, writable editor, so
// saving then creates it. It may set the status itself, so a caller with its own message sets that
// afterwards.
void PersonaManagerView::loadSelected() {
  loading_ = true;
  readOnly_ = false;
  loadedFile_.reset();
  fileProblem_.clear();
  if (readOnlyNotice_) setStatus(QString());
  QString text;
  if (!selected_.isEmpty()) {
    const PersonaStore::FileText file = store_.readPersona(selected_);
    // This is the text that saveSelected() and saveBeforeQuit() later compare with the disk to
    // notice a change made elsewhere. It is set only for a file read cleanly; without it there is
    // nothing to compare and no conflict is reported.
    loadedFile_ = file.state == PersonaStore::FileText::State::ok ? std::optional<QString>(file.text) : std::nullopt;
    using State = PersonaStore::FileText::State;
    if (file.state == State::ok) {
      text = file.text;
    } else if (file.state == State::notUtf8) {
      // Shown so that the user sees what is there, but saving would replace the bytes that
      // could not be decoded.
      text = file.text;
      readOnly_ = true;
      fileProblem_ = selected_ + QStringLiteral(".md is not UTF-8 text \u2014 shown read-only, never saved over");
    } else if (file.state == State::unreadable) {
      readOnly_ = true;
      fileProblem_ = QStringLiteral("cannot read ") + selected_ + QStringLiteral(".md (") + file.error +
                     QStringLiteral(") \u2014 shown read-only");
    } else if (file.state == State::linkOutside) {
      // What it leads to is not the user's persona: it is not shown, and never written.
      readOnly_ = true;
      fileProblem_ = selected_ + QStringLiteral(".md ") + file.error + QStringLiteral(" \u2014 neither read nor written");
    }
    if (readOnly_) showFileNotice();
  }
  // This fires textChanged, so loading_ must still be true here. The two flags are reset only
  // after the text is in place.
  editor_->setPlainText(text);
  editor_->setReadOnly(readOnly_);
  dirty_ = false;
  loading_ = false;
  // The former persona's commits go at once, so that the menu cannot offer them for this file
  // while git is still reading.
  history_.clear();
  requestHistory();
  showStore();
}

void PersonaManagerView::showFileNotice() {
  // The active persona's file that the brain cannot use says so first.
  const bool active = selected_ == store_.activeName() && !store_.activeProblem().isEmpty();
  setStatus(active ? QStringLiteral("the active persona cannot be used (the brain uses the default persona): ") +
                         fileProblem_
                   : fileProblem_);
  // Must follow setStatus(), which resets the flag.
  readOnlyNotice_ = true;
}

// Asks git for the commits of selected_. Each call takes a new number, and only the answer to the
// latest is used: open A (request 1), then B (request 2), and A's late answer is ignored instead
// of filling B's menu. The number also rises when there is nothing to ask, which voids any request
// still under way.
void PersonaManagerView::requestHistory() {
  const int request = ++historyRequest_;
  historyNoAnswer_ = false;
  historyPending_ = !selected_.isEmpty() && store_.isGitRepository();
  if (!historyPending_) return;  // nothing to ask git
  // Counts git operations still to be answered, here and in restore() and setGitBusy(). The
  // callback lowers it before it tests for a stale request, so that ignored answers are counted
  // off too.
  ++gitRunning_;
  QPointer<PersonaManagerView> self(this);
  store_.history(selected_, [self, request](const QList<GitCommit>& commits, const PersonaStore::GitOutcome& outcome) {
    if (!self) return;
    --self->gitRunning_;
    if (request != self->historyRequest_) return;  // another persona was opened meanwhile
    self->historyPending_ = false;
    self->history_ = commits;
    // An empty list alone would read as "no commits for this file", so the missing answer is
    // remembered for the menu.
    if (outcome.noAnswer) {
      self->historyNoAnswer_ = true;
      self->setStatus(PersonaStore::noAnswerText());
    }
  });
}

// Calls must come in pairs, true and then false, because each one also moves gitRunning_ by one.
// gitBusy_ covers only a commit and the making of a repository; reading the history or restoring
// does not disable the button.
void PersonaManagerView::setGitBusy(bool busy) {
  gitBusy_ = busy;
  gitRunning_ += busy ? 1 : -1;
  gitButton_->setEnabled(!busy);
}

// True means no unsaved edits stand in the way any more: they were written, there was no persona,
// or the user took the file's text instead. False means the edits are still only in the editor,
// and callers about to leave the persona must then ask or stay.
bool PersonaManagerView::saveSelected() {
  if (selected_.isEmpty()) return true;
  if (readOnly_) return false;  // never written over: see loadSelected()
  // The file was changed elsewhere since it was loaded: the user says which text stays.
  const PersonaStore::FileText onDisk = store_.readPersona(selected_);
  // A question comes up only when three texts differ: loaded "a", edited to "b", now "c" on disk.
  // If the disk still holds "a", the save simply goes ahead; if it already holds "b", there is
  // nothing to choose. A file that is gone or unreadable now is not a conflict either, and the
  // write decides.
  if (loadedFile_ && onDisk.state == PersonaStore::FileText::State::ok && onDisk.text != *loadedFile_ &&
      onDisk.text != editor_->toPlainText()) {
    if (askKeepMine() == Conflict::takeFile) {
      loadSelected();
      setStatus(QStringLiteral("loaded ") + selected_ + QStringLiteral(".md as changed on disk"));
      return true;
    }
  }
  QString error;
  if (!store_.writePersona(selected_, editor_->toPlainText(), &error)) {
    Log::shared().write(kTag, QStringLiteral("save failed for ") + selected_ + QStringLiteral(": ") + error);
    // Kept for askAboutUnsaved(), which tells the user why the edits could not be saved.
    lastSaveError_ = error;
    setStatus(QStringLiteral("save FAILED: ") + error);
    showHeader();
    return false;
  }
  // The text just written becomes the new base for the comparison, otherwise the next save would
  // take our own write for a change from elsewhere. Both fields are set before reload(), since a
  // change it reports repaints the header from dirty_.
  loadedFile_ = editor_->toPlainText();
  dirty_ = false;
  store_.reload();
  setStatus(QStringLiteral("saved \u2713"));
  showHeader();
  return true;
}

// Runs when the list has already highlighted the new row, while selected_ still names the old
// persona. It is changed only at the end, so that saveSelected() writes the edits to the persona
// they belong to.
void PersonaManagerView::selectRow() {
  const QList<QListWidgetItem*> items = list_->selectedItems();
  if (items.isEmpty()) return;  // a cleared selection changes nothing
  const QString name = items.first()->data(Qt::UserRole).toString();
  if (name == selected_) return;
  // While this is set, changes reported by the store wait until the click has been handled; see
  // the connection in the constructor.
  inSelection_ = true;
  bool stay = false;
  // Edits that cannot be saved are lost only when the user says so.
  if (dirty_ && !saveSelected()) stay = !askDiscard();
  inSelection_ = false;
  if (stay) {
    QTimer::singleShot(0, this, &PersonaManagerView::showStore);  // the old row highlighted again
    return;
  }
  selected_ = name;
  loadSelected();
}

// Creates a persona from the typed name and opens it. Every refusal leaves the typed text in the
// field so that it can be corrected; it is cleared only once the file exists.
void PersonaManagerView::create() {
  const QString typed = newName_->text();
  // The check below also accepts surrogates, because a letter outside the Basic Multilingual Plane
  // is stored as two QChars, neither of which counts as a letter by itself.
  const QString name = sanitize(typed);
  // Only dashes and underscores ("?! ..." gives "-") name nothing a person would recognise.
  if (std::none_of(name.begin(), name.end(), [](QChar c) { return c.isLetterOrNumber() || c.isSurrogate(); })) {
    if (!Text::trimmed(typed).isEmpty()) setStatus(QStringLiteral("a persona name needs letters or digits"));
    return;
  }
  // The limit is in bytes of UTF-8 and includes ".md", which leaves 252 for the name: 126 letters
  // "é" at two bytes each just fit (252 + 3 = 255), and 127 do not.
  if ((name + QStringLiteral(".md")).toUtf8().size() > kMaxFileNameBytes) {
    setStatus(QStringLiteral("that name is too long for a file name"));
    return;
  }
  // The names are those of the last listing, so the disk is asked as well: a file may have arrived
  // since.
  if (store_.names().contains(name) ||
      QFileInfo::exists(store_.dir() + QLatin1Char('/') + name + QStringLiteral(".md"))) {
    setStatus(name + QStringLiteral(".md already exists"));
    return;
  }
  // Two personas whose names differ only in case would be told apart by nobody; the folder is
  // asked as it is now, since files arrive there from outside too.
  if (const QString clash = store_.caseClash(name); !clash.isEmpty()) {
    setStatus(clash + QStringLiteral(".md already exists"));
    return;
  }
  QString error;
  // The last argument is createOnly: should a file of this name appear after the checks above, the
  // write fails and does not replace it.
  if (!store_.writePersona(name, kNewPersonaText, &error, true)) {
    Log::shared().write(kTag, QStringLiteral("save failed for ") + name + QStringLiteral(": ") + error);
    setStatus(QStringLiteral("could not create ") + name + QStringLiteral(".md: ") + error);
    return;
  }
  store_.reload();
  newName_->clear();
  setStatus(name + QStringLiteral(".md created \u2713"));
  if (dirty_ && !saveSelected()) return;  // the new persona is listed; the edits stay in the editor
  selected_ = name;
  loadSelected();
}

// Commits the folder as it is on disk. Edits still in the editor are not written first and so are
// not part of the commit.
void PersonaManagerView::commit() {
  if (gitBusy_) return;
  setGitBusy(true);
  setStatus(QStringLiteral("committing\u2026"));
  QPointer<PersonaManagerView> self(this);
  store_.gitCommitAll(QStringLiteral("Update personas"), [self](const PersonaStore::GitOutcome& outcome) {
    if (!self) return;
    self->setGitBusy(false);
    const QString& out = outcome.output;
    // The order of these tests matters. Git exits with an error status when there is nothing to
    // commit, so its words are looked for before ok is; otherwise an unchanged folder would be
    // reported as a failure.
    if (outcome.noAnswer) {
      self->setStatus(QStringLiteral("commit FAILED: ") + outcome.error);
    } else if (out.contains(QStringLiteral("nothing to commit"))) {
      self->setStatus(QStringLiteral("nothing to commit"));
    } else if (outcome.ok) {
      self->setStatus(QStringLiteral("committed \u2713"));
    } else {
      // The first line with any text stands for the whole output, cut to 120 characters to suit
      // the small status area.
      QString reason;
      for (const QString& line : out.split(QLatin1Char('\n')))
        if (!line.trimmed().isEmpty()) {
          reason = line.trimmed();
          break;
        }
      self->setStatus(QStringLiteral("commit FAILED") +
                      (reason.isEmpty() ? QString() : QStringLiteral(": ") + Text::characterPrefix(reason, 120)));
    }
    if (!outcome.noAnswer) self->requestHistory();  // asked again, it would not answer either
  });
}

// What is reported depends on whether the folder has a ".git" entry afterwards, not on outcome.ok,
// which also covers the first commit.
void PersonaManagerView::makeRepository() {
  if (gitBusy_) return;
  setGitBusy(true);
  setStatus(QStringLiteral("making the folder a git repository\u2026"));
  QPointer<PersonaManagerView> self(this);
  store_.gitInit([self](const PersonaStore::GitOutcome& outcome) {
    if (!self) return;
    self->setGitBusy(false);
    if (outcome.noAnswer)
      self->setStatus(QStringLiteral("git repo FAILED: ") + outcome.error);
    else
      self->setStatus(self->store_.isGitRepository() ? QStringLiteral("git repo initialized \u2713")
                                                     : QStringLiteral("git repo FAILED \u2014 is git installed?"));
    // Turns the button from making a repository into committing, and enables the History button.
    self->showStore();
    self->requestHistory();  // the first commit
  });
}

// Puts an earlier version back into the file and then into the editor, asking first when there are
// unsaved edits. It returns before the work is done, whether it waits for the dialog or for git.
void PersonaManagerView::restore(const GitCommit& commit) {
  const QString name = selected_;
  // Name and commit are held by value, as the history menu's data may be gone when this runs. It
  // does nothing if another persona was opened while the question was up. dirty_ is left alone
  // here, so after a failed restore the edits are still in the editor and still marked.
  auto run = [this, name, commit] {
    if (selected_ != name) return;
    // Nothing is typed over the text while the older version is on its way.
    editor_->setReadOnly(true);
    ++gitRunning_;
    setStatus(QStringLiteral("restoring ") + name + QStringLiteral(" @ ") + commit.id + QStringLiteral("\u2026"));
    QPointer<PersonaManagerView> self(this);
    store_.restore(name, commit.id, [self, name, commit](const PersonaStore::GitOutcome& outcome) {
      if (!self) return;
      --self->gitRunning_;
      if (!outcome.ok) {
        // Undoes the temporary lock by going back to what the file itself allows: a file that is
        // not UTF-8 stays read-only. If another persona is open by now, its own loading has set
        // the state.
        if (self->selected_ == name) self->editor_->setReadOnly(self->readOnly_);
        self->setStatus(QStringLiteral("restore FAILED: ") + outcome.error);
        return;
      }
      // Reloading shows the restored text, clears dirty_ and lifts the lock. The status is set
      // after it because loading may write one of its own.
      if (self->selected_ == name) self->loadSelected();
      self->setStatus(QStringLiteral("restored ") + name + QStringLiteral(" @ ") + commit.id +
                      QStringLiteral(" (save/commit to keep)"));
    });
  };
  if (!dirty_) {
    run();
    return;
  }
  auto* ask = new QMessageBox(QMessageBox::NoIcon, QStringLiteral("Restore an older version?"),
                              QStringLiteral("Discard your unsaved edits to ") + name + QStringLiteral(".md?"),
                              QMessageBox::NoButton, this);
  ask->setTextFormat(Qt::PlainText);
  // Our own history icon: without a desktop icon theme the standard question mark is a dated
  // bitmap.
  ask->setIconPixmap(
      UiStyle::icon(QStringLiteral("personas-history"), 32, UiStyle::color(Tint::orange)).pixmap(32, 32));
  ask->setInformativeText(QStringLiteral("Restoring ") + commit.id +
                          QStringLiteral(" replaces the editor's text with that version."));
  QPushButton* discard = ask->addButton(QStringLiteral("Discard and Restore"), QMessageBox::DestructiveRole);
  // Text only: where no icon theme is set the standard Cancel carries a red cross bitmap.
  ask->addButton(QMessageBox::Cancel)->setIcon(QIcon());
  ask->setDefaultButton(QMessageBox::Cancel);
  ask->setAttribute(Qt::WA_DeleteOnClose);
  // The dialog was opened without blocking, so the answer arrives here. Cancel, or closing the
  // box, changes nothing.
  connect(ask, &QMessageBox::finished, this, [ask, discard, run](int) {
    if (ask->clickedButton() == discard) run();
  });
  ask->open();
}

// A read-only persona can be activated as well: saveSelected() returns false for it without
// writing, and its notice is then shown again in the form for the active persona.
void PersonaManagerView::activate() {
  if (selected_.isEmpty()) return;
  const QString name = selected_;
  // The editor's text is written back first, whether or not it was changed.
  saveSelected();
  store_.setActive(name);
  // Called after setActive(), so the receiver finds the store already switched. The callback may
  // be empty.
  if (onActivate_) onActivate_(name);
  if (readOnly_ && !fileProblem_.isEmpty()) showFileNotice();  // now the active persona's notice
  showStore();
}

// Opens the file manager with the persona's file selected, or just the folder when there is no
// persona or no dbus-send.
void PersonaManagerView::reveal() {
  const QString folder = store_.dir();
  const QString file = selected_.isEmpty() ? QString() : folder + QLatin1Char('/') + selected_ + QStringLiteral(".md");
  auto openFolder = [folder] { QDesktopServices::openUrl(QUrl::fromLocalFile(folder)); };
  const QString dbusSend = QStandardPaths::findExecutable(QStringLiteral("dbus-send"));
  if (file.isEmpty() || dbusSend.isEmpty()) {
    openFolder();
    return;
  }
  // The desktop's file manager shows the file selected in its folder; where none answers on
  // the session bus, the folder is opened instead. dbus-send splits its arrays at commas, so
  // the address is percent-encoded whole.
  const QString uri = QStringLiteral("file://") + QString::fromLatin1(QUrl::toPercentEncoding(file, "/"));
  auto* process = new QProcess(this);
  // The exit code tells whether a file manager answered, because --print-reply makes dbus-send
  // wait for the reply, here for up to 5 seconds. The folder path is captured by value, as this
  // runs after reveal() has returned.
  connect(process, &QProcess::finished, this, [process, openFolder](int code, QProcess::ExitStatus status) {
    if (status != QProcess::NormalExit || code != 0) openFolder();
    process->deleteLater();
  });
  // A process that never started sends no finished signal, so the fallback and the clean-up are
  // repeated here for that case alone. Other errors, such as a crash, are followed by finished;
  // handling them here too would open the folder twice.
  connect(process, &QProcess::errorOccurred, this, [process, openFolder](QProcess::ProcessError error) {
    if (error == QProcess::FailedToStart) {
      openFolder();
      process->deleteLater();
    }
  });
  process->start(
      dbusSend, {QStringLiteral("--session"), QStringLiteral("--print-reply"), QStringLiteral("--reply-timeout=5000"),
                 QStringLiteral("--dest=org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
                 QStringLiteral("org.freedesktop.FileManager1.ShowItems"), QStringLiteral("array:string:") + uri,
                 QStringLiteral("string:")});
}

// Blocks until the user has chosen. Neither button has the reject role and there is no Cancel, so
// Qt finds no escape button and the Esc key does not answer the question.
PersonaManagerView::Conflict PersonaManagerView::askKeepMine() {
  QMessageBox ask(QMessageBox::NoIcon, QStringLiteral("Changed on disk"),
                  selected_ + QStringLiteral(".md was changed outside Quillmere since it was opened."),
                  QMessageBox::NoButton, this);
  ask.setTextFormat(Qt::PlainText);
  ask.setIconPixmap(
      UiStyle::icon(QStringLiteral("personas-history"), 32, UiStyle::color(Tint::orange)).pixmap(32, 32));
  ask.setInformativeText(QStringLiteral("Keep your text and save it over the file, or take the file's text and "
                                        "drop your edits?"));
  QPushButton* mine = ask.addButton(QStringLiteral("Keep Mine"), QMessageBox::AcceptRole);
  ask.addButton(QStringLiteral("Take the File's"), QMessageBox::DestructiveRole);
  ask.setDefaultButton(mine);
  ask.exec();
  return ask.clickedButton() == mine ? Conflict::keepMine : Conflict::takeFile;
}

// True when the user gives the edits up. It changes nothing itself; selectRow() then loads the
// other persona over them.
bool PersonaManagerView::askDiscard() {
  return askAboutUnsaved(QStringLiteral("Unsaved edits"), QStringLiteral("Discard them, or stay with them?"),
                         QStringLiteral("Discard Edits"), QStringLiteral("Stay"));
}

bool PersonaManagerView::askDiscardAtQuit() {
  return askAboutUnsaved(QStringLiteral("Quit Quillmere?"), QStringLiteral("Quit and lose them, or stay with them?"),
                         QStringLiteral("Discard"), QStringLiteral("Cancel"));
}

// The question shared by a change of row and quitting; true only for the discard button.
bool PersonaManagerView::askAboutUnsaved(const QString& title, const QString& question, const QString& discardText,
                                         const QString& stayText) {
  QMessageBox ask(QMessageBox::NoIcon, title,
                  QStringLiteral("Your edits to ") + selected_ + QStringLiteral(".md could not be saved."),
                  QMessageBox::NoButton, this);
  ask.setTextFormat(Qt::PlainText);
  ask.setIconPixmap(
      UiStyle::icon(QStringLiteral("personas-history"), 32, UiStyle::color(Tint::orange)).pixmap(32, 32));
  ask.setInformativeText(lastSaveError_.isEmpty()
                             ? question
                             : QStringLiteral("The file refused them (") + lastSaveError_ + QStringLiteral("). ") + question);
  QPushButton* discard = ask.addButton(discardText, QMessageBox::DestructiveRole);
  // With the reject role, Esc and closing the box count as this button, and it is the default as
  // well, so losing the edits takes a deliberate click.
  QPushButton* stay = ask.addButton(stayText, QMessageBox::RejectRole);
  ask.setDefaultButton(stay);
  ask.exec();
  return ask.clickedButton() == discard;
}

// Settles unsaved edits before the application ends and tells the caller what became of them. With
// mayAsk the user decides, and cancelled means that the edits are still open in the editor.
// Without it no dialog appears: the edits go to the file, else to the recovery folder, else they
// are reported as lost along with the reason.
PersonaManagerView::QuitSave PersonaManagerView::saveBeforeQuit(bool mayAsk) {
  using Result = QuitSave::Result;
  if (!dirty_ || selected_.isEmpty() || readOnly_) return {};
  const QString name = selected_;
  if (mayAsk) {
    // As a change of row: saved, with the usual question when the file changed elsewhere.
    if (saveSelected()) return {Result::saved, {}};
    if (!askDiscardAtQuit()) return {Result::cancelled, {}};
    Log::shared().write(kTag, QStringLiteral("unsaved edits to ") + name + QStringLiteral(".md discarded at quit"));
    // The edits are settled now, so a second call at the same quit returns at the first test and
    // does not ask again.
    dirty_ = false;
    showHeader();
    return {Result::discarded, {}};
  }
  // Nobody can be asked: a file changed elsewhere since it was opened is left as it is, and the
  // edits go to the recovery folder, as do edits the file refuses.
  const QString text = editor_->toPlainText();
  // The same comparison as in saveSelected(), with the recovery folder in place of the question:
  // loaded "a", edited to "b", found "c" leaves "c" in the file and keeps "b" separately.
  const PersonaStore::FileText onDisk = store_.readPersona(name);
  const bool changedElsewhere = loadedFile_ && onDisk.state == PersonaStore::FileText::State::ok &&
                                onDisk.text != *loadedFile_ && onDisk.text != text;
  QString error = QStringLiteral("the file was changed elsewhere since it was opened");
  // When the file was changed elsewhere the write is not even tried, and error keeps the reason
  // set above. When the write is tried and fails, error holds the store's reason instead. Either
  // way the log line below has the right cause.
  if (!changedElsewhere && store_.writePersona(name, text, &error)) {
    loadedFile_ = text;
    dirty_ = false;
    setStatus(QStringLiteral("saved \u2713"));
    showHeader();
    Log::shared().write(kTag, QStringLiteral("unsaved edits to ") + name + QStringLiteral(".md saved at quit"));
    return {Result::saved, {}};
  }
  Log::shared().write(kTag, QStringLiteral("save failed for ") + name + QStringLiteral(": ") + error);
  QString why;
  if (const std::optional<QString> kept = store_.keepForRecovery(name, text, &why)) {
    Log::shared().write(kTag, QStringLiteral("unsaved edits to ") + name + QStringLiteral(".md kept at quit in ") + *kept);
    // The persona's file is unchanged, but the edits exist on disk, so they no longer count as
    // unsaved. The path goes back to the caller with the result.
    dirty_ = false;
    return {Result::kept, *kept};
  }
  Log::shared().write(kTag, QStringLiteral("unsaved edits to ") + name +
                                QStringLiteral(".md lost at quit: they could not be kept either (") + why +
                                QLatin1Char(')'));
  // dirty_ stays set on this path, since the editor still holds the only copy of the text.
  return {Result::lost, why};
}

#include "moc_PersonaManagerView.cpp"
