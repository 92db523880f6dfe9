#include "personas/PersonaStore.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QProcess>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QSysInfo>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>

#include "core/Log.h"
#include "core/MainThread.h"
#include "core/Paths.h"
#include "core/RegularFile.h"
#include "core/SerialQueue.h"
#include "core/Text.h"

const Setting<QString> PersonaStore::activePreference{"activePersona", QString(), DeclaredSetting::Carry::fromFormerApp};

namespace {

const QString& kTag = PersonaStore::logTag;
const QString kGit = QStringLiteral("/usr/bin/git");
const QChar kUnitSeparator(0x1f);
// What a commit reports when git was not run at all (see gitSetup()).
const QString kUnsafeRepository = QStringLiteral(
    "git was not run: the repository's configuration names a filter or diff program under a name that is not UTF-8");
// The note of the recovery folder that names the files the last quit wrote.
const QString kRecoveryNotice = QStringLiteral(".notice");
// How often a git command that runs is looked at (its time limit, a stop).
constexpr int kGitPollMs = 50;

// The persona name of a folder entry: the entry's name without its last extension, when that
// extension is exactly "md" (case-sensitive) and something is left before it.
QString personaName(const QString& entry) {
  const qsizetype dot = entry.lastIndexOf(QLatin1Char('.'));
  if (dot <= 0 || QStringView(entry).mid(dot + 1) != QLatin1String("md")) return QString();
  return entry.left(dot);
}

// Strict UTF-8 decoding: a malformed sequence gives no text at all.
std::optional<QString> decodeUtf8(const QByteArray& bytes) {
  // Stateless: a sequence cut off at the end is an error too, not a pending remainder.
  QStringDecoder decoder(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
  QString text = decoder.decode(bytes);
  if (decoder.hasError()) return std::nullopt;
  return text;
}

// The path with every link resolved; empty when some part of it does not exist.
QString realPath(const QString& path) {
  char* real = ::realpath(QFile::encodeName(path).constData(), nullptr);
  if (!real) return QString();
  const QString out = QFile::decodeName(real);
  std::free(real);
  return out;
}

// The user's name and a mail address for commits when git knows no identity.
QString fallbackName() {
  if (const passwd* pw = ::getpwuid(::getuid())) {
    const QString gecos = QString::fromLocal8Bit(pw->pw_gecos ? pw->pw_gecos : "").section(QLatin1Char(','), 0, 0);
    if (!gecos.trimmed().isEmpty()) return gecos.trimmed();
    if (pw->pw_name && *pw->pw_name) return QString::fromLocal8Bit(pw->pw_name);
  }
  const QString user = qEnvironmentVariable("USER");
  return user.isEmpty() ? QStringLiteral("Quillmere user") : user;
}

QString fallbackEmail() {
  QString login;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_name) login = QString::fromLocal8Bit(pw->pw_name);
  if (login.isEmpty()) login = qEnvironmentVariable("USER");
  if (login.isEmpty()) login = QStringLiteral("quillmere");
  QString host = QSysInfo::machineHostName();
  if (host.isEmpty()) host = QStringLiteral("localhost");
  return login + QLatin1Char('@') + host;
}

// Why a persona read as `file` cannot serve as the brain's persona; empty when it can (a missing
// or empty file simply gives the default persona).
QString problemOf(const QString& name, const PersonaStore::FileText& file) {
  using State = PersonaStore::FileText::State;
  switch (file.state) {
    case State::notUtf8:
      return name + QStringLiteral(".md is not UTF-8 text");
    case State::unreadable:
      return QStringLiteral("cannot read ") + name + QStringLiteral(".md (") + file.error + QLatin1Char(')');
    case State::linkOutside:
      return name + QStringLiteral(".md ") + file.error;
    case State::ok:
    case State::missing:
      break;
  }
  return QString();
}

}  // namespace

// What the store and its git thread share: the time limits, the stop, and the git command that
// runs now (its process group), so that a stop can end it.
struct PersonaStore::GitControl {
  std::atomic<qint64> readMs{GitLimits().read.count()};
  std::atomic<qint64> writeMs{GitLimits().write.count()};
  std::atomic<bool> stopped{false};
  std::mutex mutex;
  pid_t running = 0;
};

QString PersonaStore::defaultPersonaText() {
  return QStringLiteral("The user is in a live conversation and wants real-time help.");
}

