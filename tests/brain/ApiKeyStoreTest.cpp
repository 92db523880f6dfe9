// ApiKeyStore with the real test keyring and preferences in the test's own sandbox.
#include "brain/ApiKeyStore.h"

#include <gtest/gtest.h>

#include <QProcessEnvironment>
#include <QSignalSpy>
#include <list>

#include "LogTail.h"
#include "TestSupport.h"
#include "brain/Keychain.h"
#include "core/Preferences.h"
#include "support/KeySupport.h"

using testsupport::LogTail;
using testsupport::logText;

namespace {

const QString meta = QString::fromLatin1(ApiKeyStore::metaPreference);
const QString primary = QString::fromLatin1(ApiKeyStore::primaryPreference);
const QString legacy = QString::fromLatin1(ApiKeyStore::legacyAccount);

QList<QString> labelsOf(const QList<FailoverKey>& chain) {
  QList<QString> labels;
  for (const FailoverKey& k : chain) labels.append(k.entry.label);
  return labels;
}

class ApiKeyStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const QString problem = keysupport::keyringProblem();
    ASSERT_TRUE(problem.isEmpty()) << problem.toStdString();
    Preferences::remove(meta);
    Preferences::remove(primary);
    Keychain::deleteItem(legacy);
  }
  void TearDown() override {
    // Secrets of entries made by the test (also those a test removed from the preferences).
    if (const std::optional<QList<ApiKeyEntry>> stored = ApiKeyStore::decodeEntries(Preferences::value(meta).toByteArray()))
      for (const ApiKeyEntry& e : *stored) Keychain::deleteItem(e.keychainAccount());
    for (const QUuid& id : made_) Keychain::deleteItem(ApiKeyStore::keychainAccount(id));
    Keychain::deleteItem(legacy);
  }
  ApiKeyEntry add(ApiKeyStore& store, LLMProvider provider, const QString& label, const QString& secret,
                  const QString& model = {}) {
    QString error;
    const ApiKeyEntry e = keysupport::addKey(store, provider, label, secret, model, &error);
    EXPECT_TRUE(error.isEmpty()) << error.toStdString();
    made_.append(e.id);
    return e;
  }
  QList<QUuid> made_;
};

TEST(LLMProviderTest, RawValuesNamesAndModels) {
  EXPECT_EQ(LLMProvider::allCases(), (QList<LLMProvider>{LLMProvider::anthropic, LLMProvider::openai, LLMProvider::gemini}));
  const LLMProvider g = LLMProvider::gemini;
  EXPECT_EQ(g.rawValue(), QStringLiteral("gemini"));
  EXPECT_EQ(g.displayName(), QStringLiteral("Google Gemini"));
  EXPECT_EQ(g.defaultModel(), QStringLiteral("gemini-2.0-flash"));
  EXPECT_EQ(LLMProvider(LLMProvider::openai).displayName(), QStringLiteral("OpenAI"));
  EXPECT_EQ(LLMProvider(LLMProvider::openai).defaultModel(), QStringLiteral("gpt-4o-mini"));
  EXPECT_EQ(LLMProvider(LLMProvider::anthropic).defaultModel(), QStringLiteral("claude-sonnet-4-6"));
  EXPECT_EQ(LLMProvider::fromRawValue(QStringLiteral("openai")), std::optional<LLMProvider>(LLMProvider::openai));
  for (const char* raw : {"OpenAI", "Anthropic", " gemini", "claude", ""})
    EXPECT_EQ(LLMProvider::fromRawValue(QString::fromLatin1(raw)), std::nullopt) << raw;
}

TEST_F(ApiKeyStoreTest, NothingStoredStartsEmptyAndWritesNothing) {
  ApiKeyStore store;
  ASSERT_TRUE(keysupport::waitForLegacyCheck(store));
  EXPECT_TRUE(store.entries().isEmpty());
  EXPECT_EQ(store.primaryID(), std::nullopt);
  EXPECT_FALSE(Preferences::contains(meta));
  EXPECT_FALSE(Preferences::contains(primary));
  EXPECT_TRUE(store.failoverChain().isEmpty());
}

