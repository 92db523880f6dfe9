// Whisper engine bench: transcribes an audio file with a model file and prints the text, the
// token ids and the time of each stage, next to the machine's own sgemm rate measured in the
// same run, so that the encoder's efficiency reads as a ratio. Can also write the mel, the
// encoder output and the logits of forced tokens as float32 files, and can generate a model of
// base.en's size with random weights.
//
//   whisper_bench --model ggml-base.en.bin --audio speech.wav [--threads N]
//   whisper_bench --random-base [--threads N]            (30 s of synthetic audio)
//   options: --dump-mel F --dump-encoder F --forced-tokens 50257,50362,... --dump-logits F
//            --runs N (encoder repetitions) --sgemm-size N --keep-model F (write the random model)
#include <cblas.h>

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

uint16_t toHalf(float f) {
  uint32_t x;
  std::memcpy(&x, &f, 4);
  const uint32_t sign = (x >> 16) & 0x8000u;
  const int exp = static_cast<int>((x >> 23) & 0xff) - 127 + 15;
  if (exp <= 0) return static_cast<uint16_t>(sign);
  if (exp >= 31) return static_cast<uint16_t>(sign | 0x7c00u);
  return static_cast<uint16_t>(sign | (static_cast<uint32_t>(exp) << 10) | ((x & 0x7fffffu) >> 13));
}

// A model file with base.en's dimensions and random weights (f16 matrices, as the hub's files).
void writeRandomBase(const std::string& path) {
  const int nVocab = 51864, ctx = 1500, na = 512, heads = 8, layers = 6, textCtx = 448, nMels = 80;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  auto i32 = [&](int32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> uni(-1.0f, 1.0f);
  i32(0x67676d6c);
  for (int v : {nVocab, ctx, na, heads, layers, textCtx, na, heads, layers, nMels, 1}) i32(v);
  i32(nMels);
  i32(201);
  for (int i = 0; i < nMels * 201; ++i) {
    const float f = std::fabs(uni(rng)) * 0.01f;
    out.write(reinterpret_cast<const char*>(&f), 4);
  }
  i32(50256);
  for (int i = 0; i < 50256; ++i) {
    const std::string t = " t" + std::to_string(i);
    i32(static_cast<int32_t>(t.size()));
    out.write(t.data(), static_cast<std::streamsize>(t.size()));
  }
  uint32_t state = 12345;
  auto fastUniform = [&] {
    state = state * 1664525u + 1013904223u;
    return static_cast<float>(state >> 8) / 8388608.0f - 1.0f;
  };
  auto tensor = [&](const std::string& name, std::vector<int> dims, float scale, float offset = 0.0f) {
    const bool half = dims.size() >= 2 && name.find("positional") == std::string::npos;
    i32(static_cast<int32_t>(dims.size()));
    i32(static_cast<int32_t>(name.size()));
    i32(half ? 1 : 0);
    size_t n = 1;
    for (int d : dims) {
      i32(d);
      n *= static_cast<size_t>(d);
    }
    out.write(name.data(), static_cast<std::streamsize>(name.size()));
    std::vector<char> buf(n * (half ? 2 : 4));
    for (size_t i = 0; i < n; ++i) {
      const float v = offset + scale * fastUniform();
      if (half) {
        const uint16_t h = toHalf(v);
        std::memcpy(buf.data() + 2 * i, &h, 2);
      } else {
        std::memcpy(buf.data() + 4 * i, &v, 4);
      }
    }
    out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
  };
  const float s = 1.7f / std::sqrt(static_cast<float>(na));
  auto ln = [&](const std::string& p) {
    tensor(p + ".weight", {na}, 0.1f, 1.0f);
    tensor(p + ".bias", {na}, 0.1f);
  };
  auto attn = [&](const std::string& p) {
    for (const char* part : {"query", "key", "value", "out"}) {
      tensor(p + "." + part + ".weight", {na, na}, s);
      if (std::string(part) != "key") tensor(p + "." + part + ".bias", {na}, 0.1f);
    }
  };
  auto mlp = [&](const std::string& p) {
    tensor(p + ".mlp.0.weight", {na, 4 * na}, s);
    tensor(p + ".mlp.0.bias", {4 * na}, 0.1f);
    tensor(p + ".mlp.2.weight", {4 * na, na}, s / 2);
    tensor(p + ".mlp.2.bias", {na}, 0.1f);
  };
  tensor("encoder.positional_embedding", {na, ctx}, 0.1f);
  tensor("encoder.conv1.weight", {3, nMels, na}, 0.1f);
  tensor("encoder.conv1.bias", {1, na}, 0.1f);
  tensor("encoder.conv2.weight", {3, na, na}, s / 2);
  tensor("encoder.conv2.bias", {1, na}, 0.1f);
  for (int i = 0; i < layers; ++i) {
    const std::string p = "encoder.blocks." + std::to_string(i);
    attn(p + ".attn");
    ln(p + ".attn_ln");
    mlp(p);
    ln(p + ".mlp_ln");
  }
  ln("encoder.ln_post");
  tensor("decoder.positional_embedding", {na, textCtx}, 0.1f);
  tensor("decoder.token_embedding.weight", {na, nVocab}, 0.5f);
  for (int i = 0; i < layers; ++i) {
    const std::string p = "decoder.blocks." + std::to_string(i);
    attn(p + ".attn");
    ln(p + ".attn_ln");
    attn(p + ".cross_attn");
    ln(p + ".cross_attn_ln");
    mlp(p);
    ln(p + ".mlp_ln");
  }
  ln("decoder.ln");
  if (!out) die("cannot write " + path);
}

// The best rate of n x n x n sgemm over a few products, in GFLOP/s.
double measureSgemm(int n, int repeats) {
  static std::vector<float> a, b, c;
  if (a.size() != static_cast<size_t>(n) * n) {
    a.resize(static_cast<size_t>(n) * n);
    b.resize(a.size());
    c.resize(a.size());
    for (size_t i = 0; i < a.size(); ++i) {
      a[i] = static_cast<float>(i % 7) * 0.1f;
      b[i] = static_cast<float>(i % 5) * 0.1f;
    }
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, n, n, n, 1.0f, a.data(), n, b.data(), n, 0.0f, c.data(), n);
  }
  double best = 0;
  for (int run = 0; run < repeats; ++run) {
    const auto t = Clock::now();
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, n, n, n, 1.0f, a.data(), n, b.data(), n, 0.0f, c.data(), n);
    const double s = msSince(t) / 1000.0;
    best = std::max(best, 2.0 * n * n * static_cast<double>(n) / s / 1e9);
  }
  return best;
}

