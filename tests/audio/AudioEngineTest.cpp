// Capture against the test sound server (scripts/test starts it): "speakers" is the default
// output, whose monitor is "Them"; "virtual_mic" is the default source, fed through the sink
// "mic_feed", and is "You".
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/error.h>
#include <pulse/simple.h>

#include "Faults.h"
#include "LogTail.h"
#include "TestSupport.h"
#include "audio/AudioEngine.h"
#include "audio/SoundServerProbe.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr float kVoiced = 0.01f;  // a sample above this is speech, not silence

// Runs a program to its end; returns its exit code (-1 when it could not run).
int runProgram(const QString& program, const QStringList& args, QString* output = nullptr) {
  QProcess p;
  p.setProcessChannelMode(QProcess::MergedChannels);
  p.start(program, args);
  if (!p.waitForStarted(5000) || !p.waitForFinished(60'000)) return -1;
  if (output) *output = QString::fromLocal8Bit(p.readAll()).trimmed();
  return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

struct Wave {
  double rate = 0;
  std::vector<float> samples;  // mono
};

// Reads a 16-bit PCM WAV file (what espeak-ng writes).
Wave readWave(const QString& path) {
  const QByteArray b = testsupport::readFile(path);
  Wave w;
  if (b.size() < 12 || !b.startsWith("RIFF") || b.mid(8, 4) != "WAVE") return w;
  auto u16 = [&](qsizetype at) { return unsigned(uchar(b[at])) | unsigned(uchar(b[at + 1])) << 8; };
  auto u32 = [&](qsizetype at) { return u16(at) | u16(at + 2) << 16; };
  int channels = 0, bits = 0;
  for (qsizetype at = 12; at + 8 <= b.size();) {
    const QByteArray id = b.mid(at, 4);
    qsizetype size = qsizetype(u32(at + 4));
    const qsizetype body = at + 8;
    if (size > b.size() - body) size = b.size() - body;
    if (id == "fmt ") {
      channels = int(u16(body + 2));
      w.rate = u32(body + 4);
      bits = int(u16(body + 14));
    } else if (id == "data" && channels > 0 && bits == 16) {
      for (qsizetype i = body; i + 2 * channels <= body + size; i += 2 * channels)
        w.samples.push_back(float(qint16(u16(i))) / 32768.0f);
    }
    at = body + size + (size & 1);
  }
  return w;
}

// First and last voiced sample, or {-1, -1}.
std::pair<long, long> voicedSpan(const std::vector<float>& x, std::size_t from = 0,
                                 std::size_t to = std::size_t(-1)) {
  to = std::min(to, x.size());
  long first = -1, last = -1;
  for (std::size_t i = from; i < to; ++i)
    if (std::fabs(x[i]) > kVoiced) {
      if (first < 0) first = long(i);
      last = long(i);
    }
  return {first, last};
}

double rms(const std::vector<float>& x, long from, long to) {
  double s = 0;
  for (long i = from; i <= to; ++i) s += double(x[std::size_t(i)]) * x[std::size_t(i)];
  return std::sqrt(s / double(to - from + 1));
}

float peak(const std::vector<float>& x, std::size_t from, std::size_t to) {
  float m = 0;
  for (std::size_t i = from; i < std::min(to, x.size()); ++i) m = std::max(m, std::fabs(x[i]));
  return m;
}

// What the engine hands on and reports, collected from its threads.
struct Collector {
  std::mutex m;
  std::vector<float> samples[2];
  std::vector<std::pair<Clock::time_point, std::size_t>> arrivals[2];  // (when, index of its first sample)
  std::set<std::thread::id> threads[2];
  int calls[2] = {0, 0};
  int emptyCalls = 0;
  QStringList logs;
  QList<AudioEngine::Report> kinds;  // one per line of `logs`

  void install(AudioEngine& engine) {
    engine.onSamples = [this](Channel channel, std::vector<float> s) {
      std::lock_guard lock(m);
      const int c = channel == 0 ? 0 : 1;
      ++calls[c];
      if (s.empty()) ++emptyCalls;
      threads[c].insert(std::this_thread::get_id());
      arrivals[c].emplace_back(Clock::now(), samples[c].size());
      samples[c].insert(samples[c].end(), s.begin(), s.end());
    };
    engine.onLog = [this](AudioEngine::Report kind, QString text) {
      std::lock_guard lock(m);
      logs << text;
      kinds << kind;
    };
  }
  std::size_t size(int c) {
    std::lock_guard lock(m);
    return samples[c].size();
  }
  int callCount(int c) {
    std::lock_guard lock(m);
    return calls[c];
  }
  QStringList logLines() {
    std::lock_guard lock(m);
    return logs;
  }
  bool logged(const QString& text) { return logLines().contains(text); }
  // The kind the line `text` was reported with (the first such line).
  std::optional<AudioEngine::Report> kindOf(const QString& text) {
    std::lock_guard lock(m);
    const qsizetype at = logs.indexOf(text);
    if (at < 0) return std::nullopt;
    return kinds.value(at);
  }
  bool loggedStartingWith(const QString& prefix) {
    const QStringList l = logLines();
    return std::any_of(l.begin(), l.end(), [&](const QString& s) { return s.startsWith(prefix); });
  }
};

const QString kStarted = QStringLiteral("audio tap started (system audio + microphone @ 16kHz mono)");

bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s) {
  return testsupport::waitUntil(pred, timeout);
}

// Waits until channel `c` has carried, from sample `from` on, the voiced part of `wave` and
// `tail` seconds of what follows it. A player has ended once the sound server has taken its
// whole file, but the server and the capture still deliver it in real time after that, later
// still on a busy machine: a fixed pause would cut it short there.
bool waitForSpeech(Collector& got, int c, std::size_t from, const Wave& wave, double tail = 0.3) {
  const auto [first, last] = voicedSpan(wave.samples);
  const double needed = (double(last - first + 1) / wave.rate + tail) * MonoResampler::targetRate;
  return waitFor(
      [&] {
        std::lock_guard lock(got.m);
        const long start = voicedSpan(got.samples[c], from).first;
        return start >= 0 && double(got.samples[c].size() - std::size_t(start)) >= needed;
      },
      30s);
}

class AudioCapture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = testsupport::sandboxDir() + QStringLiteral("/audio");
    QDir().mkpath(dir_);
    ASSERT_EQ(runProgram(QStringLiteral("espeak-ng"),
                         {QStringLiteral("-w"), dir_ + QStringLiteral("/you.wav"),
                          QStringLiteral("Hello, this is the microphone speaking.")}),
              0);
    ASSERT_EQ(runProgram(QStringLiteral("espeak-ng"),
                         {QStringLiteral("-w"), dir_ + QStringLiteral("/them.wav"),
                          QStringLiteral("And this is the other side of the call, talking through the speakers.")}),
              0);
    // The same speech starting 0.8 s later, at the speakers' own rate.
    ASSERT_EQ(runProgram(QStringLiteral("sox"), {dir_ + QStringLiteral("/them.wav"), QStringLiteral("-r"),
                                                 QStringLiteral("48000"), dir_ + QStringLiteral("/them-late.wav"),
                                                 QStringLiteral("pad"), QStringLiteral("0.8"), QStringLiteral("0")}),
              0);
  }

  void SetUp() override {
    // The sound server is part of the test set-up, not optional.
    ASSERT_FALSE(qEnvironmentVariable("PULSE_SERVER").isEmpty())
        << "PULSE_SERVER is not set: run the tests through scripts/test, which starts the test sound server";
    ASSERT_TRUE(SoundServerProbe::query().reachable) << "the test sound server does not answer";
  }

  static QString file(const char* name) { return dir_ + QLatin1Char('/') + QLatin1String(name); }

  static QString dir_;
};
QString AudioCapture::dir_;