TEST_F(ApiKeyStoreTest, AdoptsTheLegacyKeyOnlyIntoAnEmptyList) {
  ASSERT_TRUE(Keychain::write(legacy, QStringLiteral("  sk-ant-legacy-secret\n")));
  const LogTail mark;
  {
    ApiKeyStore store;
    ASSERT_TRUE(keysupport::waitForLegacyCheck(store));
    ASSERT_EQ(store.entries().size(), 1);
    const ApiKeyEntry e = store.entries().first();
    EXPECT_EQ(e.provider, LLMProvider::anthropic);
    EXPECT_EQ(e.label, QStringLiteral("Anthropic"));
    EXPECT_EQ(e.model, QStringLiteral("claude-sonnet-4-6"));
    EXPECT_TRUE(e.enabled);
    EXPECT_EQ(store.primaryID(), std::optional<QUuid>(e.id));
    EXPECT_EQ(Preferences::string(primary), std::optional<QString>(ApiKeyStore::canonicalText(e.id)));
    EXPECT_EQ(ApiKeyStore::decodeEntries(Preferences::value(meta).toByteArray()),
              std::optional<QList<ApiKeyEntry>>({e}));
    EXPECT_EQ(Keychain::read(e.keychainAccount()), std::optional<QString>(QStringLiteral("sk-ant-legacy-secret")));
    EXPECT_EQ(Keychain::read(legacy), std::optional<QString>(QStringLiteral("sk-ant-legacy-secret")));
    EXPECT_EQ(mark.text().count(QStringLiteral("[keys] migrated legacy Anthropic key into the key manager")), 1);
  }
  {
    // A non-empty list: nothing happens.
    ApiKeyStore again;
    EXPECT_FALSE(again.adoptingLegacyKey()) << "the keyring is not even asked";
    EXPECT_EQ(again.entries().size(), 1);
    EXPECT_EQ(mark.text().count(QStringLiteral("migrated legacy Anthropic key")), 1);
    // The user removes every key; the next start adopts the legacy key again.
    again.remove(again.entries().first().id);
    EXPECT_TRUE(again.entries().isEmpty());
  }
  ApiKeyStore third;
  ASSERT_TRUE(keysupport::waitForLegacyCheck(third));
  ASSERT_EQ(third.entries().size(), 1);
  EXPECT_EQ(mark.text().count(QStringLiteral("migrated legacy Anthropic key")), 2);
}

TEST_F(ApiKeyStoreTest, AnEmptyLegacySecretIsAdoptedAndCountsAsASecret) {
  ASSERT_TRUE(Keychain::write(legacy, QStringLiteral("   ")));
  ApiKeyStore store;
  ASSERT_TRUE(keysupport::waitForLegacyCheck(store));
  ASSERT_EQ(store.entries().size(), 1);
  const QList<FailoverKey> chain = store.failoverChain();
  ASSERT_EQ(chain.size(), 1);
  EXPECT_EQ(chain.first().secret, QString());
}

TEST_F(ApiKeyStoreTest, AddFillsEmptyLabelAndModelAndKeepsAnExistingPrimary) {
  ApiKeyStore store;
  QSignalSpy entriesSpy(&store, &ApiKeyStore::entriesChanged);
  QSignalSpy primarySpy(&store, &ApiKeyStore::primaryIDChanged);
  const ApiKeyEntry first = add(store, LLMProvider::gemini, {}, QStringLiteral("g-secret"));
  EXPECT_EQ(first.label, QStringLiteral("Google Gemini"));
  EXPECT_EQ(first.model, QStringLiteral("gemini-2.0-flash"));
  EXPECT_TRUE(first.enabled);
  EXPECT_EQ(store.primaryID(), std::optional<QUuid>(first.id));
  EXPECT_GE(entriesSpy.count(), 1);
  EXPECT_GE(primarySpy.count(), 1);

  const ApiKeyEntry second = add(store, LLMProvider::openai, QStringLiteral("  "), QStringLiteral("o-secret"),
                                 QStringLiteral("gpt-4.1"));
  EXPECT_EQ(second.label, QStringLiteral("  "));
  EXPECT_EQ(second.model, QStringLiteral("gpt-4.1"));
  EXPECT_EQ(store.primaryID(), std::optional<QUuid>(first.id));
  EXPECT_EQ(store.entries(), (QList<ApiKeyEntry>{first, second}));
  EXPECT_EQ(store.secret(second.id), std::optional<QString>(QStringLiteral("o-secret")));

  const QString log = logText();
  EXPECT_TRUE(log.contains(QStringLiteral("[keys] added gemini key 'Google Gemini'")));
  EXPECT_TRUE(log.contains(QStringLiteral("[keys] added openai key '  '")));
}