std::vector<int> parseInts(const std::string& text) {
  std::vector<int> out;
  std::stringstream s(text);
  std::string item;
  while (std::getline(s, item, ',')) out.push_back(std::stoi(item));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string modelPath, audioPath, melOut, encoderOut, logitsOut, keepModel;
  std::vector<int> forced;
  int threads = 0, runs = 3, sgemmSize = 2048;
  bool randomBase = false;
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
    else if (a == "--random-base") randomBase = true;
    else if (a == "--keep-model") keepModel = value();
    else die("unknown option " + a + " (see the comment at the top of whisper_bench.cpp)");
  }
  if (modelPath.empty() && !randomBase) die("give --model FILE or --random-base");
  if (!logitsOut.empty() && forced.empty()) die("--dump-logits needs --forced-tokens");

  try {
    std::string tempModel;
    if (randomBase) {
      tempModel = keepModel.empty()
                      ? (std::filesystem::temp_directory_path() / ("whisper-bench-" + std::to_string(getpid()) + ".bin")).string()
                      : keepModel;
      const auto t = Clock::now();
      writeRandomBase(tempModel);
      std::printf("generated a base.en-size model with random weights in %.0f ms\n", msSince(t));
      modelPath = tempModel;
    }
    auto t = Clock::now();
    auto model = WhisperModel::load(modelPath);
    const double loadMs = msSince(t);
    if (randomBase && keepModel.empty()) std::filesystem::remove(tempModel);
    const WhisperHparams& hp = model->hparams;
    WhisperEngine engine(model, threads);
    std::printf("model: vocab %d, mels %d, audio %d x %d layers (%d heads), text %d x %d layers; %.0f MB of f32 weights, "
                "loaded in %.0f ms\n",
                hp.nVocab, hp.nMels, hp.nAudioState, hp.nAudioLayer, hp.nAudioHead, hp.nTextState, hp.nTextLayer,
                static_cast<double>(model->weightBytes()) / 1e6, loadMs);
    std::printf("machine: %u hardware threads; engine threads %d, OpenBLAS threads %d\n",
                std::thread::hardware_concurrency(), engine.threads(), openblas_get_num_threads());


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
    std::vector<double> times;
    double sgemm = 0;
    for (int r = 0; r < runs; ++r) {
      sgemm = std::max(sgemm, measureSgemm(sgemmSize, 2));
      engine.encode(mel, 0);
      times.push_back(engine.timings().encoderMs);
    }
    std::sort(times.begin(), times.end());
    const double best = times.front(), median = times[times.size() / 2];
    const double rate = flops / (best / 1000.0) / 1e9, medianRate = flops / (median / 1000.0) / 1e9;
    std::printf("sgemm %dx%dx%d: %.1f GFLOP/s (best of %d)\n", sgemmSize, sgemmSize, sgemmSize, sgemm, 2 * runs);
    std::printf("encoder: best %.1f ms, median %.1f ms of %d runs; %.1f GFLOP -> %.1f GFLOP/s best, %.1f median; "
                "%.2f (best) and %.2f (median) of the sgemm rate\n",
                best, median, runs, flops / 1e9, rate, medianRate, rate / sgemm, medianRate / sgemm);
    std::printf("cross-attention keys/values: %.1f ms\n", engine.timings().crossKvMs);
    if (!encoderOut.empty()) {
      const auto& enc = engine.encode(mel, 0);
      writeFloats(encoderOut, enc.data(), enc.size());
    }
    if (!forced.empty()) {
      const std::vector<float> logits = engine.forcedLogits(forced);
      if (!logitsOut.empty()) writeFloats(logitsOut, logits.data(), logits.size());
    }

    const std::vector<int> tokens = engine.decodeGreedy();
    const auto& tokenMs = engine.timings().tokenMs;
    std::printf("tokens (%zu):", tokens.size());
    for (int tok : tokens) std::printf(" %d", tok);
    std::printf("\nprompt pass: %.2f ms\nper token ms:", tokenMs.empty() ? 0.0 : tokenMs[0]);
    double sum = 0;
    for (size_t i = 1; i < tokenMs.size(); ++i) {
      std::printf(" %.2f", tokenMs[i]);
      sum += tokenMs[i];
    }
    if (tokenMs.size() > 1) std::printf("\nmean per token: %.2f ms", sum / static_cast<double>(tokenMs.size() - 1));
    std::printf("\ntext: %s\n", engine.vocabulary().text(tokens).c_str());
  } catch (const std::exception& e) {
    die(e.what());
  }
  return 0;
}