// Speech played into the speakers arrives on channel 1 only, speech fed to the microphone on
// channel 0 only, each at 16 kHz with its own length, on a thread per channel.
TEST_F(AudioCapture, EachChannelCarriesItsOwnSpeech) {
  const Wave you = readWave(file("you.wav"));
  const Wave them = readWave(file("them.wav"));
  ASSERT_GT(you.samples.size(), 0u);
  ASSERT_GT(them.samples.size(), 0u);
  const auto [youFirst, youLast] = voicedSpan(you.samples);
  const auto [themFirst, themLast] = voicedSpan(them.samples);
  ASSERT_GE(youFirst, 0);
  ASSERT_GE(themFirst, 0);

  AudioEngine engine;
  Collector got;
  got.install(engine);
  engine.start();
  ASSERT_TRUE(got.logged(kStarted)) << got.logLines().join('\n').toStdString();
  EXPECT_EQ(got.logLines().first(), QStringLiteral("mic authorization = 3 (0=notDetermined 1=restricted 2=denied 3=authorized)"));
  ASSERT_TRUE(waitFor([&] { return got.callCount(0) > 5 && got.callCount(1) > 5; }, 5s));

  // Microphone first, then the speakers; both channels are silent in between.
  const std::size_t youFrom = got.size(0);
  const auto youPlayed = Clock::now();
  ASSERT_EQ(runProgram(QStringLiteral("paplay"), {QStringLiteral("-d"), QStringLiteral("mic_feed"), file("you.wav")}), 0);
  ASSERT_TRUE(waitForSpeech(got, 0, youFrom, you)) << "no speech arrived on the microphone channel";
  const std::size_t themFrom = got.size(1);
  const std::size_t youTo = got.size(0);
  const auto themPlayed = Clock::now();
  ASSERT_EQ(runProgram(QStringLiteral("paplay"), {file("them.wav")}), 0);
  ASSERT_TRUE(waitForSpeech(got, 1, themFrom, them)) << "no speech arrived on the system channel";
  engine.stop();

  std::lock_guard lock(got.m);
  const std::vector<float>& mic = got.samples[0];
  const std::vector<float>& sys = got.samples[1];

  // Channel 0: the microphone's speech, its voiced part as long as in the file.
  const auto [micFirst, micLast] = voicedSpan(mic, youFrom, youTo);
  ASSERT_GE(micFirst, 0) << "no speech arrived on the microphone channel";
  const double youSeconds = double(youLast - youFirst + 1) / you.rate;
  const double micSeconds = double(micLast - micFirst + 1) / MonoResampler::targetRate;
  EXPECT_NEAR(micSeconds, youSeconds, youSeconds * 0.03);
  EXPECT_NEAR(rms(mic, micFirst, micLast), rms(you.samples, youFirst, youLast),
              0.2 * rms(you.samples, youFirst, youLast));
  // ...and nothing of it before or after, nor anything of the speakers' speech later.
  EXPECT_LT(peak(mic, 0, youFrom), kVoiced);
  EXPECT_LT(peak(mic, youTo, mic.size()), 1e-4f) << "the speakers' speech leaked into the microphone channel";

  // Channel 1: the speakers' speech, and no trace of the microphone's.
  EXPECT_LT(peak(sys, 0, themFrom), 1e-4f) << "the microphone's speech leaked into the system channel";
  const auto [sysFirst, sysLast] = voicedSpan(sys, themFrom);
  ASSERT_GE(sysFirst, 0) << "no speech arrived on the system channel";
  const double themSeconds = double(themLast - themFirst + 1) / them.rate;
  const double sysSeconds = double(sysLast - sysFirst + 1) / MonoResampler::targetRate;
  EXPECT_NEAR(sysSeconds, themSeconds, themSeconds * 0.03);
  EXPECT_NEAR(rms(sys, sysFirst, sysLast), rms(them.samples, themFirst, themLast),
              0.2 * rms(them.samples, themFirst, themLast));

  // One thread per channel, neither of them this one; no empty buffer was handed on, and the
  // counters count exactly the buffers handed on.
  ASSERT_EQ(got.threads[0].size(), 1u);
  ASSERT_EQ(got.threads[1].size(), 1u);
  EXPECT_NE(*got.threads[0].begin(), *got.threads[1].begin());
  EXPECT_EQ(got.threads[0].count(std::this_thread::get_id()), 0u);
  EXPECT_EQ(got.threads[1].count(std::this_thread::get_id()), 0u);
  EXPECT_EQ(got.emptyCalls, 0);
  EXPECT_EQ(engine.micBuffers(), got.calls[0]);
  EXPECT_EQ(engine.sysBuffers(), got.calls[1]);

  // Latency: from starting the player to the arrival of the first voiced samples, less the
  // silence the file itself starts with.
  auto arrival = [&](int c, std::size_t index) {
    Clock::time_point at{};
    for (const auto& [when, first] : got.arrivals[c])
      if (first <= index) at = when;
    return at;
  };
  const double micLatency = std::chrono::duration<double, std::milli>(arrival(0, std::size_t(micFirst)) - youPlayed).count() -
                            1000.0 * double(youFirst) / you.rate;
  const double sysLatency = std::chrono::duration<double, std::milli>(arrival(1, std::size_t(sysFirst)) - themPlayed).count() -
                            1000.0 * double(themFirst) / them.rate;
  std::printf("voiced length: microphone %.3f s (file %.3f s), system audio %.3f s (file %.3f s)\n", micSeconds,
              youSeconds, sysSeconds, themSeconds);
  std::printf("latency from playing to first samples: microphone %.0f ms, system audio %.0f ms\n", micLatency, sysLatency);
  RecordProperty("micLatencyMs", int(std::lround(micLatency)));
  RecordProperty("sysLatencyMs", int(std::lround(sysLatency)));
  EXPECT_LT(micLatency, 1000);
  EXPECT_LT(sysLatency, 1000);
}

