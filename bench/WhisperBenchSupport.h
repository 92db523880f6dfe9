#pragma once
// Shared by the Whisper benches: model files of the public models' sizes with random weights,
// written in the hub's file layout, and the measurements the benches put beside the engine's
// times (the machine's memory read bandwidth and sgemm rate, measured in the same run, and the
// process's resident memory and CPU time).
#include <map>
#include <string>

class WhisperThreadPool;

struct RandomWhisperShape {
  const char* name;  // "base.en", "small.en"
  int nVocab, nAudioState, nAudioHead, nAudioLayer, nTextCtx, nTextState, nTextHead, nTextLayer, nMels;
};

// The shape of a public model by name; throws std::invalid_argument for an unknown name.
RandomWhisperShape randomWhisperShape(const std::string& name);

// Writes a model of the given shape with random weights, laid out as the hub's files are: f16
// matrices (linear and conv weights, the token embedding), f32 vectors (biases, layer norms), f32
// conv biases of sizes [1, n] and f32 positional embeddings, the tensors in the hub's order.
// When endAfter > 0, greedy decoding ends after about that many sampled tokens whatever the audio
// (the positional embedding from then on points at the end token's embedding), as speech of a
// known length would; with 0 the decoding runs as the random weights lead it. Either way it
// samples text tokens only.
void writeRandomWhisperModel(const std::string& path, const RandomWhisperShape& shape, int endAfter);

// The best rate, in GB/s, at which the pool's threads read a buffer of `bytes` (far larger than
// the caches), each thread a contiguous part of it.
double measureReadBandwidth(WhisperThreadPool& pool, size_t bytes, int repeats);

// The best rate, in GFLOP/s, of an n x n x n sgemm split into one block of rows per thread of
// the pool, each block a single-threaded OpenBLAS call (as the encoder runs its products).
double measurePoolSgemm(WhisperThreadPool& pool, int n, int repeats);

// The process's resident memory (VmRSS), in MB (10^6 bytes).
double residentMb();
// The CPU time of all the process's threads, in seconds.
double processCpuSeconds();
// The number of the process's threads.
int processThreadCount();
// The CPU time of each of the process's threads (by thread id), in seconds.
std::map<int, double> threadCpuSeconds();
// What the process's other threads (all but the calling one) used while it waits `seconds`:
// their CPU time in ms, and the most that one of them used.
struct IdleCpu {
  double totalMs = 0, busiestThreadMs = 0;
};
IdleCpu idleCpu(double seconds);
