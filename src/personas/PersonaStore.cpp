#include "personas/PersonaStore.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QProcess>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QSysInfo>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "core/Log.h"
#include "core/Paths.h"
#include "core/RegularFile.h"
#include "core/Text.h"

const Setting<QString> PersonaStore::activePreference{"activePersona", QString(), DeclaredSetting::Carry::fromFormerApp};

namespace {

const QString& kTag = PersonaStore::logTag;
const QString kGit = QStringLiteral("/usr/bin/git");
const QChar kUnitSeparator(0x1f);
// What a commit reports when git was not run at all (see gitEnvironment()).
const QString kUnsafeRepository = QStringLiteral(
    "git was not run: the repository's configuration names a filter or diff program under a name that is not UTF-8");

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

}  // namespace

QString PersonaStore::defaultPersonaText() {
  return QStringLiteral("The user is in a live conversation and wants real-time help.");
}

PersonaStore::PersonaStore(QObject* parent) : QObject(parent), dir_(Paths::personasDir()) {
  init(starterResources());
}

PersonaStore::PersonaStore(const QString& dir, const QString& starterDir, QObject* parent)
    : QObject(parent), dir_(QDir::cleanPath(QDir(dir).absolutePath())) {
  init(starterDir);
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

QString PersonaStore::activeText() const {
  const QString name = activeName();  // a whole copy, taken under the lock
  if (name.isEmpty()) return defaultPersonaText();
  // Regular files only, opened without waiting: a FIFO named like a persona would otherwise
  // hold the brain's call forever.
  QString text;
  if (const std::optional<QByteArray> bytes = RegularFile::read(personaPath(name)))
    text = decodeUtf8(*bytes).value_or(QString());
  return text.isEmpty() ? defaultPersonaText() : text;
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
}

bool PersonaStore::isGitRepository() const {
  return QFileInfo::exists(dir_ + QStringLiteral("/.git"));
}

// ---- git ----

PersonaStore::GitResult PersonaStore::git(const QStringList& args, Streams streams,
                                          const QProcessEnvironment& environment) const {
  QProcess process;
  process.setProgram(kGit);
  process.setArguments(args);  // each one argument to git: no shell, no quoting
  // git speaks the desktop's language where its translations are installed; its answers are
  // read here ("nothing to commit") and shown among our English texts, so it speaks English.
  QProcessEnvironment env = environment;
  env.remove(QStringLiteral("LANGUAGE"));
  env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
  process.setProcessEnvironment(env);
  process.setWorkingDirectory(dir_);
  process.setProcessChannelMode(streams == Streams::merged ? QProcess::MergedChannels
                                                           : QProcess::SeparateChannels);
  process.start();
  GitResult result;
  if (!process.waitForStarted(-1)) {
    result.out = (QStringLiteral("git could not be started (") + kGit + QStringLiteral("): ") +
                  process.errorString())
                     .toUtf8();
    return result;
  }
  process.closeWriteChannel();  // git never waits for input
  // QProcess drains both pipes while it waits, so output larger than a pipe buffer cannot
  // stall git.
  process.waitForFinished(-1);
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
std::optional<QProcessEnvironment> PersonaStore::gitEnvironment() const {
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
    return e;
  };

  // Every setting with where it comes from: "<scope>\0<key>\n<value>\0", or "<scope>\0<key>\0"
  // for a key without a value. Reading the configuration runs nothing.
  const GitResult listed = git({QStringLiteral("config"), QStringLiteral("--show-scope"), QStringLiteral("--null"),
                                QStringLiteral("--list")},
                               Streams::separate, withOverrides());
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
      if (key.toUtf8() != name) return std::nullopt;
      overrides.append({key, QString()});
    } else if (!signingOff && signingProgram.match(key).hasMatch()) {
      overrides.append({QStringLiteral("commit.gpgSign"), QStringLiteral("false")});
      signingOff = true;
    }
  }
  return withOverrides();
}

QStringList PersonaStore::commitIdentityOptions(const QProcessEnvironment& environment) const {
  // git refuses to commit when it cannot name the author and committer. Rather than fail, commit
  // as the local user for this one command; the user's git configuration is not changed.
  const GitResult author = git({QStringLiteral("var"), QStringLiteral("GIT_AUTHOR_IDENT")}, Streams::separate, environment);
  const GitResult committer =
      git({QStringLiteral("var"), QStringLiteral("GIT_COMMITTER_IDENT")}, Streams::separate, environment);
  if (author.code <= 0 && committer.code <= 0) return {};  // known, or git does not start at all
  auto configured = [&](const char* key) {
    const GitResult r =
        git({QStringLiteral("config"), QStringLiteral("--get"), QLatin1String(key)}, Streams::separate, environment);
    return r.code == 0 ? QString::fromUtf8(r.out).trimmed() : QString();
  };
  QString name = configured("user.name");
  if (name.isEmpty()) name = fallbackName();
  QString email = configured("user.email");
  if (email.isEmpty()) email = fallbackEmail();
  Log::shared().write(kTag, QStringLiteral("no git identity configured; committing as ") + name + QStringLiteral(" <") +
                                email + QLatin1Char('>'));
  return {QStringLiteral("-c"), QStringLiteral("user.name=") + name, QStringLiteral("-c"),
          QStringLiteral("user.email=") + email};
}