// Plays `toMic` into the test microphone's sink and `toSpeakers` on the default output at the same
// moment: both streams are connected first, then released together from this process (two
// player programs would start as far apart as the machine's load makes them). The answer is
// empty when both played, else what failed.
QString playTogether(const Wave& toMic, const Wave& toSpeakers) {
  struct Player {
    const Wave* wave = nullptr;
    pa_simple* stream = nullptr;
    int error = 0;
  };
  Player players[2] = {{&toMic}, {&toSpeakers}};
  const char* sinks[2] = {"mic_feed", nullptr};
  for (int c = 0; c < 2; ++c) {
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, uint32_t(std::lround(players[c].wave->rate)), 1};
    players[c].stream = pa_simple_new(nullptr, "audio capture test", PA_STREAM_PLAYBACK, sinks[c], "speech", &spec,
                                      nullptr, nullptr, &players[c].error);
  }
  std::mutex m;
  std::condition_variable go;
  bool released = false;
  std::vector<std::thread> threads;
  for (Player& p : players) {
    if (!p.stream) continue;
    threads.emplace_back([&, player = &p] {
      {
        std::unique_lock lock(m);
        go.wait(lock, [&] { return released; });
      }
      const std::vector<float>& s = player->wave->samples;
      if (pa_simple_write(player->stream, s.data(), s.size() * sizeof(float), &player->error) < 0 ||
          pa_simple_drain(player->stream, &player->error) < 0)
        return;
      player->error = 0;
    });
  }
  {
    std::lock_guard lock(m);
    released = true;
  }
  go.notify_all();
  for (std::thread& t : threads) t.join();
  QString problem;
  for (Player& p : players) {
    if (!p.stream || p.error) problem += QString::fromUtf8(pa_strerror(p.error)) + QLatin1Char(' ');
    if (p.stream) pa_simple_free(p.stream);
  }
  return problem;
}

// Both channels at the same moment: each carries its own speech, with its own timing.
TEST_F(AudioCapture, BothChannelsAtOnceKeepTheirOwnSpeech) {
  const Wave you = readWave(file("you.wav"));
  const Wave them = readWave(file("them-late.wav"));
  const auto [youFirst, youLast] = voicedSpan(you.samples);
  const auto [themFirst, themLast] = voicedSpan(them.samples);
  ASSERT_GE(youFirst, 0);
  ASSERT_GE(themFirst, 0);

  AudioEngine engine;
  Collector got;
  got.install(engine);
  engine.start();
  ASSERT_TRUE(got.logged(kStarted)) << got.logLines().join('\n').toStdString();
  ASSERT_TRUE(waitFor([&] { return got.callCount(0) > 5 && got.callCount(1) > 5; }, 5s));
  // Where each channel's stream is as the players start: its last delivery and the time since
  // (buffers come in batches, so the count alone lags by up to a batch, differently per channel).
  double from[2];
  {
    const auto now = Clock::now();
    std::lock_guard lock(got.m);
    for (int c = 0; c < 2; ++c)
      from[c] = double(got.samples[c].size()) +
                std::chrono::duration<double>(now - got.arrivals[c].back().first).count() * MonoResampler::targetRate;
  }
  const QString played = playTogether(you, them);
  ASSERT_TRUE(played.isEmpty()) << played.toStdString();
  ASSERT_TRUE(waitForSpeech(got, 0, std::size_t(from[0]), you));
  ASSERT_TRUE(waitForSpeech(got, 1, std::size_t(from[1]), them));
  engine.stop();

  std::lock_guard lock(got.m);
  const auto [micFirst, micLast] = voicedSpan(got.samples[0], std::size_t(from[0]));
  const auto [sysFirst, sysLast] = voicedSpan(got.samples[1], std::size_t(from[1]));
  ASSERT_GE(micFirst, 0);
  ASSERT_GE(sysFirst, 0);
  auto seconds = [](long first, long last, double rate) { return double(last - first + 1) / rate; };
  const double youSeconds = seconds(youFirst, youLast, you.rate);
  const double themSeconds = seconds(themFirst, themLast, them.rate);
  EXPECT_NEAR(seconds(micFirst, micLast, MonoResampler::targetRate), youSeconds, youSeconds * 0.03);
  EXPECT_NEAR(seconds(sysFirst, sysLast, MonoResampler::targetRate), themSeconds, themSeconds * 0.03);
  // Each channel's speech starts where its file puts it (the speakers' 0.8 s later), measured
  // from the same moment: both streams were released together.
  const double micOnset = (double(micFirst) - from[0]) / MonoResampler::targetRate - double(youFirst) / you.rate;
  const double sysOnset = (double(sysFirst) - from[1]) / MonoResampler::targetRate - double(themFirst) / them.rate;
  EXPECT_NEAR(sysOnset - micOnset, 0.0, 0.1);
}

// The microphones are the sources that are not monitors; the test server's virtual microphone
// is the default. The permission probe sees a microphone and the default output's monitor.
TEST_F(AudioCapture, ListsMicrophonesWithTheDefaultAndNoMonitors) {
  const QList<AudioInputDevice> devices = AudioEngine::listInputDevices();
  ASSERT_FALSE(devices.isEmpty());
  int defaults = 0;
  for (const AudioInputDevice& d : devices) {
    EXPECT_FALSE(d.id.endsWith(QStringLiteral(".monitor"))) << d.id.toStdString();
    defaults += d.isDefault ? 1 : 0;
  }
  EXPECT_EQ(defaults, 1);
  const auto mic = std::find_if(devices.begin(), devices.end(),
                                [](const AudioInputDevice& d) { return d.id == QStringLiteral("virtual_mic"); });
  ASSERT_NE(mic, devices.end());
  EXPECT_EQ(*mic, (AudioInputDevice{QStringLiteral("virtual_mic"), QStringLiteral("Test-Virtual-Mic"), true}));

  const SoundServerStatus status = SoundServerProbe::query();
  EXPECT_TRUE(status.reachable);
  EXPECT_TRUE(status.hasMicrophone);
  EXPECT_TRUE(status.hasSystemAudio);
  EXPECT_TRUE(status.microphoneGranted());
  EXPECT_TRUE(status.systemAudioGranted());
  EXPECT_EQ(status.defaultSource, QStringLiteral("virtual_mic"));
  EXPECT_EQ(status.defaultSink, QStringLiteral("speakers"));
  EXPECT_TRUE(status.error.isEmpty());
}

// A module loaded for one test and unloaded at its end, whatever happens.
class LoadedModule {
 public:
  explicit LoadedModule(const QStringList& args) {
    QString index;
    if (runProgram(QStringLiteral("pactl"), QStringList{QStringLiteral("load-module")} + args, &index) == 0)
      index_ = index;
  }
  ~LoadedModule() { unload(); }
  bool loaded() const { return !index_.isEmpty(); }
  void unload() {
    if (!index_.isEmpty()) runProgram(QStringLiteral("pactl"), {QStringLiteral("unload-module"), index_});
    index_.clear();
  }

 private:
  QString index_;
};

