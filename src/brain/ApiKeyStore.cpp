/*
 * Manages the list of provider keys and the choice of the primary, with metadata in the
 * preferences and secrets in the keyring. Changes follow one path: copy the list, alter the copy,
 * swap it in with assignEntries(), settle the primary, then persist(). Keyring writes, deletions
 * and checks are asynchronous, and their callbacks come back here to update the list, the secret
 * states and the reachability flag. Because the list may change while such a call is under way,
 * callbacks look at the current entries again before acting. readSecrets() and secret() wait for
 * the keyring instead.
 */
#include "brain/ApiKeyStore.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <QTimer>
#include <QVariant>
#include <algorithm>

#include "brain/Keychain.h"
#include "core/Log.h"
#include "core/Preferences.h"

// ---- LLMProvider ----

QString LLMProvider::rawValue() const {
  // These texts are stored in the preferences. Changing one makes decodeEntries() reject a whole
  // list that still holds the old text.
  switch (v_) {
    case anthropic: return QStringLiteral("anthropic");
    case openai: return QStringLiteral("openai");
    case gemini: return QStringLiteral("gemini");
  }
  return {};
}

QString LLMProvider::displayName() const {
  switch (v_) {
    case anthropic: return QStringLiteral("Anthropic");
    case openai: return QStringLiteral("OpenAI");
    case gemini: return QStringLiteral("Google Gemini");
  }
  return {};
}

// add() and setModel() copy this text into the entry, so a new default here does not reach keys
// that are already stored.
QString LLMProvider::defaultModel() const {
  switch (v_) {
    case anthropic: return QStringLiteral("claude-sonnet-4-6");
    case openai: return QStringLiteral("gpt-4o-mini");
    case gemini: return QStringLiteral("gemini-2.0-flash");
  }
  return {};
}

std::optional<LLMProvider> LLMProvider::fromRawValue(const QString& raw) {
  for (LLMProvider p : allCases())
    if (p.rawValue() == raw) return p;
  return std::nullopt;
}

// fromRawValue() searches this list, so a provider left out of it could be saved but not decoded
// again.
QList<LLMProvider> LLMProvider::allCases() { return {anthropic, openai, gemini}; }

// ---- ApiKeyEntry ----

QString ApiKeyEntry::keychainAccount() const { return ApiKeyStore::keychainAccount(id); }

// ---- ApiKeyStore ----

namespace {

const QString& keysTag = Keychain::logTag;

// A UUID from its text with hyphens, in either case; absent for anything else.
std::optional<QUuid> parseUuid(const QString& text) {
  // The length test shuts out other spellings that QUuid::fromString() takes, such as the 38
  // characters of a UUID in braces.
  if (text.size() != 36) return std::nullopt;
  const QUuid id = QUuid::fromString(text);
  // fromString() returns the null UUID for bad text as well as for the real all-zero one, so the
  // text decides which it was.
  if (id.isNull() && text != QStringLiteral("00000000-0000-0000-0000-000000000000")) return std::nullopt;
  return id;
}

// `text` as one compact JSON string, quotes included.
QByteArray jsonString(const QString& text) {
  // The text is wrapped in a one-element array, because a JSON document holds an array or object
  // at its top, and the two brackets are then cut off: ["a"] becomes "a" with its quotes.
  const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
  return array.mid(1, array.size() - 2);
}

// What a read of a key's secret says about it.
SecretState stateOf(const std::optional<QString>& secret, Keychain::Fault fault) {
  // No secret and no fault means that the keyring answered and has no such item; any fault other
  // than `unavailable` leaves open whether the item exists.
  if (secret) return SecretState::present;
  switch (fault) {
    case Keychain::Fault::none: return SecretState::missing;
    case Keychain::Fault::unavailable: return SecretState::keyringUnavailable;
    default: return SecretState::unreadable;
  }
}

}  // namespace

// The timer is only set up here; noteKeyring() starts and stops it. load() has to run before the
// migration, which goes ahead only when the list is empty. Signals sent from here reach nobody, as
// no receiver can be connected yet.
ApiKeyStore::ApiKeyStore(QObject* parent) : QObject(parent), recheck_(new QTimer(this)) {
  recheck_->setInterval(keyringRecheckMs);
  connect(recheck_, &QTimer::timeout, this, &ApiKeyStore::checkSecrets);
  load();
  migrateLegacyAnthropicKeyIfNeeded();
}