PersonaStore::PersonaStore(QObject* parent)
    : QObject(parent), dir_(Paths::personasDir()), gitControl_(std::make_shared<GitControl>()) {
  init(starterResources());
}

PersonaStore::PersonaStore(const QString& dir, const QString& starterDir, QObject* parent)
    : QObject(parent), dir_(QDir::cleanPath(QDir(dir).absolutePath())), gitControl_(std::make_shared<GitControl>()) {
  init(starterDir);
}

PersonaStore::~PersonaStore() {
  // What is still queued finds git stopped and returns at once; the thread then ends.
  stopGit();
}

void PersonaStore::init(const QString& starterDir) {
  QDir().mkpath(dir_);  // an existing folder, or one that cannot be made, is dealt with later
  seedFromBundleIfEmpty(starterDir);
  reload();

  const std::optional<QString> saved = activePreference.stored();
  QString active;
  if (saved && names_.contains(*saved)) {
    active = *saved;
  } else if (!names_.isEmpty()) {
    active = names_.first();  // for this run only: the preference keeps what the user chose
  }
  {
    QMutexLocker lock(&activeMutex_);
    activeName_ = active;
  }
  emit activeNameChanged();
  emit changed();

  Log::shared().write(kTag, QStringLiteral("store at ") + dir_ + QStringLiteral("; ") +
                                QString::number(names_.size()) + QStringLiteral(" personas; active=") + active +
                                QStringLiteral("; git=") +
                                (isGitRepository() ? QStringLiteral("true") : QStringLiteral("false")));
  refreshActiveProblem();
  readRecoveryNotice();
}

QStringList PersonaStore::listEntries(const QString& folder) const {
  // Hidden entries count; a missing or unreadable folder lists nothing.
  return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                QDir::Unsorted);
}

void PersonaStore::seedFromBundleIfEmpty(const QString& starterDir) {
  const QStringList entries = listEntries(dir_);
  if (std::any_of(entries.begin(), entries.end(), [](const QString& e) { return !personaName(e).isEmpty(); })) return;
  if (starterDir.isEmpty()) return;
  for (const QString& entry : listEntries(starterDir)) {
    if (personaName(entry).isEmpty()) continue;
    // Copied by content rather than QFile::copy, which would carry over the read-only mode of
    // a compiled-in resource and leave the user a persona they cannot save.
    QFile source(starterDir + QLatin1Char('/') + entry);
    if (!source.open(QIODevice::ReadOnly)) continue;
    const QByteArray content = source.readAll();
    QFile target(dir_ + QLatin1Char('/') + entry);
    if (!target.open(QIODevice::WriteOnly | QIODevice::NewOnly)) continue;  // never overwrite
    target.write(content);
  }
}

void PersonaStore::reload() {
  QStringList names;
  for (const QString& entry : listEntries(dir_)) {
    const QString name = personaName(entry);
    if (!name.isEmpty()) names.append(name);
  }
  // Ascending by the Unicode scalar values of the canonically composed forms: case-sensitive,
  // upper-case ASCII before lower-case.
  std::vector<std::pair<QList<uint>, QString>> keyed;
  keyed.reserve(size_t(names.size()));
  for (const QString& name : names) keyed.emplace_back(name.normalized(QString::NormalizationForm_C).toUcs4(), name);
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  names.clear();
  for (auto& k : keyed) names.append(std::move(k.second));

  names_ = names;
  emit namesChanged();
  emit changed();
  // The active persona's file may have been replaced meanwhile.
  refreshActiveProblem();
}

QString PersonaStore::caseClash(const QString& name) const {
  const QString folded = name.normalized(QString::NormalizationForm_C).toCaseFolded();
  for (const QString& entry : listEntries(dir_)) {
    const QString other = personaName(entry);
    if (!other.isEmpty() && other.normalized(QString::NormalizationForm_C).toCaseFolded() == folded) return other;
  }
  return {};
}

QString PersonaStore::activeName() const {
  QMutexLocker lock(&activeMutex_);
  return activeName_;
}

QString PersonaStore::activeProblem() const {
  QMutexLocker lock(&activeMutex_);
  return activeProblem_;
}

