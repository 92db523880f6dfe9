#pragma once
// The log-mel spectrogram that Whisper's encoder reads: the audio padded with 30 s of zeros,
// a centred 400-point STFT (hop 160, periodic Hann window), power spectrum, the model's mel
// filters, log10, clamped to 8 below the maximum of the whole spectrogram, then (x + 4) / 4.
#include <cstddef>
#include <vector>

class WhisperThreadPool;

struct WhisperMel {
  int nMels = 0;
  size_t nFrames = 0;       // (samples + 480000) / 160
  std::vector<float> data;  // [nMels][nFrames], band-major

  // Frames that hold audio (the rest is the padding): samples / 160.
  size_t contentFrames() const { return nFrames >= kWindowFrames ? nFrames - kWindowFrames : 0; }

  static constexpr int kSampleRate = 16000;
  static constexpr size_t kPaddingSamples = 480000;  // 30 s
  static constexpr size_t kHop = 160;
  static constexpr size_t kFft = 400;
  static constexpr size_t kWindowFrames = 3000;  // one 30 s window
};

// filters: [nMels][201]. pool may be null (single thread).
WhisperMel whisperLogMel(const float* samples, size_t count, const std::vector<float>& filters, int nMels,
                         WhisperThreadPool* pool);