TEST_F(ApiKeyStoreTest, StoredFormIsCompactJsonWithUpperCaseIds) {
  ApiKeyStore store;
  const ApiKeyEntry e = add(store, LLMProvider::anthropic, QStringLiteral("Work \"main\""), QStringLiteral("s"));
  store.setEnabled(e.id, false);
  const QByteArray json = Preferences::value(meta).toByteArray();
  const QString id = ApiKeyStore::canonicalText(e.id);
  EXPECT_EQ(id.size(), 36);
  EXPECT_EQ(id, id.toUpper());
  EXPECT_EQ(json, QStringLiteral(R"([{"id":"%1","provider":"anthropic","label":"Work \"main\"",)"
                                 R"("model":"claude-sonnet-4-6","enabled":false}])")
                      .arg(id)
                      .toUtf8());
  EXPECT_FALSE(Preferences::contains(primary));
}

TEST(ApiKeyStoreFormTest, AnyTextSurvivesTheStoredForm) {
  const QList<ApiKeyEntry> entries{
      {QUuid::createUuid(), LLMProvider::gemini, QStringLiteral("back\\slash \"q\" /\n\ttab \x01 é 🔑"),
       QStringLiteral("models/gemini-2.0-flash"), true},
      {QUuid::createUuid(), LLMProvider::openai, QString(), QStringLiteral("}],{"), false},
  };
  const QByteArray json = ApiKeyStore::encodeEntries(entries);
  EXPECT_FALSE(json.contains('\n')) << "compact";
  EXPECT_EQ(ApiKeyStore::decodeEntries(json), std::optional<QList<ApiKeyEntry>>(entries)) << json.toStdString();
  EXPECT_EQ(ApiKeyStore::encodeEntries({}), QByteArray("[]"));
}

TEST_F(ApiKeyStoreTest, ReadsStoredListsAndTheirPrimary) {
  const QUuid a = QUuid::createUuid(), b = QUuid::createUuid();
  // Lower-case ids, keys in another order and an unknown key are all fine.
  Preferences::setValue(meta, QStringLiteral(R"([{"provider":"openai","id":"%1","label":"A","model":"m","enabled":true,"x":1},)"
                                             R"({"id":"%2","provider":"gemini","label":"B","model":"","enabled":false}])")
                                  .arg(a.toString(QUuid::WithoutBraces).toLower(), ApiKeyStore::canonicalText(b))
                                  .toUtf8());
  Preferences::setValue(primary, b.toString(QUuid::WithoutBraces).toLower());
  ApiKeyStore store;
  EXPECT_EQ(store.entries(), (QList<ApiKeyEntry>{{a, LLMProvider::openai, "A", "m", true},
                                                 {b, LLMProvider::gemini, "B", "", false}}));
  // Taken as stored, even though it names a disabled entry.
  EXPECT_EQ(store.primaryID(), std::optional<QUuid>(b));

  Preferences::setValue(primary, QStringLiteral("not-a-uuid"));
  ApiKeyStore malformedPrimary;
  EXPECT_EQ(malformedPrimary.entries().size(), 2);
  EXPECT_EQ(malformedPrimary.primaryID(), std::nullopt);
}