// Switching to another microphone restarts the capture; the counts go on from where they
// were. When that microphone disappears, it is reported and the system channel goes on.
TEST_F(AudioCapture, RestartWithAnotherMicrophoneContinuesAndSurvivesItsRemoval) {
  // A second microphone in another format (44.1 kHz stereo).
  LoadedModule second({QStringLiteral("module-null-source"), QStringLiteral("source_name=qm_second_mic"),
                       QStringLiteral("rate=44100"), QStringLiteral("channels=2"),
                       QStringLiteral("description=Test-Second-Mic")});
  ASSERT_TRUE(second.loaded());
  const QList<AudioInputDevice> devices = AudioEngine::listInputDevices();
  EXPECT_TRUE(devices.contains(AudioInputDevice{QStringLiteral("qm_second_mic"), QStringLiteral("Test-Second-Mic"), false}));

  AudioEngine engine;
  Collector got;
  got.install(engine);
  engine.stop();  // nothing to stop: returns at once
  engine.start();
  ASSERT_TRUE(got.logged(kStarted));
  ASSERT_TRUE(waitFor([&] { return engine.micBuffers() >= 10 && engine.sysBuffers() >= 10; }));
  engine.stop();
  const std::int64_t mic0 = engine.micBuffers();
  const std::int64_t sys0 = engine.sysBuffers();
  QThread::msleep(100);
  EXPECT_EQ(engine.micBuffers(), mic0) << "buffers arrived after stop()";

  engine.start(QStringLiteral("qm_second_mic"));
  EXPECT_EQ(engine.micDeviceID(), QStringLiteral("qm_second_mic"));
  EXPECT_EQ(got.logLines().count(kStarted), 2);
  ASSERT_TRUE(waitFor([&] { return engine.micBuffers() >= mic0 + 10 && engine.sysBuffers() >= sys0 + 10; }));
  EXPECT_EQ(engine.micBuffers(), got.callCount(0));
  EXPECT_EQ(engine.sysBuffers(), got.callCount(1));

  // The chosen microphone goes away while capturing: the server moves the stream to the
  // default source, and capture goes on there.
  second.unload();
  const QString moved = QStringLiteral("microphone now records from \u201CTest-Virtual-Mic\u201D");
  ASSERT_TRUE(waitFor([&] { return got.logged(moved); }, 5s)) << got.logLines().join('\n').toStdString();
  const std::int64_t micAfter = engine.micBuffers();
  const std::int64_t sysAfter = engine.sysBuffers();
  EXPECT_TRUE(waitFor([&] { return engine.micBuffers() >= micAfter + 10 && engine.sysBuffers() >= sysAfter + 10; }));
  EXPECT_FALSE(got.loggedStartingWith(QStringLiteral("stream stopped: ")));

  // A start with a microphone that is not there keeps the system channel.
  engine.stop();
  engine.start(QStringLiteral("qm_second_mic"));
  EXPECT_TRUE(got.loggedStartingWith(QStringLiteral("failed to start capture: microphone: ")));
  EXPECT_TRUE(got.logged(QStringLiteral("Grant Screen Recording + Microphone in the sound settings.")));
  EXPECT_TRUE(got.logged(QStringLiteral("audio tap started (system audio only @ 16kHz mono)")));
  const std::int64_t sysThen = engine.sysBuffers();
  EXPECT_TRUE(waitFor([&] { return engine.sysBuffers() >= sysThen + 5; }));

  // And the default microphone works again, also when started again without a stop (as after
  // a permission change): the earlier capture makes way, nothing is delivered twice.
  engine.stop();
  const std::int64_t micThen = engine.micBuffers();
  engine.start();
  EXPECT_EQ(got.logLines().count(kStarted), 3);
  EXPECT_TRUE(waitFor([&] { return engine.micBuffers() >= micThen + 5; }));
  engine.start();
  EXPECT_EQ(got.logLines().count(kStarted), 4);
  const std::size_t size0 = got.size(0);
  const auto t0 = Clock::now();
  const std::int64_t micAgain = engine.micBuffers();
  EXPECT_TRUE(waitFor([&] { return engine.micBuffers() >= micAgain + 100; }));
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  const double delivered = double(got.size(0) - size0) / MonoResampler::targetRate;
  engine.stop();
  EXPECT_EQ(engine.micBuffers(), got.callCount(0));
  EXPECT_EQ(engine.sysBuffers(), got.callCount(1));
  // Real time in, real time out: a second capture still running would double it.
  EXPECT_GT(delivered / seconds, 0.5);
  EXPECT_LT(delivered / seconds, 1.5);
}

// Makes `sink` the default output for one scope, and "speakers" again at its end.
class DefaultSink {
 public:
  explicit DefaultSink(const QString& sink) { ok_ = runProgram(QStringLiteral("pactl"), {QStringLiteral("set-default-sink"), sink}) == 0; }
  ~DefaultSink() { runProgram(QStringLiteral("pactl"), {QStringLiteral("set-default-sink"), QStringLiteral("speakers")}); }
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

// Switching the output (headphones plugged in) while capturing: the system channel follows to
// the new output, says so, and carries what is played there; switching back returns it.
TEST_F(AudioCapture, SystemAudioFollowsTheDefaultOutput) {
  LoadedModule headphones({QStringLiteral("module-null-sink"), QStringLiteral("sink_name=qm_headphones"),
                           QStringLiteral("rate=44100"), QStringLiteral("channels=2"),
                           QStringLiteral("sink_properties=device.description=Test-Headphones")});
  ASSERT_TRUE(headphones.loaded());
  AudioEngine engine;
  Collector got;
  got.install(engine);
  engine.start();
  ASSERT_TRUE(got.logged(kStarted)) << got.logLines().join('\n').toStdString();
  {
    DefaultSink use(QStringLiteral("qm_headphones"));
    ASSERT_TRUE(use.ok());
    const QString moved = QStringLiteral("system audio now records from \u201CMonitor of Test-Headphones\u201D");
    ASSERT_TRUE(waitFor([&] { return got.logged(moved); }, 5s)) << got.logLines().join('\n').toStdString();
    const std::size_t from = got.size(1);
    ASSERT_EQ(runProgram(QStringLiteral("paplay"), {QStringLiteral("-d"), QStringLiteral("qm_headphones"), file("them.wav")}), 0);
    EXPECT_TRUE(waitForSpeech(got, 1, from, readWave(file("them.wav"))));
    std::lock_guard lock(got.m);
    EXPECT_GE(voicedSpan(got.samples[1], from).first, 0) << "what the headphones play did not arrive";
    EXPECT_LT(peak(got.samples[0], 0, got.samples[0].size()), 1e-4f);
  }
  const QString back = QStringLiteral("system audio now records from \u201CMonitor of Test-Speakers\u201D");
  EXPECT_TRUE(waitFor([&] { return got.logged(back); }, 5s)) << got.logLines().join('\n').toStdString();
  EXPECT_FALSE(got.loggedStartingWith(QStringLiteral("microphone now records from")));
  EXPECT_FALSE(got.loggedStartingWith(QStringLiteral("stream stopped: ")));
  engine.stop();
}

// The source outputs (record streams) of one source, by index.
QStringList sourceOutputsOf(const QString& sourceName) {
  QString sources, outputs;
  runProgram(QStringLiteral("pactl"), {QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sources")}, &sources);
  runProgram(QStringLiteral("pactl"), {QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("source-outputs")}, &outputs);
  QString sourceIndex;
  for (const QString& line : sources.split(QLatin1Char('\n'))) {
    const QStringList f = line.split(QLatin1Char('\t'));
    if (f.size() > 1 && f[1] == sourceName) sourceIndex = f[0];
  }
  QStringList result;
  for (const QString& line : outputs.split(QLatin1Char('\n'))) {
    const QStringList f = line.split(QLatin1Char('\t'));
    if (f.size() > 1 && f[1] == sourceIndex) result << f[0];
  }
  return result;
}

// Asks the server to end one record stream (pactl has no command for it).
bool killSourceOutput(std::uint32_t index) {
  pa_mainloop* loop = pa_mainloop_new();
  pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "audio test");
  int result = -1;  // -1 waiting, 0 failed, 1 done
  const auto deadline = Clock::now() + 5s;
  auto iterate = [&] { return pa_mainloop_iterate(loop, 0, nullptr) >= 0 && Clock::now() < deadline; };
  if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
    while (pa_context_get_state(context) != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) &&
           iterate())
      std::this_thread::sleep_for(1ms);
    if (pa_context_get_state(context) == PA_CONTEXT_READY) {
      pa_operation* op = pa_context_kill_source_output(
          context, index, [](pa_context*, int success, void* r) { *static_cast<int*>(r) = success ? 1 : 0; }, &result);
      while (op && result < 0 && iterate()) std::this_thread::sleep_for(1ms);
      if (op) pa_operation_unref(op);
    }
  }
  pa_context_disconnect(context);
  pa_context_unref(context);
  pa_mainloop_free(loop);
  return result == 1;
}