QString PersonaStore::activeText() const {
  const QString name = activeName();  // a whole copy, taken under the lock
  if (name.isEmpty()) return defaultPersonaText();
  // Regular files only, opened without waiting (a FIFO named like a persona would otherwise
  // hold the brain's call forever), and never through a link out of the folder.
  const FileText file = readPersona(name);
  noteActiveProblem(problemOf(name, file));
  return file.state == FileText::State::ok && !file.text.isEmpty() ? file.text : defaultPersonaText();
}

void PersonaStore::noteActiveProblem(const QString& problem) const {
  {
    QMutexLocker lock(&activeMutex_);
    if (problem == activeProblem_) return;
    activeProblem_ = problem;
  }
  Log::shared().write(kTag, problem.isEmpty()
                                ? QStringLiteral("the active persona can be used again")
                                : QStringLiteral("the active persona cannot be used: ") + problem +
                                      QStringLiteral("; the brain uses the default persona"));
  // Observers hear of it on the main thread, whichever thread found it.
  auto* self = const_cast<PersonaStore*>(this);
  if (isMainThread())
    emit self->changed();
  else
    runOnMain(self, [self] { emit self->changed(); });
}

void PersonaStore::refreshActiveProblem() {
  const QString name = activeName();
  noteActiveProblem(name.isEmpty() ? QString() : problemOf(name, readPersona(name)));
}

void PersonaStore::setActive(const QString& name) {
  {
    QMutexLocker lock(&activeMutex_);
    activeName_ = name;
  }
  emit activeNameChanged();
  emit changed();
  activePreference.set(name);
  Log::shared().write(kTag, QStringLiteral("activated: ") + name);
  refreshActiveProblem();
}

bool PersonaStore::isGitRepository() const {
  return QFileInfo::exists(dir_ + QStringLiteral("/.git"));
}

// ---- git ----

void PersonaStore::setGitLimits(const GitLimits& limits) {
  gitControl_->readMs = limits.read.count();
  gitControl_->writeMs = limits.write.count();
}

void PersonaStore::stopGit() {
  GitControl& control = *gitControl_;
  control.stopped = true;
  std::lock_guard lock(control.mutex);
  if (control.running > 0) {
    ::kill(-control.running, SIGKILL);
    ::kill(control.running, SIGKILL);
  }
}

template <typename Result>
void PersonaStore::onGitThread(std::function<Result()> work, std::function<void(const Result&)> then) {
  if (!gitQueue_) {
    try {
      gitQueue_ = std::make_unique<SerialQueue>("persona-git");
    } catch (const std::exception& refused) {
      Log::shared().write(kTag, QStringLiteral("could not start a thread for git: ") + QString::fromLocal8Bit(refused.what()));
    }
  }
  if (!gitQueue_) {
    // Reported like a git that did not start: the caller's usual failure.
    Result none{};
    runOnMain(this, [then = std::move(then), none] { then(none); });
    return;
  }
  gitQueue_->async([this, work = std::move(work), then = std::move(then)] {
    const Result result = work();
    runOnMain(this, [then, result] { then(result); });
  });
}

