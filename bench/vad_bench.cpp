// Throughput of ChannelVAD::add on speech-like input, in samples per second (items_per_second;
// "x_realtime" divides it by the 16,000 samples of one second of audio). The gate runs on the
// capture thread for every buffer, so this is the cost that capture pays per channel.
//
// The input is 60 s of synthetic conversation at 16 kHz: talk spurts of 0.5 to 4 s (a gliding
// voice pitch with harmonics, amplitude-modulated at a syllable rate) separated by pauses of
// 0.2 to 1.5 s, over a faint noise floor. The gate keeps its state from one pass to the next,
// as it does on a live stream, so partials and finals are cut throughout.
//
// Run with HOME and the XDG folders pointed into a temporary folder (done below), so that the
// log and the preferences of the user are not touched.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "speech/ChannelVAD.h"

namespace {

std::vector<float> speechLikeSignal(double seconds, unsigned seed) {
  constexpr double rate = ChannelVAD::sampleRate;
  const auto total = std::size_t(seconds * rate);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> uni(0.0, 1.0);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  std::vector<float> out;
  out.reserve(total);
  bool talking = false;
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

const std::vector<float>& signal() {
  static const std::vector<float> s = speechLikeSignal(60.0, 20260101u);
  return s;
}

// One pass over the signal per iteration, in capture buffers of state.range(0) samples.
void BM_ChannelVADAdd(benchmark::State& state) {
  const std::vector<float>& input = signal();
  const auto buffer = std::size_t(state.range(0));
  ChannelVAD vad(0);
  std::size_t segments = 0, samples = 0;
  for (auto _ : state) {
    for (std::size_t at = 0; at < input.size(); at += buffer) {
      const std::size_t n = std::min(buffer, input.size() - at);
      auto out = vad.add(std::span(input).subspan(at, n), 1.0f);
      segments += out.size();
      benchmark::DoNotOptimize(out.data());
    }
    samples += input.size();
  }
  state.SetItemsProcessed(std::int64_t(samples));
  state.counters["x_realtime"] =
      benchmark::Counter(double(samples) / ChannelVAD::sampleRate, benchmark::Counter::kIsRate);
  state.counters["segments_per_pass"] = double(segments) / double(state.iterations());
}
BENCHMARK(BM_ChannelVADAdd)->Arg(160)->Arg(480)->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond);

void sandbox() {
  namespace fs = std::filesystem;
  std::string dir = (fs::temp_directory_path() / "quillmere-bench-XXXXXX").string();
  if (!mkdtemp(dir.data())) return;
  setenv("HOME", dir.c_str(), 1);
  for (const char* var : {"XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
    const std::string sub = dir + "/" + var;
    fs::create_directories(sub);
    setenv(var, sub.c_str(), 1);
  }
  unsetenv("QUILLMERE_DEBUG");
}

}  // namespace

int main(int argc, char** argv) {
  sandbox();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
