// Whisper engine bench: transcribes an audio file with a model file and prints the text, the
// token ids and the time of each stage next to what the machine can do, measured in the same
// run: the encoder beside the sgemm rate of as many threads, each decode step beside the time
// to read the bytes it must read at the measured read bandwidth. It also prints the resident
// memory after the load and after decoding, and the CPU time the decoding used. Can also write
// the mel, the encoder output and the logits of forced tokens as float32 files, and can generate
// models of base.en's and small.en's size with random weights in the hub's file layout.
//
//   whisper_bench --model ggml-base.en.bin --audio speech.wav [--threads N]
//   whisper_bench --random base.en|small.en [--threads N]   (30 s of synthetic audio)
//   options: --dump-mel F --dump-encoder F --forced-tokens 50257,50362,... --dump-logits F
//            --runs N (encoder and decoding repetitions) --sgemm-size N
//            --end-after N (random models: tokens before the end token, default 100; 0: no end)
//            --keep-model F (write the random model there and keep it)
//            --bandwidth-mb N (buffer of the bandwidth measurement, default 1024)
//   --random-base is --random base.en.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "WhisperBenchSupport.h"
#include "whisper/WhisperEngine.h"

namespace {

using Clock = std::chrono::steady_clock;
double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

[[noreturn]] void die(const std::string& message) {
  std::cerr << "whisper_bench: " << message << "\n";
  std::exit(1);
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFloats(const std::string& path, const float* data, size_t n) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(n * sizeof(float)));
  if (!out) die("cannot write " + path);
  std::cout << "wrote " << n << " floats to " << path << "\n";
}

// 16 kHz mono audio: a WAV file (16-bit PCM or float32), or raw float32 samples.
std::vector<float> readAudio(const std::string& path) {
  const std::string b = readAll(path);
  std::vector<float> out;
  if (b.size() >= 12 && b.compare(0, 4, "RIFF") == 0 && b.compare(8, 4, "WAVE") == 0) {
    uint16_t format = 0, channels = 0, bits = 0;
    uint32_t rate = 0;
    size_t pos = 12;
    while (pos + 8 <= b.size()) {
      uint32_t size;
      std::memcpy(&size, b.data() + pos + 4, 4);
      const std::string id = b.substr(pos, 4);
      const size_t body = pos + 8;
      if (body + size > b.size()) size = static_cast<uint32_t>(b.size() - body);
      if (id == "fmt " && size >= 16) {
        std::memcpy(&format, b.data() + body, 2);
        std::memcpy(&channels, b.data() + body + 2, 2);
        std::memcpy(&rate, b.data() + body + 4, 4);
        std::memcpy(&bits, b.data() + body + 14, 2);
      } else if (id == "data") {
        if (channels != 1 || rate != 16000) die("the WAV file must be 16 kHz mono");
        if (format == 1 && bits == 16) {
          for (size_t i = 0; i + 1 < size; i += 2) {
            int16_t s;
            std::memcpy(&s, b.data() + body + i, 2);
            out.push_back(static_cast<float>(s) / 32768.0f);
          }
        } else if (format == 3 && bits == 32) {
          out.resize(size / 4);
          std::memcpy(out.data(), b.data() + body, out.size() * 4);
        } else {
          die("the WAV file must hold 16-bit PCM or float32 samples");
        }
        return out;
      }
      pos = body + size + (size & 1);
    }
    die("the WAV file has no data");
  }
  out.resize(b.size() / 4);
  std::memcpy(out.data(), b.data(), out.size() * 4);
  return out;
}

std::vector<int> parseInts(const std::string& text) {
  std::vector<int> out;
  std::stringstream s(text);
  std::string item;
  while (std::getline(s, item, ',')) out.push_back(std::stoi(item));
  return out;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double mean(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  return v.empty() ? 0 : sum / static_cast<double>(v.size());
}

}  // namespace