PersonaStore::GitResult PersonaStore::git(const QStringList& args, Streams streams,
                                          const QProcessEnvironment& environment, Kind kind) const {
  Q_ASSERT(!isMainThread());
  GitControl& control = *gitControl_;
  GitResult result;
  if (control.stopped) {
    result.noAnswer = true;
    return result;
  }
  QProcess process;
  process.setProgram(kGit);
  // The personas folder is the repository's work tree and holds its git dir, whatever the
  // folder's configuration (core.worktree, core.bare) or a parent folder's repository says.
  process.setArguments(QStringList{QStringLiteral("--git-dir=") + dir_ + QStringLiteral("/.git"),
                                   QStringLiteral("--work-tree=") + dir_} +
                       args);  // each one argument to git: no shell, no quoting
  // git speaks the desktop's language where its translations are installed; its answers are
  // read here ("nothing to commit") and shown among our English texts, so it speaks English.
  QProcessEnvironment env = environment;
  env.remove(QStringLiteral("LANGUAGE"));
  env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
  process.setProcessEnvironment(env);
  process.setWorkingDirectory(dir_);
  process.setProcessChannelMode(streams == Streams::merged ? QProcess::MergedChannels
                                                           : QProcess::SeparateChannels);
  // A process group of its own, so that ending git also ends what it started (a hook).
  process.setChildProcessModifier([] { ::setpgid(0, 0); });
  process.start();
  if (!process.waitForStarted(-1)) {
    result.out = (QStringLiteral("git could not be started (") + kGit + QStringLiteral("): ") +
                  process.errorString())
                     .toUtf8();
    return result;
  }
  {
    std::lock_guard lock(control.mutex);
    control.running = pid_t(process.processId());
    if (control.stopped && control.running > 0) ::kill(-control.running, SIGKILL);  // stopped meanwhile
  }
  // The index lock that a write makes: one that was not there before is this git's own.
  const QString lock = dir_ + QStringLiteral("/.git/index.lock");
  const bool lockedBefore = kind == Kind::write && QFileInfo::exists(lock);
  process.closeWriteChannel();  // git never waits for input
  // QProcess drains both pipes while it waits, so output larger than a pipe buffer cannot
  // stall git.
  const qint64 limit = kind == Kind::read ? control.readMs.load() : control.writeMs.load();
  QElapsedTimer clock;
  clock.start();
  bool finished = false;
  while (!finished) {
    finished = process.waitForFinished(kGitPollMs) || process.state() == QProcess::NotRunning;
    if (!finished && (control.stopped || clock.elapsed() >= limit)) break;
  }
  {
    std::lock_guard lock(control.mutex);
    if (!finished && control.running > 0) {
      // The whole group: git and whatever it started; git itself too, should its group differ.
      ::kill(-control.running, SIGKILL);
      ::kill(control.running, SIGKILL);
    }
    control.running = 0;
  }
  if (!finished) {
    process.waitForFinished(5000);
    result.noAnswer = true;
    // Ended in the middle of a write, git leaves its index lock behind, and every later commit
    // would fail on it until someone removed it by hand.
    if (kind == Kind::write && !lockedBefore && QFile::remove(lock))
      Log::shared().write(kTag, QStringLiteral("removed the index lock that the ended git left: ") + lock);
    if (!control.stopped)
      Log::shared().write(kTag, QStringLiteral("git did not answer within ") + QString::number(limit / 1000.0) +
                                    QStringLiteral(" s and was ended: git ") +
                                    Text::characterPrefix(args.join(QLatin1Char(' ')), 200));
    return result;
  }
  result.out = process.readAllStandardOutput();
  if (streams == Streams::separate) result.err = process.readAllStandardError();
  result.code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
  return result;
}

// A repository that arrived with the folder is not the user's: its configuration (.git/config and
// what it includes) may name programs that git would run on the user's behalf. For every git
// command here:
// - always off: the file-system monitor (a program, or a daemon; it only speeds up status) and
//   the signature check of log (which runs the signing program);
// - off where the folder's own configuration names them: the filters and diff drivers that
//   .gitattributes can select (clean, smudge, process, textconv, command), the external diff,
//   and a signing program (its commits are then made unsigned).
// The user's own settings (global, system, environment) stay in force, and so do the
// repository's hooks on commit, as git commit runs them there.
PersonaStore::GitSetup PersonaStore::gitSetup() const {
  QList<QPair<QString, QString>> overrides{{QStringLiteral("core.fsmonitor"), QStringLiteral("false")},
                                          {QStringLiteral("log.showSignature"), QStringLiteral("false")}};
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  // The user's own command-line settings in the environment come first; ours are added after them.
  bool counted = false;
  int first = environment.value(QStringLiteral("GIT_CONFIG_COUNT")).toInt(&counted);
  if (!counted || first < 0) first = 0;
  auto withOverrides = [&] {
    QProcessEnvironment e = environment;
    for (int i = 0; i < overrides.size(); ++i) {
      e.insert(QStringLiteral("GIT_CONFIG_KEY_") + QString::number(first + i), overrides[i].first);
      e.insert(QStringLiteral("GIT_CONFIG_VALUE_") + QString::number(first + i), overrides[i].second);
    }
    e.insert(QStringLiteral("GIT_CONFIG_COUNT"), QString::number(first + overrides.size()));
    return GitSetup{e, false, QString()};
  };

  // Every setting with where it comes from: "<scope>\0<key>\n<value>\0", or "<scope>\0<key>\0"
  // for a key without a value. Reading the configuration runs nothing.
  const GitResult listed = git({QStringLiteral("config"), QStringLiteral("--show-scope"), QStringLiteral("--null"),
                                QStringLiteral("--list")},
                               Streams::separate, withOverrides().environment.value(), Kind::read);
  if (listed.noAnswer) return GitSetup{std::nullopt, true, noAnswerText()};
  if (listed.code != 0) return withOverrides();  // git will not run with that configuration either
  static const QRegularExpression driverProgram(
      QStringLiteral("^(filter\\..+\\.(clean|smudge|process)|diff\\..+\\.(textconv|command)|diff\\.external)$"));
  static const QRegularExpression signingProgram(
      QStringLiteral("^gpg\\.(program|.+\\.program|ssh\\.defaultkeycommand)$"));
  const QList<QByteArray> fields = listed.out.split('\0');
  bool signingOff = false;
  for (qsizetype i = 0; i + 1 < fields.size(); i += 2) {
    const QByteArray& scope = fields[i];
    if (scope != "local" && scope != "worktree") continue;
    const QByteArray& entry = fields[i + 1];
    const QByteArray name = entry.left(entry.indexOf('\n'));  // the whole entry when it has no value
    // Section and variable names are printed in lower case; a subsection keeps its own.
    const QString key = QString::fromUtf8(name);
    if (driverProgram.match(key).hasMatch()) {
      // A driver whose name cannot be handed back to git unchanged cannot be turned off.
      if (key.toUtf8() != name) return GitSetup{std::nullopt, false, kUnsafeRepository};
      overrides.append({key, QString()});
    } else if (!signingOff && signingProgram.match(key).hasMatch()) {
      overrides.append({QStringLiteral("commit.gpgSign"), QStringLiteral("false")});
      signingOff = true;
    }
  }
  return withOverrides();
}

