/*
 * Makes the input and the surroundings for a speech bench. The signal is synthesised sample by
 * sample from one seeded generator, so the same arguments give the same audio with the same
 * standard library. The private home works through environment variables of the whole process, so
 * it has to be set up before the code that reads them.
 */
#include "SpeechBenchSupport.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

std::vector<float> speechLikeSignal(double seconds, unsigned seed, bool startTalking) {
  constexpr double rate = 16000.0;
  const auto total = std::size_t(seconds * rate);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> uni(0.0, 1.0);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  std::vector<float> out;
  out.reserve(total);
  bool talking = startTalking;
  double phase = 0.0;
  while (out.size() < total) {
    const double length = talking ? 0.5 + 3.5 * uni(rng) : 0.2 + 1.3 * uni(rng);
    const auto n = std::size_t(length * rate);
    const double f0a = 90.0 + 160.0 * uni(rng), f0b = 90.0 + 160.0 * uni(rng);
    const double loudness = 0.02 + 0.15 * uni(rng);
    const double syllable = 3.0 + 3.0 * uni(rng);
    for (std::size_t i = 0; i < n && out.size() < total; ++i) {
      const double t = double(i) / rate;
      float s = 0.0005f * noise(rng);  // background
      if (talking) {
        const double f0 = f0a + (f0b - f0a) * (double(i) / double(n));
        // The phase runs on from sample to sample and is not reset between spurts, so the gliding
        // pitch causes no jumps in the waveform.
        phase += 2.0 * M_PI * f0 / rate;
        const double envelope = 0.5 * (1.0 - std::cos(2.0 * M_PI * syllable * t));
        double voice = 0.0;
        for (int h = 1; h <= 6; ++h) voice += std::sin(double(h) * phase) / double(h);
        s += float(loudness * envelope * voice) + 0.01f * float(envelope) * noise(rng);
      }
      out.push_back(s);
    }
    talking = !talking;
  }
  return out;
}

std::string sandboxHome() {
  namespace fs = std::filesystem;
  std::string dir = (fs::temp_directory_path() / "quillmere-bench-XXXXXX").string();
  // mkdtemp fills in the X's in place, so dir holds the real name from here; on failure the
  // environment is still unchanged.
  if (!mkdtemp(dir.data())) return {};
  setenv("HOME", dir.c_str(), 1);
  for (const char* var : {"XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
    const std::string sub = dir + "/" + var;
    fs::create_directories(sub);
    setenv(var, sub.c_str(), 1);
  }
  unsetenv("QUILLMERE_DEBUG");
  return dir;
}
