#pragma once
// The user's own AI provider keys. The metadata of every key (provider, label, model, enabled) and
// the primary key live in the preferences ("apiKeys.meta", "apiKeys.primary"); each secret lives
// only in the desktop keyring, under the account "apikey." + the entry's UUID. The brain takes
// the failover chain from here: the enabled keys, primary first, each with its secret.
//
// ApiKeyStore lives on the main thread and is used only there, and it never waits for the keyring
// there: adding, removing, the adoption of a legacy key and the check of the secrets hand their
// keyring calls to the keyring's worker and take the answers on the main thread when they arrive;
// the brain's call thread reads the chain's secrets itself (readSecrets()).
#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QUuid>
#include <cstddef>
#include <functional>
#include <optional>

#include "brain/Keychain.h"

class QTimer;

// An AI provider. Compared, hashed, stored and logged by its raw value.
class LLMProvider {
 public:
  enum Value : int { anthropic, openai, gemini };

  constexpr LLMProvider(Value v = anthropic) : v_(v) {}  // NOLINT: implicit on purpose
  constexpr operator Value() const { return v_; }         // so that `switch (provider)` works
  constexpr Value value() const { return v_; }

  // "anthropic", "openai", "gemini".
  QString rawValue() const;
  // "Anthropic", "OpenAI", "Google Gemini".
  QString displayName() const;
  // "claude-sonnet-4-6", "gpt-4o-mini", "gemini-2.0-flash".
  QString defaultModel() const;

  // The provider whose raw value is exactly `raw`; any other text gives none.
  static std::optional<LLMProvider> fromRawValue(const QString& raw);
  // Every provider, in the order pickers list them.
  static QList<LLMProvider> allCases();

  friend constexpr bool operator==(LLMProvider a, LLMProvider b) { return a.v_ == b.v_; }
  friend constexpr bool operator!=(LLMProvider a, LLMProvider b) { return a.v_ != b.v_; }
  friend constexpr bool operator==(LLMProvider a, Value b) { return a.v_ == b; }
  friend constexpr bool operator!=(LLMProvider a, Value b) { return a.v_ != b; }
  friend constexpr bool operator==(Value a, LLMProvider b) { return a == b.v_; }
  friend constexpr bool operator!=(Value a, LLMProvider b) { return a != b.v_; }

 private:
  Value v_;
};

inline size_t qHash(LLMProvider p, size_t seed = 0) { return qHash(p.rawValue(), seed); }

namespace std {
template <>
struct hash<LLMProvider> {
  size_t operator()(LLMProvider p) const noexcept { return qHash(p.rawValue()); }
};
}  // namespace std

// One stored key, without its secret. Equal to another entry only when all five fields are equal.
struct ApiKeyEntry {
  QUuid id;
  LLMProvider provider = LLMProvider::anthropic;
  QString label;
  QString model;
  bool enabled = true;

  // The keyring account of this entry's secret: "apikey." + the UUID in canonical upper-case form.
  QString keychainAccount() const;

  friend bool operator==(const ApiKeyEntry& a, const ApiKeyEntry& b) {
    return a.id == b.id && a.provider == b.provider && a.label == b.label && a.model == b.model &&
           a.enabled == b.enabled;
  }
  friend bool operator!=(const ApiKeyEntry& a, const ApiKeyEntry& b) { return !(a == b); }
};

// One link of the failover chain: an enabled key with the secret read from the keyring.
struct FailoverKey {
  ApiKeyEntry entry;
  QString secret;
};

// What the keyring last said about a key's secret.
enum class SecretState {
  unknown,     // not asked yet
  present,     // readable
  missing,     // the keyring has no such item (it refused to store it, or it was removed)
  unreadable,  // the keyring failed or did not answer
  keyringUnavailable,  // no keyring can be reached (no Secret Service on the bus): not usable now
};

class ApiKeyStore : public QObject {
  Q_OBJECT

 public:
  static constexpr const char* metaPreference = "apiKeys.meta";
  static constexpr const char* primaryPreference = "apiKeys.primary";
  // The account where an earlier version kept its one Anthropic key.
  static constexpr const char* legacyAccount = "ANTHROPIC_API_KEY";

  // Loads the stored keys and adopts a legacy key when the list is empty.
  explicit ApiKeyStore(QObject* parent = nullptr);

  // The keys in the order of addition (the order of the settings list and of the chain).
  const QList<ApiKeyEntry>& entries() const { return entries_; }
  // The primary key; absent exactly when no key is enabled (unless the preferences were edited).
  std::optional<QUuid> primaryID() const { return primaryID_; }

