#pragma once
// The personas manager's content: the persona list with create, commit and git set-up on the
// left, the editor of the selected persona with its history, save and activate on the right.
//
// Unsaved edits are never thrown away behind the user's back: when saving them fails, the
// manager stays on the persona being edited, and restoring an older version over unsaved edits
// asks first; edits that cannot be saved are discarded only when the user says so, and a file
// changed elsewhere since it was loaded is never saved over without asking. A file that is not UTF-8 text (or cannot be read) is shown read-only and never
// saved over.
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

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QWidget* buildLeftPane();
  QWidget* buildRightPane();
  void showStore();
  void showHeader();
  void fillHistoryMenu();
  void setStatus(const QString& text);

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

  PersonaStore& store_;
  std::function<void(const QString&)> onActivate_;
  QString selected_;
  bool dirty_ = false;
  bool readOnly_ = false;        // the file is shown but must not be saved over
  bool readOnlyNotice_ = false;  // the status line holds the read-only notice of `selected_`
  QString status_;
  QList<GitCommit> history_;
  bool shown_ = false;
  bool loading_ = false;  // the editor is being filled, not edited
  bool inSelection_ = false;
  std::optional<QString> loadedFile_;  // the file's text as last loaded or saved
  QString lastSaveError_;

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