// A stream that the server ends (here: killed from outside) is reported, and the other
// channel goes on.
TEST_F(AudioCapture, AStreamEndedByTheServerIsReportedAndTheOtherChannelGoesOn) {
  LoadedModule second({QStringLiteral("module-null-source"), QStringLiteral("source_name=qm_killed_mic"),
                       QStringLiteral("description=Test-Killed-Mic")});
  ASSERT_TRUE(second.loaded());
  AudioEngine engine;
  Collector got;
  got.install(engine);
  engine.start(QStringLiteral("qm_killed_mic"));
  ASSERT_TRUE(got.logged(kStarted)) << got.logLines().join('\n').toStdString();
  const QStringList ours = sourceOutputsOf(QStringLiteral("qm_killed_mic"));
  ASSERT_EQ(ours.size(), 1);
  ASSERT_TRUE(killSourceOutput(ours.first().toUInt()));
  ASSERT_TRUE(waitFor([&] { return got.loggedStartingWith(QStringLiteral("stream stopped: ")); }, 5s));
  EXPECT_EQ(got.logLines().filter(QRegularExpression(QStringLiteral("^stream stopped: "))),
            QStringList{QStringLiteral("stream stopped: \u201CTest-Killed-Mic\u201D is no longer available (Entity killed)")});
  const std::int64_t sysAfter = engine.sysBuffers();
  EXPECT_TRUE(waitFor([&] { return engine.sysBuffers() >= sysAfter + 10; }));
  engine.stop();
}

// Points PULSE_SERVER elsewhere for one scope.
class ServerOverride {
 public:
  explicit ServerOverride(const QString& server) : saved_(qgetenv("PULSE_SERVER")) {
    qputenv("PULSE_SERVER", server.toUtf8());
  }
  ~ServerOverride() { qputenv("PULSE_SERVER", saved_); }

 private:
  QByteArray saved_;
};

// Without a sound server the start reports the failure (each report with its kind) and leaves
// the engine ready for a later start, which then captures.
TEST_F(AudioCapture, StartWithoutServerReportsTheFailureAndALaterStartSucceeds) {
  AudioEngine engine;
  Collector got;
  got.install(engine);
  {
    ServerOverride none(QStringLiteral("unix:") + testsupport::sandboxDir() + QStringLiteral("/no-such-server"));
    const auto began = Clock::now();
    engine.start();
    EXPECT_LT(Clock::now() - began, 2500ms);
    const QStringList logs = got.logLines();
    ASSERT_EQ(logs.size(), 4) << logs.join('\n').toStdString();
    EXPECT_EQ(logs[0], QStringLiteral("mic authorization = 2 (0=notDetermined 1=restricted 2=denied 3=authorized)"));
    EXPECT_EQ(logs[1], QStringLiteral("MICROPHONE DENIED \u2014 enable Quillmere in the sound settings"));
    EXPECT_EQ(logs[2], QStringLiteral("failed to start capture: cannot connect to the sound server: Connection refused "
                                      "\u2014 trying again until it answers"));
    EXPECT_EQ(logs[3], QStringLiteral("Grant Screen Recording + Microphone in the sound settings."));
    using R = AudioEngine::Report;
    // The missing server is the problem, not the microphone.
    EXPECT_EQ(got.kinds, (QList<R>{R::note, R::note, R::serverUnreachable, R::note}));
    EXPECT_FALSE(engine.isCapturing());

    const SoundServerStatus status = SoundServerProbe::query();
    EXPECT_FALSE(status.reachable);
    EXPECT_FALSE(status.microphoneGranted());
    EXPECT_FALSE(status.systemAudioGranted());
    EXPECT_EQ(status.error, QStringLiteral("cannot connect to the sound server: Connection refused"));
    EXPECT_TRUE(AudioEngine::listInputDevices().isEmpty());
    engine.stop();
  }
  QThread::msleep(200);
  EXPECT_EQ(got.callCount(0) + got.callCount(1), 0);

  engine.start();
  EXPECT_TRUE(got.logged(kStarted)) << got.logLines().join('\n').toStdString();
  EXPECT_TRUE(waitFor([&] { return got.callCount(0) >= 5 && got.callCount(1) >= 5; }));
  engine.stop();

  // The reports are in the log file too, tagged "audio".
  const QString logText = testsupport::logText();
  EXPECT_TRUE(logText.contains(QStringLiteral("[audio] MICROPHONE DENIED \u2014 enable Quillmere in the sound settings\n")));
  EXPECT_TRUE(logText.contains(QStringLiteral("[audio] ") + kStarted + QStringLiteral("\n")));
}

