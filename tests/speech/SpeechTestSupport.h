#pragma once
// Helpers for the speech suites: debug logging for a while, and test signals. The log lines
// written since a point: testsupport::LogTail.
#include <vector>

#include "core/Preferences.h"
#include "speech/ChannelVAD.h"

namespace speechtest {

// Turns debug logging on for the life of the object.
struct DebugLogging {
  explicit DebugLogging(bool on = true) { Preferences::setValue(QStringLiteral("debugLogging"), on); }
  ~DebugLogging() { Preferences::remove(QStringLiteral("debugLogging")); }
};

// `frames` frames of 320 samples. Voiced frames alternate ±amplitude with a small ramp that
// makes every frame's samples distinct; silent frames are zeros.
inline std::vector<float> voicedFrames(int frames, float amplitude = 0.1f, int firstFrame = 0) {
  std::vector<float> out;
  out.reserve(std::size_t(frames) * ChannelVAD::frameSize);
  for (int f = 0; f < frames; ++f)
    for (std::size_t i = 0; i < ChannelVAD::frameSize; ++i) {
      const float v = amplitude + 1e-6f * float((firstFrame + f) % 1000);
      out.push_back(i % 2 ? -v : v);
    }
  return out;
}

inline std::vector<float> silentFrames(int frames) {
  return std::vector<float>(std::size_t(frames) * ChannelVAD::frameSize, 0.0f);
}

inline std::vector<float> concat(std::initializer_list<std::vector<float>> parts) {
  std::vector<float> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace speechtest
