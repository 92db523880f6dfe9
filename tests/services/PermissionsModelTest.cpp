/*
 * Checks how PermissionsModel judges microphone and system audio access, measures whether buffers
 * arrive, and opens the desktop's sound settings. Answers come in later, so the tests call a
 * method and then wait on the model's state, a log line or a recorded program start. The
 * surroundings are swapped through callbacks set on the model and through environment variables
 * held by an EnvGuard for its scope. The state tests need a running sound server, and point
 * PULSE_SERVER at a missing socket to play its absence.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <atomic>

#include "ServiceSupport.h"
#include "TestSupport.h"
#include "services/PermissionsModel.h"

using testsupport::EnvGuard;
using testsupport::LogTail;
using testsupport::waitUntil;
using State = PermissionsModel::State;

TEST(PermissionsFlowCheck, CountsBuffersPerChannelOverTwoSeconds) {
  PermissionsModel model;
  // Running totals, not rates: the check compares the reading at its start with the one at its
  // end, so the starting values 1000 and 50 don't matter.
  std::int64_t mic = 1000, sys = 50;
  model.bufferCounts = [&] { return std::pair{mic, sys}; };

  LogTail log;
  model.runFlowCheck();
  EXPECT_TRUE(model.checking());
  EXPECT_EQ(model.micFlow(), QStringLiteral("\u2026"));
  EXPECT_EQ(model.sysFlow(), QStringLiteral("\u2026"));
  mic += 99;  // the system audio delivers nothing meanwhile
  ASSERT_TRUE(waitUntil([&] { return !model.checking(); }, std::chrono::seconds(5)));
  // 99 buffers over 2 seconds give 49 per second, rounded down.
  EXPECT_EQ(model.micFlow(), QStringLiteral("\u2713 flowing (49/s)"));
  EXPECT_EQ(model.sysFlow(), QStringLiteral("\u2717 no audio arriving"));
  EXPECT_EQ(log.messages("perms"), QStringList{"flow check: mic +99, system +0 in 2s"});

  model.runFlowCheck();
  sys += 1;
  ASSERT_TRUE(waitUntil([&] { return !model.checking(); }, std::chrono::seconds(5)));
  EXPECT_EQ(model.micFlow(), QStringLiteral("\u2717 no audio arriving"));
  // One buffer gives 1 / 2 = 0 per second and still counts as flowing, so the verdict rests on the
  // difference and not on the rounded rate.
  EXPECT_EQ(model.sysFlow(), QStringLiteral("\u2713 flowing (0/s)"));
}

// bufferCounts is left unset here; the check must return without starting and without showing any
// text.
TEST(PermissionsFlowCheck, DoesNothingUntilTheCaptureIsConnected) {
  PermissionsModel model;
  model.runFlowCheck();
  EXPECT_FALSE(model.checking());
  EXPECT_TRUE(model.micFlow().isEmpty());
  EXPECT_TRUE(model.sysFlow().isEmpty());
}

TEST(PermissionsStates, ReadFromTheSoundServer) {
  PermissionsModel model;
  EXPECT_EQ(model.mic(), State::unknown);
  EXPECT_EQ(model.screen(), State::unknown);
  model.refresh();
  ASSERT_TRUE(waitUntil([&] { return model.mic() != State::unknown && model.screen() != State::unknown; }));
  EXPECT_EQ(model.mic(), State::granted) << "the test sound server must be running";
  EXPECT_EQ(model.screen(), State::granted);

  // Without a sound server both read denied, not unknown.
  EnvGuard gone("PULSE_SERVER", "unix:/nonexistent/quillmere-test/native");
  model.refresh();
  EXPECT_TRUE(waitUntil([&] { return model.mic() == State::denied && model.screen() == State::denied; }));
}

TEST(PermissionsStates, AGrantRestartsTheCaptureOnceARefusalNever) {
  PermissionsModel model;
  // Atomic, so the count holds whichever thread calls the callback.
  std::atomic<int> restarts{0};
  model.restartCapture = [&] { ++restarts; };

  LogTail log;
  model.requestMic();
  ASSERT_TRUE(waitUntil([&] { return !log.messages("perms").isEmpty(); }));
  EXPECT_EQ(log.messages("perms"), QStringList{"mic prompt: granted=true"});
  // Checked as soon as the log line is seen, so the restart may not come noticeably later than
  // that line.
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(model.mic(), State::granted);

  model.requestScreen();
  ASSERT_TRUE(waitUntil([&] { return log.messages("perms").size() == 2; }));
  EXPECT_EQ(log.messages("perms").last(), "screen capture request returned true");
  EXPECT_EQ(restarts, 2);

  // From here on requests are refused; the restart count has to stay at 2.
  EnvGuard gone("PULSE_SERVER", "unix:/nonexistent/quillmere-test/native");
  LogTail refused;
  model.requestMic();
  ASSERT_TRUE(waitUntil([&] { return !refused.messages("perms").isEmpty(); }));
  EXPECT_EQ(refused.messages("perms"), QStringList{"mic prompt: granted=false"});
  EXPECT_EQ(model.mic(), State::denied);
  EXPECT_EQ(restarts, 2);
}

TEST(PermissionsPanes, OpenTheDesktopSoundSettingsAtTheRightPlace) {
  const QString bin = testsupport::sandboxDir() + "/fake-bin";
  QDir().mkpath(bin);
  const QString record = testsupport::sandboxDir() + "/pavucontrol-args";
  {
    QFile script(bin + "/pavucontrol");
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    // Stands in for the real program and appends its arguments as one line per start, so the
    // number of lines tells how often it ran.
    script.write(QStringLiteral("#!/bin/sh\necho \"$@\" >> '%1'\n").arg(record).toUtf8());
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  }
  EnvGuard path("PATH", (bin + ":/usr/bin:/bin").toUtf8());
  PermissionsModel model;
  model.openPane("Privacy_Microphone");
  // The program runs on its own, so each start is awaited before the next; otherwise the two lines
  // could arrive in either order.
  ASSERT_TRUE(waitUntil([&] { return testsupport::readFile(record).count('\n') == 1; }));
  model.openPane("Privacy_ScreenCapture");
  ASSERT_TRUE(waitUntil([&] { return testsupport::readFile(record).count('\n') == 2; }));
  EXPECT_EQ(testsupport::readFile(record), "--tab=4\n--tab=3\n");

  EXPECT_EQ(model.soundSettingsProblem(), QString());

  // Nothing to start: a log line, and the window is told why nothing opened.
  int told = 0;
  QObject::connect(&model, &PermissionsModel::soundSettingsProblemChanged, [&] { ++told; });
  {
    EnvGuard empty("PATH", (testsupport::sandboxDir() + "/no-such-bin").toUtf8());
    LogTail log;
    model.openPane("Privacy_Microphone");
    EXPECT_EQ(log.messages("perms"), QStringList{"no sound settings program found"});
    EXPECT_EQ(model.soundSettingsProblem(),
              QStringLiteral("No sound settings program is installed \u2014 install pavucontrol to choose the devices."));
    EXPECT_EQ(told, 1);
  }
  // Once one opens, that is over.
  model.openPane("Privacy_Microphone");
  ASSERT_TRUE(waitUntil([&] { return testsupport::readFile(record).count('\n') == 3; }));
  EXPECT_EQ(model.soundSettingsProblem(), QString());
  // One signal for the message appearing and one for it being cleared.
  EXPECT_EQ(told, 2);
}