QString ApiKeyStore::canonicalText(const QUuid& id) { return id.toString(QUuid::WithoutBraces).toUpper(); }

QString ApiKeyStore::keychainAccount(const QUuid& id) { return QStringLiteral("apikey.") + canonicalText(id); }

QByteArray ApiKeyStore::encodeEntries(const QList<ApiKeyEntry>& entries) {
  // Put together by hand so that every object keeps the entry's field order (a QJsonObject would
  // sort its keys); the values are escaped by the JSON writer.
  QByteArray json = "[";
  for (const ApiKeyEntry& e : entries) {
    // A size above 1 means that an object already follows the opening bracket, so the comma goes
    // between objects and an empty list gives "[]".
    if (json.size() > 1) json += ',';
    json += "{\"id\":" + jsonString(canonicalText(e.id)) + ",\"provider\":" + jsonString(e.provider.rawValue()) +
            ",\"label\":" + jsonString(e.label) + ",\"model\":" + jsonString(e.model) +
            ",\"enabled\":" + (e.enabled ? "true" : "false") + '}';
  }
  json += ']';
  return json;
}

// All or nothing: one bad entry makes the whole result absent, so callers do not get a shortened
// list. Array order becomes list order.
std::optional<QList<ApiKeyEntry>> ApiKeyStore::decodeEntries(const QByteArray& json) {
  QJsonParseError parseError{};
  const QJsonDocument doc = QJsonDocument::fromJson(json, &parseError);
  if (parseError.error != QJsonParseError::NoError || !doc.isArray()) return std::nullopt;
  QList<ApiKeyEntry> result;
  for (const QJsonValue& item : doc.array()) {
    if (!item.isObject()) return std::nullopt;
    const QJsonObject o = item.toObject();
    const QJsonValue id = o.value(QStringLiteral("id")), provider = o.value(QStringLiteral("provider")),
                     label = o.value(QStringLiteral("label")), model = o.value(QStringLiteral("model")),
                     enabled = o.value(QStringLiteral("enabled"));
    // A missing field reads as an undefined value, which fails these type tests just as a wrong
    // type does.
    if (!id.isString() || !provider.isString() || !label.isString() || !model.isString() || !enabled.isBool())
      return std::nullopt;
    const std::optional<QUuid> uuid = parseUuid(id.toString());
    const std::optional<LLMProvider> p = LLMProvider::fromRawValue(provider.toString());
    if (!uuid || !p) return std::nullopt;
    result.append(ApiKeyEntry{*uuid, *p, label.toString(), model.toString(), enabled.toBool()});
  }
  return result;
}

void ApiKeyStore::load() {
  const QVariant meta = Preferences::value(QLatin1String(metaPreference));
  if (meta.isValid()) {
    // Stored as data; a value written by hand as text is read as its UTF-8 bytes.
    if (std::optional<QList<ApiKeyEntry>> decoded = decodeEntries(meta.toByteArray()))
      assignEntries(std::move(*decoded));
  }
  // Text that is not a UUID leaves no primary. Whether the id is in the list is not checked here;
  // chainEntries() copes with one that is not.
  if (const std::optional<QString> primary = Preferences::string(QLatin1String(primaryPreference)))
    assignPrimary(parseUuid(*primary));
}

// Does nothing when keys are stored, in which case `legacyKeyChecked` is not emitted either. The
// flag is raised before the call so that adoptingLegacyKey() is true from construction until the
// answer.
void ApiKeyStore::migrateLegacyAnthropicKeyIfNeeded() {
  if (!entries_.isEmpty()) return;
  adopting_ = true;
  Keychain::readAsync(QLatin1String(legacyAccount), this, [this](const std::optional<QString>& legacy,
                                                                 const Keychain::Error& error) {
    noteKeyring(error.fault);
    // The list is tested again because a key may have been added while the keyring was answering.
    if (legacy && entries_.isEmpty())
      adoptLegacyKey(*legacy);
    else
      finishAdoption();  // nothing there, or the keyring failed (it said so in the log): the next start asks again
  });
}