TEST_F(ApiKeyStoreTest, AnUnreadableListLeavesTheStoreEmpty) {
  const QString id = ApiKeyStore::canonicalText(QUuid::createUuid());
  const QString good = QStringLiteral(R"({"id":"%1","provider":"openai","label":"ok","model":"m","enabled":true})").arg(id);
  struct Case {
    const char* name;
    QString json;
  };
  const Case cases[] = {
      {"unknown provider", QStringLiteral(R"([%1,{"id":"%2","provider":"mistral","label":"x","model":"m","enabled":true}])").arg(good, id)},
      {"missing model", QStringLiteral(R"([%1,{"id":"%2","provider":"openai","label":"x","enabled":true}])").arg(good, id)},
      {"enabled as text", QStringLiteral(R"([{"id":"%1","provider":"openai","label":"x","model":"m","enabled":"true"}])").arg(id)},
      {"label as number", QStringLiteral(R"([{"id":"%1","provider":"openai","label":5,"model":"m","enabled":true}])").arg(id)},
      {"malformed id", QStringLiteral(R"([{"id":"%1","provider":"openai","label":"x","model":"m","enabled":true}])").arg(id.left(35) + "G")},
      {"id in braces", QStringLiteral(R"([{"id":"{%1}","provider":"openai","label":"x","model":"m","enabled":true}])").arg(id)},
      {"not an array", good},
      {"malformed JSON", QStringLiteral("[") + good},
  };
  const LogTail mark;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Preferences::setValue(meta, c.json.toUtf8());
    ApiKeyStore store;
    EXPECT_TRUE(store.entries().isEmpty());
    EXPECT_EQ(Preferences::value(meta).toByteArray(), c.json.toUtf8()) << "kept until the next change";
  }
  EXPECT_FALSE(mark.text().contains(QStringLiteral("[keys]")));
}

TEST_F(ApiKeyStoreTest, FailoverChainPutsThePrimaryFirstAndFollowsItsMoves) {
  ApiKeyStore store;
  const ApiKeyEntry a = add(store, LLMProvider::anthropic, QStringLiteral("A"), QStringLiteral("secret A"));
  const ApiKeyEntry b = add(store, LLMProvider::openai, QStringLiteral("B"), QStringLiteral("secret B\n"));
  const ApiKeyEntry c = add(store, LLMProvider::gemini, QStringLiteral("C"), QStringLiteral("secret C"));
  store.setPrimary(b.id);
  EXPECT_EQ(Preferences::string(primary), std::optional<QString>(ApiKeyStore::canonicalText(b.id)));

  QList<FailoverKey> chain = store.failoverChain();
  EXPECT_EQ(labelsOf(chain), (QList<QString>{"B", "A", "C"}));
  ASSERT_EQ(chain.size(), 3);
  EXPECT_EQ(chain[0].secret, QStringLiteral("secret B"));
  EXPECT_EQ(chain[0].entry, b);

  store.setEnabled(b.id, false);
  EXPECT_EQ(store.primaryID(), std::optional<QUuid>(a.id));
  EXPECT_EQ(labelsOf(store.failoverChain()), (QList<QString>{"A", "C"}));

  // A disabled entry cannot become primary, and nothing is stored for the attempt.
  Preferences::setValue(primary, QStringLiteral("edited elsewhere"));
  store.setPrimary(b.id);
  EXPECT_EQ(store.primaryID(), std::optional<QUuid>(a.id));
  EXPECT_EQ(Preferences::string(primary), std::optional<QString>(QStringLiteral("edited elsewhere")));
  store.setEnabled(QUuid::createUuid(), true);
  EXPECT_EQ(Preferences::string(primary), std::optional<QString>(QStringLiteral("edited elsewhere")));

  store.setPrimary(c.id);
  EXPECT_EQ(labelsOf(store.failoverChain()), (QList<QString>{"C", "A"}));
  EXPECT_EQ(Preferences::string(primary), std::optional<QString>(ApiKeyStore::canonicalText(c.id)));
}

