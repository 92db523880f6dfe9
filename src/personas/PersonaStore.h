#pragma once
// The persona library: one Markdown file per persona, `<name>.md` directly inside the personas
// folder. The store creates the folder, seeds it with the starter set when it holds no
// persona, lists the personas, keeps the active one (preference "activePersona") and hands its
// text to the brain. The folder can be made a git repository: commit everything, list the
// commits that touched one persona, put an earlier version back. A folder may arrive with a
// repository of its own (a shared persona pack, a synced folder): reading its history runs no
// program that its git configuration names, a commit runs only the repository's hooks, as git
// commit does there, and every git command works on the personas folder itself, whatever its
// configuration names as the work tree.
//
// A persona entry that is a symbolic link is used only when it leads to a file inside the
// personas folder; one that leads out of it (a pack's "coach.md -> ~/.ssh/id_rsa") is neither
// read nor written, and the brain gets no text from it.
//
// Threads: everything runs on the main thread except activeText(), which the brain calls from
// its background task, and git, which runs on a thread of the store's own, one command at a
// time, each with a time limit after which it is ended. The git operations return at once and
// report on the main thread.
#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "core/Setting.h"
#include "personas/GitCommit.h"

class SerialQueue;

class PersonaStore : public QObject {
  Q_OBJECT
 public:
  // The tag of the personas' log lines.
  static inline const QString logTag = QStringLiteral("persona");

  // The name of the active persona; none stored: the first persona.
  static const Setting<QString> activePreference;

  // The text the brain uses when no persona is active or its file is empty or unreadable.
  static QString defaultPersonaText();
  // Where the starter set is compiled in.
  static QString starterResources() { return QStringLiteral(":/personas"); }
  // What the manager says when a git command was ended at its time limit.
  static QString noAnswerText() { return QStringLiteral("git did not answer"); }

  // The store of the user's personas folder, seeded from the built-in starter set.
  explicit PersonaStore(QObject* parent = nullptr);
  // The store of `dir`, seeded from the ".md" files in `starterDir` (an empty text: no seeding).
  PersonaStore(const QString& dir, const QString& starterDir, QObject* parent = nullptr);
  // Ends a git command that still runs.
  ~PersonaStore() override;

  const QStringList& names() const { return names_; }
  QString activeName() const;  // any thread
  const QString& dir() const { return dir_; }
  // True when the folder holds an entry named ".git" (a folder or a file).
  bool isGitRepository() const;

  // Re-lists the folder and publishes `names`.
  void reload();
  // The active persona's text for the brain. Any thread.
  QString activeText() const;
  // Makes `name` the active persona and remembers it in the preferences.
  void setActive(const QString& name);
  // Why the active persona's file cannot be used (it is not UTF-8 text, cannot be read, or links
  // out of the folder), as last found; empty when it can, or when there is no such file. Any
  // thread.
  QString activeProblem() const;

  // ---- git ----
  // How long one git command may take before it is ended: one that only reads (the
  // configuration, the history, a version) and one that writes (init, add, commit, which run
  // the repository's hooks).
  struct GitLimits {
    std::chrono::milliseconds read{5000};
    std::chrono::milliseconds write{30000};
  };
  void setGitLimits(const GitLimits& limits);

  // What a git operation came to.
  struct GitOutcome {
    bool ok = false;        // it did what was asked: the commit was made, the version written
    bool noAnswer = false;  // a git command did not answer within its time limit and was ended
    QString output;         // what git printed for the commit
    QString error;          // why it failed, for the user (noAnswerText() when git did not answer)
  };
  using GitDone = std::function<void(const GitOutcome&)>;

  // Each of these returns at once; git runs on the store's own thread and `done` is called on
  // the main thread (not at all when the store is gone by then).
  // Makes the folder a repository with a first commit of everything in it.
  void gitInit(GitDone done = {});
  // Stages everything and commits it with `message`; `output` is what git printed for the commit.
  void gitCommitAll(const QString& message, GitDone done = {});
  // The commits that touched `<name>.md`, newest first; empty when the folder is no repository.
  void history(const QString& name, std::function<void(const QList<GitCommit>&, const GitOutcome&)> done);
  // Replaces `<name>.md` by its exact content at `commit`, then re-lists the folder. Nothing is
  // written when git cannot produce that content; `error` says why.
  void restore(const QString& name, const QString& commit, GitDone done = {});
  // Ends the git command that runs now and runs no other (the application is quitting).
  void stopGit();