// Writes the secret under a new entry's account first and lists the entry only once that
// succeeded. The legacy item itself stays in the keyring; a filled list is what keeps it from
// being adopted twice.
void ApiKeyStore::adoptLegacyKey(const QString& secret) {
  const LLMProvider provider = LLMProvider::anthropic;
  const ApiKeyEntry entry{QUuid::createUuid(), provider, provider.displayName(), provider.defaultModel(), true};
  Keychain::writeAsync(entry.keychainAccount(), secret, this, [this, entry](bool stored, const Keychain::Error& error) {
    noteKeyring(error.fault);
    if (!stored) {
      // Adopting an entry without its secret would only hide the legacy key for good; leave everything
      // as it is so that the next start tries again.
      Log::shared().write(keysTag, QStringLiteral("could not adopt the legacy Anthropic key: the desktop keyring "
                                                  "did not store it (%1)")
                                       .arg(error.isEmpty() ? QStringLiteral("no reason given") : error.text));
    } else if (!entries_.isEmpty()) {
      // A key was added while the keyring answered: the list is no longer empty, so nothing is
      // adopted (the legacy item stays for a later start) and the copy is deleted again.
      Keychain::deleteAsync(entry.keychainAccount(), this, {});
    } else {
      // The state goes in before the list changes, so that a receiver of `entriesChanged` who asks
      // for it gets `present` and not `unknown`.
      secretStates_.insert(entry.id, SecretState::present);
      assignEntries({entry});
      assignPrimary(entry.id);
      persist();
      Log::shared().write(keysTag, QStringLiteral("migrated legacy Anthropic key into the key manager"));
    }
    finishAdoption();
  });
}

// The flag falls before the signal, so receivers who query it see the finished state. Each way out
// of the migration, once begun, has to end here.
void ApiKeyStore::finishAdoption() {
  adopting_ = false;
  emit legacyKeyChecked();
}

// Writes the list and the primary together, so callers run it last, when both are settled. Without
// a primary the preference is removed, or the next start would load the old id.
void ApiKeyStore::persist() {
  Preferences::setValue(QLatin1String(metaPreference), encodeEntries(entries_));
  if (primaryID_)
    Preferences::setValue(QLatin1String(primaryPreference), canonicalText(*primaryID_));
  else
    Preferences::remove(QLatin1String(primaryPreference));
}

// The id is made before the keyring is asked, because the secret's account name is derived from
// it. Until the answer arrives, the returned entry is not in entries(), and setEnabled() or
// setModel() with its id does nothing.
ApiKeyEntry ApiKeyStore::add(LLMProvider provider, const QString& label, const QString& key, const QString& model,
                             AddDone done) {
  const ApiKeyEntry entry{QUuid::createUuid(), provider, label.isEmpty() ? provider.displayName() : label,
                          model.isEmpty() ? provider.defaultModel() : model, true};
  Keychain::writeAsync(entry.keychainAccount(), key, this,
                       [this, entry, done = std::move(done)](bool stored, const Keychain::Error& error) {
                         listAdded(entry, stored, error, done);
                       });
  return entry;
}

// Finishes add() when the keyring has answered. The entry is listed whether or not the secret was
// stored; the recorded state and the reported error tell the two cases apart.
void ApiKeyStore::listAdded(const ApiKeyEntry& entry, bool stored, const Keychain::Error& keyring, const AddDone& done) {
  noteKeyring(keyring.fault);
  QString error = keyring.text;
  // A refusal may come without a text, but the log, the signal and `done` all need a reason, so
  // one is supplied.
  if (!stored && error.isEmpty()) error = QStringLiteral("the desktop keyring did not store the key");
  if (stored) error.clear();
  // Without a keyring to reach the key cannot be used now; what it lacks shows once one runs.
  secretStates_.insert(entry.id, stored                                              ? SecretState::present
                                 : keyring.fault == Keychain::Fault::unavailable ? SecretState::keyringUnavailable
                                                                                 : SecretState::missing);
  // Starts from the list as it is now, not as it was when add() was called, so keys added or
  // removed meanwhile are respected.
  QList<ApiKeyEntry> next = entries_;
  next.append(entry);
  assignEntries(std::move(next));
  if (!primaryID_) assignPrimary(entry.id);
  persist();
  if (stored) {
    Log::shared().write(keysTag, QStringLiteral("added %1 key '%2'").arg(entry.provider.rawValue(), entry.label));
  } else {
    Log::shared().write(keysTag, QStringLiteral("added %1 key '%2' without its secret: %3")
                                     .arg(entry.provider.rawValue(), entry.label, error));
    emit secretWriteFailed(entry.id, error);
  }
  // A refusal that carries no fault is passed on as `failed`, so a caller who looks only at the
  // fault does not take it for success.
  if (done) done(entry, Keychain::Error{stored ? Keychain::Fault::none : keyring.fault == Keychain::Fault::none
                                                                            ? Keychain::Fault::failed
                                                                            : keyring.fault,
                                       error});
}