TEST_F(ApiKeyStoreTest, PrimaryFollowsEnablingDisablingAndRemoval) {
  ApiKeyStore store;
  const ApiKeyEntry a = add(store, LLMProvider::anthropic, QStringLiteral("A"), QStringLiteral("a"));
  const ApiKeyEntry b = add(store, LLMProvider::openai, QStringLiteral("B"), QStringLiteral("b"));
  store.setEnabled(b.id, false);

  // Disabling the only enabled entry leaves no primary; enabling any entry then makes it primary.
  store.setEnabled(a.id, false);
  EXPECT_EQ(store.primaryID(), std::nullopt);
  EXPECT_FALSE(Preferences::contains(primary));
  store.setEnabled(b.id, true);
  EXPECT_EQ(store.primaryID(), std::optional<QUuid>(b.id));
  store.setEnabled(a.id, true);
  EXPECT_EQ(store.primaryID(), std::optional<QUuid>(b.id));

  // Removing the primary passes it on to the first enabled entry, or to none.
  const ApiKeyEntry c = add(store, LLMProvider::gemini, QStringLiteral("C"), QStringLiteral("c"));
  store.setEnabled(a.id, false);
  store.remove(b.id);
  EXPECT_EQ(store.primaryID(), std::optional<QUuid>(c.id));
  EXPECT_EQ(Keychain::read(b.keychainAccount()), std::nullopt);
  store.remove(c.id);
  EXPECT_EQ(store.primaryID(), std::nullopt);
  EXPECT_FALSE(Preferences::contains(primary));
  EXPECT_EQ(store.entries(), (QList<ApiKeyEntry>{{a.id, LLMProvider::anthropic, "A", "claude-sonnet-4-6", false}}));
}

TEST_F(ApiKeyStoreTest, RemovingAnUnknownIdStillPersistsAndDeletesItsSecret) {
  ApiKeyStore store;
  const ApiKeyEntry a = add(store, LLMProvider::anthropic, QStringLiteral("A"), QStringLiteral("a"));
  const QUuid stray = QUuid::createUuid();
  made_.append(stray);
  ASSERT_TRUE(Keychain::write(ApiKeyStore::keychainAccount(stray), QStringLiteral("orphan")));
  Preferences::remove(meta);
  store.remove(stray);
  EXPECT_EQ(Keychain::read(ApiKeyStore::keychainAccount(stray)), std::nullopt);
  EXPECT_EQ(ApiKeyStore::decodeEntries(Preferences::value(meta).toByteArray()), std::optional<QList<ApiKeyEntry>>({a}));
}

TEST_F(ApiKeyStoreTest, EntriesWithoutAReadableSecretStayOutOfTheChain) {
  ApiKeyStore store;
  const ApiKeyEntry a = add(store, LLMProvider::anthropic, QStringLiteral("A"), QStringLiteral("a"));
  const ApiKeyEntry b = add(store, LLMProvider::openai, QStringLiteral("B"), QStringLiteral("b"));
  ASSERT_TRUE(Keychain::deleteItem(a.keychainAccount()));
  ASSERT_TRUE(keysupport::rawWrite(QString::fromLatin1(Keychain::defaultService), b.keychainAccount(), "\xc3\x28"));
  EXPECT_EQ(store.entries().size(), 2);
  EXPECT_TRUE(store.failoverChain().isEmpty());
  EXPECT_EQ(store.primaryID(), std::optional<QUuid>(a.id));
}

TEST_F(ApiKeyStoreTest, SetModelStoresEveryEditAndEmptyMeansTheDefault) {
  ApiKeyStore store;
  const ApiKeyEntry a = add(store, LLMProvider::openai, QStringLiteral("A"), QStringLiteral("a"), QStringLiteral("gpt-4.1"));
  store.setModel(a.id, QStringLiteral(" gpt-5 "));
  EXPECT_EQ(store.entries().first().model, QStringLiteral(" gpt-5 "));
  store.setModel(a.id, QString());
  EXPECT_EQ(store.entries().first().model, QStringLiteral("gpt-4o-mini"));
  ApiKeyStore reloaded;
  EXPECT_EQ(reloaded.entries().first().model, QStringLiteral("gpt-4o-mini"));
}

