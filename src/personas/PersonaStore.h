#pragma once
// The persona library: one Markdown file per persona, `<name>.md` directly inside the personas
// folder. The store creates the folder, seeds it with the starter set when it holds no
// persona, lists the personas, keeps the active one (preference "activePersona") and hands its
// text to the brain. The folder can be made a git repository: commit everything, list the
// commits that touched one persona, put an earlier version back. A folder may arrive with a
// repository of its own (a shared persona pack, a synced folder): reading its history runs no
// program that its git configuration names, and a commit runs only the repository's hooks, as
// git commit does there.
//
// Everything runs on the main thread except activeText(), which the brain calls from its
// background task. The git operations block the main thread until git has exited.
#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <optional>

#include "core/Setting.h"
#include "personas/GitCommit.h"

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

  // The store of the user's personas folder, seeded from the built-in starter set.
  explicit PersonaStore(QObject* parent = nullptr);
  // The store of `dir`, seeded from the ".md" files in `starterDir` (an empty text: no seeding).
  PersonaStore(const QString& dir, const QString& starterDir, QObject* parent = nullptr);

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

  // Makes the folder a repository with a first commit of everything in it.
  void gitInit();
  // Stages everything and commits it with `message`; returns what git printed for the commit.
  // `committed` (when given) tells whether git made the commit.
  QString gitCommitAll(const QString& message, bool* committed = nullptr);
  // The commits that touched `<name>.md`, newest first; empty when the folder is no repository.
  QList<GitCommit> history(const QString& name) const;
  // Replaces `<name>.md` by its exact content at `commit`, then re-lists the folder. Nothing is
  // written when git cannot produce that content.
  void restore(const QString& name, const QString& commit);

  // One persona file as the editor sees it.
  struct FileText {
    enum class State { ok, missing, unreadable, notUtf8 };
    State state = State::missing;
    QString text;   // the content (ok); with notUtf8 a lossy view, bad bytes shown as U+FFFD
    QString error;  // why it could not be read (unreadable)
  };
  // Reads `<name>.md` in the folder, strictly as UTF-8. Only regular files are read, and the
  // opening never waits (a named pipe called "x.md" is reported, not waited on).
  FileText readPersona(const QString& name) const;
  // Writes `text` as UTF-8 over `<name>.md`, replacing the file whole (through a temporary file
  // where the folder allows it, so a failed write leaves the old content). With `createOnly` an
  // existing entry is never replaced. Does not re-list; returns false with `error` on failure.
  bool writePersona(const QString& name, const QString& text, QString* error, bool createOnly = false) const;
  // A persona in the folder as it is now (listed or not) whose name equals `name` when letter case
  // is ignored; empty when there is none. Two such personas would be told apart by nobody.
  QString caseClash(const QString& name) const;

 signals:
  // Any change of the store: a field changed or the repository was created.
  void changed();
  void namesChanged();
  void activeNameChanged();

 private:
  struct GitResult {
    int code = -1;      // git's exit status; -1 when git did not start or did not exit normally
    QByteArray out;     // standard output (with standard error too when merged)
    QByteArray err;     // standard error when kept apart
  };
  enum class Streams { merged, separate };

  void init(const QString& starterDir);
  void seedFromBundleIfEmpty(const QString& starterDir);
  QStringList listEntries(const QString& folder) const;
  // Runs git in the folder with `environment` (from gitEnvironment()).
  GitResult git(const QStringList& args, Streams streams, const QProcessEnvironment& environment) const;
  // The environment of one git operation: this process's, with every program that the folder's
  // own git configuration names turned off (see the .cpp). Absent when one cannot be turned
  // off: git is then not run.
  std::optional<QProcessEnvironment> gitEnvironment() const;
  QStringList commitIdentityOptions(const QProcessEnvironment& environment) const;
  QString personaPath(const QString& name) const { return dir_ + QLatin1Char('/') + name + QStringLiteral(".md"); }

  QStringList names_;
  mutable QMutex activeMutex_;  // guards activeName_ against the brain's reads
  QString activeName_;
  const QString dir_;
};