void ApiKeyStore::remove(QUuid id) {
  Keychain::deleteAsync(keychainAccount(id), this, {});  // a failure is in the log; nothing else depends on it
  QList<ApiKeyEntry> next = entries_;
  next.removeIf([&](const ApiKeyEntry& e) { return e.id == id; });
  // Forgets the state along with the entry; an answer still under way for this id is dropped by
  // noteSecretStates().
  secretStates_.remove(id);
  assignEntries(std::move(next));
  // Has to follow assignEntries(), because firstEnabledID() looks at the current list and could
  // otherwise pick the key being removed.
  if (primaryID_ == id) assignPrimary(firstEnabledID());
  persist();
}

// Keeps the primary on an enabled key. With A as primary, B disabled and C enabled, disabling A
// passes the primary to C; disabling C as well leaves none, and the next key enabled takes it.
void ApiKeyStore::setEnabled(QUuid id, bool enabled) {
  const auto it = std::find_if(entries_.cbegin(), entries_.cend(), [&](const ApiKeyEntry& e) { return e.id == id; });
  if (it == entries_.cend()) return;
  QList<ApiKeyEntry> next = entries_;
  // The copy has the same order, so the position found in `entries_` is valid in it. The iterator
  // itself must not be used after assignEntries() replaces the list.
  next[it - entries_.cbegin()].enabled = enabled;
  assignEntries(std::move(next));
  if (enabled) {
    if (!primaryID_) assignPrimary(id);
  } else if (primaryID_ == id) {
    assignPrimary(firstEnabledID());
  }
  persist();
}

void ApiKeyStore::setPrimary(QUuid id) {
  const auto it = std::find_if(entries_.cbegin(), entries_.cend(), [&](const ApiKeyEntry& e) { return e.id == id; });
  // A disabled key is refused, since chainEntries() would leave it out and the chain would have no
  // primary at its head.
  if (it == entries_.cend() || !it->enabled) return;
  assignPrimary(id);
  persist();
}

void ApiKeyStore::setModel(QUuid id, const QString& model) {
  const auto it = std::find_if(entries_.cbegin(), entries_.cend(), [&](const ApiKeyEntry& e) { return e.id == id; });
  if (it == entries_.cend()) return;
  QList<ApiKeyEntry> next = entries_;
  ApiKeyEntry& entry = next[it - entries_.cbegin()];
  // The default comes from the entry's own provider, and its text is stored rather than an empty
  // marker.
  entry.model = model.isEmpty() ? entry.provider.defaultModel() : model;
  assignEntries(std::move(next));
  persist();
}

QList<FailoverKey> ApiKeyStore::failoverChain() const { return readSecrets(chainEntries()); }

QList<ApiKeyEntry> ApiKeyStore::chainEntries() const {
  QList<ApiKeyEntry> ordered;
  for (const ApiKeyEntry& e : entries_)
    if (e.enabled) ordered.append(e);
  if (primaryID_) {
    const auto it = std::find_if(ordered.begin(), ordered.end(), [&](const ApiKeyEntry& e) { return e.id == *primaryID_; });
    // Rotating moves the primary to the front and keeps the others in order: A, B, C with C as
    // primary becomes C, A, B, where a swap would give C, B, A. A primary that is not among the
    // enabled keys leaves the list order as it is.
    if (it != ordered.end()) std::rotate(ordered.begin(), it, it + 1);
  }
  return ordered;
}