TEST_F(ApiKeyStoreTest, NoSecretEverReachesTheLog) {
  const QString secrets[] = {QStringLiteral("sk-ant-LEGACY-0a9f"), QStringLiteral("sk-proj-ADDED-77b2"),
                             QStringLiteral("AIza-GEMINI-c4d1")};
  ASSERT_TRUE(Keychain::write(legacy, secrets[0]));
  ApiKeyStore store;
  ASSERT_TRUE(keysupport::waitForLegacyCheck(store));
  ASSERT_EQ(store.entries().size(), 1);
  const ApiKeyEntry o = add(store, LLMProvider::openai, {}, secrets[1]);
  const ApiKeyEntry g = add(store, LLMProvider::gemini, QStringLiteral("G"), secrets[2]);
  store.setPrimary(g.id);
  EXPECT_EQ(store.failoverChain().size(), 3);
  store.setModel(o.id, QStringLiteral("gpt-4.1"));
  store.setEnabled(o.id, false);
  store.remove(g.id);
  const QString log = logText();
  EXPECT_TRUE(log.contains(QStringLiteral("[keys] added openai key 'OpenAI'")));
  for (const QString& s : secrets) EXPECT_FALSE(log.contains(s)) << s.toStdString();
}

// ---- A secret the keyring does not take ----

const char* const unstoredSecret = "sk-unstored-4e5f";

TEST(ApiKeyStoreWithoutKeyring, AFailedSecretWriteIsReportedNotAnnouncedAsAdded) {
  if (keysupport::childScenario() == QLatin1String("no-service")) {
    Keychain::setTimeout(std::chrono::milliseconds(2000));
    ApiKeyStore store;
    QSignalSpy failed(&store, &ApiKeyStore::secretWriteFailed);
    QString error;
    const ApiKeyEntry e =
        keysupport::addKey(store, LLMProvider::openai, QStringLiteral("Work"), QString::fromLatin1(unstoredSecret), {}, &error);
    EXPECT_TRUE(error.contains(QStringLiteral("org.freedesktop.secrets"))) << error.toStdString();
    ASSERT_EQ(failed.count(), 1);
    EXPECT_EQ(failed.first().at(0).value<QUuid>(), e.id);
    EXPECT_EQ(failed.first().at(1).toString(), error);
    // The entry is kept (it can be removed or re-added), but never reaches the chain; no keyring
    // can be reached, which the store says, and the key is not counted as usable.
    EXPECT_EQ(store.entries(), QList<ApiKeyEntry>{e});
    EXPECT_TRUE(store.failoverChain().isEmpty());
    EXPECT_FALSE(store.keyringAvailable());
    EXPECT_EQ(store.secretState(e.id), SecretState::keyringUnavailable);
    EXPECT_EQ(store.usableKeyCount(), 0);

    // The next start finds the key listed and the keyring still away: the same, found by the
    // check of the secrets, which is made again now and then while the keyring stays away.
    ApiKeyStore again;
    QSignalSpy availability(&again, &ApiKeyStore::keyringAvailabilityChanged);
    again.checkSecrets();
    ASSERT_TRUE(testsupport::waitUntil([&] { return again.secretState(e.id) == SecretState::keyringUnavailable; }));
    EXPECT_FALSE(again.keyringAvailable());
    EXPECT_EQ(availability.count(), 1);
    EXPECT_EQ(again.usableKeyCount(), 0);

    const QString log = logText();
    EXPECT_FALSE(log.contains(QStringLiteral("[keys] added openai key 'Work'\n"))) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("[keys] added openai key 'Work' without its secret: ") + error))
        << log.toStdString();
    EXPECT_FALSE(log.contains(QString::fromLatin1(unstoredSecret)));
    return;
  }
  keysupport::runCurrentTestOnOwnBus(QStringLiteral("no-service"), QStringLiteral("bare"),
                                     keysupport::BusKeyring::none);
}