// A sound server of its own for one test, which the test then stops.
class PrivateServer {
 public:
  enum class Layout { full, outputOnly, microphoneOnly, monitorAsDefault };
  // full: an output and a microphone; outputOnly: the default source is the output's monitor;
  // microphoneOnly: no output, so nothing the computer plays can be recorded; monitorAsDefault:
  // an output and a microphone, but the default source is the output's monitor.
  explicit PrivateServer(const QString& dir, Layout layout = Layout::full) : dir_(dir) {
    QDir().mkpath(dir + QStringLiteral("/state"));
    QFile config(dir + QStringLiteral("/test.pa"));
    if (!config.open(QIODevice::WriteOnly)) return;
    config.write(QStringLiteral("load-module module-native-protocol-unix socket=%1/native auth-anonymous=1 "
                                "auth-cookie-enabled=0\n")
                     .arg(dir)
                     .toUtf8());
    if (layout != Layout::microphoneOnly)
      config.write("load-module module-null-sink sink_name=out rate=48000 channels=2\nset-default-sink out\n");
    if (layout == Layout::full)
      config.write(
          "load-module module-null-sink sink_name=feed rate=48000 channels=1\n"
          "load-module module-remap-source master=feed.monitor source_name=mic channels=1 channel_map=mono\n"
          "set-default-source mic\n");
    if (layout == Layout::microphoneOnly)
      config.write("load-module module-null-source source_name=mic rate=44100 channels=1\nset-default-source mic\n");
    if (layout == Layout::monitorAsDefault)
      config.write(
          "load-module module-null-source source_name=mic rate=44100 channels=1 description=Private-Mic\n"
          "set-default-source out.monitor\n");
    config.close();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir);
    env.insert(QStringLiteral("PULSE_RUNTIME_PATH"), dir);
    env.insert(QStringLiteral("PULSE_STATE_PATH"), dir + QStringLiteral("/state"));
    env.insert(QStringLiteral("PULSE_SERVER"), server());
    // Off the session bus and the X server, where a server of another test running at the same
    // time would already hold the name a sound server claims.
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    env.remove(QStringLiteral("DISPLAY"));
    process_.setProcessEnvironment(env);
    process_.setStandardInputFile(QProcess::nullDevice());
    process_.setStandardOutputFile(QProcess::nullDevice());
    process_.setStandardErrorFile(QProcess::nullDevice());
    process_.start(QStringLiteral("pulseaudio"),
                   {QStringLiteral("-n"), QStringLiteral("-F"), dir + QStringLiteral("/test.pa"),
                    QStringLiteral("--daemonize=no"), QStringLiteral("--exit-idle-time=-1"),
                    QStringLiteral("--use-pid-file=no"), QStringLiteral("--realtime=no"),
                    QStringLiteral("--high-priority=no"), QStringLiteral("--log-target=file:") + dir + QStringLiteral("/pulse.log")});
    process_.waitForStarted(5000);
  }
  ~PrivateServer() { kill(); }
  QString server() const { return QStringLiteral("unix:") + dir_ + QStringLiteral("/native"); }
  void kill() {
    if (process_.state() == QProcess::NotRunning) return;
    process_.kill();
    process_.waitForFinished(5000);
  }

 private:
  QString dir_;
  QProcess process_;
};

// A sound server that starts after the engine (as at login, when autostarted programs come
// before it): the start says that it keeps trying, and once the server answers both channels
// record without another start, which is reported as a connection and a start.
TEST_F(AudioCapture, ASoundServerThatStartsLaterIsConnectedOnceItAnswers) {
  const QString dir = testsupport::sandboxDir() + QStringLiteral("/pulse-late");
  ServerOverride late(QStringLiteral("unix:") + dir + QStringLiteral("/native"));
  AudioEngine engine;
  engine.setLongestRetryDelay(300ms);  // the engine's waits between attempts, shortened
  EXPECT_EQ(engine.longestRetryDelay(), 300ms);
  Collector got;
  got.install(engine);
  engine.start();
  ASSERT_TRUE(got.loggedStartingWith(QStringLiteral("failed to start capture: cannot connect to the sound server")))
      << got.logLines().join('\n').toStdString();
  EXPECT_FALSE(engine.isCapturing());

  PrivateServer server(dir);
  const QString connected = QStringLiteral("connected to the sound server");
  ASSERT_TRUE(waitFor([&] { return got.logged(kStarted); }, 30s)) << got.logLines().join('\n').toStdString();
  const QStringList logs = got.logLines();
  EXPECT_EQ(logs.indexOf(connected) + 1, logs.indexOf(kStarted)) << logs.join('\n').toStdString();
  EXPECT_EQ(got.kindOf(connected), AudioEngine::Report::connected);
  EXPECT_EQ(got.kindOf(kStarted), AudioEngine::Report::started);
  EXPECT_TRUE(engine.isCapturing());
  EXPECT_TRUE(waitFor([&] { return got.callCount(0) >= 5 && got.callCount(1) >= 5; }));
  EXPECT_EQ(got.logLines().filter(QStringLiteral("now records from")), QStringList());
  engine.stop();
}

// A sound server that goes away is reported on each channel, and the engine starts again
// afterwards.
TEST_F(AudioCapture, ServerGoingAwayIsReportedAndTheEngineStaysUsable) {
  PrivateServer server(testsupport::sandboxDir() + QStringLiteral("/pulse-private"));
  AudioEngine engine;
  Collector got;
  got.install(engine);
  {
    ServerOverride use(server.server());
    ASSERT_TRUE(waitFor([] { return SoundServerProbe::query(200ms).reachable; }, 10s)) << "the private server did not come up";
    engine.start();
    ASSERT_TRUE(got.logged(kStarted)) << got.logLines().join('\n').toStdString();
    ASSERT_TRUE(waitFor([&] { return got.callCount(0) >= 1 && got.callCount(1) >= 1; }, 10s));
    server.kill();
    ASSERT_TRUE(waitFor([&] { return got.logLines().filter(QRegularExpression(QStringLiteral("^stream stopped: "))).size() >= 2; }, 5s))
        << got.logLines().join('\n').toStdString();
    for (const QString& line : got.logLines().filter(QRegularExpression(QStringLiteral("^stream stopped: "))))
      EXPECT_TRUE(line.startsWith(QStringLiteral("stream stopped: the connection to the sound server was lost (")))
          << line.toStdString();
    engine.stop();
  }
  const int callsBefore = got.callCount(0);
  engine.start();
  EXPECT_EQ(got.logLines().count(kStarted), 2);
  EXPECT_TRUE(waitFor([&] { return got.callCount(0) >= callsBefore + 5; }));
  engine.stop();
}

// A server without any microphone: the microphone counts as denied, its default source (the
// output's monitor) is not taken for a microphone, and the system audio is still captured.
TEST_F(AudioCapture, ServerWithoutMicrophoneCapturesSystemAudioOnly) {
  PrivateServer server(testsupport::sandboxDir() + QStringLiteral("/pulse-nomic"), PrivateServer::Layout::outputOnly);
  ServerOverride use(server.server());
  ASSERT_TRUE(waitFor([] { return SoundServerProbe::query(200ms).reachable; }, 10s)) << "the private server did not come up";
  const SoundServerStatus status = SoundServerProbe::query();
  EXPECT_FALSE(status.hasMicrophone);
  EXPECT_FALSE(status.microphoneGranted());
  EXPECT_TRUE(status.systemAudioGranted());
  EXPECT_TRUE(AudioEngine::listInputDevices().isEmpty());

  AudioEngine engine;
  Collector got;
  got.install(engine);
  engine.start();
  const QStringList logs = got.logLines();
  ASSERT_EQ(logs.size(), 5) << logs.join('\n').toStdString();
  EXPECT_EQ(logs[0], QStringLiteral("mic authorization = 2 (0=notDetermined 1=restricted 2=denied 3=authorized)"));
  EXPECT_EQ(logs[1], QStringLiteral("MICROPHONE DENIED \u2014 enable Quillmere in the sound settings"));
  EXPECT_EQ(logs[2], QStringLiteral("failed to start capture: microphone: the default source \u201Cout.monitor\u201D is not a "
                                    "microphone (it only repeats an output)"));
  EXPECT_EQ(logs[3], QStringLiteral("Grant Screen Recording + Microphone in the sound settings."));
  EXPECT_EQ(logs[4], QStringLiteral("audio tap started (system audio only @ 16kHz mono)"));
  EXPECT_TRUE(waitFor([&] { return got.callCount(1) >= 5; }));
  engine.stop();
  EXPECT_EQ(got.callCount(0), 0);
}