int main(int argc, char** argv) {
  std::string modelPath, audioPath, melOut, encoderOut, logitsOut, keepModel, randomName;
  std::vector<int> forced;
  int threads = 0, runs = 3, sgemmSize = 2048, endAfter = 100, bandwidthMb = 1024;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value for " + a);
      return argv[++i];
    };
    if (a == "--model") modelPath = value();
    else if (a == "--audio") audioPath = value();
    else if (a == "--threads") threads = std::stoi(value());
    else if (a == "--dump-mel") melOut = value();
    else if (a == "--dump-encoder") encoderOut = value();
    else if (a == "--dump-logits") logitsOut = value();
    else if (a == "--forced-tokens") forced = parseInts(value());
    else if (a == "--runs") runs = std::max(1, std::stoi(value()));
    else if (a == "--sgemm-size") sgemmSize = std::stoi(value());
    else if (a == "--random") randomName = value();
    else if (a == "--random-base") randomName = "base.en";
    else if (a == "--end-after") endAfter = std::stoi(value());
    else if (a == "--keep-model") keepModel = value();
    else if (a == "--bandwidth-mb") bandwidthMb = std::max(64, std::stoi(value()));
    else die("unknown option " + a + " (see the comment at the top of whisper_bench.cpp)");
  }
  if (modelPath.empty() && randomName.empty()) die("give --model FILE or --random base.en|small.en");
  if (!logitsOut.empty() && forced.empty()) die("--dump-logits needs --forced-tokens");

  std::string tempModel;
  try {
    if (!randomName.empty()) {
      tempModel = keepModel.empty() ? (std::filesystem::temp_directory_path() /
                                       ("whisper-bench-" + std::to_string(getpid()) + ".bin"))
                                          .string()
                                    : keepModel;
      const auto t = Clock::now();
      writeRandomWhisperModel(tempModel, randomWhisperShape(randomName), endAfter);
      std::printf("generated a %s-size model with random weights in %.0f ms\n", randomName.c_str(), msSince(t));
      modelPath = tempModel;
    }
    const double fileMb = static_cast<double>(std::filesystem::file_size(modelPath)) / 1e6;
    const double residentBefore = residentMb();
    auto t = Clock::now();
    auto model = WhisperModel::load(modelPath);
    const double loadMs = msSince(t);
    if (!randomName.empty() && keepModel.empty()) std::filesystem::remove(tempModel);
    const WhisperHparams& hp = model->hparams;
    WhisperEngine engine(model, threads);
    const double residentLoaded = residentMb();
    std::printf("model: vocab %d, mels %d, audio %d x %d layers (%d heads), text %d x %d layers; file %.0f MB, "
                "%.0f MB of weights in memory, loaded in %.0f ms\n",
                hp.nVocab, hp.nMels, hp.nAudioState, hp.nAudioLayer, hp.nAudioHead, hp.nTextState, hp.nTextLayer, fileMb,
                static_cast<double>(model->weightBytes()) / 1e6, loadMs);
    std::printf("resident after load: %.0f MB (%.0f MB before it; goal at most 1.1 x file + 30 = %.0f MB)\n",
                residentLoaded, residentBefore, 1.1 * fileMb + 30);
    std::printf("machine: %u hardware threads; engine threads %d, process threads %d\n",
                std::thread::hardware_concurrency(), engine.threads(), processThreadCount());

    // The machine's read bandwidth with as many threads as the engine has.
    WhisperThreadPool measurePool(engine.threads());
    const double bandwidth = measureReadBandwidth(measurePool, static_cast<size_t>(bandwidthMb) << 20, 5);
    std::printf("read bandwidth (%d threads, %d MB): %.1f GB/s\n", engine.threads(), bandwidthMb, bandwidth);

    std::vector<float> audio;
    if (!audioPath.empty()) {
      audio = readAudio(audioPath);
    } else {
      audio.resize(16000 * 30);
      std::mt19937 rng(2);
      std::normal_distribution<float> noise(0.0f, 0.05f);
      for (size_t i = 0; i < audio.size(); ++i)
        audio[i] = 0.3f * std::sin(2.0f * 3.14159265f * 220.0f * static_cast<float>(i) / 16000.0f) + noise(rng);
    }
    std::printf("audio: %zu samples (%.2f s)\n", audio.size(), static_cast<double>(audio.size()) / 16000.0);

    t = Clock::now();
    const WhisperMel mel = engine.logMel(audio.data(), audio.size());
    std::printf("mel: %.2f ms (%zu frames)\n", msSince(t), mel.nFrames);
    if (!melOut.empty()) {
      // The first window, band-major [nMels][3000].
      std::vector<float> window(static_cast<size_t>(mel.nMels) * WhisperMel::kWindowFrames);
      for (int m = 0; m < mel.nMels; ++m)
        std::copy_n(mel.data.begin() + static_cast<long>(static_cast<size_t>(m) * mel.nFrames), WhisperMel::kWindowFrames,
                    window.begin() + static_cast<long>(static_cast<size_t>(m) * WhisperMel::kWindowFrames));
      writeFloats(melOut, window.data(), window.size());
    }

    const double flops = WhisperEngine::encoderFlops(hp);
    // The encoder and the reference sgemm take turns, so that both see the same machine load.
    std::vector<double> times, crossTimes;
    double sgemm = 0;
    for (int r = 0; r < runs; ++r) {
      sgemm = std::max(sgemm, measurePoolSgemm(measurePool, sgemmSize, 2));
      engine.encode(mel, 0);
      times.push_back(engine.timings().encoderMs);
      crossTimes.push_back(engine.timings().crossKvMs);
    }
    std::sort(times.begin(), times.end());
    const double best = times.front(), med = median(times);
    const double rate = flops / (best / 1000.0) / 1e9, medianRate = flops / (med / 1000.0) / 1e9;
    std::printf("sgemm %dx%dx%d on %d threads (one block of rows each): %.1f GFLOP/s (best of %d)\n", sgemmSize, sgemmSize,
                sgemmSize, engine.threads(), sgemm, 2 * runs);
    std::printf("encoder: best %.1f ms, median %.1f ms of %d runs; %.1f GFLOP -> %.1f GFLOP/s best, %.1f median; "
                "%.2f (best) and %.2f (median) of the sgemm rate\n",
                best, med, runs, flops / 1e9, rate, medianRate, rate / sgemm, medianRate / sgemm);
    std::printf("cross-attention keys/values: best %.1f ms, median %.1f ms\n",
                *std::min_element(crossTimes.begin(), crossTimes.end()), median(crossTimes));
    if (!encoderOut.empty()) {
      const auto& enc = engine.encode(mel, 0);
      writeFloats(encoderOut, enc.data(), enc.size());
    }
    if (!forced.empty()) {
      const std::vector<float> logits = engine.forcedLogits(forced);
      if (!logitsOut.empty()) writeFloats(logitsOut, logits.data(), logits.size());
    }

    // Decoding, several times over the same window; the bandwidth is measured between the runs.
    std::vector<int> tokens;
    std::vector<double> perToken, runMeans, cpuRatios, bandwidths{bandwidth};
    double prompt = 0;
    for (int r = 0; r < runs; ++r) {
      const double cpu0 = processCpuSeconds();
      const auto wall0 = Clock::now();
      tokens = engine.decodeGreedy();
      const double wall = msSince(wall0) / 1000.0, cpu = processCpuSeconds() - cpu0;
      cpuRatios.push_back(cpu / wall);
      const auto& tokenMs = engine.timings().tokenMs;
      prompt = tokenMs.empty() ? 0.0 : tokenMs[0];
      std::vector<double> run(tokenMs.begin() + (tokenMs.empty() ? 0 : 1), tokenMs.end());
      perToken.insert(perToken.end(), run.begin(), run.end());
      runMeans.push_back(mean(run));
      if (r + 1 < runs) bandwidths.push_back(measureReadBandwidth(measurePool, static_cast<size_t>(bandwidthMb) << 20, 3));
    }
    const double bestBandwidth = *std::max_element(bandwidths.begin(), bandwidths.end());
    const double medianBandwidth = median(bandwidths);
    std::printf("tokens (%zu):", tokens.size());
    for (int tok : tokens) std::printf(" %d", tok);
    std::printf("\nprompt pass: %.2f ms\n", prompt);
    if (!perToken.empty()) {
      const int promptLen = static_cast<int>(engine.vocabulary().initialTokens().size());
      const int middle = promptLen + static_cast<int>(tokens.size()) / 2;
      const double stepMb = static_cast<double>(engine.decodeStepBytes(middle)) / 1e6;
      const double tokenMean = mean(runMeans), tokenMedian = median(perToken);
      // The time to read the step's bytes at the best and at the median bandwidth measured.
      const double bound = stepMb / bestBandwidth, medianBound = stepMb / medianBandwidth;  // ms
      std::printf("per token: mean %.2f ms (runs:", tokenMean);
      for (double m : runMeans) std::printf(" %.2f", m);
      std::printf("), median %.2f ms, best %.2f ms over %zu tokens\n", tokenMedian,
                  *std::min_element(perToken.begin(), perToken.end()), perToken.size());
      std::printf("decode step reads %.1f MB (at position %d) -> %.1f GB/s at the mean time; read bandwidth best %.1f "
                  "GB/s of %zu measurements gives %.2f ms; mean / that = %.2f, median / that = %.2f; median bandwidth "
                  "%.1f GB/s gives %.2f ms, median token / that = %.2f\n",
                  stepMb, middle, stepMb / tokenMean, bestBandwidth, bandwidths.size(), bound, tokenMean / bound,
                  tokenMedian / bound, medianBandwidth, medianBound, tokenMedian / medianBound);
      std::printf("decoding used %.2f cores on average (CPU time / wall time; runs:", mean(cpuRatios));
      for (double c : cpuRatios) std::printf(" %.2f", c);
      std::printf(")\n");
    }
    std::printf("text: %s\n", engine.vocabulary().text(tokens).c_str());
    std::printf("resident after decoding: %.0f MB\n", residentMb());

    // Nothing may keep running once the work is done: the process's CPU time over a quiet second.
    const IdleCpu idle = idleCpu(1.0);
    std::printf("CPU of the other threads while the main one waits 1 s after the work: %.2f ms (the busiest thread "
                "%.2f ms); process threads %d\n",
                idle.totalMs, idle.busiestThreadMs, processThreadCount());
  } catch (const std::exception& e) {
    if (!randomName.empty() && keepModel.empty()) std::filesystem::remove(tempModel);
    die(e.what());
  }
  return 0;
}