std::optional<QStringList> PersonaStore::commitIdentityOptions(const QProcessEnvironment& environment) const {
  // git refuses to commit when it cannot name the author and committer. Rather than fail, commit
  // as the local user for this one command; the user's git configuration is not changed.
  const GitResult author =
      git({QStringLiteral("var"), QStringLiteral("GIT_AUTHOR_IDENT")}, Streams::separate, environment, Kind::read);
  if (author.noAnswer) return std::nullopt;
  const GitResult committer =
      git({QStringLiteral("var"), QStringLiteral("GIT_COMMITTER_IDENT")}, Streams::separate, environment, Kind::read);
  if (committer.noAnswer) return std::nullopt;
  if (author.code <= 0 && committer.code <= 0) return QStringList();  // known, or git does not start at all
  bool noAnswer = false;
  auto configured = [&](const char* key) {
    const GitResult r = git({QStringLiteral("config"), QStringLiteral("--get"), QLatin1String(key)}, Streams::separate,
                            environment, Kind::read);
    noAnswer = noAnswer || r.noAnswer;
    return r.code == 0 ? QString::fromUtf8(r.out).trimmed() : QString();
  };
  QString name = configured("user.name");
  QString email = configured("user.email");
  if (noAnswer) return std::nullopt;
  if (name.isEmpty()) name = fallbackName();
  if (email.isEmpty()) email = fallbackEmail();
  Log::shared().write(kTag, QStringLiteral("no git identity configured; committing as ") + name + QStringLiteral(" <") +
                                email + QLatin1Char('>'));
  return QStringList{QStringLiteral("-c"), QStringLiteral("user.name=") + name, QStringLiteral("-c"),
                     QStringLiteral("user.email=") + email};
}

// Stages everything and commits it: git add, then git commit (the repository's hooks run).
PersonaStore::GitOutcome PersonaStore::commitOnGitThread(const QString& message,
                                                         const QProcessEnvironment& environment) const {
  GitOutcome outcome;
  const GitResult added = git({QStringLiteral("add"), QStringLiteral(".")}, Streams::merged, environment, Kind::write);
  std::optional<QStringList> identity;
  if (!added.noAnswer) identity = commitIdentityOptions(environment);
  GitResult commit;
  if (identity)
    commit = git(*identity + QStringList{QStringLiteral("commit"), QStringLiteral("-m"), message}, Streams::merged,
                 environment, Kind::write);
  if (added.noAnswer || !identity || commit.noAnswer) {
    outcome.noAnswer = true;
    outcome.error = noAnswerText();
    return outcome;
  }
  outcome.ok = commit.code == 0;
  outcome.output = decodeUtf8(commit.out).value_or(QString());
  return outcome;
}

