#pragma once
// The personas manager's content: the persona list with create, commit and git set-up on the
// left, the editor of the selected persona with its history, save and activate on the right.
//
// Unsaved edits are never thrown away behind the user's back: when saving them fails, the
// manager stays on the persona being edited, and restoring an older version over unsaved edits
// asks first; edits that cannot be saved are discarded only when the user says so, and a file
// changed elsewhere since it was loaded is never saved over without asking. A file that is not
// UTF-8 text (or cannot be read) is shown read-only and never saved over; one that links out of
// the personas folder is neither read nor written. When the application quits, unsaved edits are
// saved as a change of row saves them (see saveBeforeQuit()).
//
// git runs on the store's own thread: the window answers while it works, and says so when git
// did not answer in time.
#include <QList>
#include <QSize>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

#include "personas/GitCommit.h"

class PersonaStore;
class QLabel;
class QLineEdit;
class QListWidget;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QToolButton;

class PersonaManagerView : public QWidget {
  Q_OBJECT
 public:
  PersonaManagerView(PersonaStore& store, std::function<void(const QString&)> onActivate, QWidget* parent = nullptr);

  // The window that holds the view: its title and its first size.
  static QString windowTitleText() { return QStringLiteral("Quillmere \u2014 Personas"); }
  static QSize windowSize() { return {720, 480}; }
  QSize sizeHint() const override { return windowSize(); }

  // The file name a typed persona name becomes: trimmed, lower-cased, blanks as "-", and only
  // letters, digits, "-" and "_" kept. May be empty.
  static QString sanitize(const QString& text);

  // What the manager shows (for tests and the window).
  const QString& selected() const { return selected_; }
  bool dirty() const { return dirty_; }
  bool readOnly() const { return readOnly_; }
  const QString& status() const { return status_; }
  const QList<GitCommit>& history() const { return history_; }
  // A git operation the manager asked for has not reported yet.
  bool gitRunning() const { return gitRunning_ > 0; }

  // Shows `text` in the status line (a notice of the application's).
  void showStatus(const QString& text) { setStatus(text); }

  // What became of unsaved edits when the application quits.
  struct QuitSave {
    enum class Result {
      nothingToSave,  // no unsaved edits
      saved,          // written to the persona's file
      discarded,      // they could not be saved and the user let them go
      cancelled,      // they could not be saved and the user stays
      kept,           // they could not be saved and were kept in a recovery file (`detail`)
      lost,           // neither saved nor kept (`detail` says why)
    };
    Result result = Result::nothingToSave;
    QString detail;
  };
  // Saves unsaved edits the way a change of row saves them. With `mayAsk` (a quit from the menu)
  // the usual questions are asked, and when the save fails the user chooses Discard or Cancel.
  // Without it (a signal, the session ending) nothing asks: edits that cannot be saved, or whose
  // file was changed elsewhere meanwhile, go to a recovery file that the next start names.
  QuitSave saveBeforeQuit(bool mayAsk);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QWidget* buildLeftPane();
  QWidget* buildRightPane();
  void showStore();
  void showHeader();
  void fillHistoryMenu();
  void setStatus(const QString& text);
  // The status line's notice about the selected file when it is shown read-only or not at all.
  void showFileNotice();
  void requestHistory();
  void setGitBusy(bool busy);

  void onShowing();
  void loadSelected();
  bool saveSelected();
  void selectRow();
  void create();
  void commit();
  void makeRepository();
  void restore(const GitCommit& commit);
  void activate();
  void reveal();
  enum class Conflict { keepMine, takeFile };
  // Asks what to do when the file changed on disk since it was loaded (modal).
  Conflict askKeepMine();
  // Asks whether edits that could not be saved may be discarded (modal); true to discard.
  bool askDiscard();
  // Asks at a quit from the menu whether edits that could not be saved may be discarded (modal).
  bool askDiscardAtQuit();
  // The question of both: true when the user chose `discardText`.
  bool askAboutUnsaved(const QString& title, const QString& question, const QString& discardText,
                       const QString& stayText);

  PersonaStore& store_;
  std::function<void(const QString&)> onActivate_;
  QString selected_;
  bool dirty_ = false;
  bool readOnly_ = false;        // the file is shown but must not be saved over
  bool readOnlyNotice_ = false;  // the status line holds the read-only notice of `selected_`
  QString fileProblem_;          // why `selected_` is shown read-only or not at all
  QString status_;
  QList<GitCommit> history_;
  bool shown_ = false;
  bool loading_ = false;  // the editor is being filled, not edited
  bool inSelection_ = false;
  std::optional<QString> loadedFile_;  // the file's text as last loaded or saved
  QString lastSaveError_;
  int gitRunning_ = 0;           // git operations asked for that have not reported yet
  bool gitBusy_ = false;         // a commit or the repository's set-up runs
  int historyRequest_ = 0;       // the newest history asked for; older answers are dropped
  bool historyPending_ = false;  // the history of `selected_` is being read
  bool historyNoAnswer_ = false; // git did not answer for the history of `selected_`

  QListWidget* list_ = nullptr;
  QLineEdit* newName_ = nullptr;
  QPushButton* gitButton_ = nullptr;
  QLabel* statusLabel_ = nullptr;
  QLabel* title_ = nullptr;
  QLabel* dirtyMark_ = nullptr;
  QToolButton* historyButton_ = nullptr;
  QMenu* historyMenu_ = nullptr;
  QPushButton* save_ = nullptr;
  QPushButton* activate_ = nullptr;
  QPlainTextEdit* editor_ = nullptr;
};