TEST(ApiKeyStoreWithoutKeyring, ALockedKeyringNeitherAdoptsNorAnnouncesKeys) {
  if (keysupport::childScenario() == QLatin1String("locked")) {
    // The legacy key is readable (it sits in the always-open session collection), but nothing new can
    // be stored while the default collection is locked.
    ASSERT_TRUE(keysupport::rawWrite(QString::fromLatin1(Keychain::defaultService), legacy, "sk-legacy-locked-9a8b",
                                     "text/plain", "session"));
    const QString problem = keysupport::lockDefaultCollection();
    ASSERT_TRUE(problem.isEmpty()) << problem.toStdString();
    const LogTail mark;
    ApiKeyStore store;
    ASSERT_TRUE(keysupport::waitForLegacyCheck(store));
    EXPECT_TRUE(store.entries().isEmpty()) << "adoption is left for a later start";
    EXPECT_EQ(store.primaryID(), std::nullopt);
    EXPECT_FALSE(Preferences::contains(meta));
    EXPECT_FALSE(Preferences::contains(primary));
    QString error;
    const ApiKeyEntry e = keysupport::addKey(store, LLMProvider::anthropic, {}, QString::fromLatin1(unstoredSecret), {}, &error);
    EXPECT_TRUE(error.contains(QStringLiteral("locked"))) << error.toStdString();
    EXPECT_EQ(store.primaryID(), std::optional<QUuid>(e.id));
    const QString log = mark.text();
    EXPECT_TRUE(log.contains(QStringLiteral("[keys] could not adopt the legacy Anthropic key: the desktop keyring did "
                                            "not store it (Cannot create an item in a locked collection)")))
        << log.toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("migrated legacy")));
    EXPECT_TRUE(log.contains(QStringLiteral("[keys] added anthropic key 'Anthropic' without its secret: ") + error));
    EXPECT_FALSE(log.contains(QStringLiteral("sk-legacy-locked-9a8b")));
    EXPECT_FALSE(log.contains(QString::fromLatin1(unstoredSecret)));
    return;
  }
  keysupport::runCurrentTestOnOwnBus(QStringLiteral("locked"), QStringLiteral("locked"),
                                     keysupport::BusKeyring::answering);
}

// ---- A keyring that hangs ----

TEST(ApiKeyStoreWithHangingKeyring, TheMainThreadGoesOnAndEachOperationEndsOnceTheKeyringAnswers) {
  if (keysupport::childScenario() == QLatin1String("frozen-keyring")) {
    const qint64 keyring = keysupport::childKeyringPid();
    ASSERT_GT(keyring, 0);
    // Longer than any stop below: the calls wait for the keyring rather than give up.
    Keychain::setTimeout(std::chrono::seconds(20));
    ASSERT_TRUE(Keychain::write(legacy, QStringLiteral("sk-ant-legacy-hang")));
    const LogTail mark;

    // Each operation starts while the keyring daemon is stopped; it is let go only once the main
    // thread has handled a run of timer events, and the operation must end after that.
    std::list<keysupport::PauseUntilMainThreadBeats> pauses;  // kept: late answers may still look at them
    const auto whileStopped = [&](const char* what, const std::function<void(const keysupport::PauseUntilMainThreadBeats&)>& start,
                                  const std::function<bool()>& ended) {
      SCOPED_TRACE(what);
      const keysupport::PauseUntilMainThreadBeats& pause = pauses.emplace_back(keyring);
      start(pause);
      ASSERT_TRUE(testsupport::waitUntil([&] { return pause.continued(); }, std::chrono::seconds(30)));
      EXPECT_TRUE(pause.continuedByBeats()) << "the main thread handled its events while the keyring was stopped";
      EXPECT_TRUE(testsupport::waitUntil(ended, std::chrono::seconds(30))) << "it ends once the keyring answers";
    };

    std::unique_ptr<ApiKeyStore> store;
    bool checked = false, checkedEarly = false;
    whileStopped(
        "start-up adoption",
        [&](const keysupport::PauseUntilMainThreadBeats& pause) {
          store = std::make_unique<ApiKeyStore>();
          QObject::connect(store.get(), &ApiKeyStore::legacyKeyChecked, [&checked, &checkedEarly, &pause] {
            checked = true;
            checkedEarly = !pause.continued();
          });
        },
        [&] { return checked; });
    EXPECT_FALSE(checkedEarly) << "answered by a keyring that was not stopped";
    ASSERT_EQ(store->entries().size(), 1);
    const ApiKeyEntry adopted = store->entries().first();
    EXPECT_EQ(store->primaryID(), std::optional<QUuid>(adopted.id));
    EXPECT_EQ(mark.text().count(QStringLiteral("[keys] migrated legacy Anthropic key into the key manager")), 1);

    ApiKeyEntry added;
    bool answered = false, answeredEarly = false;
    QString keyringError = QStringLiteral("no answer");
    whileStopped(
        "add",
        [&](const keysupport::PauseUntilMainThreadBeats& pause) {
          added = store->add(LLMProvider::openai, QStringLiteral("Added"), QStringLiteral("sk-added-hang"), {},
                             [&, p = &pause](const ApiKeyEntry&, const QString& error) {
                               answered = true;
                               answeredEarly = !p->continued();
                               keyringError = error;
                             });
        },
        [&] { return answered; });
    EXPECT_FALSE(answeredEarly) << "answered by a keyring that was not stopped";
    EXPECT_TRUE(keyringError.isEmpty()) << keyringError.toStdString();
    EXPECT_EQ(store->entries(), (QList<ApiKeyEntry>{adopted, added}));
    EXPECT_EQ(store->secretState(added.id), SecretState::present);
    EXPECT_EQ(Keychain::read(added.keychainAccount()), std::optional<QString>(QStringLiteral("sk-added-hang")));

    whileStopped(
        "remove", [&](const keysupport::PauseUntilMainThreadBeats&) { store->remove(adopted.id); },
        [] { return true; });
    EXPECT_EQ(store->entries(), QList<ApiKeyEntry>{added});
    EXPECT_EQ(store->primaryID(), std::optional<QUuid>(added.id));
    // Asked after the deletion, so answered after it.
    QString readError;
    EXPECT_EQ(Keychain::read(adopted.keychainAccount(), QString::fromLatin1(Keychain::defaultService), &readError),
              std::nullopt);
    EXPECT_TRUE(readError.isEmpty()) << readError.toStdString();
    EXPECT_FALSE(mark.text().contains(QStringLiteral("failed"))) << mark.text().toStdString();
    return;
  }
  keysupport::runCurrentTestOnOwnBus(QStringLiteral("frozen-keyring"), QStringLiteral("frozen"),
                                     keysupport::BusKeyring::answering);
}

}  // namespace

