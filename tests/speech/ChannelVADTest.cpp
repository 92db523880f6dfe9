/*
 * Checks how ChannelVAD turns one channel's samples into speech segments: it cuts them into frames
 * of 320 (20 ms), compares each frame's level with a gate made from noise floor, sensitivity and
 * boost, and gathers an utterance until silence or a maximum length closes it. The tests feed
 * generated frames and compare the returned segments, the state left in the object and the "[vad]"
 * log lines. Many comparisons are exact float equality, so expected values must be computed in the
 * same precision and order as the gate's. Sensitivity lives outside the ChannelVAD object, so the
 * Gate fixture resets it around each test.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "LogTail.h"
#include "SpeechTestSupport.h"
#include "TestSupport.h"
#include "core/Preferences.h"
#include "speech/ChannelVAD.h"
#include "speech/VADConfig.h"

using namespace speechtest;
using testsupport::LogTail;

namespace {

constexpr std::size_t F = ChannelVAD::frameSize;

// The level of a frame as the gate defines it: RMS in single precision, summed in order.
float levelOf(const float* frame) {
  float sum = 0.0f;
  // Summing in double or in another order could round differently and spoil the exact comparisons
  // below.
  for (std::size_t i = 0; i < F; ++i) sum += frame[i] * frame[i];
  return std::sqrt(sum / float(F));
}

// A frame of 319 samples at 0.9 × target and a last sample x: the smallest x (searched over the
// float bit patterns, where the level grows with x) whose level reaches `target`, and the frame
// with the x just before it.
struct Boundary {
  std::vector<float> at;     // level == target
  std::vector<float> below;  // level just below target
};
// Bisects on the bit pattern, since positive floats sort in the same order as their bits read as
// integers. With x = 0 the level is about 0.90 × target and with x = 20 × target about 1.43 ×
// target, so the crossing, near x = 7.85 × target, lies between the two ends.
Boundary framesAround(float target) {
  std::vector<float> frame(F, target * 0.9f);
  // Leaves the tried sample in `frame` as a side effect, which the copies after the search rely
  // on.
  auto levelWith = [&](std::uint32_t bits) {
    frame[F - 1] = std::bit_cast<float>(bits);
    return levelOf(frame.data());
  };
  std::uint32_t lo = 0, hi = std::bit_cast<std::uint32_t>(target * 20.0f);  // level(lo) < target <= level(hi)
  // Ends with lo and hi as neighbouring floats after about 30 halvings; while they are further
  // apart, mid lies strictly between them, so the range always shrinks.
  while (hi - lo > 1) {
    const std::uint32_t mid = lo + (hi - lo) / 2;
    (levelWith(mid) >= target ? hi : lo) = mid;
  }
  Boundary b;
  // This call also puts the sample for hi back into `frame`, so it has to come before the copy
  // into b.at; the check of lo does the same for b.below.
  EXPECT_EQ(levelWith(hi), target);
  b.at = frame;
  EXPECT_LT(levelWith(lo), target);
  b.below = frame;
  return b;
}

std::vector<Segment> feed(ChannelVAD& vad, const std::vector<float>& samples, float boost = 1.0f) {
  return vad.add(samples, boost);
}

// Every test starts from the default sensitivity.
struct Gate : ::testing::Test {
  void SetUp() override { VADConfig::setSensitivity(QStringLiteral("medium")); }
  // setSensitivity also stores the preference, so the key is removed after the reset, not before.
  void TearDown() override {
    VADConfig::setSensitivity(QStringLiteral("medium"));
    Preferences::remove(QStringLiteral("vadSensitivity"));
  }
};

}  // namespace

TEST_F(Gate, KeepsSamplesThatDoNotFillAFrame) {
  ChannelVAD vad(0);
  const std::vector<float> samples = voicedFrames(1);
  // One sample short of a frame: nothing is judged yet, so the channel is not in speech although
  // the samples are loud.
  EXPECT_TRUE(vad.add(std::span(samples).first(319)).empty());
  EXPECT_EQ(vad.carry().size(), 319u);
  EXPECT_FALSE(vad.inSpeech());
  EXPECT_TRUE(vad.add(std::span(samples).subspan(319)).empty());  // exactly one frame now
  EXPECT_TRUE(vad.carry().empty());
  EXPECT_TRUE(vad.inSpeech());
  EXPECT_EQ(vad.buf(), samples);
  EXPECT_TRUE(vad.add({}).empty());  // an empty call changes nothing
  EXPECT_EQ(vad.buf(), samples);
}

// The limits in time are 15 × 20 ms = 0.3 s of voice and 35 × 20 ms = 0.7 s of silence. An
// utterance with less voice is dropped without a segment or a FINAL line, but the state is reset
// all the same.
TEST_F(Gate, UtteranceNeedsFifteenVoicedFramesAndClosesAfterThirtyFiveUnvoiced) {
  DebugLogging debug;
  struct Case {
    Channel channel;
    int voiced;
    bool emits;
    // The logged length includes the closing silence: 15 + 35 frames are 1000 ms, 40 + 35 are 1500
    // ms.
    const char* line;
  } cases[] = {
      {0, 14, false, nullptr},
      {0, 15, true, "[vad] you: FINAL 1000ms"},
      {1, 15, true, "[vad] them: FINAL 1000ms"},
      {1, 40, true, "[vad] them: FINAL 1500ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.voiced);
    LogTail log;
    ChannelVAD vad(c.channel);
    const std::vector<float> speech = voicedFrames(c.voiced);
    EXPECT_TRUE(feed(vad, speech).empty());
    EXPECT_TRUE(feed(vad, silentFrames(34)).empty());
    EXPECT_TRUE(vad.inSpeech());  // 34 unvoiced frames stay below 0.7 s
    const std::vector<Segment> out = feed(vad, silentFrames(1));
    EXPECT_FALSE(vad.inSpeech());
    EXPECT_TRUE(vad.buf().empty());
    EXPECT_EQ(vad.voiced(), 0.0);
    QStringList finals;
    // Debug logging also writes level lines under the same tag, so only the FINAL ones are kept.
    for (const QString& l : log.tagged(QStringLiteral("vad")))
      if (l.contains(QStringLiteral("FINAL"))) finals.append(l);
    if (!c.emits) {
      EXPECT_TRUE(out.empty());
      EXPECT_TRUE(finals.isEmpty()) << finals.join(QLatin1Char('\n')).toStdString();
      continue;
    }
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].final);
    EXPECT_EQ(out[0].channel, c.channel);
    EXPECT_EQ(out[0].audio, concat({speech, silentFrames(35)}));  // ends with the closing silence
    EXPECT_EQ(finals, QStringList{QString::fromLatin1(c.line)});
  }
}

TEST_F(Gate, ContinuousSpeechGivesPartialsEveryTwoSecondsAndAForcedFinal) {
  DebugLogging debug;
  LogTail log;
  ChannelVAD vad(0);
  // Partials come after 100, 200, … 700 voiced frames (2 s to 14 s). The forced final comes one
  // frame after the last partial, with 701 frames or 14.02 s, logged as 14s.
  const std::vector<float> speech = voicedFrames(701);
  const std::vector<Segment> out = feed(vad, speech);
  ASSERT_EQ(out.size(), 8u);
  for (int i = 0; i < 7; ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(out[i].final);
    EXPECT_EQ(out[i].channel, 0);
    // Each partial repeats the utterance from its start instead of giving only what is new since
    // the last one.
    const std::size_t samples = std::size_t(i + 1) * 100 * F;  // from the first voiced frame on
    EXPECT_EQ(out[i].audio, std::vector<float>(speech.begin(), speech.begin() + std::ptrdiff_t(samples)));
  }
  EXPECT_TRUE(out[7].final);
  EXPECT_EQ(out[7].audio, speech);  // 701 frames
  EXPECT_FALSE(vad.inSpeech());
  EXPECT_TRUE(vad.buf().empty());

  QStringList lines;
  for (const QString& l : log.tagged(QStringLiteral("vad")))
    if (!l.contains(QStringLiteral("peakRMS"))) lines.append(l);
  EXPECT_EQ(lines, (QStringList{"[vad] you: partial 2000ms", "[vad] you: partial 4000ms", "[vad] you: partial 6000ms",
                                "[vad] you: partial 8000ms", "[vad] you: partial 10000ms", "[vad] you: partial 12000ms",
                                "[vad] you: partial 14000ms", "[vad] you: FINAL(max) 14s"}));

  // The next voiced frame starts a new utterance.
  EXPECT_TRUE(feed(vad, voicedFrames(1)).empty());
  EXPECT_TRUE(vad.inSpeech());
  EXPECT_EQ(vad.buf().size(), F);
}

TEST_F(Gate, ResultsDoNotDependOnHowTheStreamIsCut) {
  // Speech with pauses of different lengths, some inside an utterance, some closing it.
  const std::vector<float> signal =
      concat({silentFrames(7), voicedFrames(60), silentFrames(20), voicedFrames(90, 0.2f), silentFrames(40),
              voicedFrames(10), silentFrames(40), voicedFrames(750, 0.05f, 3), silentFrames(36)});
  // Shorter than a frame, so these samples must still be waiting in the carry at the end.
  std::vector<float> tail(123, 0.1f);
  const std::vector<float> all = concat({signal, tail});

  ChannelVAD whole(1);
  const std::vector<Segment> expected = whole.add(all);
  // A partial and a final; nothing for the 10-frame blip; seven partials and the forced final of
  // the long stretch; the final of its 49-frame rest.
  ASSERT_EQ(expected.size(), 11u);
  // The sizes fall below, on and above a frame and span several at once. One round adds up to 6689
  // samples, which is not a multiple of 320, so each round starts at a different place within a
  // frame than the one before.
  const std::size_t cuts[] = {1, 319, 320, 321, 441, 1024, 7, 4096, 160};
  ChannelVAD pieces(1);
  std::vector<Segment> got;
  std::size_t at = 0;
  for (int i = 0; at < all.size(); ++i) {
    const std::size_t n = std::min(cuts[i % std::size(cuts)], all.size() - at);
    for (Segment& s : pieces.add(std::span(all).subspan(at, n))) got.push_back(std::move(s));
    at += n;
  }
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].final, expected[i].final);
    EXPECT_EQ(got[i].audio, expected[i].audio);
  }
  EXPECT_EQ(pieces.carry(), whole.carry());
  EXPECT_EQ(pieces.carry().size(), 123u);
  // Exact equality holds only if both objects judged the same frames in the same order.
  EXPECT_EQ(pieces.noiseFloor(), whole.noiseFloor());
}

TEST_F(Gate, OnlyVoicedFramesCountTowardTheTimes) {
  ChannelVAD vad(0);
  // The pause of 30 frames is shorter than the 35 that would close the utterance. The 100th voiced
  // frame is therefore the 130th overall, and the partial comes there.
  const std::vector<float> speech = concat({voicedFrames(50), silentFrames(30), voicedFrames(50, 0.1f, 50)});
  const std::vector<Segment> out = feed(vad, speech);
  ASSERT_EQ(out.size(), 1u);  // the partial at the 100th voiced frame
  EXPECT_FALSE(out[0].final);
  EXPECT_EQ(out[0].audio, speech);  // 130 frames: the pause inside is kept
  EXPECT_EQ(vad.silence(), 0.0);
  EXPECT_EQ(vad.sincePartial(), 0.0);
  // A range and not an equality, because the time is a sum of 100 steps of 0.02 s and may carry a
  // rounding error.
  EXPECT_GE(vad.voiced(), 2.0);
  EXPECT_LT(vad.voiced(), 2.0 + 0.01);
}

TEST_F(Gate, LevelEqualToTheGateIsVoicedAndOnlyUnvoicedFramesMoveTheFloor) {
  // The starting floor of 0.002 times the medium factor 3 gives 0.006, above the minimum of 0.003.
  const float gate = std::max(ChannelVAD::startNoiseFloor * 3.0f, ChannelVAD::minGate);

  const Boundary frames = framesAround(gate);
  ChannelVAD atGate(0);
  feed(atGate, frames.at);
  EXPECT_EQ(atGate.effectiveGate(), gate);
  EXPECT_TRUE(atGate.inSpeech());
  EXPECT_EQ(atGate.noiseFloor(), ChannelVAD::startNoiseFloor);

  const float below = levelOf(frames.below.data());
  ChannelVAD belowGate(0);
  feed(belowGate, frames.below);
  EXPECT_FALSE(belowGate.inSpeech());
  // An unvoiced frame moves the floor by 0.5 % of the way to its own level: from 0.002 with a
  // level just under 0.006 to about 0.00202.
  EXPECT_EQ(belowGate.noiseFloor(), 0.005f * below + 0.995f * ChannelVAD::startNoiseFloor);

  // A loud frame in an utterance leaves the floor alone too.
  feed(atGate, voicedFrames(10, 0.5f));
  EXPECT_EQ(atGate.noiseFloor(), ChannelVAD::startNoiseFloor);
}

TEST_F(Gate, GateFollowsFloorSensitivityAndBoost) {
  ChannelVAD vad(0);
  feed(vad, silentFrames(1), 3.0f);
  // The gate comes from the floor as it was before this frame: 0.002 × 3 for medium, × 3 for the
  // boost, gives 0.018.
  EXPECT_EQ(vad.effectiveGate(), 0.002f * 3.0f * 3.0f);
  // Digital silence pulls the floor down until the lowest threshold holds.
  feed(vad, silentFrames(300));
  // After 301 silent frames the floor is 0.002 × 0.995^301, about 0.00044; three times that is
  // about 0.0013, so the minimum takes over.
  ASSERT_LT(vad.noiseFloor() * 3.0f, 0.003f);
  EXPECT_EQ(vad.effectiveGate(), 0.003f);
  feed(vad, silentFrames(1), 3.0f);
  // The boost multiplies the minimum too, which raises the gate to 0.009.
  EXPECT_EQ(vad.effectiveGate(), 0.003f * 3.0f);
  // A frame between the plain and the boosted gate is speech only without the boost.
  const std::vector<float> mid(F, 0.005f);
  // The level 0.005 lies between 0.003 and 0.009. As an unvoiced frame it lifts the floor only to
  // about 0.00047, so the plain gate is still 0.003 for the next call.
  feed(vad, mid, 3.0f);
  EXPECT_FALSE(vad.inSpeech());
  feed(vad, mid, 1.0f);
  EXPECT_TRUE(vad.inSpeech());
}

TEST_F(Gate, SensitivityComesFromThePreferenceAndChangesTheNextFrame) {
  struct Case {
    const char* stored;  // nullptr: absent
    // A stored word that is not a known level, such as "loud", counts as medium.
    float k;
  } cases[] = {{nullptr, 3.0f}, {"low", 5.0f}, {"medium", 3.0f}, {"high", 1.8f}, {"loud", 3.0f}, {"", 3.0f}};
  for (const Case& c : cases) {
    if (c.stored)
      Preferences::setValue(QStringLiteral("vadSensitivity"), QString::fromLatin1(c.stored));
    else
      Preferences::remove(QStringLiteral("vadSensitivity"));
    EXPECT_EQ(VADConfig::kFromPreference(), c.k) << (c.stored ? c.stored : "(absent)");
  }

  LogTail log;
  ChannelVAD vad(1);
  feed(vad, silentFrames(1));
  // Taken before the next frame, since that frame is judged with this floor and then moves it.
  const float floor = vad.noiseFloor();
  VADConfig::setSensitivity(QStringLiteral("low"));
  EXPECT_EQ(VADConfig::k(), 5.0f);
  feed(vad, silentFrames(1));
  EXPECT_EQ(vad.effectiveGate(), std::max(floor * 5.0f, 0.003f));
  VADConfig::setSensitivity(QStringLiteral("high"));
  EXPECT_EQ(Preferences::string(QStringLiteral("vadSensitivity")), QStringLiteral("high"));
  // Here the floor is about 0.00198, so the factor 1.8 gives about 0.0036 and still beats the
  // minimum; the check really sees the new factor.
  const float floor2 = vad.noiseFloor();
  feed(vad, silentFrames(1));
  EXPECT_EQ(vad.effectiveGate(), std::max(floor2 * 1.8f, 0.003f));
  VADConfig::setSensitivity(QStringLiteral("whisper-quiet"));
  // An unknown word is stored as given; only the factor falls back to 3.0.
  EXPECT_EQ(Preferences::string(QStringLiteral("vadSensitivity")), QStringLiteral("whisper-quiet"));
  EXPECT_EQ(VADConfig::k(), 3.0f);
  EXPECT_EQ(log.tagged(QStringLiteral("vad")),
            (QStringList{"[vad] sensitivity -> low (k=5.0)", "[vad] sensitivity -> high (k=1.8)",
                         "[vad] sensitivity -> whisper-quiet (k=3.0)"}));
}

// Shortest means the fewest digits that read back as the same float: 1.8f gives "1.8", not the
// digits of its double value. A whole number gets ".0", before the exponent if there is one.
TEST(VADConfigText, ShortestDecimalReadsBackWithAPoint) {
  EXPECT_EQ(VADConfig::shortestDecimal(5.0f), QStringLiteral("5.0"));
  EXPECT_EQ(VADConfig::shortestDecimal(1.8f), QStringLiteral("1.8"));
  EXPECT_EQ(VADConfig::shortestDecimal(0.1f), QStringLiteral("0.1"));
  EXPECT_EQ(VADConfig::shortestDecimal(1e-10f), QStringLiteral("1.0e-10"));
}

TEST_F(Gate, TelemetryEveryFiftyFramesOnlyWithDebugLogging) {
  {
    // The block ends this guard before the one that turns logging off is created.
    DebugLogging debug;
    LogTail log;
    ChannelVAD vad(0);
    // 49 quiet frames, then a voiced one: the line reports the state before that frame's speech step.
    const std::vector<float> quiet(F * 49, 0.001f);
    const std::vector<float> loud = voicedFrames(1, 0.25f);
    feed(vad, quiet);
    // The 49 quiet frames pull the floor from 0.002 towards 0.001, to about 0.0018, so the 50th
    // frame is judged against a gate of about 0.0053.
    const float floorBefore = vad.noiseFloor();
    feed(vad, loud);
    EXPECT_TRUE(vad.inSpeech());
    const float gate = std::max(floorBefore * 3.0f, 0.003f);
    const QString first = QStringLiteral("[vad] you: peakRMS=%1 gate=%2 floor=%3 inSpeech=false")
                              .arg(double(levelOf(loud.data())), 0, 'f', 4)
                              .arg(double(gate), 0, 'f', 4)
                              .arg(double(floorBefore), 0, 'f', 4);
    // Brings the total to 100 frames for the second line, but only 51 of them are voiced, so no
    // partial line mixes in.
    feed(vad, voicedFrames(50));
    const QStringList lines = log.tagged(QStringLiteral("vad"));
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(lines[0], first);
    // The peak is 0.1 and not the earlier 0.25: it starts afresh after each line.
    EXPECT_TRUE(lines[1].startsWith(QStringLiteral("[vad] you: peakRMS=0.1000 gate=")) &&
                lines[1].endsWith(QStringLiteral(" inSpeech=true")))
        << lines[1].toStdString();
  }
  DebugLogging off(false);
  LogTail log;
  ChannelVAD vad(1);
  // With logging on, 100 voiced frames would give two level lines and a partial line.
  feed(vad, voicedFrames(100));
  EXPECT_TRUE(log.tagged(QStringLiteral("vad")).isEmpty());
}

TEST_F(Gate, FrameThatIsNotANumberIsUnvoicedAndLeavesTheFloor) {
  ChannelVAD vad(0);
  feed(vad, silentFrames(5));
  const float floor = vad.noiseFloor();
  std::vector<float> broken = silentFrames(1);
  // One such sample makes the whole frame's level NaN. A comparison with NaN is false, so the
  // frame does not count as voiced; blended into the floor, it would make the floor NaN for good.
  broken[17] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_TRUE(feed(vad, broken).empty());
  EXPECT_FALSE(vad.inSpeech());
  EXPECT_EQ(vad.noiseFloor(), floor);
  // The gate still works afterwards.
  EXPECT_EQ(feed(vad, concat({voicedFrames(20), silentFrames(35)})).size(), 1u);
}
