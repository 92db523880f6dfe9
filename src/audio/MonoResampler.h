#pragma once
// Converts the buffers of one capture channel to 16 kHz mono 32-bit float samples. One
// converter is made per source format and kept while the format stays the same, so the
// resampling filter runs on continuously from one buffer to the next.
#include <cstddef>
#include <optional>
#include <vector>

struct soxr;

// The layout of a capture buffer: interleaved 32-bit float frames.
struct AudioFormat {
  double sampleRate = 0;
  int channels = 0;

  bool operator==(const AudioFormat&) const = default;
};

class MonoResampler {
 public:
  static constexpr double targetRate = 16'000;

  MonoResampler() = default;
  ~MonoResampler();
  MonoResampler(const MonoResampler&) = delete;
  MonoResampler& operator=(const MonoResampler&) = delete;

  // `frames` interleaved frames of `format` → the samples at 16 kHz mono, or nothing when the
  // buffer gives no sample (empty buffer, a format that cannot be converted, or input that the
  // filter still holds back). Channels are mixed down by averaging.
  std::optional<std::vector<float>> process(const float* samples, std::size_t frames, const AudioFormat& format);

  // The format the current converter was made for (absent before the first buffer).
  const std::optional<AudioFormat>& srcFormat() const { return srcFormat_; }
  // Whether a converter exists for srcFormat().
  bool hasConverter() const { return converterReady_; }
  // How many converters were made so far.
  int convertersMade() const { return convertersMade_; }

 private:
  void remake(const AudioFormat& format);
  void release();

  soxr* converter_ = nullptr;  // null with converterReady_ set: 16 kHz input, passed through
  bool converterReady_ = false;
  std::optional<AudioFormat> srcFormat_;
  int convertersMade_ = 0;
  std::vector<float> mono_;  // scratch buffer of the downmix
};