void PersonaStore::gitInit(GitDone done) {
  onGitThread<GitOutcome>(
      [this] {
        GitOutcome outcome;
        const GitSetup before = gitSetup();
        GitResult init;
        if (before.environment)
          init = git({QStringLiteral("init")}, Streams::merged, *before.environment, Kind::write);
        // Read after init: a template may have brought configuration along.
        const GitSetup after = before.noAnswer || init.noAnswer ? GitSetup{} : gitSetup();
        if (after.environment) outcome = commitOnGitThread(QStringLiteral("Initial personas"), *after.environment);
        if (before.noAnswer || init.noAnswer || after.noAnswer) {
          outcome.noAnswer = true;
          outcome.error = noAnswerText();
        } else if (!before.error.isEmpty() || !after.error.isEmpty()) {
          outcome.error = before.error.isEmpty() ? after.error : before.error;
        }
        return outcome;
      },
      [this, done](const GitOutcome& outcome) {
        emit changed();  // the repository may exist now
        if (done) done(outcome);
      });
}

void PersonaStore::gitCommitAll(const QString& message, GitDone done) {
  onGitThread<GitOutcome>(
      [this, message] {
        const GitSetup setup = gitSetup();
        GitOutcome outcome;
        if (setup.environment) {
          outcome = commitOnGitThread(message, *setup.environment);
        } else if (setup.noAnswer) {
          outcome.noAnswer = true;
          outcome.error = noAnswerText();
        } else {
          outcome.output = setup.error;
        }
        Log::shared().write(kTag, QStringLiteral("git commit: ") +
                                      Text::characterPrefix(outcome.noAnswer ? outcome.error : outcome.output, 120));
        return outcome;
      },
      [done](const GitOutcome& outcome) {
        if (done) done(outcome);
      });
}

void PersonaStore::history(const QString& name,
                           std::function<void(const QList<GitCommit>&, const GitOutcome&)> done) {
  using Answer = std::pair<QList<GitCommit>, GitOutcome>;
  auto deliver = [done = std::move(done)](const Answer& answer) {
    if (done) done(answer.first, answer.second);
  };
  if (!isGitRepository()) {  // no repository: git is not asked
    onGitThread<Answer>([] { return Answer{{}, GitOutcome{true, false, {}, {}}}; }, deliver);
    return;
  }
  onGitThread<Answer>(
      [this, name] {
        Answer answer;
        const GitSetup setup = gitSetup();
        if (!setup.environment) {
          answer.second = GitOutcome{false, setup.noAnswer, {}, setup.error};
          return answer;
        }
        const QString format = QStringLiteral("--pretty=format:%h") + kUnitSeparator + QStringLiteral("%ad") +
                               kUnitSeparator + QStringLiteral("%s");
        // Standard output only: a warning on the error stream must not mix into the records. The
        // file name is taken literally, so "notes[1]" or "*" is that file and no pattern. No
        // external diff or text conversion either, whatever the configuration says.
        const GitResult r =
            git({QStringLiteral("--literal-pathspecs"), QStringLiteral("log"), QStringLiteral("--no-ext-diff"),
                 QStringLiteral("--no-textconv"), format, QStringLiteral("--date=short"), QStringLiteral("--"),
                 name + QStringLiteral(".md")},
                Streams::separate, *setup.environment, Kind::read);
        if (r.noAnswer) {
          answer.second = GitOutcome{false, true, {}, noAnswerText()};
          return answer;
        }
        answer.second.ok = true;  // no commits (or none yet) is an empty history, not a failure
        if (r.code != 0) return answer;
        // Lenient decoding: one subject in a foreign encoding must not hide the whole history.
        const QString out = QString::fromUtf8(r.out);
        for (QStringView line : QStringView(out).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
          const qsizetype first = line.indexOf(kUnitSeparator);
          if (first < 0) continue;
          const qsizetype second = line.indexOf(kUnitSeparator, first + 1);
          if (second < 0) continue;
          answer.first.append(GitCommit{line.left(first).toString(), line.mid(first + 1, second - first - 1).toString(),
                                        line.mid(second + 1).toString()});
        }
        return answer;
      },
      deliver);
}

