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

#include "SpeechBenchSupport.h"
#include "speech/ChannelVAD.h"

namespace {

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

}  // namespace

int main(int argc, char** argv) {
  sandboxHome();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
