/*
 * Gives key storage tests private D-Bus and keyring daemons and reruns a test in a child process
 * that uses them. The usual path is runCurrentTestOnOwnBus(): it starts a bus, starts a keyring
 * daemon on it if asked, puts the bus address and the daemon's id into an environment, and
 * launches the same test binary filtered to the current test. The child reads its scenario and the
 * daemon's id back from that environment. Both daemons fork away from the process that started
 * them, so they are tracked by process id and ended with signals, not through QProcess.
 */
#include "KeySupport.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QThread>
#include <memory>

#include "TestSupport.h"

namespace keysupport {

namespace {

// These variables carry the scenario and the daemon's id from parent to child; both sides run the
// same binary and so agree on the names.
constexpr const char* scenarioVariable = "QM_KEY_TEST_SCENARIO";
constexpr const char* keyringPidVariable = "QM_TEST_KEYRING_PID";

}  // namespace

BareBus::BareBus(const QString& dir) {
  QDir().mkpath(dir);
  // A session bus with no service directories: nothing can be activated on it.
  const QString config = dir + QStringLiteral("/bus.conf");
  QFile f(config);
  // Each early return in this constructor leaves pid_ at 0, which makes ok() false and the
  // destructor do nothing.
  if (!f.open(QIODevice::WriteOnly)) return;
  f.write(QStringLiteral(
              "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
              "<busconfig>\n"
              "  <type>session</type>\n"
              "  <listen>unix:dir=%1</listen>\n"
              "  <auth>EXTERNAL</auth>\n"
              "  <policy context=\"default\">\n"
              "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
              "    <allow eavesdrop=\"true\"/>\n"
              "    <allow own=\"*\"/>\n"
              "  </policy>\n"
              "</busconfig>\n")
              .arg(dir)
              .toUtf8());
  f.close();
  QProcess p;
  // With --fork the started process exits once the daemon is running, so waiting for its end means
  // waiting until the bus is ready. Address and id are both printed to standard output, in that
  // order.
  p.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--config-file=") + config, QStringLiteral("--fork"),
                                          QStringLiteral("--print-address=1"), QStringLiteral("--print-pid=1"),
                                          QStringLiteral("--nosyslog")});
  if (!p.waitForFinished(10000) || p.exitCode() != 0) return;
  const QList<QByteArray> lines = p.readAllStandardOutput().split('\n');
  if (lines.size() < 2) return;
  address_ = QString::fromUtf8(lines[0].trimmed());
  pid_ = lines[1].trimmed().toLongLong();
}

BareBus::~BareBus() {
  if (pid_ > 0) ::kill(pid_t(pid_), SIGTERM);
}

KeyringDaemon::KeyringDaemon(const QString& dir, const QString& busAddress) {
  QDir().mkpath(dir + QStringLiteral("/share"));
  QDir().mkpath(dir + QStringLiteral("/run"));
  // The runtime directory has to be accessible to its owner alone, as the XDG base directory
  // specification demands.
  QFile::setPermissions(dir + QStringLiteral("/run"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.remove(QStringLiteral("DISPLAY"));
  env.insert(QStringLiteral("HOME"), dir);
  env.insert(QStringLiteral("XDG_DATA_HOME"), dir + QStringLiteral("/share"));
  env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir + QStringLiteral("/run"));
  env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), busAddress);
  QProcess p;
  p.setProcessEnvironment(env);
  p.start(QStringLiteral("gnome-keyring-daemon"), {QStringLiteral("--unlock"), QStringLiteral("--components=secrets")});
  if (!p.waitForStarted(10000)) return;
  p.write("test-keyring-password");
  // The daemon reads the unlock password from standard input up to its end, so the channel must be
  // closed or it would go on waiting.
  p.closeWriteChannel();
  if (!p.waitForFinished(10000)) return;
  // The daemon forks away; the bus tells which process took the secret service's name.
  for (int i = 0; i < 100 && pid_ <= 0; ++i) {
    QProcess ask;
    ask.setProcessEnvironment(env);
    ask.start(QStringLiteral("dbus-send"),
              {QStringLiteral("--session"), QStringLiteral("--print-reply"), QStringLiteral("--dest=org.freedesktop.DBus"),
               QStringLiteral("/org/freedesktop/DBus"), QStringLiteral("org.freedesktop.DBus.GetConnectionUnixProcessID"),
               QStringLiteral("string:org.freedesktop.secrets")});
    if (ask.waitForFinished(5000) && ask.exitCode() == 0) {
      const QByteArray reply = ask.readAllStandardOutput();
      const qsizetype at = reply.indexOf("uint32 ");
      // Skips the 7 characters of "uint32 ": a reply ending in "uint32 4711" gives 4711. Without
      // that text pid_ stays 0 and the loop tries again.
      if (at >= 0) pid_ = reply.mid(at + 7).trimmed().toLongLong();
    }
    if (pid_ <= 0) QThread::msleep(50);
  }
}

