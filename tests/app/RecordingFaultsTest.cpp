// The recorder keeps the conversation through ordinary faults: a full disk, a session file that
// refuses writes, a sound server that restarts, a microphone that goes away. The application
// runs wired together with the real components (the test sound server, the Whisper engine with
// the small fixture model from a fake hub on 127.0.0.1); speech is played into the test sound
// server, and every utterance that could be heard must end up in the session file exactly once,
// in order, as a well-formed JSON line.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <algorithm>
#include <chrono>
#include <memory>

#include "AppTestSupport.h"
#include "Faults.h"
#include "ShellSupport.h"
#include "TestSupport.h"
#include "app/AppDelegate.h"
#include "audio/AudioEngine.h"
#include "core/Paths.h"
#include "core/Preferences.h"
#include "core/SessionStore.h"
#include "speech/ChannelVAD.h"
#include "speech/Transcriber.h"

using namespace std::chrono_literals;
using testsupport::waitUntil;

namespace {

// A final text as the transcriber reported it.
struct Final {
  QString speaker;
  QString text;
};

// The sentences spoken, one short utterance each, written once per test process.
const char* const kSentences[] = {
    "Good morning, thanks for joining the call.",
    "Let us start with the budget for next year.",
    "The numbers look better than last quarter.",
    "Could you send me the report by Friday?",
    "I think we should hire two more engineers.",
    "That sounds reasonable to me.",
    "What about the marketing plan?",
    "We will review it again next week.",
    "Please keep the customer informed.",
};

class RecordingFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(qEnvironmentVariable("PULSE_SERVER").isEmpty())
        << "run the tests through scripts/test, which starts the test sound server";
    Preferences::setValue("hosts.modelHub", hub.base());
    Preferences::setValue("whisperModel", "base.en");
    Preferences::setValue("migratedFromTessivane", true);
    QDir(Paths::sessionsDir()).removeRecursively();
    QDir().mkpath(Paths::sessionsDir());
  }
  void TearDown() override {
    delegate.reset();
    QFile::remove(Paths::preferencesFile());
  }

  // The application as it runs at rest: the model loaded and both channels captured.
  void launch() {
    delegate = std::make_unique<AppDelegate>();
    delegate->applicationDidFinishLaunching();
    ASSERT_TRUE(waitUntil([&] { return delegate->transcriber().whisper() != nullptr; }, 30s)) << status();
    ASSERT_TRUE(waitUntil([&] { return delegate->audio().micBuffers() > 0 && delegate->audio().sysBuffers() > 0; }))
        << "the test sound server must be running";
  }

  std::string status() const { return delegate ? delegate->state().status().toStdString() : std::string(); }

  static QString wav(int sentence) {
    const QString path = testsupport::sandboxDir() + QStringLiteral("/sentence-%1.wav").arg(sentence);
    if (!QFile::exists(path))
      shellsupport::run("espeak-ng", {"-w", path, QString::fromLatin1(kSentences[sentence])});
    return path;
  }

  // The final texts the transcriber reported since the test began, in order.
  QList<Final> finals() const {
    static const QRegularExpression final(QStringLiteral("^(you|them) FINAL: \"(.*)\"$"));
    QList<Final> out;
    for (const QString& message : log.messages("stt")) {
      const QRegularExpressionMatch m = final.match(message);
      if (m.hasMatch()) out << Final{m.captured(1) == "you" ? QStringLiteral("You") : QStringLiteral("Them"), m.captured(2)};
    }
    return out;
  }

  // Starts playing a sentence into the microphone (channel 0) or the speakers (channel 1).
  static void play(QProcess& player, Channel channel, int sentence) {
    QStringList args;
    if (channel == 0) args << "-d" << "mic_feed";
    player.start("paplay", args << wav(sentence));
  }

  // Speaks one sentence into a channel and waits until the transcriber made it a final text;
  // false (with the failure noted) when it did not.
  bool say(Channel channel, int sentence) {
    const QString speaker = channel == 0 ? QStringLiteral("You") : QStringLiteral("Them");
    const auto count = [&] {
      const QList<Final> all = finals();
      return std::count_if(all.begin(), all.end(), [&](const Final& f) { return f.speaker == speaker; });
    };
    const auto before = count();
    QProcess player;
    play(player, channel, sentence);
    if (!player.waitForFinished(30'000) || player.exitCode() != 0) {
      ADD_FAILURE() << "cannot play sentence " << sentence;
      return false;
    }
    if (!waitUntil([&] { return count() > before; }, 30s)) {
      ADD_FAILURE() << "sentence " << sentence << " was not transcribed";
      return false;
    }
    ++said_;
    return true;
  }

  // The session file holds, after its start record, exactly the records expected: one line
  // record per final text, in order, with the other records (steering notes) where they were
  // made; every record a well-formed one-line JSON object of strings.
  void expectSessionFile(const QList<QJsonObject>& others = {}, int linesBeforeOthers = 0) {
    const QList<Final> heard = finals();
    EXPECT_EQ(heard.size(), said_) << "every sentence is one final text";
    // The last final text is on its way to the file: wait until as many records are there.
    QByteArray bytes;
    waitUntil([&] {
      delegate->sessionStore().flush();
      bytes = testsupport::readFile(apptest::newestSessionFile());
      return bytes.count('\n') >= 1 + heard.size() + others.size();
    }, 5s);
    ASSERT_TRUE(bytes.endsWith('\n')) << bytes.right(200).toStdString();
    QList<QByteArray> lines = bytes.split('\n');
    lines.removeLast();
    QList<QJsonObject> records;
    for (const QByteArray& line : lines) {
      QJsonParseError error{};
      const QJsonDocument doc = QJsonDocument::fromJson(line, &error);
      ASSERT_EQ(error.error, QJsonParseError::NoError) << "not a whole record: " << line.toStdString();
      ASSERT_TRUE(doc.isObject());
      for (const QJsonValue& v : doc.object()) ASSERT_TRUE(v.isString()) << line.toStdString();
      records << doc.object();
    }
    ASSERT_FALSE(records.isEmpty());
    EXPECT_EQ(records.takeFirst()["t"].toString(), "start");
    QList<QJsonObject> expected;
    for (const Final& f : heard) expected << QJsonObject{{"t", "line"}, {"speaker", f.speaker}, {"text", f.text}};
    for (int i = 0; i < others.size(); ++i) expected.insert(linesBeforeOthers + i, others[i]);
    ASSERT_EQ(records.size(), expected.size());
    for (int i = 0; i < records.size(); ++i) {
      QJsonObject r = records[i];
      r.remove("at");
      EXPECT_EQ(r, expected[i]) << "record " << i + 1 << ": " << QJsonDocument(records[i]).toJson().toStdString();
    }
  }

  // How often a message was written with a tag since the test began.
  int logged(const QString& tag, const QString& message) const { return int(log.messages(tag).count(message)); }

  shellsupport::FakeServer hub{apptest::hubReply};
  shellsupport::LogTail log;
  std::unique_ptr<AppDelegate> delegate;
  int said_ = 0;
};

