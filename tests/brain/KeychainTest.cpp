// Keychain against the real desktop keyring of the test session (a private bus with an unlocked
// gnome-keyring), and against buses where the secret service is missing or frozen.
#include "brain/Keychain.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalServer>
#include <QProcessEnvironment>
#include <QUuid>

#include "LogTail.h"
#include "RefuseThreads.h"
#include "TestSupport.h"
#include "support/KeySupport.h"

using testsupport::logText;

namespace {

const QString service = QString::fromLatin1(Keychain::defaultService);
const QString otherService = QStringLiteral("com.example.other-product");

// In a child of runCurrentTestOnOwnBus(): its keyring daemon stopped (it keeps its bus name and
// answers nothing) until resume(), at the latest until this goes away.
class StoppedKeyring {
 public:
  StoppedKeyring() : pid_(pid_t(keysupport::childKeyringPid())) {
    stopped_ = pid_ > 0 && ::kill(pid_, SIGSTOP) == 0;
  }
  ~StoppedKeyring() { resume(); }
  StoppedKeyring(const StoppedKeyring&) = delete;
  StoppedKeyring& operator=(const StoppedKeyring&) = delete;
  bool stopped() const { return stopped_; }
  void resume() {
    if (stopped_) ::kill(pid_, SIGCONT);
    stopped_ = false;
  }

 private:
  pid_t pid_;
  bool stopped_ = false;
};

class KeychainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const QString problem = keysupport::keyringProblem();
    ASSERT_TRUE(problem.isEmpty()) << problem.toStdString();
  }
  void TearDown() override {
    for (const QString& account : used_) {
      keysupport::rawDelete(service, account);
      keysupport::rawDelete(otherService, account);
    }
  }
  // A fresh account name, cleaned up after the test.
  QString account() {
    used_.append(QStringLiteral("test.") + QUuid::createUuid().toString(QUuid::WithoutBraces));
    return used_.last();
  }
  QStringList used_;
};

