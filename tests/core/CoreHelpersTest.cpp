/*
 * Covers the helpers the rest of the program stands on: the serial queue, hops to the main thread,
 * folder lookup, stored preferences, background threads and host settings. Plain variables written
 * on a worker are read after a drain, join or sync, which orders the accesses without a lock.
 * Preferences and environment variables are shared by the whole process, so a value set by one
 * test is seen by the next until it is removed or restored.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <QUrl>
#include <pthread.h>
#include <atomic>
#include <future>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "LogTail.h"
#include "RefuseThreads.h"
#include "TestSupport.h"
#include "core/Background.h"
#include "core/BuildSettings.h"
#include "core/MainThread.h"
#include "core/Paths.h"
#include "core/Preferences.h"
#include "core/SerialQueue.h"

TEST(SerialQueueTest, RunsJobsInOrderOnOneThread) {
  std::vector<int> seen;
  std::thread::id worker;
  bool sameThread = true;
  {
    SerialQueue q("test.queue");
    for (int i = 0; i < 1000; ++i)
      q.async([&, i] {
        // The first job records the worker's id and later ones compare with it. The vector needs
        // no lock because the jobs run one after another on that one thread.
        if (i == 0) worker = std::this_thread::get_id();
        sameThread = sameThread && worker == std::this_thread::get_id();
        seen.push_back(i);
      });
    q.drain();
    EXPECT_EQ(seen.size(), 1000u);
    // Queued without a drain, so it is left to the destructor. The variables it captures are
    // declared outside the block because they must outlive the queue.
    q.async([&] { seen.push_back(-1); });
  }  // the destructor runs what is still queued
  ASSERT_EQ(seen.size(), 1001u);
  EXPECT_EQ(seen.back(), -1);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(seen[size_t(i)], i);
  EXPECT_TRUE(sameThread);
  EXPECT_NE(worker, std::this_thread::get_id());
}

TEST(MainThreadTest, HopsToTheMainThreadAndDropsCallsOfDestroyedContexts) {
  std::atomic<bool> ranOnMain{false};
  std::atomic<bool> ranForDead{false};
  auto* dead = new QObject;
  // The main thread goes straight to join() and handles no events meanwhile, so both calls are
  // still pending when dead is deleted. This also means runOnMain must not wait for its call to
  // run, or the join would deadlock.
  std::thread worker([&] {
    runOnMain([&] { ranOnMain = isMainThread(); });
    runOnMain(dead, [&] { ranForDead = true; });
  });
  worker.join();
  delete dead;
  EXPECT_TRUE(testsupport::waitUntil([&] { return ranOnMain.load(); }));
  // One more pass over the events gives a call that was wrongly kept the chance to run before the
  // flag is checked.
  QCoreApplication::processEvents();
  EXPECT_FALSE(ranForDead);
}

TEST(PathsTest, FollowTheXdgFolders) {
  const QString root = testsupport::sandboxDir();
  EXPECT_EQ(Paths::sessionsDir(), root + QStringLiteral("/share/Quillmere/sessions"));
  EXPECT_EQ(Paths::personasDir(), root + QStringLiteral("/share/Quillmere/personas"));
  EXPECT_EQ(Paths::logDir(), root + QStringLiteral("/state/Quillmere"));
  EXPECT_EQ(Paths::cacheDir(), root + QStringLiteral("/cache/Quillmere"));
  EXPECT_EQ(Paths::preferencesFile(), root + QStringLiteral("/config/Quillmere/Quillmere.conf"));
  const QByteArray saved = qgetenv("XDG_DATA_HOME");
  qunsetenv("XDG_DATA_HOME");
  // Without the variable the folder falls back to .local/share under the home folder, which is the
  // sandbox here.
  EXPECT_EQ(Paths::dataDir(), root + QStringLiteral("/.local/share/Quillmere"));
  qputenv("XDG_DATA_HOME", "relative/path");  // ignored: must be absolute
  EXPECT_EQ(Paths::dataDir(), root + QStringLiteral("/.local/share/Quillmere"));
  // Later tests in this process rely on the sandbox value, so it has to be put back.
  qputenv("XDG_DATA_HOME", saved);
}

TEST(PreferencesTest, StoresAndReadsAcrossThreads) {
  EXPECT_FALSE(Preferences::string(QStringLiteral("apiKeys.primary")).has_value());
  Preferences::setValue(QStringLiteral("apiKeys.primary"), QStringLiteral("ABC"));
  Preferences::setValue(QStringLiteral("debugLogging"), true);
  std::optional<QString> fromThread;
  bool flag = false;
  std::thread([&] {
    fromThread = Preferences::string(QStringLiteral("apiKeys.primary"));
    flag = Preferences::boolean(QStringLiteral("debugLogging"));
  }).join();
  EXPECT_EQ(fromThread, std::optional<QString>(QStringLiteral("ABC")));
  EXPECT_TRUE(flag);
  Preferences::remove(QStringLiteral("apiKeys.primary"));
  EXPECT_FALSE(Preferences::contains(QStringLiteral("apiKeys.primary")));
  EXPECT_TRUE(QFile::exists(Paths::preferencesFile()));
}

// Only a real boolean or the exact lower-case words count. QVariant::toBool would read "garbage"
// and "1" as true, so a damaged entry could switch something on.
TEST(PreferencesTest, OnlyTheStoredWordsAreBooleans) {
  const QString key = QStringLiteral("debugLogging");
  struct Case {
    QVariant stored;
    std::optional<bool> reads;  // absent: not a boolean, so the fallback
  };
  const Case cases[] = {
      {true, true},
      {false, false},
      {QStringLiteral("true"), true},
      {QStringLiteral("false"), false},
      {QStringLiteral("garbage"), std::nullopt},
      {QStringLiteral("maybe"), std::nullopt},
      {QStringLiteral("TRUE"), std::nullopt},
      {QStringLiteral("1"), std::nullopt},
      {1, std::nullopt},
      {QString(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored.toString().toStdString());
    Preferences::setValue(key, c.stored);
    // Asking with both fallbacks tells a stored false from an unusable value: false reads as false
    // twice, while "garbage" reads as false and then true.
    EXPECT_EQ(Preferences::boolean(key, false), c.reads.value_or(false));
    EXPECT_EQ(Preferences::boolean(key, true), c.reads.value_or(true));
  }
  Preferences::remove(key);
  EXPECT_FALSE(Preferences::boolean(key));
  EXPECT_TRUE(Preferences::boolean(key, true));
}

TEST(PreferencesTest, AStoreThatCannotBeWrittenSaysSo) {
  ASSERT_TRUE(Preferences::setValue(QStringLiteral("probe"), 1));
  QFile::remove(Paths::preferencesFile());
  // A folder at that path blocks the write even for a user whom permission bits do not stop.
  ASSERT_TRUE(QDir().mkpath(Paths::preferencesFile()));  // a folder where the file belongs
  EXPECT_FALSE(Preferences::setValue(QStringLiteral("probe"), 2));
  ASSERT_TRUE(QDir(Paths::preferencesFile()).removeRecursively());
  // The failure must not stick: once the path is free, the next store succeeds.
  EXPECT_TRUE(Preferences::setValue(QStringLiteral("probe"), 3));
  Preferences::remove(QStringLiteral("probe"));
}

TEST(BackgroundTest, RunsTheTaskOnAThreadOfItsOwnOrLogsAndReportsARefusal) {
  std::promise<std::thread::id> ran;
  ASSERT_TRUE(runInBackground(QStringLiteral("app"), QStringLiteral("a test task"),
                              [&] { ran.set_value(std::this_thread::get_id()); }));
  auto id = ran.get_future();
  // The time limit makes a task that never runs a failure instead of a hang.
  ASSERT_EQ(id.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_NE(id.get(), std::this_thread::get_id());

  const testsupport::LogTail log;
  bool refusedRan = false;
  {
    testsupport::RefuseThreads refuse;
    // The refusal comes back as false, not as an exception, and the task is not run on the
    // caller's thread instead.
    EXPECT_FALSE(runInBackground(QStringLiteral("app"), QStringLiteral("a test task"), [&] { refusedRan = true; }));
  }
  const QString lines = log.text();
  EXPECT_TRUE(lines.contains("[app] could not start a thread for a test task: ")) << lines.toStdString();
  EXPECT_FALSE(refusedRan);
}

// Every owned thread carries its name (cut to the 15 bytes the system keeps), set before its body
// runs; a queue that cannot get its worker throws, naming the queue.
TEST(BackgroundTest, StartedThreadsAreNamedAndARefusedQueueThrows) {
  // Room for the 15 bytes of a thread name and its terminating zero. The 16 characters of
  // "test.named.queue" therefore lose their last letter.
  char name[16] = {};
  std::thread named = startThread(QStringLiteral("app"), QStringLiteral("a named task"), "quillmere.named-task",
                                  [&] { pthread_getname_np(pthread_self(), name, sizeof name); });
  ASSERT_TRUE(named.joinable());
  named.join();
  EXPECT_STREQ(name, "quillmere.named");
  {
    SerialQueue queue("test.named.queue");
    // sync returns after the job has run, so the name can be read here without a race.
    queue.sync([&] { pthread_getname_np(pthread_self(), name, sizeof name); });
  }
  EXPECT_STREQ(name, "test.named.queu");

  // Declared after the threads above have been started, so that only the next queue is refused.
  testsupport::RefuseThreads refuse;
  try {
    SerialQueue refused("test.refused");
    ADD_FAILURE() << "a queue without a thread was made";
  } catch (const std::system_error& e) {
    EXPECT_NE(std::string(e.what()).find("no thread for the queue test.refused"), std::string::npos) << e.what();
  }
}

TEST(BuildSettingsTest, HostsComeFromPreferences) {
  EXPECT_TRUE(BuildSettings::host(QStringLiteral("anthropic")).startsWith(QStringLiteral("https://")));
  Preferences::setValue(QStringLiteral("hosts.anthropic"), QStringLiteral("http://127.0.0.1:5000/"));
  // The trailing slash is removed, so a path starting with a slash can be appended without
  // doubling it.
  EXPECT_EQ(BuildSettings::host(QStringLiteral("anthropic")), QStringLiteral("http://127.0.0.1:5000"));
  Preferences::remove(QStringLiteral("hosts.anthropic"));
  EXPECT_TRUE(BuildSettings::isDevelopmentBuild());
  EXPECT_EQ(BuildSettings::displayVersion(), QStringLiteral("dev"));
}