const QString kRecoveredPrefix = QStringLiteral("recording to disk recovered \u2014 ");

}  // namespace

// The sessions folder on a small disk that fills up while the conversation goes on: nothing is
// cut off or lost, the status and the log say once that recording fails and once that it
// recovered, and the waiting records follow in order when there is room again.
TEST_F(RecordingFaults, AFullDiskLosesNothing) {
  testsupport::SmallDisk disk(Paths::sessionsDir(), 64);
  ASSERT_TRUE(disk.mounted()) << disk.error();
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_TRUE(say(0, 0));
  ASSERT_TRUE(say(1, 1));

  ASSERT_TRUE(disk.fill());
  // A long steering note the full disk cuts off half-way.
  const QString note = QStringLiteral("keep an eye on the budget ") + QString(6000, QLatin1Char('!'));
  delegate->handleSteer(note);
  const QString failing = QStringLiteral(
      "recording to disk is failing \u2014 No space left on device; records wait in memory until they can be written");
  EXPECT_TRUE(waitUntil([&] { return delegate->state().status() == failing; })) << status();
  ASSERT_TRUE(say(0, 2));
  ASSERT_TRUE(say(1, 3));
  EXPECT_TRUE(waitUntil([&] { return delegate->sessionStore().waitingRecords() == 3; }));

  disk.free();
  EXPECT_TRUE(waitUntil([&] { return delegate->state().status().startsWith(kRecoveredPrefix); }, 10s)) << status();
  EXPECT_EQ(delegate->state().status(), kRecoveredPrefix + QStringLiteral("3 waiting records written"));
  ASSERT_TRUE(say(0, 4));
  ASSERT_TRUE(say(1, 5));
  expectSessionFile({QJsonObject{{"t", "steer"}, {"text", note}}}, 2);
  EXPECT_EQ(logged("session", failing), 1);
  EXPECT_EQ(logged("session", kRecoveredPrefix + QStringLiteral("3 waiting records written")), 1);
}

