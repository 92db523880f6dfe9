// The recorder keeps the conversation through ordinary faults: a full disk, a session file that
// refuses writes, a sound server that restarts, a microphone that goes away. The application
// runs wired together with the real components (the test sound server, the Whisper engine with
// the small fixture model from a fake hub on 127.0.0.1); speech is played into the test sound
// server, and every utterance that could be heard must end up in the session file exactly once,
// in order, as a well-formed JSON line.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <algorithm>
#include <chrono>
#include <memory>

#include "AppTestSupport.h"
#include "Faults.h"
#include "ServiceSupport.h"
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
    ASSERT_TRUE(waitUntil([&] { return delegate->live().transcriber().whisper() != nullptr; }, 30s)) << status();
    ASSERT_TRUE(waitUntil([&] { return delegate->live().audio().micBuffers() > 0 && delegate->live().audio().sysBuffers() > 0; }))
        << "the test sound server must be running";
  }

  std::string status() const { return delegate ? delegate->live().state().routineStatus().toStdString() : std::string(); }

  static QString wav(int sentence) {
    const QString path = testsupport::sandboxDir() + QStringLiteral("/sentence-%1.wav").arg(sentence);
    if (!QFile::exists(path))
      servicesupport::run("espeak-ng", {"-w", path, QString::fromLatin1(kSentences[sentence])});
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
      delegate->live().sessionStore().flush();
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
  // The sum of the numbers that the log lines of `tag` matching `pattern` capture (each capture
  // group summed on its own): a quit that comes while the last text is handed over may say the
  // records in two lines.
  QList<int> summed(const QString& tag, const QRegularExpression& pattern) const {
    QList<int> sums(pattern.captureCount(), 0);
    for (const QString& message : log.messages(tag)) {
      const QRegularExpressionMatch m = pattern.match(message);
      if (!m.hasMatch()) continue;
      for (int i = 0; i < sums.size(); ++i) sums[i] += m.captured(i + 1).toInt();
    }
    return sums;
  }

  servicesupport::FakeServer hub{apptest::hubReply};
  testsupport::LogTail log;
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
  // The transcriber logs a final text before it hands it to the store: wait for both records.
  ASSERT_TRUE(waitUntil([&] {
    delegate->live().sessionStore().flush();
    return testsupport::readFile(apptest::newestSessionFile()).count('\n') == 3;
  }));

  ASSERT_TRUE(disk.fill());
  // A long steering note the full disk cuts off half-way.
  const QString note = QStringLiteral("keep an eye on the budget ") + QString(6000, QLatin1Char('!'));
  delegate->live().handleSteer(note);
  const QString failing = QStringLiteral(
      "recording to disk is failing \u2014 No space left on device; records wait in memory until they can be written");
  EXPECT_TRUE(waitUntil([&] { return delegate->live().state().routineStatus() == failing; })) << status();
  ASSERT_TRUE(say(0, 2));
  ASSERT_TRUE(say(1, 3));
  EXPECT_TRUE(waitUntil([&] { return delegate->live().sessionStore().waitingRecords() == 3; }));

  disk.free();
  EXPECT_TRUE(waitUntil([&] { return delegate->live().state().routineStatus().startsWith(kRecoveredPrefix); }, 10s)) << status();
  EXPECT_EQ(delegate->live().state().routineStatus(), kRecoveredPrefix + QStringLiteral("3 waiting records written"));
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

  // The transcriber logs a final text before it hands it to the store: wait for both records.
  ASSERT_TRUE(waitUntil([&] {
    delegate->live().sessionStore().flush();
    return testsupport::readFile(apptest::newestSessionFile()).count('\n') == 3;
  }));
  testsupport::Immutable locked(apptest::newestSessionFile());
  ASSERT_TRUE(locked.set()) << "cannot make the session file immutable";
  ASSERT_TRUE(say(0, 2));
  const QString failing = QStringLiteral(
      "recording to disk is failing \u2014 Operation not permitted; records wait in memory until they can be written");
  EXPECT_TRUE(waitUntil([&] { return delegate->live().state().routineStatus() == failing; })) << status();
  ASSERT_TRUE(say(1, 3));
  ASSERT_TRUE(say(0, 6));
  EXPECT_TRUE(waitUntil([&] { return delegate->live().sessionStore().waitingRecords() == 3; }));

  ASSERT_TRUE(locked.clear());
  EXPECT_TRUE(waitUntil([&] { return delegate->live().state().routineStatus().startsWith(kRecoveredPrefix); }, 10s)) << status();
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
  // The chosen microphone reaches the live state through the main thread's queue.
  ASSERT_TRUE(waitUntil([&] { return delegate->live().state().selectedMicID() == std::optional<QString>("virtual_mic"); }))
      << delegate->live().state().selectedMicID().value_or("(none)").toStdString();
  ASSERT_TRUE(say(0, 0));
  ASSERT_TRUE(say(1, 1));

  // Cut off while the microphone speaks.
  ASSERT_TRUE(testsupport::SoundServerRestart::available()) << "run the tests through scripts/test";
  testsupport::SoundServerRestart server;
  const qsizetype before = finals().size();
  QProcess player;
  play(player, 0, 2);
  ASSERT_TRUE(waitUntil([&] { return delegate->live().transcriber().vad(0).inSpeech(); }, 10s));
  // Another 0.6 s of the speech (fragments of 20 ms) reaches the gate before the cut, counted in
  // what the capture delivered rather than in time, which a busy machine stretches.
  const std::int64_t atOnset = delegate->live().audio().micBuffers();
  ASSERT_TRUE(waitUntil([&] { return delegate->live().audio().micBuffers() >= atOnset + 30; }, 10s));
  ASSERT_TRUE(server.kill());
  player.waitForFinished(10'000);
  ASSERT_TRUE(waitUntil([&] { return finals().size() > before; }, 30s)) << "the part heard before the cut was not transcribed";
  ++said_;
  EXPECT_FALSE(delegate->live().transcriber().vad(0).inSpeech()) << "the cut ended the utterance";
  EXPECT_TRUE(waitUntil([&] {
    return delegate->live().state().routineStatus().startsWith("stream stopped: the connection to the sound server was lost");
  })) << status();
  const std::int64_t buffersAway[2] = {delegate->live().audio().micBuffers(), delegate->live().audio().sysBuffers()};

  ASSERT_TRUE(server.start());
  ASSERT_TRUE(waitUntil([&] { return delegate->live().state().routineStatus() == "reconnected to the sound server"; }, 30s)) << status();
  ASSERT_TRUE(waitUntil([&] {
    return delegate->live().audio().micBuffers() > buffersAway[0] + 10 && delegate->live().audio().sysBuffers() > buffersAway[1] + 10;
  })) << "the counters go on from where they were";
  EXPECT_EQ(delegate->live().audio().micDeviceID(), "virtual_mic");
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
  EXPECT_TRUE(waitUntil([&] { return delegate->live().state().routineStatus() == paused; })) << status();
  // Nothing the user says is heard now: that stays in the status line until the microphone is back.
  EXPECT_TRUE(delegate->live().state().problems().contains(paused)) << status();
  delegate->live().state().setStatus("a routine line");
  EXPECT_TRUE(delegate->live().state().status().contains(paused)) << status();

  ASSERT_TRUE(say(1, 2));
  ASSERT_TRUE(say(1, 3));

  ASSERT_TRUE(module.load());
  EXPECT_TRUE(waitUntil([&] { return delegate->live().state().routineStatus() == "microphone now records from \u201CTest-Virtual-Mic\u201D"; }))
      << status();
  EXPECT_FALSE(delegate->live().state().hasProblem("microphone")) << status();
  ASSERT_TRUE(say(0, 4));
  ASSERT_TRUE(say(1, 5));
  expectSessionFile();
  EXPECT_EQ(logged("audio", paused), 1);
  EXPECT_TRUE(log.messages("audio").filter("Monitor of").isEmpty()) << log.messages("audio").join('\n').toStdString();
}

namespace {

// The lines of a file of records (none when it is missing).
QList<QJsonObject> records(const QString& path) {
  QList<QJsonObject> out;
  for (const QByteArray& line : testsupport::readFile(path).split('\n')) {
    if (!line.isEmpty()) out << QJsonDocument::fromJson(line).object();
  }
  return out;
}

// A file's or folder's rights in octal, "700"; empty when it is missing.
std::string modeOf(const QString& path) {
  struct stat st {};
  if (::stat(QFile::encodeName(path).constData(), &st) != 0) return {};
  return QString::number(st.st_mode & 07777, 8).toStdString();
}

}  // namespace

// The real program with its sessions folder on a small disk that is full from the start and is
// never freed, ended by SIGTERM as a logout ends it: every record, each line record among them,
// is in the fallback file beside the log, in order; the log says how many went where, and so does
// the next start, once. The folders and files that hold the conversation are the user's alone.
TEST_F(RecordingFaults, AtQuitTheRecordsAFullDiskRefusedAreSavedElsewhereAndSaid) {
  testsupport::SmallDisk disk(Paths::sessionsDir(), 64);
  ASSERT_TRUE(disk.mounted()) << disk.error();
  ASSERT_TRUE(disk.fill());

  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  env.remove("DISPLAY");
  const auto start = [&](QProcess& app) {
    app.setProcessEnvironment(env);
    app.setProcessChannelMode(QProcess::MergedChannels);
    app.start(QStringLiteral(QM_APP_BINARY), {});
    ASSERT_TRUE(app.waitForStarted());
  };
  const auto quit = [](QProcess& app) {
    app.terminate();
    const bool ended = app.waitForFinished(30'000);
    if (!ended) app.kill(), app.waitForFinished(5000);
    EXPECT_TRUE(ended);
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app.exitCode(), 0);
  };
  const QString failing = QStringLiteral(
      "recording to disk is failing \u2014 No space left on device; records wait in memory until they can be written");

  QProcess app;
  ASSERT_NO_FATAL_FAILURE(start(app));
  EXPECT_TRUE(waitUntil([&] { return !log.messages("stt").filter("Whisper (CPU) ready").isEmpty(); }, 30s));
  EXPECT_TRUE(waitUntil([&] { return logged("audio", "audio tap started (system audio + microphone @ 16kHz mono)") > 0; }));
  EXPECT_TRUE(waitUntil([&] { return logged("session", failing) > 0; }));
  const bool heard = say(0, 0) && say(1, 1) && say(0, 2);
  quit(app);
  ASSERT_TRUE(heard) << app.readAll().toStdString();

  const QString sessionFile = apptest::newestSessionFile();
  ASSERT_FALSE(sessionFile.isEmpty());
  EXPECT_EQ(testsupport::readFile(sessionFile), QByteArray()) << "the disk took nothing";
  const QString unsaved = Paths::logDir() + QStringLiteral("/unsaved-sessions");
  const QString fallback = unsaved + QLatin1Char('/') + QFileInfo(QFileInfo(sessionFile).path()).fileName() + ".jsonl";
  QList<QJsonObject> saved = records(fallback);
  ASSERT_EQ(saved.size(), 4) << testsupport::readFile(fallback).toStdString();
  EXPECT_EQ(saved.takeFirst()["t"].toString(), "start");
  const QList<Final> heardTexts = finals();
  ASSERT_EQ(heardTexts.size(), 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(saved[i]["t"].toString(), "line");
    EXPECT_EQ(saved[i]["speaker"].toString(), heardTexts[i].speaker);
    EXPECT_EQ(saved[i]["text"].toString(), heardTexts[i].text);
  }
  // How many could not be written and how many went to the fallback file, said once each (in two
  // lines when the last text reached the records while the quit had begun).
  const QRegularExpression spilled(QStringLiteral("^recording to disk failed \u2014 (\\d+) records? could not be written to ") +
                                   QRegularExpression::escape(sessionFile) + QStringLiteral("; (\\d+) saved to ") +
                                   QRegularExpression::escape(fallback) + QStringLiteral("$"));
  EXPECT_EQ(summed("session", spilled), (QList<int>{4, 4})) << log.messages("session").join('\n').toStdString();
  // Private: under the test's umask (022) all of these would be readable by everyone.
  for (const QString& folder : {Paths::dataDir(), Paths::logDir(), unsaved, QFileInfo(sessionFile).path()})
    EXPECT_EQ(modeOf(folder), "700") << folder.toStdString();
  for (const QString& file : {Paths::logDir() + "/quillmere.log", fallback, sessionFile})
    EXPECT_EQ(modeOf(file), "600") << file.toStdString();
  EXPECT_EQ(modeOf(Paths::sessionsDir()), "1700") << "the small disk's own folder (1777) is the user's alone too";

  // The next start, the disk still full, says where the records went.
  const QRegularExpression notice(QStringLiteral("^an earlier session ended with records saved elsewhere \u2014 (\\d+) records? of ") +
                                  QRegularExpression::escape(sessionFile) + QStringLiteral(" (?:is|are) in ") +
                                  QRegularExpression::escape(fallback) + QStringLiteral("$"));
  QProcess again;
  ASSERT_NO_FATAL_FAILURE(start(again));
  EXPECT_TRUE(waitUntil([&] { return summed("session", notice) == QList<int>{4}; }, 30s))
      << log.messages("session").join('\n').toStdString();
  quit(again);
  EXPECT_EQ(summed("session", notice), QList<int>{4}) << "said once";
}

// In the application the report at quit, and the one at the next start, show in the status (the
// next start's until a newer status replaces it).
TEST_F(RecordingFaults, TheStatusSaysWhereTheRecordsWentAtQuitAndAtTheNextStart) {
  testsupport::SmallDisk disk(Paths::sessionsDir(), 64);
  ASSERT_TRUE(disk.mounted()) << disk.error();
  ASSERT_TRUE(disk.fill());
  delegate = std::make_unique<AppDelegate>();
  const QString sessionFile = delegate->live().sessionStore().sessionDir() + "/session.jsonl";
  const QString fallback = Paths::logDir() + "/unsaved-sessions/" + QFileInfo(delegate->live().sessionStore().sessionDir()).fileName() + ".jsonl";
  delegate->live().finishRecording();
  EXPECT_EQ(delegate->live().state().status(),
            QStringLiteral("recording to disk failed \u2014 1 record could not be written to %1; 1 saved to %2").arg(sessionFile, fallback));
  delegate.reset();

  delegate = std::make_unique<AppDelegate>();
  // The routine lines it goes through, for a failure's message.
  QStringList statuses;
  QObject::connect(&delegate->live().state(), &AppState::statusChanged, [&] { statuses << delegate->live().state().routineStatus(); });
  delegate->applicationDidFinishLaunching();
  const QString notice =
      QStringLiteral("an earlier session ended with records saved elsewhere \u2014 1 record of %1 is in %2").arg(sessionFile, fallback);
  // Shown in the status until the overlay has been in view (a line of its own, as a routine line
  // or under it as a problem).
  EXPECT_TRUE(waitUntil([&] { return delegate->live().state().status().split('\n').contains(notice); }))
      << statuses.join('\n').toStdString();
}