  // What became of an added key: the entry as listed, and the keyring's failure when it could not
  // store the secret (empty when it did; it converts to its text).
  using AddDone = std::function<void(const ApiKeyEntry& entry, const Keychain::Error& keyringError)>;
  // Stores a new enabled key: an empty label becomes the provider's display name, an empty model
  // its default model; the first enabled key becomes the primary. Returns the new entry at once; it
  // is listed, persisted and logged once the keyring has answered, and `done` is called then (on the
  // main thread). When the keyring could not store the secret the entry is still listed (it never
  // enters the chain), `secretWriteFailed` is emitted and `done` receives the reason.
  ApiKeyEntry add(LLMProvider provider, const QString& label, const QString& key, const QString& model,
                  AddDone done = {});
  // The operations below take the id by value: a caller may pass `entries()[i].id`, which the
  // operation's own replacement of the list would otherwise free while it is still read.

  // Removes every entry with that id at once (a primary that goes away passes to the first enabled
  // key) and persists, even when no entry had that id; the key's secret is deleted from the keyring
  // after every keyring call made before (whose failure is only logged).
  void remove(QUuid id);
  // Enables or disables a key, moving the primary when needed.
  void setEnabled(QUuid id, bool enabled);
  // Makes an enabled key the primary; anything else changes nothing.
  void setPrimary(QUuid id);
  // Sets a key's model; empty text stands for the provider's default model.
  void setModel(QUuid id, const QString& model);

  // The enabled keys, primary first, each with its secret read afresh from the keyring; keys
  // whose secret cannot be read are left out. Waits for the keyring: not for the main thread.
  QList<FailoverKey> failoverChain() const;
  // The enabled keys, primary first, without their secrets (no keyring call).
  QList<ApiKeyEntry> chainEntries() const;
  // Reads the secrets of `entries` in their order, leaving out those that cannot be read; what the
  // keyring said of each goes to `states` when given. Blocking: call it off the main thread.
  static QList<FailoverKey> readSecrets(const QList<ApiKeyEntry>& entries, QHash<QUuid, SecretState>* states = nullptr);

  // Asks the keyring whether each key's secret can be read; the answers arrive through
  // noteSecretStates() on the main thread.
  void checkSecrets();
  // Takes what the keyring said about some keys' secrets (main thread).
  void noteSecretStates(const QHash<QUuid, SecretState>& states);
  SecretState secretState(const QUuid& id) const { return secretStates_.value(id, SecretState::unknown); }
  // The enabled keys that can be used: all but those whose secret the keyring is known not to
  // hold, or that no keyring can be reached for. (A keyring that failed or did not answer is asked
  // again by the next call.)
  int usableKeyCount() const;
  // False while the last keyring call found no keyring to reach (no Secret Service on the bus).
  // Meanwhile the keys' secrets are asked for again every `keyringRecheck`, so that keys become
  // usable once a keyring runs; `keyringAvailabilityChanged` follows.
  bool keyringAvailable() const { return keyringAvailable_; }
  static constexpr int keyringRecheckMs = 10'000;
  // The secret of one key, read afresh from the keyring; absent when it cannot be read. Waits for
  // the keyring: not for the main thread.
  std::optional<QString> secret(const QUuid& id) const;
  // True from creation until the keyring has said whether a legacy key is there to adopt (only
  // asked when no key is stored); `legacyKeyChecked` follows.
  bool adoptingLegacyKey() const { return adopting_; }

  // The canonical text of a UUID: upper-case hexadecimal with hyphens, 36 characters.
  static QString canonicalText(const QUuid& id);
  // "apikey." + canonicalText(id).
  static QString keychainAccount(const QUuid& id);
  // The JSON form of "apiKeys.meta": a compact array of {"id","provider","label","model","enabled"}.
  static QByteArray encodeEntries(const QList<ApiKeyEntry>& entries);
  // Decodes that form; absent when the data is not exactly such an array (any entry unreadable).
  static std::optional<QList<ApiKeyEntry>> decodeEntries(const QByteArray& json);

 signals:
  void entriesChanged();
  void primaryIDChanged();
  // A key's secret could not be stored in the keyring; `error` is the keyring's reason.
  void secretWriteFailed(const QUuid& id, const QString& error);
  // What is known of the secrets changed (see secretState()).
  void secretStatesChanged();
  // The keyring answered about the legacy key, whether or not one was adopted.
  void legacyKeyChecked();
  void keyringAvailabilityChanged();

 private:
  void load();
  void migrateLegacyAnthropicKeyIfNeeded();
  void adoptLegacyKey(const QString& secret);
  void finishAdoption();
  void persist();
  void listAdded(const ApiKeyEntry& entry, bool stored, const Keychain::Error& error, const AddDone& done);
  // What an answer of the keyring says about whether it can be reached.
  void noteKeyring(Keychain::Fault fault);

  void assignEntries(QList<ApiKeyEntry> entries);
  void assignPrimary(std::optional<QUuid> id);
  std::optional<QUuid> firstEnabledID() const;

  QList<ApiKeyEntry> entries_;
  std::optional<QUuid> primaryID_;
  QHash<QUuid, SecretState> secretStates_;
  bool adopting_ = false;
  bool keyringAvailable_ = true;
  QTimer* recheck_ = nullptr;
};