// A server with a microphone but no output: nothing to record for the system channel, which is
// reported; the microphone is captured.
TEST_F(AudioCapture, ServerWithoutOutputCapturesTheMicrophoneOnly) {
  PrivateServer server(testsupport::sandboxDir() + QStringLiteral("/pulse-nooutput"), PrivateServer::Layout::microphoneOnly);
  ServerOverride use(server.server());
  ASSERT_TRUE(waitFor([] { return SoundServerProbe::query(200ms).reachable; }, 10s)) << "the private server did not come up";
  const SoundServerStatus status = SoundServerProbe::query();
  EXPECT_TRUE(status.microphoneGranted());
  EXPECT_FALSE(status.systemAudioGranted());

  AudioEngine engine;
  Collector got;
  got.install(engine);
  engine.start();
  EXPECT_EQ(got.logLines(), (QStringList{QStringLiteral("mic authorization = 3 (0=notDetermined 1=restricted 2=denied 3=authorized)"),
                                         QStringLiteral("no system audio available for capture"),
                                         QStringLiteral("audio tap started (microphone only @ 16kHz mono)")}));
  EXPECT_TRUE(waitFor([&] { return got.callCount(0) >= 5; }));
  engine.stop();
  EXPECT_EQ(got.callCount(1), 0);
}

// A server whose default source is not a microphone: the listed microphones carry no default
// mark, a start without a chosen microphone does not record the monitor as "You", and the
// listed microphone, once chosen, is captured.
TEST_F(AudioCapture, WithoutADefaultMicrophoneNoneIsMarkedAndTheMonitorIsNotTaken) {
  PrivateServer server(testsupport::sandboxDir() + QStringLiteral("/pulse-monitordefault"),
                       PrivateServer::Layout::monitorAsDefault);
  ServerOverride use(server.server());
  ASSERT_TRUE(waitFor([] { return SoundServerProbe::query(200ms).reachable; }, 10s)) << "the private server did not come up";
  EXPECT_EQ(SoundServerProbe::query().defaultSource, QStringLiteral("out.monitor"));
  EXPECT_EQ(AudioEngine::listInputDevices(),
            (QList<AudioInputDevice>{AudioInputDevice{QStringLiteral("mic"), QStringLiteral("Private-Mic"), false}}));

  AudioEngine engine;
  Collector got;
  got.install(engine);
  engine.start();
  EXPECT_EQ(got.logLines(),
            (QStringList{QStringLiteral("mic authorization = 3 (0=notDetermined 1=restricted 2=denied 3=authorized)"),
                         QStringLiteral("failed to start capture: microphone: the default source \u201Cout.monitor\u201D is "
                                        "not a microphone (it only repeats an output)"),
                         QStringLiteral("Grant Screen Recording + Microphone in the sound settings."),
                         QStringLiteral("audio tap started (system audio only @ 16kHz mono)")}));
  engine.stop();
  EXPECT_EQ(got.callCount(0), 0);

  engine.start(QStringLiteral("mic"));
  EXPECT_TRUE(got.logged(kStarted)) << got.logLines().join('\n').toStdString();
  EXPECT_TRUE(waitFor([&] { return got.callCount(0) >= 5 && got.callCount(1) >= 5; }));
  engine.stop();
}

// The sound server goes away and comes back: both channels come back by themselves, the
// chosen microphone with them; the counters go on and still count what was handed on, and each
// channel's receiver heard of the gap once, on that channel's thread, after its last buffer.
TEST_F(AudioCapture, BothChannelsComeBackAfterTheServerRestarts) {
  AudioEngine engine;
  Collector got;
  got.install(engine);
  int gaps[2] = {0, 0};
  std::size_t gapAt[2] = {0, 0};
  std::thread::id gapThread[2];
  engine.onGap = [&](Channel channel) {
    std::lock_guard lock(got.m);
    const int c = channel == 0 ? 0 : 1;
    ++gaps[c];
    gapAt[c] = got.samples[c].size();
    gapThread[c] = std::this_thread::get_id();
  };
  engine.start(QStringLiteral("virtual_mic"));
  ASSERT_TRUE(got.logged(kStarted)) << got.logLines().join('\n').toStdString();
  ASSERT_TRUE(waitFor([&] { return got.callCount(0) >= 5 && got.callCount(1) >= 5; }));

  ASSERT_TRUE(testsupport::SoundServerRestart::available()) << "run the tests through scripts/test";
  testsupport::SoundServerRestart server;
  ASSERT_TRUE(server.kill());
  ASSERT_TRUE(waitFor([&] { return got.logLines().filter(QRegularExpression(QStringLiteral("^stream stopped: "))).size() >= 2; }))
      << got.logLines().join('\n').toStdString();
  const int callsWhileAway[2] = {got.callCount(0), got.callCount(1)};
  ASSERT_TRUE(server.start());
  const QString back = QStringLiteral("reconnected to the sound server");
  ASSERT_TRUE(waitFor([&] { return got.logged(back); }, 30s)) << got.logLines().join('\n').toStdString();
  ASSERT_TRUE(waitFor([&] { return got.callCount(0) >= callsWhileAway[0] + 10 && got.callCount(1) >= callsWhileAway[1] + 10; }));
  EXPECT_EQ(engine.micDeviceID(), QStringLiteral("virtual_mic"));

  // The chosen microphone records again: its speech arrives on channel 0 only.
  const std::size_t from[2] = {got.size(0), got.size(1)};
  ASSERT_EQ(runProgram(QStringLiteral("paplay"), {QStringLiteral("-d"), QStringLiteral("mic_feed"), file("you.wav")}), 0);
  EXPECT_TRUE(waitForSpeech(got, 0, from[0], readWave(file("you.wav"))));
  engine.stop();

  std::lock_guard lock(got.m);
  EXPECT_GE(voicedSpan(got.samples[0], from[0]).first, 0) << "the microphone did not come back";
  EXPECT_LT(peak(got.samples[1], from[1], got.samples[1].size()), 1e-4f);
  EXPECT_EQ(got.logs.count(back), 1);
  EXPECT_EQ(got.logs.filter(QStringLiteral("now records from")), QStringList()) << "the same sources as before";
  EXPECT_EQ(engine.micBuffers(), got.calls[0]);
  EXPECT_EQ(engine.sysBuffers(), got.calls[1]);
  for (int c = 0; c < 2; ++c) {
    EXPECT_EQ(gaps[c], 1) << c;
    ASSERT_GT(got.arrivals[c].size(), std::size_t(callsWhileAway[c])) << c;
    EXPECT_EQ(gapAt[c], got.arrivals[c][std::size_t(callsWhileAway[c])].second)
        << "the gap comes between the last buffer before it and the first after it, channel " << c;
    EXPECT_EQ(got.threads[c].count(gapThread[c]), 1u) << "the gap is told on the channel's capture thread";
  }
}