void PersonaStore::gitInit() {
  if (const auto environment = gitEnvironment()) git({QStringLiteral("init")}, Streams::merged, *environment);
  // Read after init: a template may have brought configuration along.
  if (const auto environment = gitEnvironment()) {
    git({QStringLiteral("add"), QStringLiteral(".")}, Streams::merged, *environment);
    git(commitIdentityOptions(*environment) +
            QStringList{QStringLiteral("commit"), QStringLiteral("-m"), QStringLiteral("Initial personas")},
        Streams::merged, *environment);
  }
  emit changed();
}

QString PersonaStore::gitCommitAll(const QString& message, bool* committed) {
  const auto environment = gitEnvironment();
  GitResult commit;
  if (environment) {
    git({QStringLiteral("add"), QStringLiteral(".")}, Streams::merged, *environment);
    commit = git(commitIdentityOptions(*environment) + QStringList{QStringLiteral("commit"), QStringLiteral("-m"), message},
                 Streams::merged, *environment);
  } else {
    commit.out = kUnsafeRepository.toUtf8();
  }
  if (committed) *committed = commit.code == 0;
  const QString out = decodeUtf8(commit.out).value_or(QString());
  Log::shared().write(kTag, QStringLiteral("git commit: ") + Text::characterPrefix(out, 120));
  return out;
}

QList<GitCommit> PersonaStore::history(const QString& name) const {
  if (!isGitRepository()) return {};
  const QString format = QStringLiteral("--pretty=format:%h") + kUnitSeparator + QStringLiteral("%ad") +
                         kUnitSeparator + QStringLiteral("%s");
  // Standard output only: a warning on the error stream must not mix into the records. The
  // file name is taken literally, so "notes[1]" or "*" is that file and no pattern.
  const auto environment = gitEnvironment();
  if (!environment) return {};
  // No external diff or text conversion either, whatever the configuration says.
  const GitResult r = git({QStringLiteral("--literal-pathspecs"), QStringLiteral("log"), QStringLiteral("--no-ext-diff"),
                           QStringLiteral("--no-textconv"), format, QStringLiteral("--date=short"),
                           QStringLiteral("--"), name + QStringLiteral(".md")},
                          Streams::separate, *environment);
  if (r.code != 0) return {};
  QList<GitCommit> commits;
  // Lenient decoding: one subject in a foreign encoding must not hide the whole history.
  const QString out = QString::fromUtf8(r.out);
  for (QStringView line : QStringView(out).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
    const qsizetype first = line.indexOf(kUnitSeparator);
    if (first < 0) continue;
    const qsizetype second = line.indexOf(kUnitSeparator, first + 1);
    if (second < 0) continue;
    commits.append(GitCommit{line.left(first).toString(), line.mid(first + 1, second - first - 1).toString(),
                             line.mid(second + 1).toString()});
  }
  return commits;
}

void PersonaStore::restore(const QString& name, const QString& commit) {
  // A commit id is a (possibly abbreviated) hexadecimal hash; anything else, such as a text that
  // git would read as an option, is not one. A name is one file name inside the folder.
  static const QRegularExpression hash(QStringLiteral("^[0-9a-fA-F]{4,64}$"));
  if (!hash.match(commit).hasMatch()) return;
  if (name.isEmpty() || name.contains(QLatin1Char('/')) || name.contains(QChar(0))) return;

  // The file's exact bytes at that commit, from standard output alone: git's warnings on its
  // error stream never end up in the persona.
  const auto environment = gitEnvironment();
  if (!environment) return;
  const GitResult r = git({QStringLiteral("show"), QStringLiteral("--no-ext-diff"), QStringLiteral("--no-textconv"),
                           commit + QLatin1Char(':') + name + QStringLiteral(".md")},
                          Streams::separate, *environment);
  if (r.code != 0 || r.out.isEmpty() || !decodeUtf8(r.out)) return;

  QFile file(personaPath(name));
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(r.out) != r.out.size() || !file.flush()) {
    Log::shared().write(kTag, QStringLiteral("save failed for ") + name + QStringLiteral(": ") + file.errorString());
    return;
  }
  file.close();
  reload();
}

// ---- the editor's file access ----

PersonaStore::FileText PersonaStore::readPersona(const QString& name) const {
  FileText result;
  const QByteArray path = QFile::encodeName(personaPath(name));
  // Non-blocking, so that opening a named pipe returns at once; only a regular file is read.
  const int fd = ::open(path.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return result;
    result.state = FileText::State::unreadable;
    result.error = QString::fromLocal8Bit(std::strerror(errno));
    return result;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    result.state = FileText::State::unreadable;
    result.error = QStringLiteral("not a regular file");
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
  const QByteArray bytes = text.toUtf8();
  if (createOnly) {
    QFile file(personaPath(name));
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) return failed(file.errorString());
    if (file.write(bytes) != bytes.size() || !file.flush()) {
      const QString why = file.errorString();
      file.remove();
      return failed(why);
    }
    return true;
  }
  // Where no file can be made beside it, the file is written in place.
  return RegularFile::save(personaPath(name), bytes, error, RegularFile::WhenNoRoomBeside::writeInPlace);
}
