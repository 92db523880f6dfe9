#include "audio/MonoResampler.h"

#include <soxr.h>

#include <cmath>
#include <cstdint>
#include <algorithm>
#include <limits>

namespace {
// Formats beyond these bounds are not real capture formats; refuse them rather than allocate.
constexpr double maxRate = 1'536'000;
constexpr int maxChannels = 64;

bool convertible(const AudioFormat& f) {
  return std::isfinite(f.sampleRate) && f.sampleRate >= 1 && f.sampleRate <= maxRate && f.channels >= 1 &&
         f.channels <= maxChannels;
}
}  // namespace

MonoResampler::~MonoResampler() { release(); }

void MonoResampler::release() {
  if (converter_) soxr_delete(converter_);
  converter_ = nullptr;
  converterReady_ = false;
}

void MonoResampler::remake(const AudioFormat& format) {
  release();
  srcFormat_ = format;
  if (!convertible(format)) return;  // stays without converter until the format changes
  ++convertersMade_;
  if (format.sampleRate == targetRate) {
    converterReady_ = true;  // only the downmix is needed
    return;
  }
  soxr_error_t error = nullptr;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ | SOXR_MINIMUM_PHASE, 0);
  // Minimum phase and small transform blocks keep the delay low: at 48 and 44.1 kHz the filter
  // gives output for (nearly) every 10-20 ms capture buffer and holds back about 2 ms, instead
  // of collecting input for a large block first, which adds tens of milliseconds and makes the
  // delivery lumpy. Speech recognition looks at magnitudes only, so the phase does not matter.
  soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  runtime.log2_min_dft_size = 8;
  runtime.log2_large_dft_size = 9;
  converter_ = soxr_create(format.sampleRate, targetRate, 1, &error, &io, &quality, &runtime);
  if (error || !converter_) {
    if (converter_) soxr_delete(converter_);
    converter_ = nullptr;
    return;
  }
  converterReady_ = true;
}

std::optional<std::vector<float>> MonoResampler::process(const float* samples, std::size_t frames,
                                                         const AudioFormat& format) {
  if (!srcFormat_ || !(*srcFormat_ == format)) remake(format);
  if (!converterReady_) return std::nullopt;
  if (frames == 0 || !samples) return std::nullopt;

  const double capacityD = targetRate / format.sampleRate * double(frames) + 32.0;
  if (!std::isfinite(capacityD) || capacityD >= double(std::numeric_limits<std::uint32_t>::max()))
    return std::nullopt;

  // Mix the channels down to one (a mono buffer is used as it is).
  const std::size_t channels = std::size_t(format.channels);
  const float* mono = samples;
  if (channels != 1) {
    mono_.resize(frames);
    const float scale = 1.0f / float(channels);
    for (std::size_t i = 0; i < frames; ++i) {
      const float* frame = samples + i * channels;
      float sum = 0;
      for (std::size_t c = 0; c < channels; ++c) sum += frame[c];
      mono_[i] = sum * scale;
    }
    mono = mono_.data();
  }

  if (!converter_) {  // 16 kHz already
    return std::vector<float>(mono, mono + frames);
  }

  std::vector<float> out(static_cast<std::size_t>(capacityD));
  std::size_t produced = 0;
  std::size_t consumed = 0;
  // The filter normally takes the whole buffer in one call; go round again while it filled the
  // output completely, so nothing it could give is left behind for longer than needed.
  for (int round = 0; round < 64; ++round) {
    std::size_t idone = 0;
    std::size_t odone = 0;
    const soxr_error_t error = soxr_process(converter_, mono + consumed, frames - consumed, &idone,
                                            out.data() + produced, out.size() - produced, &odone);
    if (error) return std::nullopt;
    consumed += idone;
    produced += odone;
    if (consumed >= frames && produced < out.size()) break;
    if (idone == 0 && odone == 0) break;
    if (produced == out.size()) out.resize(out.size() + 256);
  }
  if (produced == 0) return std::nullopt;
  out.resize(produced);
  return out;
}
