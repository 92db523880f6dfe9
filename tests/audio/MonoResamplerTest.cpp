#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <numbers>
#include <string>

#include "audio/MonoResampler.h"

namespace {

// Interleaved frames of a sine of `hz` with amplitude `amp`; `sign[c]` flips channel c.
std::vector<float> sine(const AudioFormat& f, std::size_t frames, double hz, double amp, std::size_t startFrame = 0,
                        const std::vector<float>& sign = {}) {
  std::vector<float> out(frames * std::size_t(f.channels));
  for (std::size_t i = 0; i < frames; ++i) {
    const double v = amp * std::sin(2 * std::numbers::pi * hz * double(startFrame + i) / f.sampleRate);
    for (int c = 0; c < f.channels; ++c)
      out[i * std::size_t(f.channels) + std::size_t(c)] = float(v) * (sign.empty() ? 1.0f : sign[std::size_t(c)]);
  }
  return out;
}

// Feeds `seconds` of a sine in buffers of `bufferFrames` and collects the output.
std::vector<float> run(MonoResampler& r, const AudioFormat& f, std::size_t bufferFrames, double seconds, double hz,
                       const std::vector<float>& sign = {}, int* emptyCalls = nullptr) {
  const std::size_t total = std::size_t(seconds * f.sampleRate);
  std::vector<float> out;
  for (std::size_t at = 0; at < total; at += bufferFrames) {
    const std::size_t n = std::min(bufferFrames, total - at);
    const std::vector<float> in = sine(f, n, hz, 0.5, at, sign);
    const auto got = r.process(in.data(), n, f);
    if (got) {
      EXPECT_FALSE(got->empty());
      out.insert(out.end(), got->begin(), got->end());
    } else if (emptyCalls) {
      ++*emptyCalls;
    }
  }
  return out;
}

double rms(const std::vector<float>& x, std::size_t from, std::size_t to) {
  double s = 0;
  for (std::size_t i = from; i < to; ++i) s += double(x[i]) * x[i];
  return std::sqrt(s / double(to - from));
}

// Strength of the frequency `hz` in x (at 16 kHz), as an amplitude.
double toneAmplitude(const std::vector<float>& x, std::size_t from, std::size_t to, double hz) {
  double re = 0, im = 0;
  for (std::size_t i = from; i < to; ++i) {
    const double w = 2 * std::numbers::pi * hz * double(i) / MonoResampler::targetRate;
    re += x[i] * std::cos(w);
    im += x[i] * std::sin(w);
  }
  return 2 * std::hypot(re, im) / double(to - from);
}

struct FormatCase {
  double rate;
  int channels;
  std::size_t bufferFrames;
};

class ResamplerFormats : public ::testing::TestWithParam<FormatCase> {};

// Every common capture format comes out at 16 kHz mono with the right length, the tone where it
// was and its loudness kept; one converter serves all the buffers of a format.
TEST_P(ResamplerFormats, ConvertsToSixteenKilohertzMono) {
  const FormatCase c = GetParam();
  const AudioFormat f{c.rate, c.channels};
  MonoResampler r;
  int empty = 0;
  const std::vector<float> out = run(r, f, c.bufferFrames, 1.0, 440, {}, &empty);
  EXPECT_EQ(r.convertersMade(), 1);
  // The filter holds back little (it adds that much delay), and at the usual rates of sound
  // servers nearly every buffer gives samples.
  EXPECT_GE(double(out.size()), 16'000.0 - 400);
  if (c.rate == 48'000 || c.rate == 44'100) {
    EXPECT_GE(double(out.size()), 16'000.0 - 64);
    EXPECT_LE(empty, 1 + int(f.sampleRate / double(c.bufferFrames)) / 10);
  }
  std::printf("%.0f Hz x%d, %zu-frame buffers: %d of them gave nothing, %.1f ms held back\n", c.rate, c.channels,
              c.bufferFrames, empty, (16'000.0 - double(out.size())) / 16.0);
  ASSERT_TRUE(r.srcFormat().has_value());
  EXPECT_EQ(*r.srcFormat(), f);
  EXPECT_LE(double(out.size()), 16'000.0 + 1);
  // Skip the filter's start-up; compare the steady part.
  const std::size_t from = 2000, to = out.size() - 100;
  EXPECT_NEAR(rms(out, from, to), 0.5 / std::sqrt(2.0), 0.01);
  EXPECT_NEAR(toneAmplitude(out, from, to, 440), 0.5, 0.02);
  EXPECT_LT(toneAmplitude(out, from, to, 1000), 0.01);
}

INSTANTIATE_TEST_SUITE_P(Formats, ResamplerFormats,
                         ::testing::Values(FormatCase{48'000, 2, 960}, FormatCase{48'000, 2, 1024},
                                           FormatCase{44'100, 1, 441}, FormatCase{48'000, 1, 480}, FormatCase{96'000, 6, 1920},
                                           FormatCase{8'000, 1, 160}, FormatCase{22'050, 2, 333},
                                           FormatCase{16'000, 1, 320}),
                         [](const ::testing::TestParamInfo<FormatCase>& info) {
                           return std::to_string(int(info.param.rate)) + "Hz_" + std::to_string(info.param.channels) +
                                  "ch_" + std::to_string(info.param.bufferFrames) + "frames";
                         });

// Speech frequencies pass at full strength; what lies above 8 kHz, which 16 kHz cannot carry,
// is filtered out instead of folding back into the speech band.
TEST(MonoResampler, KeepsTheSpeechBandAndDoesNotFoldBackHigherFrequencies) {
  struct Case {
    double rate;
    double hz;
    double expected;  // amplitude at hz, or at its mirror image below 8 kHz when hz is above
  };
  for (const Case c : {Case{48'000, 300, 0.5}, Case{48'000, 3'400, 0.5}, Case{48'000, 7'000, 0.5},
                       Case{48'000, 10'000, 0}, Case{48'000, 15'000, 0}, Case{44'100, 3'400, 0.5},
                       Case{44'100, 7'000, 0.5}, Case{44'100, 9'000, 0}, Case{44'100, 20'000, 0}}) {
    SCOPED_TRACE(testing::Message() << c.hz << " Hz at " << c.rate << " Hz");
    MonoResampler r;
    const AudioFormat f{c.rate, 1};
    const std::vector<float> out = run(r, f, std::size_t(c.rate / 100), 1.0, c.hz);
    ASSERT_GT(out.size(), 15'000u);
    const double heard = std::fabs(c.hz - 16'000 * std::round(c.hz / 16'000));  // where 16 kHz sampling puts it
    EXPECT_NEAR(toneAmplitude(out, 2000, out.size() - 100, heard), c.expected, 0.005);
    if (c.expected == 0) {
      EXPECT_LT(rms(out, 2000, out.size() - 100), 1e-3);
    }
  }
}

TEST(MonoResampler, SixteenKilohertzMonoPassesThroughUnchanged) {
  MonoResampler r;
  const AudioFormat f{16'000, 1};
  const std::vector<float> in = sine(f, 320, 300, 0.25);
  const auto out = r.process(in.data(), 320, f);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, in);
}

TEST(MonoResampler, MixesChannelsDownByAveraging) {
  MonoResampler r;
  const AudioFormat f{16'000, 2};
  const std::vector<float> in{0.5f, 0.1f, -0.2f, -0.4f, 1.0f, 0.0f};
  const auto out = r.process(in.data(), 3, f);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 3u);
  EXPECT_FLOAT_EQ((*out)[0], 0.3f);
  EXPECT_FLOAT_EQ((*out)[1], -0.3f);
  EXPECT_FLOAT_EQ((*out)[2], 0.5f);

  // Opposite channels cancel out through the resampling filter too.
  MonoResampler r48;
  const std::vector<float> cancelled = run(r48, AudioFormat{48'000, 2}, 960, 0.5, 440, {1.0f, -1.0f});
  ASSERT_FALSE(cancelled.empty());
  EXPECT_LT(rms(cancelled, 0, cancelled.size()), 1e-6);
}

TEST(MonoResampler, EmptyBuffersGiveNothing) {
  MonoResampler r;
  const AudioFormat f{48'000, 2};
  const float dummy[2] = {0, 0};
  EXPECT_FALSE(r.process(dummy, 0, f));
  EXPECT_FALSE(r.process(nullptr, 10, f));
  // The converter made for the format stays and serves the next buffer.
  const std::vector<float> in = sine(f, 4800, 440, 0.5);
  const auto out = r.process(in.data(), 4800, f);
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->empty());
  EXPECT_EQ(r.convertersMade(), 1);
}

TEST(MonoResampler, ANewFormatMakesANewConverterAndTheSameFormatKeepsIt) {
  MonoResampler r;
  const AudioFormat a{48'000, 2};
  const AudioFormat b{44'100, 1};
  run(r, a, 960, 0.2, 440);
  EXPECT_EQ(r.convertersMade(), 1);
  std::vector<float> afterChange = run(r, b, 441, 1.0, 440);
  EXPECT_EQ(r.convertersMade(), 2);
  EXPECT_EQ(*r.srcFormat(), b);
  EXPECT_NEAR(double(afterChange.size()), 16'000.0 - 400, 400);
  EXPECT_NEAR(toneAmplitude(afterChange, 2000, afterChange.size() - 100, 440), 0.5, 0.02);
  run(r, b, 441, 0.2, 440);
  EXPECT_EQ(r.convertersMade(), 2);
  run(r, a, 960, 0.2, 440);
  EXPECT_EQ(r.convertersMade(), 3);
}

// A format no converter can be made for drops its buffers until another format arrives.
TEST(MonoResampler, UnusableFormatsAreDroppedUntilTheFormatChanges) {
  const std::vector<AudioFormat> unusable{{0, 2},
                                          {48'000, 0},
                                          {-44'100, 1},
                                          {std::numeric_limits<double>::quiet_NaN(), 1},
                                          {std::numeric_limits<double>::infinity(), 1},
                                          {48'000, 1000}};
  for (const AudioFormat& bad : unusable) {
    SCOPED_TRACE(testing::Message() << bad.sampleRate << " Hz, " << bad.channels << " channels");
    MonoResampler r;
    std::vector<float> in(960 * 8, 0.25f);
    EXPECT_FALSE(r.process(in.data(), 960, bad));
    EXPECT_FALSE(r.hasConverter());
    EXPECT_FALSE(r.process(in.data(), 960, bad));
    const AudioFormat good{48'000, 1};
    const std::vector<float> tone = sine(good, 4800, 440, 0.5);
    EXPECT_TRUE(r.process(tone.data(), 4800, good));
    EXPECT_TRUE(r.hasConverter());
  }
}

// A buffer too short to give a sample yet returns nothing, and the samples it held come out
// with the next one: streaming loses nothing.
TEST(MonoResampler, ShortBuffersAreHeldBackNotLost) {
  MonoResampler r;
  const AudioFormat f{48'000, 1};
  int empty = 0;
  const std::vector<float> out = run(r, f, 2, 1.0, 440, {}, &empty);
  EXPECT_GT(empty, 0);
  EXPECT_GE(double(out.size()), 16'000.0 - 800);
  EXPECT_NEAR(toneAmplitude(out, 2000, out.size() - 100, 440), 0.5, 0.02);
}

}  // namespace