  // ---- the editor's file access ----
  // One persona file as the editor sees it.
  struct FileText {
    enum class State { ok, missing, unreadable, notUtf8, linkOutside };
    State state = State::missing;
    QString text;   // the content (ok); with notUtf8 a lossy view, bad bytes shown as U+FFFD
    QString error;  // why it could not be read (unreadable, linkOutside)
  };
  // Reads `<name>.md` in the folder, strictly as UTF-8. Only regular files are read, and the
  // opening never waits (a named pipe called "x.md" is reported, not waited on); a link is
  // followed only to a file inside the folder.
  FileText readPersona(const QString& name) const;
  // Writes `text` as UTF-8 over `<name>.md`, replacing the file whole (through a temporary file
  // where the folder allows it, so a failed write leaves the old content). With `createOnly` an
  // existing entry is never replaced. A link is written through only to a file inside the
  // folder. Does not re-list; returns false with `error` on failure.
  bool writePersona(const QString& name, const QString& text, QString* error, bool createOnly = false) const;
  // A persona in the folder as it is now (listed or not) whose name equals `name` when letter case
  // is ignored; empty when there is none. Two such personas would be told apart by nobody.
  QString caseClash(const QString& name) const;
  // Why the persona `name` cannot be used at all (a link out of the folder); empty when it can.
  QString linkProblem(const QString& name) const;

  // ---- edits that could not be saved when the application quit ----
  // Where they are kept: "recovered-personas" beside the personas folder.
  QString recoveryDir() const;
  // Keeps `text`, the unsaved edits of persona `name`, in a new file of the recovery folder
  // (the user's alone) and notes it for the next start. The file's path, or why it failed.
  std::optional<QString> keepForRecovery(const QString& name, const QString& text, QString* error) const;
  // The recovery files that the last run noted at its quit, found at this start (the note is
  // then removed: each is named once, in the log and here).
  const QStringList& recoveredAtLastQuit() const { return recovered_; }

 signals:
  // Any change of the store: a field changed, the repository was created, or the active
  // persona became usable or unusable.
  void changed();
  void namesChanged();
  void activeNameChanged();

 private:
  struct GitResult {
    int code = -1;          // git's exit status; -1 when git did not start or did not exit normally
    bool noAnswer = false;  // ended at its time limit (or stopped)
    QByteArray out;         // standard output (with standard error too when merged)
    QByteArray err;         // standard error when kept apart
  };
  enum class Streams { merged, separate };
  enum class Kind { read, write };
  // The environment for the commands of one git operation, or why git is not run.
  struct GitSetup {
    std::optional<QProcessEnvironment> environment;
    bool noAnswer = false;
    QString error;
  };
  // Where a persona's file really is (see readPersona()).
  struct Located {
    QString path;     // the entry itself, or the file inside the folder that its link leads to
    bool isLink = false;
    QString problem;  // set when the entry must be neither read nor written
  };

  void init(const QString& starterDir);
  void seedFromBundleIfEmpty(const QString& starterDir);
  QStringList listEntries(const QString& folder) const;
  Located locate(const QString& name) const;
  // The active persona's problem found now; logged and announced when it changed.
  void noteActiveProblem(const QString& problem) const;
  void refreshActiveProblem();
  void readRecoveryNotice();

  // The git thread's side. Runs git in the folder with `environment` (from gitSetup()); ends it
  // at the limit of its kind.
  GitResult git(const QStringList& args, Streams streams, const QProcessEnvironment& environment, Kind kind) const;
  // The environment of one git operation: this process's, with every program that the folder's
  // own git configuration names turned off (see the .cpp).
  GitSetup gitSetup() const;
  std::optional<QStringList> commitIdentityOptions(const QProcessEnvironment& environment) const;
  GitOutcome commitOnGitThread(const QString& message, const QProcessEnvironment& environment) const;
  // Runs `work` on the git thread and hands its result to `then` on the main thread.
  template <typename Result>
  void onGitThread(std::function<Result()> work, std::function<void(const Result&)> then);
  QString personaPath(const QString& name) const { return dir_ + QLatin1Char('/') + name + QStringLiteral(".md"); }

  QStringList names_;
  mutable QMutex activeMutex_;  // guards activeName_ and activeProblem_ against the brain's reads
  QString activeName_;
  mutable QString activeProblem_;
  QStringList recovered_;
  const QString dir_;

  // Shared with the git thread.
  struct GitControl;
  std::shared_ptr<GitControl> gitControl_;
  std::unique_ptr<SerialQueue> gitQueue_;  // last: its thread ends first
};