KeyringDaemon::~KeyringDaemon() {
  if (pid_ <= 0) return;
  ::kill(pid_t(pid_), SIGTERM);
  // A stopped process does not act on SIGTERM until it continues. With SIGTERM already pending,
  // SIGCONT wakes it only to end.
  if (frozen_) ::kill(pid_t(pid_), SIGCONT);
}

void KeyringDaemon::freeze() {
  if (pid_ <= 0) return;
  ::kill(pid_t(pid_), SIGSTOP);
  // Remembered for the destructor, which has to wake a stopped daemon before it can end.
  frozen_ = true;
}

PauseUntilMainThreadBeats::PauseUntilMainThreadBeats(qint64 pid, int beats, std::chrono::milliseconds limit) {
  // With the default of 25 beats the pause lasts about half a second, provided the event loop runs
  // freely.
  heartbeat_.setInterval(20);
  QObject::connect(&heartbeat_, &QTimer::timeout, [this] { ++beats_; });
  heartbeat_.start();
  // The check for a positive id matters: kill() with 0 or a negative number addresses whole
  // process groups, the test's own among them.
  if (pid <= 0 || ::kill(pid_t(pid), SIGSTOP) != 0) {
    ADD_FAILURE() << "could not stop the keyring daemon " << pid;
    // Lets a caller that waits for continued() go on at once instead of running into its own time
    // limit.
    continued_ = true;
    return;
  }
  thaw_ = std::thread([this, pid, beats, limit] {
    // Beats are counted from here, so the condition is relative: from 3, with 25 asked for, the
    // daemon continues at 28.
    const int start = beats_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (beats_ < start + beats && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Stored before continued_, so whoever sees continued() true also reads the final
    // continuedByBeats().
    byBeats_ = beats_ >= start + beats;
    continued_ = true;
    ::kill(pid_t(pid), SIGCONT);
  });
}

PauseUntilMainThreadBeats::~PauseUntilMainThreadBeats() {
  // The thread uses this object's members and must end before they do. Joining on the main thread
  // blocks its event loop and so stops the beats; destroying the object early therefore lasts
  // until the time limit.
  if (thaw_.joinable()) thaw_.join();
}

ApiKeyEntry addKey(ApiKeyStore& store, LLMProvider provider, const QString& label, const QString& secret,
                   const QString& model, QString* keyringError) {
  // Shared with the callback, which may come after a failed wait.
  struct Answer {
    bool arrived = false;
    QString error;
  };
  auto answer = std::make_shared<Answer>();
  // add() returns the entry without waiting for the keyring; the callback brings the outcome
  // later.
  const ApiKeyEntry entry = store.add(provider, label, secret, model, [answer](const ApiKeyEntry&, const QString& error) {
    answer->arrived = true;
    answer->error = error;
  });
  // A timeout records a failure but does not stop the test: the entry is still returned, and
  // keyringError gets an empty text.
  if (!testsupport::waitUntil([&] { return answer->arrived; }, std::chrono::seconds(30)))
    ADD_FAILURE() << "the keyring did not answer the added key '" << label.toStdString() << "'";
  if (keyringError) *keyringError = answer->error;
  return entry;
}

bool waitForLegacyCheck(const ApiKeyStore& store) {
  // Gives up after 30 seconds without recording a failure, so the caller has to check the result.
  return testsupport::waitUntil([&] { return !store.adoptingLegacyKey(); }, std::chrono::seconds(30));
}

// Empty when the variable is not set, as in the parent; a test tells the two roles apart by this,
// so a scenario needs a non-empty name.
QString childScenario() { return qEnvironmentVariable(scenarioVariable); }

ChildResult runChild(const QString& testName, const QString& scenario, const QProcessEnvironment& env,
                     std::chrono::milliseconds limit) {
  ChildResult result;
  QProcessEnvironment childEnv = env;
  childEnv.insert(QLatin1String(scenarioVariable), scenario);
  QProcess p;
  p.setProcessEnvironment(childEnv);
  p.setProcessChannelMode(QProcess::MergedChannels);
  QElapsedTimer clock;
  clock.start();
  // The full name without wildcards limits the child to this single test.
  p.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=") + testName});
  result.finished = p.waitForFinished(int(limit.count()));
  result.elapsed = std::chrono::milliseconds(clock.elapsed());
  if (!result.finished) {
    p.kill();
    // Waits for the killed process to be gone, so that the output read below includes what it
    // wrote before the kill.
    p.waitForFinished(5000);
  }
  result.output = p.readAll();
  // A crash is reported as -1 like a timeout, because exitCode() means nothing after an abnormal
  // exit; `finished` tells the two apart.
  result.exitCode = result.finished && p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  return result;
}

void runCurrentTestInChild(const QString& scenario, const QProcessEnvironment& env) {
  // Works only while a test is running. That test must look at childScenario() first: a child that
  // came to this call again would start a child of its own.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const ChildResult r = runChild(
      QStringLiteral("%1.%2").arg(QString::fromLatin1(info->test_suite_name()), QString::fromLatin1(info->name())),
      scenario, env);
  // A failed ASSERT leaves only this function; the calling test goes on after it.
  ASSERT_TRUE(r.finished) << "the child hung (keyring calls?); output:\n" << r.output.toStdString();
  EXPECT_EQ(r.exitCode, 0) << r.output.toStdString();
  // An exit code of 0 is not enough, since by default a filter that matches no test also ends with
  // 0.
  EXPECT_TRUE(r.output.contains("[  PASSED  ] 1 test")) << r.output.toStdString();
}