void PersonaStore::restore(const QString& name, const QString& commit, GitDone done) {
  // A commit id is a (possibly abbreviated) hexadecimal hash; anything else, such as a text that
  // git would read as an option, is not one. A name is one file name inside the folder.
  static const QRegularExpression hash(QStringLiteral("^[0-9a-fA-F]{4,64}$"));
  const bool valid = hash.match(commit).hasMatch() && !name.isEmpty() && !name.contains(QLatin1Char('/')) &&
                     !name.contains(QChar(0));
  struct Shown {
    GitResult result;
    QString error;
  };
  onGitThread<Shown>(
      [this, name, commit, valid] {
        if (!valid) return Shown{{}, QStringLiteral("not a version of a persona")};
        const GitSetup setup = gitSetup();
        if (!setup.environment) return Shown{GitResult{-1, setup.noAnswer, {}, {}}, setup.error};
        // The file's exact bytes at that commit, from standard output alone: git's warnings on
        // its error stream never end up in the persona.
        return Shown{git({QStringLiteral("show"), QStringLiteral("--no-ext-diff"), QStringLiteral("--no-textconv"),
                          commit + QLatin1Char(':') + name + QStringLiteral(".md")},
                         Streams::separate, *setup.environment, Kind::read),
                     QString()};
      },
      [this, name, commit, done](const Shown& shown) {
        GitOutcome outcome;
        const GitResult& r = shown.result;
        const QString file = name + QStringLiteral(".md");
        if (r.noAnswer) {
          outcome.noAnswer = true;
          outcome.error = noAnswerText();
        } else if (!shown.error.isEmpty()) {
          outcome.error = shown.error;
        } else if (r.code != 0) {
          outcome.error = QStringLiteral("git has no ") + file + QStringLiteral(" at ") + commit;
        } else if (r.out.isEmpty()) {
          outcome.error = QStringLiteral("that version of ") + file + QStringLiteral(" is empty");
        } else if (const std::optional<QString> text = decodeUtf8(r.out); !text) {
          outcome.error = QStringLiteral("that version of ") + file + QStringLiteral(" is not UTF-8 text");
        } else if (QString why; !writePersona(name, *text, &why)) {
          Log::shared().write(kTag, QStringLiteral("save failed for ") + name + QStringLiteral(": ") + why);
          outcome.error = why;
        } else {
          outcome.ok = true;
          reload();
        }
        if (done) done(outcome);
      });
}

// ---- the editor's file access ----

PersonaStore::Located PersonaStore::locate(const QString& name) const {
  Located where;
  where.path = personaPath(name);
  const QByteArray entry = QFile::encodeName(where.path);
  struct stat info {};
  if (::lstat(entry.constData(), &info) != 0 || !S_ISLNK(info.st_mode)) return where;  // missing, or no link
  where.isLink = true;
  const QString target = QFile::symLinkTarget(where.path);
  const QString real = realPath(where.path);
  if (real.isEmpty()) {
    where.problem = QStringLiteral("links to ") + target + QStringLiteral(", which does not exist");
    return where;
  }
  const QString folder = realPath(dir_);
  if (folder.isEmpty() || !real.startsWith(folder + QLatin1Char('/'))) {
    where.problem = QStringLiteral("links to ") + real + QStringLiteral(", outside the personas folder");
    return where;
  }
  where.path = real;
  return where;
}

QString PersonaStore::linkProblem(const QString& name) const { return locate(name).problem; }

PersonaStore::FileText PersonaStore::readPersona(const QString& name) const {
  FileText result;
  const Located where = locate(name);
  if (!where.problem.isEmpty()) {
    result.state = FileText::State::linkOutside;
    result.error = where.problem;
    return result;
  }
  // Without waiting, so that opening a named pipe returns at once; only a regular file is read,
  // and a link found now where none was (or another one) is not followed.
  const int fd = RegularFile::openForReading(QFile::encodeName(where.path), false);
  if (fd < 0) {
    if (errno == ENOENT) return result;
    result.state = FileText::State::unreadable;
    result.error = errno == EINVAL ? QStringLiteral("not a regular file") : QString::fromLocal8Bit(std::strerror(errno));
    return result;
  }
  QFile file;
  if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
    ::close(fd);
    result.state = FileText::State::unreadable;
    result.error = file.errorString();
    return result;
  }
  const QByteArray bytes = file.readAll();
  if (file.error() != QFileDevice::NoError) {
    result.state = FileText::State::unreadable;
    result.error = file.errorString();
    return result;
  }
  if (const std::optional<QString> text = decodeUtf8(bytes)) {
    result.state = FileText::State::ok;
    result.text = *text;
  } else {
    result.state = FileText::State::notUtf8;
    result.text = QString::fromUtf8(bytes);
  }
  return result;
}