// The session file refuses writes for a while (immutable, which holds even for root): the
// records of that time wait and follow in order.
TEST_F(RecordingFaults, AnUnwritableSessionFileLosesNothing) {
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_TRUE(say(0, 0));
  ASSERT_TRUE(say(1, 1));

  delegate->sessionStore().flush();
  testsupport::Immutable locked(apptest::newestSessionFile());
  ASSERT_TRUE(locked.set()) << "cannot make the session file immutable";
  ASSERT_TRUE(say(0, 2));
  const QString failing = QStringLiteral(
      "recording to disk is failing \u2014 Operation not permitted; records wait in memory until they can be written");
  EXPECT_TRUE(waitUntil([&] { return delegate->state().status() == failing; })) << status();
  ASSERT_TRUE(say(1, 3));
  ASSERT_TRUE(say(0, 6));
  EXPECT_TRUE(waitUntil([&] { return delegate->sessionStore().waitingRecords() == 3; }));

  ASSERT_TRUE(locked.clear());
  EXPECT_TRUE(waitUntil([&] { return delegate->state().status().startsWith(kRecoveredPrefix); }, 10s)) << status();
  ASSERT_TRUE(say(1, 4));
  expectSessionFile();
  EXPECT_EQ(logged("session", failing), 1);
  EXPECT_EQ(logged("session", kRecoveredPrefix + QStringLiteral("3 waiting records written")), 1);
}

// The sound server goes away in the middle of an utterance and comes back: the part that was
// heard is one record, capture comes back by itself with the chosen microphone, and what is
// said afterwards is recorded as before.
TEST_F(RecordingFaults, ASoundServerRestartLosesNothingThatWasHeard) {
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_EQ(delegate->state().selectedMicID(), std::optional<QString>("virtual_mic"));
  ASSERT_TRUE(say(0, 0));
  ASSERT_TRUE(say(1, 1));

  // Cut off while the microphone speaks.
  ASSERT_TRUE(testsupport::SoundServerRestart::available()) << "run the tests through scripts/test";
  testsupport::SoundServerRestart server;
  const qsizetype before = finals().size();
  QProcess player;
  play(player, 0, 2);
  ASSERT_TRUE(waitUntil([&] { return delegate->transcriber().vad(0).inSpeech(); }, 10s));
  // Another 0.6 s of the speech (fragments of 20 ms) reaches the gate before the cut, counted in
  // what the capture delivered rather than in time, which a busy machine stretches.
  const std::int64_t atOnset = delegate->audio().micBuffers();
  ASSERT_TRUE(waitUntil([&] { return delegate->audio().micBuffers() >= atOnset + 30; }, 10s));
  ASSERT_TRUE(server.kill());
  player.waitForFinished(10'000);
  ASSERT_TRUE(waitUntil([&] { return finals().size() > before; }, 30s)) << "the part heard before the cut was not transcribed";
  ++said_;
  EXPECT_FALSE(delegate->transcriber().vad(0).inSpeech()) << "the cut ended the utterance";
  EXPECT_TRUE(waitUntil([&] {
    return delegate->state().status().startsWith("stream stopped: the connection to the sound server was lost");
  })) << status();
  const std::int64_t buffersAway[2] = {delegate->audio().micBuffers(), delegate->audio().sysBuffers()};

  ASSERT_TRUE(server.start());
  ASSERT_TRUE(waitUntil([&] { return delegate->state().status() == "reconnected to the sound server"; }, 30s)) << status();
  ASSERT_TRUE(waitUntil([&] {
    return delegate->audio().micBuffers() > buffersAway[0] + 10 && delegate->audio().sysBuffers() > buffersAway[1] + 10;
  })) << "the counters go on from where they were";
  EXPECT_EQ(delegate->audio().micDeviceID(), "virtual_mic");
  ASSERT_TRUE(say(0, 3));
  ASSERT_TRUE(say(1, 4));
  expectSessionFile();
  EXPECT_EQ(logged("audio", "reconnected to the sound server"), 1);
}

// The microphone goes away and the server moves its stream to the speakers' monitor: the other
// side's words are not recorded as "You"; the microphone channel pauses, says so and resumes by
// itself when the microphone is back.
TEST_F(RecordingFaults, AVanishedMicrophoneNeverRecordsTheOtherSideAsYou) {
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_TRUE(say(0, 0));
  ASSERT_TRUE(say(1, 1));

  testsupport::MicrophoneModule module;
  ASSERT_TRUE(module.found());
  ASSERT_TRUE(module.unload());
  const QString paused =
      QStringLiteral("microphone unavailable \u2014 \u201CTest-Virtual-Mic\u201D is gone; paused until a microphone is back");
  EXPECT_TRUE(waitUntil([&] { return delegate->state().status() == paused; })) << status();

  ASSERT_TRUE(say(1, 2));
  ASSERT_TRUE(say(1, 3));

  ASSERT_TRUE(module.load());
  EXPECT_TRUE(waitUntil([&] { return delegate->state().status() == "microphone now records from \u201CTest-Virtual-Mic\u201D"; }))
      << status();
  ASSERT_TRUE(say(0, 4));
  ASSERT_TRUE(say(1, 5));
  expectSessionFile();
  EXPECT_EQ(logged("audio", paused), 1);
  EXPECT_TRUE(log.messages("audio").filter("Monitor of").isEmpty()) << log.messages("audio").join('\n').toStdString();
}
