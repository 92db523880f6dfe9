/*
 * Computes the log-mel matrix in two passes over shared output. The first turns each frame into
 * windowed samples, an FFT, a power spectrum and one log value per mel band; the second clamps and
 * scales every value. The second pass must wait for the first, because its floor comes from the
 * maximum of the whole matrix. Frames run in parallel without locks, since each range has its own
 * FFT buffers and writes only its own columns.
 */
#include "whisper/WhisperMel.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <new>

#include "whisper/WhisperThreadPool.h"

namespace {

// A real input of 400 samples has 201 distinct bins; the others are their conjugates.
constexpr size_t kBins = WhisperMel::kFft / 2 + 1;

std::mutex& fftwMutex() {
  static std::mutex m;
  return m;
}

struct FftwFree {
  void operator()(void* p) const { fftwf_free(p); }
};

// One plan for the whole process; executing a plan on new arrays is thread-safe, creating
// one is not.
fftwf_plan sharedPlan() {
  // The arrays serve planning only. Later runs pass their own arrays, which must come from FFTW's
  // allocator too, so that their alignment matches the plan's.
  static fftwf_plan plan = [] {
    std::lock_guard<std::mutex> lock(fftwMutex());
    float* in = fftwf_alloc_real(WhisperMel::kFft);
    fftwf_complex* out = fftwf_alloc_complex(kBins);
    fftwf_plan p = fftwf_plan_dft_r2c_1d(static_cast<int>(WhisperMel::kFft), in, out, FFTW_ESTIMATE);
    fftwf_free(in);
    fftwf_free(out);
    return p;
  }();
  return plan;
}

}  // namespace

WhisperMel whisperLogMel(const float* samples, size_t count, const std::vector<float>& filters, int nMels,
                         WhisperThreadPool* pool) {
  WhisperMel mel;
  mel.nMels = nMels;
  const size_t length = count + WhisperMel::kPaddingSamples;
  // A centred STFT gives 1 + length / hop frames; the last one is dropped.
  const size_t nFrames = length / WhisperMel::kHop;
  mel.nFrames = nFrames;
  mel.data.assign(static_cast<size_t>(nMels) * nFrames, 0.0f);

  float window[WhisperMel::kFft];
  for (size_t i = 0; i < WhisperMel::kFft; ++i)
    window[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(i) / WhisperMel::kFft));

  const fftwf_plan plan = sharedPlan();
  const long long half = static_cast<long long>(WhisperMel::kFft / 2);
  const long long len = static_cast<long long>(length);
  // Frame 0 starts at -200, so its first input is sample 200. Positions from count on read as the
  // zero padding.
  auto sampleAt = [&](long long p) -> float {
    // Reflect padding at both ends (the edge sample is not repeated).
    if (p < 0) p = -p;
    if (p >= len) p = 2 * (len - 1) - p;
    return static_cast<size_t>(p) < count ? samples[p] : 0.0f;
  };

  auto frames = [&](size_t begin, size_t end) {
    std::unique_ptr<float, FftwFree> in(fftwf_alloc_real(WhisperMel::kFft));
    std::unique_ptr<fftwf_complex, FftwFree> out(fftwf_alloc_complex(kBins));
    if (!in || !out) throw std::bad_alloc();
    float power[kBins];
    for (size_t t = begin; t < end; ++t) {
      const long long start = static_cast<long long>(t * WhisperMel::kHop) - half;
      if (start >= static_cast<long long>(count)) {
        // Wholly inside the zero padding: every band is log10(1e-10).
        for (int m = 0; m < nMels; ++m) mel.data[static_cast<size_t>(m) * nFrames + t] = -10.0f;
        continue;
      }
      for (size_t i = 0; i < WhisperMel::kFft; ++i)
        in.get()[i] = sampleAt(start + static_cast<long long>(i)) * window[i];
      fftwf_execute_dft_r2c(plan, in.get(), out.get());
      for (size_t k = 0; k < kBins; ++k) {
        const float re = out.get()[k][0], im = out.get()[k][1];
        power[k] = re * re + im * im;
      }
      for (int m = 0; m < nMels; ++m) {
        const float* f = filters.data() + static_cast<size_t>(m) * kBins;
        float sum = 0.0f;
        for (size_t k = 0; k < kBins; ++k) sum += f[k] * power[k];
        mel.data[static_cast<size_t>(m) * nFrames + t] = std::log10(std::max(sum, 1e-10f));
      }
    }
  };
  if (pool)
    pool->parallelFor(nFrames, frames, 64);
  else
    frames(0, nFrames);

  // The padding guarantees 3000 frames even for no samples, so with at least one band there is a
  // maximum to find.
  const float maxValue = *std::max_element(mel.data.begin(), mel.data.end());
  const float floor = maxValue - 8.0f;
  auto finish = [&](size_t begin, size_t end) {
    // A maximum of 0.5 gives a floor of -7.5, hence results from -0.875 to 1.125; pure silence
    // gives -1.5 throughout.
    for (size_t i = begin; i < end; ++i) mel.data[i] = (std::max(mel.data[i], floor) + 4.0f) / 4.0f;
  };
  if (pool)
    pool->parallelFor(mel.data.size(), finish, 1 << 16);
  else
    finish(0, mel.data.size());
  return mel;
}