void runCurrentTestOnBus(const QString& scenario, const QString& busAddress) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), busAddress);
  runCurrentTestInChild(scenario, env);
}

void runCurrentTestOnOwnBus(const QString& scenario, const QString& name, BusKeyring keyring) {
  const QString folder = testsupport::sandboxDir() + QLatin1Char('/') + name;
  // Declared before the daemon and so destroyed after it: the keyring is stopped while its bus
  // still runs. This also holds when an ASSERT below returns early.
  BareBus bus(folder + QStringLiteral("-bus"));
  ASSERT_TRUE(bus.ok()) << "could not start dbus-daemon";
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus.address());
  std::optional<KeyringDaemon> daemon;
  if (keyring != BusKeyring::none) {
    daemon.emplace(folder + QStringLiteral("-keyring"), bus.address());
    ASSERT_TRUE(daemon->ok()) << "could not start gnome-keyring-daemon";
    // Must come after ok(), since a stopped daemon could not take its bus name, and before the
    // child starts, so that the child never meets an answering keyring.
    if (keyring == BusKeyring::frozen) daemon->freeze();
    env.insert(QLatin1String(keyringPidVariable), QString::number(daemon->pid()));
  }
  runCurrentTestInChild(scenario, env);
}

// Gives 0 when the variable is absent or not a number; PauseUntilMainThreadBeats reports such an
// id as a test failure.
qint64 childKeyringPid() { return qEnvironmentVariableIntValue(keyringPidVariable); }

}  // namespace keysupport