// Static and working only on its arguments, so another thread can run it on a copied list without
// touching the store's members.
QList<FailoverKey> ApiKeyStore::readSecrets(const QList<ApiKeyEntry>& entries, QHash<QUuid, SecretState>* states) {
  QList<FailoverKey> chain;
  for (const ApiKeyEntry& e : entries) {
    QString error;
    Keychain::Fault fault = Keychain::Fault::none;
    std::optional<QString> secret =
        Keychain::read(e.keychainAccount(), QLatin1String(Keychain::defaultService), &error, &fault);
    // Recorded before the secret is moved out below, and also for entries that the chain leaves
    // out.
    if (states) states->insert(e.id, stateOf(secret, fault));
    if (secret) chain.append(FailoverKey{e, std::move(*secret)});
  }
  return chain;
}

void ApiKeyStore::checkSecrets() {
  for (const ApiKeyEntry& e : entries_) {
    // The id is copied because the entry may be gone from the list when the answer arrives.
    const QUuid id = e.id;
    Keychain::readAsync(e.keychainAccount(), this, [this, id](const std::optional<QString>& secret,
                                                              const Keychain::Error& error) {
      noteSecretStates({{id, stateOf(secret, error.fault)}});
    });
  }
}

// Merges answers into the known states and emits one signal at most, however many of them changed.
void ApiKeyStore::noteSecretStates(const QHash<QUuid, SecretState>& states) {
  bool changed = false;
  for (auto it = states.cbegin(); it != states.cend(); ++it) {
    // Done before the listed test, because an answer about a removed key still shows whether a
    // keyring can be reached. `unreadable` counts as reachable.
    noteKeyring(it.value() == SecretState::keyringUnavailable ? Keychain::Fault::unavailable : Keychain::Fault::none);
    // Only keys still listed: one removed meanwhile is forgotten.
    const bool listed =
        std::any_of(entries_.cbegin(), entries_.cend(), [&](const ApiKeyEntry& e) { return e.id == it.key(); });
    // A key with no recorded state compares as `unknown`, so its first real answer counts as a
    // change, while a repeated answer stays silent.
    if (!listed || secretStates_.value(it.key(), SecretState::unknown) == it.value()) continue;
    secretStates_.insert(it.key(), it.value());
    changed = true;
  }
  if (changed) emit secretStatesChanged();
}

// Keys in state `unknown` or `unreadable` count as usable: three enabled keys that are present,
// unreadable and missing give 2.
int ApiKeyStore::usableKeyCount() const {
  int count = 0;
  for (const ApiKeyEntry& e : entries_) {
    const SecretState state = secretState(e.id);
    if (e.enabled && state != SecretState::missing && state != SecretState::keyringUnavailable) ++count;
  }
  return count;
}

// Takes the fault of a finished keyring call. Only `unavailable` means that no keyring was
// reached; other faults came from one that was, so they stop the timer too. An active timer is not
// started again, as that would put off its next check with each further failure.
void ApiKeyStore::noteKeyring(Keychain::Fault fault) {
  const bool available = fault != Keychain::Fault::unavailable;
  // While no keyring can be reached the secrets are asked for again now and then: a keyring
  // started later makes the keys usable without a restart.
  if (available)
    recheck_->stop();
  else if (!recheck_->isActive() && !entries_.isEmpty())
    recheck_->start();
  // The timer is handled above this return, so it can still start when the keyring was already
  // known to be away. The log line and the signal come only when the answer differs from the last
  // one.
  if (available == keyringAvailable_) return;
  keyringAvailable_ = available;
  Log::shared().write(keysTag, available ? QStringLiteral("the desktop keyring can be reached again")
                                         : QStringLiteral("the desktop keyring is not available"));
  emit keyringAvailabilityChanged();
}

std::optional<QString> ApiKeyStore::secret(const QUuid& id) const { return Keychain::read(keychainAccount(id)); }

// Swaps in a complete new list and announces it even if nothing differs. Saving is left to the
// caller, because load() uses this too.
void ApiKeyStore::assignEntries(QList<ApiKeyEntry> entries) {
  entries_ = std::move(entries);
  emit entriesChanged();
}

// Like assignEntries(), neither checks nor saves: callers make sure that the key is enabled.
void ApiKeyStore::assignPrimary(std::optional<QUuid> id) {
  primaryID_ = id;
  emit primaryIDChanged();
}

// Goes by list order, so the key added earliest among the enabled ones succeeds a lost primary.
std::optional<QUuid> ApiKeyStore::firstEnabledID() const {
  for (const ApiKeyEntry& e : entries_)
    if (e.enabled) return e.id;
  return std::nullopt;
}

#include "moc_ApiKeyStore.cpp"