TEST_F(ApiKeyStoreTest, AnIdPassedFromTheListItselfStaysValidWhileTheListIsReplaced) {
  ApiKeyStore store;
  add(store, LLMProvider::anthropic, QStringLiteral("A"), QStringLiteral("a"));
  add(store, LLMProvider::openai, QStringLiteral("B"), QStringLiteral("b"));
  add(store, LLMProvider::gemini, QStringLiteral("C"), QStringLiteral("c"));
  const QList<ApiKeyEntry> before = store.entries();
  // A listener that allocates, as any settings view does: it gets the memory of the replaced list.
  QList<QList<ApiKeyEntry>> kept;
  QObject::connect(&store, &ApiKeyStore::entriesChanged, [&] {
    QList<ApiKeyEntry> fresh;
    for (int i = 0; i < 3; ++i)
      fresh.append(ApiKeyEntry{QUuid::createUuid(), LLMProvider::openai, QStringLiteral("x"), QStringLiteral("y"), true});
    kept.append(fresh);
  });

  // Each call takes the id straight from the list (as the settings rows do).
  store.setEnabled(store.entries()[0].id, false);  // the primary: it passes to B
  EXPECT_EQ(store.primaryID(), std::optional<QUuid>(before[1].id));
  EXPECT_EQ(Preferences::string(primary), std::optional<QString>(ApiKeyStore::canonicalText(before[1].id)));
  store.setModel(store.entries()[1].id, QStringLiteral("gpt-5"));
  EXPECT_EQ(store.entries()[1].model, QStringLiteral("gpt-5"));
  store.setPrimary(store.entries()[2].id);
  EXPECT_EQ(store.primaryID(), std::optional<QUuid>(before[2].id));
  store.remove(store.entries()[2].id);  // the primary again: it passes back to B
  EXPECT_EQ(store.primaryID(), std::optional<QUuid>(before[1].id));
  EXPECT_EQ(Keychain::read(before[2].keychainAccount()), std::nullopt);
  ASSERT_EQ(store.entries().size(), 2);
  EXPECT_EQ(store.entries()[0].id, before[0].id);
  EXPECT_EQ(store.entries()[1].id, before[1].id);
  EXPECT_EQ(ApiKeyStore::decodeEntries(Preferences::value(meta).toByteArray()),
            std::optional<QList<ApiKeyEntry>>(store.entries()));
  EXPECT_FALSE(kept.isEmpty());
}