bool PersonaStore::writePersona(const QString& name, const QString& text, QString* error, bool createOnly) const {
  auto failed = [error](const QString& why) {
    if (error) *error = why;
    return false;
  };
  if (name.isEmpty() || name.contains(QLatin1Char('/')) || name.contains(QChar(0)))
    return failed(QStringLiteral("not a persona name"));
  const Located where = locate(name);
  if (!where.problem.isEmpty()) return failed(where.problem);
  const QByteArray bytes = text.toUtf8();
  if (createOnly) {
    QFile file(where.path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) return failed(file.errorString());
    if (file.write(bytes) != bytes.size() || !file.flush()) {
      const QString why = file.errorString();
      file.remove();
      return failed(why);
    }
    return true;
  }
  // Where no file can be made beside it, the file is written in place.
  return RegularFile::save(where.path, bytes, error, RegularFile::WhenNoRoomBeside::writeInPlace);
}

// ---- edits kept at quit ----

QString PersonaStore::recoveryDir() const {
  return QFileInfo(dir_).absolutePath() + QStringLiteral("/recovered-personas");
}

std::optional<QString> PersonaStore::keepForRecovery(const QString& name, const QString& text, QString* error) const {
  auto failed = [error](const QString& why) -> std::optional<QString> {
    if (error) *error = why;
    return std::nullopt;
  };
  const QString folder = recoveryDir();
  if (!Paths::makePrivateDir(folder)) return failed(QStringLiteral("cannot make the folder ") + folder);
  const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd_HHmmss"));
  const QByteArray bytes = text.toUtf8();
  // A new file of the user's alone, never one that is there already (nor a link).
  for (int attempt = 1; attempt <= 100; ++attempt) {
    const QString fileName = name + QLatin1Char(' ') + stamp +
                             (attempt > 1 ? QLatin1Char('-') + QString::number(attempt) : QString()) +
                             QStringLiteral(".md");
    const QString path = folder + QLatin1Char('/') + fileName;
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return failed(QString::fromLocal8Bit(std::strerror(errno)));
    qsizetype written = 0;
    while (written < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.constData() + written, size_t(bytes.size() - written));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      written += n;
    }
    const bool ok = written == bytes.size() && ::fsync(fd) == 0;
    const QString why = QString::fromLocal8Bit(std::strerror(errno));
    ::close(fd);
    if (!ok) {
      QFile::remove(path);
      return failed(why);
    }
    // The next start names it.
    const int notice = ::open(QFile::encodeName(folder + QLatin1Char('/') + kRecoveryNotice).constData(),
                              O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (notice >= 0) {
      const QByteArray line = QFile::encodeName(fileName) + '\n';
      [[maybe_unused]] const ssize_t n = ::write(notice, line.constData(), size_t(line.size()));
      ::fsync(notice);
      ::close(notice);
    }
    return path;
  }
  return failed(QStringLiteral("no free file name in ") + folder);
}

void PersonaStore::readRecoveryNotice() {
  const QString folder = recoveryDir();
  const QString notice = folder + QLatin1Char('/') + kRecoveryNotice;
  const int fd = RegularFile::openForReading(QFile::encodeName(notice), false);
  if (fd < 0) return;
  QFile file;
  QByteArray content;
  if (file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle))
    content = file.read(64 * 1024);
  else
    ::close(fd);
  file.close();
  for (const QByteArray& line : content.split('\n')) {
    const QString fileName = QFile::decodeName(line);
    if (fileName.isEmpty() || fileName.contains(QLatin1Char('/')) || fileName.startsWith(QLatin1Char('.'))) continue;
    const QString path = folder + QLatin1Char('/') + fileName;
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0 || !S_ISREG(info.st_mode) || recovered_.contains(path))
      continue;
    recovered_.append(path);
    Log::shared().write(kTag, QStringLiteral("persona edits that could not be saved at the last quit were kept in ") + path);
  }
  QFile::remove(notice);
}

#include "moc_PersonaStore.cpp"