TEST_F(KeychainTest, ReadTrimsButWriteStoresTheExactBytes) {
  struct Case {
    const char* name;
    QString value;
    QString expected;
  };
  const Case cases[] = {
      {"blanks and a trailing line break", QStringLiteral("   sk-ant-abc 123\n"), QStringLiteral("sk-ant-abc 123")},
      {"tabs and CRLF around inner line breaks", QStringLiteral("\tone\ntwo\r\n"), QStringLiteral("one\ntwo")},
      {"blanks only", QStringLiteral("   \n "), QString()},
      {"empty", QString(), QString()},
      {"non-ASCII text", QStringLiteral("ключ-🔑-é"), QStringLiteral("ключ-🔑-é")},
      {"no-break space at the ends", QStringLiteral("\u00a0key\u2003"), QStringLiteral("key")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString acc = account();
    QString error = QStringLiteral("stale");
    ASSERT_TRUE(Keychain::write(acc, c.value, service, &error));
    EXPECT_TRUE(error.isEmpty());
    EXPECT_EQ(keysupport::rawRead(service, acc), std::optional<QByteArray>(c.value.toUtf8()));
    const std::optional<QString> read = Keychain::read(acc, service, &error);
    ASSERT_TRUE(read.has_value()) << "present even when empty";
    EXPECT_EQ(*read, c.expected);
    EXPECT_TRUE(error.isEmpty());
  }
}

TEST_F(KeychainTest, WriteReplacesTheItemOfTheAccount) {
  const QString acc = account();
  ASSERT_TRUE(keysupport::rawWrite(service, acc, "first, stored by someone else"));
  ASSERT_TRUE(Keychain::write(acc, QStringLiteral("second")));
  ASSERT_TRUE(Keychain::write(acc, QStringLiteral("third")));
  EXPECT_EQ(Keychain::read(acc), std::optional<QString>(QStringLiteral("third")));
  EXPECT_EQ(keysupport::itemCount(service, acc), 1);
}

TEST_F(KeychainTest, MissingItemsAndBytesThatAreNotText) {
  const QString missing = account(), binary = account(), neighbour = account();
  ASSERT_TRUE(Keychain::write(neighbour, QStringLiteral("neighbour")));

  QString error = QStringLiteral("stale");
  EXPECT_EQ(Keychain::read(missing, service, &error), std::nullopt);
  EXPECT_TRUE(error.isEmpty()) << "a missing item is not a keyring failure";
  EXPECT_FALSE(Keychain::deleteItem(missing, service, &error));
  EXPECT_TRUE(error.isEmpty());
  EXPECT_EQ(Keychain::read(neighbour), std::optional<QString>(QStringLiteral("neighbour")));

  // Bytes that are not UTF-8, among them a secret whose last sequence is cut off ("caf" + half an "é").
  for (const QByteArray& bytes : {QByteArray("sk-\xff\xfe\x80-key", 9), QByteArray("sk-caf\xc3"),
                                  QByteArray("sk-\xf0\x9f\x98")}) {
    SCOPED_TRACE(bytes.toHex().toStdString());
    ASSERT_TRUE(keysupport::rawWrite(service, binary, bytes));
    EXPECT_EQ(Keychain::read(binary, service, &error), std::nullopt);
    EXPECT_TRUE(error.isEmpty());
  }
}

TEST_F(KeychainTest, DeleteRemovesTheItemOnce) {
  const QString acc = account();
  ASSERT_TRUE(Keychain::write(acc, QStringLiteral("secret")));
  EXPECT_TRUE(Keychain::deleteItem(acc));
  EXPECT_EQ(Keychain::read(acc), std::nullopt);
  EXPECT_EQ(keysupport::itemCount(service, acc), 0);
  EXPECT_FALSE(Keychain::deleteItem(acc));
}

TEST_F(KeychainTest, CallsAreAnsweredInTheOrderTheyWereMade) {
  const QString acc = account(), gone = account();
  ASSERT_TRUE(Keychain::write(gone, QStringLiteral("to be deleted")));
  QObject context;
  QStringList answers;  // in the order they reached the main thread
  const auto done = [&](const QString& what) {
    return [&answers, what](bool ok, const QString& error) { answers << what + (ok ? " ok" : " failed ") + error; };
  };
  const auto read = [&](const QString& what) {
    return [&answers, what](const std::optional<QString>& value, const QString& error) {
      answers << what + ' ' + value.value_or(QStringLiteral("absent")) + error;
    };
  };
  Keychain::writeAsync(acc, QStringLiteral("first"), &context, done(QStringLiteral("write first")));
  Keychain::writeAsync(acc, QStringLiteral("second"), &context, done(QStringLiteral("write second")));
  Keychain::deleteAsync(gone, &context, done(QStringLiteral("delete")));
  Keychain::readAsync(acc, &context, read(QStringLiteral("read")));
  Keychain::readAsync(gone, &context, read(QStringLiteral("read deleted")));
  {
    // An answer for an object that has gone is dropped.
    QObject shortLived;
    Keychain::readAsync(acc, &shortLived, read(QStringLiteral("read for a gone object")));
  }
  // A blocking call made now waits behind all of them, so it sees what they did.
  EXPECT_EQ(Keychain::read(acc), std::optional<QString>(QStringLiteral("second")));
  EXPECT_EQ(Keychain::read(gone), std::nullopt);
  Keychain::readAsync(acc, &context, read(QStringLiteral("last")));
  ASSERT_TRUE(testsupport::waitUntil([&] { return answers.size() >= 6; }));
  EXPECT_EQ(answers, (QStringList{"write first ok", "write second ok", "delete ok", "read second", "read deleted absent",
                                  "last second"}));
}

TEST_F(KeychainTest, ItemsOfOtherServicesAreNeverSeen) {
  const QString acc = account();
  ASSERT_TRUE(keysupport::rawWrite(otherService, acc, "theirs", "text/plain"));

  EXPECT_EQ(Keychain::read(acc), std::nullopt);
  EXPECT_FALSE(Keychain::deleteItem(acc));
  ASSERT_TRUE(Keychain::write(acc, QStringLiteral("ours")));
  EXPECT_EQ(Keychain::read(acc), std::optional<QString>(QStringLiteral("ours")));
  EXPECT_EQ(keysupport::rawRead(otherService, acc), std::optional<QByteArray>("theirs"));
  ASSERT_TRUE(Keychain::deleteItem(acc));
  EXPECT_EQ(keysupport::rawRead(otherService, acc), std::optional<QByteArray>("theirs"));

  // The service is a parameter: the other product's item is reachable when asked for by name.
  EXPECT_EQ(Keychain::read(acc, otherService), std::optional<QString>(QStringLiteral("theirs")));
}

// ---- Without a working secret service ----
//
// GDBus and libsecret keep their bus connection for the life of the process, so every scenario
// runs this test again in a child process whose environment points at the broken bus.

const char* const secretValue = "sk-never-in-the-log-7d1c";

// The child side: every operation must fail quickly with an error naming the cause, and the log
// must say so without the secret.
// Every operation fails with `expectedError` in its text and `expectedFault` as its kind.
void probeBrokenKeyring(const QString& expectedError, Keychain::Fault expectedFault) {
  Keychain::setTimeout(std::chrono::milliseconds(1000));
  const QString acc = QStringLiteral("apikey.") + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
  QString readError, writeError, deleteError;
  Keychain::Fault readFault = Keychain::Fault::none, writeFault = Keychain::Fault::none;
  QElapsedTimer clock;
  clock.start();
  EXPECT_EQ(Keychain::read(acc, QString::fromLatin1(Keychain::defaultService), &readError, &readFault), std::nullopt);
  EXPECT_FALSE(Keychain::write(acc, QString::fromLatin1(secretValue), QString::fromLatin1(Keychain::defaultService),
                               &writeError, &writeFault));
  EXPECT_EQ(readFault, expectedFault);
  EXPECT_EQ(writeFault, expectedFault);
  EXPECT_FALSE(Keychain::deleteItem(acc, QString::fromLatin1(Keychain::defaultService), &deleteError));
  // Three calls, each bounded by 1 s plus the short grace after cancelling.
  EXPECT_LT(clock.elapsed(), 5000);
  for (const QString& error : {readError, writeError, deleteError})
    EXPECT_TRUE(error.contains(expectedError)) << error.toStdString();

  // The same through the asynchronous forms, asked all at once: each gets its answer in its own time.
  QObject context;
  QStringList asyncErrors;
  Keychain::readAsync(acc, &context, [&](const std::optional<QString>& value, const Keychain::Error& error) {
    EXPECT_EQ(value, std::nullopt);
    EXPECT_EQ(error.fault, expectedFault);
    asyncErrors << error;
  });
  Keychain::writeAsync(acc, QString::fromLatin1(secretValue), &context, [&](bool stored, const QString& error) {
    EXPECT_FALSE(stored);
    asyncErrors << error;
  });
  Keychain::deleteAsync(acc, &context, [&](bool deleted, const QString& error) {
    EXPECT_FALSE(deleted);
    asyncErrors << error;
  });
  ASSERT_TRUE(testsupport::waitUntil([&] { return asyncErrors.size() == 3; }, std::chrono::seconds(10)));
  for (const QString& error : asyncErrors) EXPECT_TRUE(error.contains(expectedError)) << error.toStdString();

  const QString log = logText();
  EXPECT_TRUE(log.contains(QStringLiteral("[keys] desktop keyring write of '%1' failed: ").arg(acc) + writeError))
      << log.toStdString();
  EXPECT_TRUE(log.contains(QStringLiteral("[keys] desktop keyring read of '%1' failed").arg(acc)));
  EXPECT_TRUE(log.contains(QStringLiteral("[keys] desktop keyring delete of '%1' failed").arg(acc)));
  EXPECT_FALSE(log.contains(QString::fromLatin1(secretValue)));
}

TEST(KeychainWithoutKeyring, NoSessionBusFailsAtOnce) {
  if (keysupport::childScenario() == QLatin1String("no-bus")) {
    probeBrokenKeyring(QStringLiteral("no D-Bus session bus"), Keychain::Fault::unavailable);
    return;
  }
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
  // No per-user bus socket either, and a display that would invite an autolaunched bus.
  env.insert(QStringLiteral("XDG_RUNTIME_DIR"), testsupport::sandboxDir());
  env.insert(QStringLiteral("DISPLAY"), QStringLiteral(":0"));
  keysupport::runCurrentTestInChild(QStringLiteral("no-bus"), env);
}

// Without a bus address the bus of the runtime folder is used only where others cannot plant one:
// a folder anyone may write to holds a socket named "bus" that would hear every key.
TEST(KeychainWithoutKeyring, ABusInARuntimeFolderOthersMayWriteToIsNeverUsed) {
  if (keysupport::childScenario() == QLatin1String("planted-bus")) {
    probeBrokenKeyring(QStringLiteral("no D-Bus session bus"), Keychain::Fault::unavailable);
    return;
  }
  const QString shared = testsupport::sandboxDir() + QStringLiteral("/shared-runtime");
  ASSERT_TRUE(QDir().mkpath(shared));
  ASSERT_EQ(::chmod(QFile::encodeName(shared).constData(), 01777), 0);
  QLocalServer planted;
  ASSERT_TRUE(planted.listen(shared + QStringLiteral("/bus"))) << planted.errorString().toStdString();
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
  env.insert(QStringLiteral("XDG_RUNTIME_DIR"), shared);
  keysupport::runCurrentTestInChild(QStringLiteral("planted-bus"), env);
  EXPECT_FALSE(planted.waitForNewConnection(0)) << "nothing connected to the planted bus";
}

TEST(KeychainWithoutKeyring, BusWithoutSecretServiceFailsWithItsError) {
  if (keysupport::childScenario() == QLatin1String("no-service")) {
    probeBrokenKeyring(QStringLiteral("org.freedesktop.secrets"), Keychain::Fault::unavailable);
    return;
  }
  keysupport::runCurrentTestOnOwnBus(QStringLiteral("no-service"), QStringLiteral("bare"),
                                     keysupport::BusKeyring::none);
}

TEST(KeychainWithoutKeyring, SilentSecretServiceTimesOut) {
  if (keysupport::childScenario() == QLatin1String("silent")) {
    probeBrokenKeyring(QStringLiteral("did not answer within 1000 ms"), Keychain::Fault::noAnswer);
    return;
  }
  keysupport::runCurrentTestOnOwnBus(QStringLiteral("silent"), QStringLiteral("silent"),
                                     keysupport::BusKeyring::frozen);
}

TEST(KeychainWithoutKeyring, ACallBehindAHungOneGivesUpInItsOwnTimeAndNeverRunsLater) {
  if (keysupport::childScenario() == QLatin1String("hung")) {
    const QString kept = QStringLiteral("test.kept.") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QString late = QStringLiteral("test.late.") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    ASSERT_TRUE(Keychain::write(kept, QStringLiteral("kept")));
    StoppedKeyring keyring;
    ASSERT_TRUE(keyring.stopped());
    QObject context;
    QStringList answers;  // in the order they reached the main thread
    // A read that hangs on the stopped keyring, and behind it a write allowed less time.
    Keychain::setTimeout(std::chrono::milliseconds(3000));
    Keychain::readAsync(kept, &context, [&](const std::optional<QString>& value, const QString& error) {
      answers << QStringLiteral("read: ") + value.value_or(error);
    });
    Keychain::setTimeout(std::chrono::milliseconds(500));
    Keychain::writeAsync(late, QString::fromLatin1(secretValue), &context,
                         [&](bool stored, const QString& error) { answers << QStringLiteral("write: ") + (stored ? QStringLiteral("stored") : error); });
    ASSERT_TRUE(testsupport::waitUntil([&] { return answers.size() == 2; }, std::chrono::seconds(20)));
    EXPECT_EQ(answers, (QStringList{
                           "write: the secret service did not answer within 500 ms (an earlier keyring call is still "
                           "waiting for it)",
                           "read: the secret service did not answer within 3000 ms (the keyring may be waiting for a "
                           "password)"}))
        << "the write is given up in its own time, before the read it waited behind";

    keyring.resume();
    Keychain::setTimeout(std::chrono::seconds(5));
    // The worker goes on; the write its caller was told had failed never happened.
    EXPECT_EQ(Keychain::read(kept), std::optional<QString>(QStringLiteral("kept")));
    EXPECT_EQ(keysupport::rawRead(QString::fromLatin1(Keychain::defaultService), late), std::nullopt);
    EXPECT_TRUE(logText().contains(QStringLiteral("[keys] desktop keyring write of '%1' failed: ").arg(late)));
    keysupport::rawDelete(QString::fromLatin1(Keychain::defaultService), kept);
    return;
  }
  keysupport::runCurrentTestOnOwnBus(QStringLiteral("hung"), QStringLiteral("hung"), keysupport::BusKeyring::answering);
}

// Quitting while the keyring is slow: the worker settles the call after the application is gone,
// and its answer must be dropped without touching the destroyed application.
TEST(KeychainWithoutKeyring, AnAnswerThatComesAfterTheApplicationIsGoneIsDropped) {
  if (keysupport::childScenario() == QLatin1String("quit")) {
    const QString kept = QStringLiteral("test.kept.") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    ASSERT_TRUE(Keychain::write(kept, QStringLiteral("kept")));
    StoppedKeyring keyring;
    ASSERT_TRUE(keyring.stopped());
    QObject context;
    bool answered = false;
    Keychain::setTimeout(std::chrono::seconds(20));
    Keychain::readAsync(kept, &context, [&](const std::optional<QString>&, const QString&) { answered = true; });
    testsupport::destroyApplication();
    keyring.resume();
    // The worker answers in order: once this read is answered, the one above has been settled.
    EXPECT_EQ(Keychain::read(kept), std::optional<QString>(QStringLiteral("kept")));
    EXPECT_FALSE(answered);
    EXPECT_TRUE(Keychain::deleteItem(kept));
    return;
  }
  // Freed memory is overwritten in the child, so that a touch of the destroyed application fails
  // at once instead of reading what it held.
  const QByteArray asan = qgetenv("ASAN_OPTIONS");
  qputenv("MALLOC_PERTURB_", "165");
  qputenv("ASAN_OPTIONS", asan + (asan.isEmpty() ? "" : ":") + "max_free_fill_size=65536:free_fill_byte=165");
  keysupport::runCurrentTestOnOwnBus(QStringLiteral("quit"), QStringLiteral("quit"), keysupport::BusKeyring::answering);
  qunsetenv("MALLOC_PERTURB_");
  if (asan.isEmpty())
    qunsetenv("ASAN_OPTIONS");
  else
    qputenv("ASAN_OPTIONS", asan);
}

TEST(KeychainWorker, ARefusedThreadFailsTheCallAndTheNextCallStartsTheWorker) {
  if (keysupport::childScenario() == QLatin1String("fresh process")) {  // the worker is not started yet
    const QString acc = QStringLiteral("test.") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    QString error;
    logText();  // the log runs already, as in the application
    {
      testsupport::RefuseThreads refuse;
      EXPECT_FALSE(Keychain::write(acc, QString::fromLatin1(secretValue), QString::fromLatin1(Keychain::defaultService), &error));
    }
    EXPECT_EQ(error, QStringLiteral("could not start the keyring worker"));
    EXPECT_TRUE(logText().contains(QStringLiteral("[keys] could not start a thread for the keyring worker: ")));
    ASSERT_TRUE(Keychain::write(acc, QStringLiteral("stored")));
    EXPECT_EQ(Keychain::read(acc), std::optional<QString>(QStringLiteral("stored")));
    EXPECT_TRUE(Keychain::deleteItem(acc));
    return;
  }
  ASSERT_TRUE(keysupport::keyringProblem().isEmpty()) << keysupport::keyringProblem().toStdString();
  keysupport::runCurrentTestOnBus(QStringLiteral("fresh process"), qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"));
}

TEST(KeychainWithoutKeyring, LockedKeyringFailsWithoutHanging) {
  if (keysupport::childScenario() == QLatin1String("locked")) {
    Keychain::setTimeout(std::chrono::milliseconds(1000));
    const QString acc = QStringLiteral("apikey.") + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    ASSERT_TRUE(Keychain::write(acc, QString::fromLatin1(secretValue)));
    const QString problem = keysupport::lockDefaultCollection();
    ASSERT_TRUE(problem.isEmpty()) << problem.toStdString();
    QString readError, writeError, deleteError;
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(Keychain::read(acc, QString::fromLatin1(Keychain::defaultService), &readError), std::nullopt);
    EXPECT_FALSE(Keychain::write(acc, QStringLiteral("new"), QString::fromLatin1(Keychain::defaultService), &writeError));
    EXPECT_FALSE(Keychain::deleteItem(acc, QString::fromLatin1(Keychain::defaultService), &deleteError));
    EXPECT_LT(clock.elapsed(), 5000);
    EXPECT_TRUE(readError.contains(QStringLiteral("locked"))) << readError.toStdString();
    EXPECT_TRUE(writeError.contains(QStringLiteral("locked"))) << writeError.toStdString();
    EXPECT_TRUE(deleteError.contains(QStringLiteral("locked"))) << deleteError.toStdString();
    const QString log = logText();
    for (const char* op : {"read", "write", "delete"})
      EXPECT_TRUE(log.contains(QStringLiteral("[keys] desktop keyring %1 of '%2' failed: ").arg(QLatin1String(op), acc))) << op;
    EXPECT_FALSE(log.contains(QString::fromLatin1(secretValue)));
    return;
  }
  keysupport::runCurrentTestOnOwnBus(QStringLiteral("locked"), QStringLiteral("locked"),
                                     keysupport::BusKeyring::answering);
}

}  // namespace