// The record stream of this process with that name (its index), or "" when there is none.
QString ourStream(const QString& streamName) {
  QString text;
  runProgram(QStringLiteral("pactl"), {QStringLiteral("list"), QStringLiteral("source-outputs")}, &text);
  QString index;
  for (const QString& line : text.split(QLatin1Char('\n'))) {
    const QString l = line.trimmed();
    if (l.startsWith(QStringLiteral("Source Output #"))) index = l.mid(15);
    if (l == QStringLiteral("media.name = \"") + streamName + QStringLiteral("\"")) return index;
  }
  return QString();
}

// The microphone goes away and the server moves its stream to the only source left, the
// speakers' monitor: the microphone channel pauses instead of recording the other side as
// "You", says so, and resumes by itself when the microphone is back. The system audio goes on.
TEST_F(AudioCapture, AVanishedMicrophonePausesAndComesBack) {
  AudioEngine engine;
  Collector got;
  got.install(engine);
  int gaps = 0;
  engine.onGap = [&](Channel channel) {
    std::lock_guard lock(got.m);
    if (channel == 0) ++gaps;
  };
  engine.start();
  ASSERT_TRUE(got.logged(kStarted)) << got.logLines().join('\n').toStdString();
  ASSERT_TRUE(waitFor([&] { return got.callCount(0) >= 5 && got.callCount(1) >= 5; }));

  testsupport::MicrophoneModule module;
  ASSERT_TRUE(module.found());
  ASSERT_TRUE(module.unload());
  const QString paused =
      QStringLiteral("microphone unavailable \u2014 \u201CTest-Virtual-Mic\u201D is gone; paused until a microphone is back");
  ASSERT_TRUE(waitFor([&] { return got.logged(paused); })) << got.logLines().join('\n').toStdString();

  // The other side speaks: it is recorded as system audio, and not as the microphone.
  const std::size_t from[2] = {got.size(0), got.size(1)};
  ASSERT_EQ(runProgram(QStringLiteral("paplay"), {file("them.wav")}), 0);
  EXPECT_TRUE(waitForSpeech(got, 1, from[1], readWave(file("them.wav"))));
  {
    std::lock_guard lock(got.m);
    EXPECT_GE(voicedSpan(got.samples[1], from[1]).first, 0);
    EXPECT_LT(peak(got.samples[0], from[0], got.samples[0].size()), 1e-4f) << "the monitor was recorded as the microphone";
    EXPECT_EQ(gaps, 1);
  }

  ASSERT_TRUE(module.load());
  const QString resumed = QStringLiteral("microphone now records from \u201CTest-Virtual-Mic\u201D");
  ASSERT_TRUE(waitFor([&] { return got.logged(resumed); })) << got.logLines().join('\n').toStdString();
  const std::size_t micFrom = got.size(0);
  ASSERT_EQ(runProgram(QStringLiteral("paplay"), {QStringLiteral("-d"), QStringLiteral("mic_feed"), file("you.wav")}), 0);
  EXPECT_TRUE(waitForSpeech(got, 0, micFrom, readWave(file("you.wav"))));
  engine.stop();
  std::lock_guard lock(got.m);
  EXPECT_GE(voicedSpan(got.samples[0], micFrom).first, 0) << "the microphone did not resume";
  EXPECT_EQ(got.logs.filter(QStringLiteral("Monitor of")), QStringList());
  EXPECT_EQ(got.logs.filter(QRegularExpression(QStringLiteral("^stream stopped: "))), QStringList());
  EXPECT_EQ(engine.micBuffers(), got.calls[0]);
}

// Moving the microphone's stream to a monitor in the sound settings is the user's choice: it
// is followed, not paused.
TEST_F(AudioCapture, AMonitorTheUserMovesTheMicrophoneToIsRecorded) {
  AudioEngine engine;
  Collector got;
  got.install(engine);
  engine.start();
  ASSERT_TRUE(got.logged(kStarted)) << got.logLines().join('\n').toStdString();
  const QString stream = ourStream(QStringLiteral("Quillmere microphone"));
  ASSERT_FALSE(stream.isEmpty());
  ASSERT_EQ(runProgram(QStringLiteral("pactl"), {QStringLiteral("move-source-output"), stream, QStringLiteral("speakers.monitor")}), 0);
  const QString moved = QStringLiteral("microphone now records from \u201CMonitor of Test-Speakers\u201D");
  ASSERT_TRUE(waitFor([&] { return got.logged(moved); })) << got.logLines().join('\n').toStdString();
  const std::size_t from = got.size(0);
  ASSERT_EQ(runProgram(QStringLiteral("paplay"), {file("them.wav")}), 0);
  EXPECT_TRUE(waitForSpeech(got, 0, from, readWave(file("them.wav"))));
  engine.stop();
  std::lock_guard lock(got.m);
  EXPECT_GE(voicedSpan(got.samples[0], from).first, 0);
  EXPECT_FALSE(got.logs.join('\n').contains(QStringLiteral("unavailable")));
}

// With debug logging on, each channel logs its buffers 1, 2, 3 and every hundredth.
TEST_F(AudioCapture, DebugLinesForTheFirstThreeAndEveryHundredthBuffer) {
  qputenv("QUILLMERE_DEBUG", "1");
  const testsupport::LogTail log;
  AudioEngine engine;
  Collector got;
  got.install(engine);
  engine.start();
  ASSERT_TRUE(got.logged(kStarted));
  ASSERT_TRUE(waitFor([&] { return engine.micBuffers() >= 201 && engine.sysBuffers() >= 201; }, 20s));
  engine.stop();
  qunsetenv("QUILLMERE_DEBUG");
  const QString text = log.text();

  const QRegularExpression line(QStringLiteral("\\[audio\\] (mic|system) buffer #(\\d+): (\\d+) samples @16k\\n"));
  std::set<long> numbers[2];
  for (auto it = line.globalMatch(text); it.hasNext();) {
    const auto match = it.next();
    numbers[match.captured(1) == QStringLiteral("mic") ? 0 : 1].insert(match.captured(2).toLong());
    EXPECT_GT(match.captured(3).toInt(), 0);
  }
  const std::int64_t counts[2] = {engine.micBuffers(), engine.sysBuffers()};
  for (int c = 0; c < 2; ++c) {
    std::set<long> expected{1, 2, 3};
    for (long n = 100; n <= counts[c]; n += 100) expected.insert(n);
    EXPECT_EQ(numbers[c], expected) << "channel " << c;
    EXPECT_TRUE(expected.count(200));
  }
}

}  // namespace
