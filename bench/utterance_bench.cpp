// Utterance end to transcript text, through the path the application takes: a final segment put
// into the transcriber's stream, the transcriber's consumer running the Whisper recognizer that
// its factory created by model name from the model cache, and the final text arriving at
// onFinal. The model is a random-weight file of a public model's size in the hub's layout,
// placed in a private cache folder (no network); its decoding ends after --tokens tokens, about
// what a real utterance of that length gives.
//
//   utterance_bench [--model small.en|base.en] [--seconds 5] [--tokens 20] [--threads 8] [--runs 5]
//
// Prints, per utterance, the time from putting the segment in to the text at onFinal and the
// CPU time the process used meanwhile per second of speech; then the CPU time the process used
// while idle afterwards (nothing may keep spinning), and the resident memory.
#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "SpeechBenchSupport.h"
#include "WhisperBenchSupport.h"
#include "speech/Transcriber.h"
#include "whisper/WhisperModelStore.h"
#include "speech/WhisperRecognizer.h"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "utterance_bench: %s\n", message.c_str());
  std::exit(1);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::string home = sandboxHome();
  if (home.empty()) die("cannot make a temporary home folder");
  QCoreApplication app(argc, argv);
  std::string modelName = "small.en";
  double seconds = 5.0;
  int tokens = 20, threads = 8, runs = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value for " + a);
      return argv[++i];
    };
    if (a == "--model") modelName = value();
    else if (a == "--seconds") seconds = std::stod(value());
    else if (a == "--tokens") tokens = std::max(1, std::stoi(value()));
    else if (a == "--threads") threads = std::stoi(value());
    else if (a == "--runs") runs = std::max(1, std::stoi(value()));
    else die("unknown option " + a + " (see the comment at the top of utterance_bench.cpp)");
  }

  int status = 0;
  try {
    const std::string cacheDir = home + "/models";
    std::filesystem::create_directories(cacheDir);
    // A hub that is never asked: the model is in the cache, and a loopback port without a server
    // would fail at once rather than reach the network.
    WhisperModelStore store("http://127.0.0.1:9", cacheDir);
    auto t = Clock::now();
    writeRandomWhisperModel(store.pathFor(modelName), randomWhisperShape(modelName), tokens);
    std::printf("generated a %s-size model with random weights in %.0f ms\n", modelName.c_str(),
                std::chrono::duration<double, std::milli>(Clock::now() - t).count());

    WhisperRecognizerOptions options;
    options.hubBase = store.hubBase();
    options.cacheDir = cacheDir;
    options.threads = threads;
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::pair<Clock::time_point, QString>> finals;
    QString logged;
    {
      Transcriber transcriber(whisperRecognizerFactory(options));
      transcriber.onFinal = [&](Channel, const QString& text) {
        const auto now = Clock::now();
        std::lock_guard lock(mutex);
        finals.emplace_back(now, text);
        arrived.notify_all();
      };
      transcriber.onLog = [&](const QString& text) {
        std::lock_guard lock(mutex);
        logged = text;
      };
      const double residentBefore = residentMb();
      t = Clock::now();
      transcriber.load(QString::fromStdString(modelName)).wait();
      if (!transcriber.whisper()) throw std::runtime_error("the model did not load: " + logged.toStdString());
      std::printf("loaded in %.0f ms; resident after load: %.0f MB (%.0f MB before it; file %.0f MB)\n",
                  std::chrono::duration<double, std::milli>(Clock::now() - t).count(), residentMb(), residentBefore,
                  static_cast<double>(std::filesystem::file_size(store.pathFor(modelName))) / 1e6);

      std::vector<double> latencies, cpuPerSpeech;
      for (int r = 0; r < runs; ++r) {
        Segment segment;
        segment.channel = 1;
        segment.final = true;
        segment.audio = speechLikeSignal(seconds, 1000u + static_cast<unsigned>(r), true);
        const double cpu0 = processCpuSeconds();
        const auto start = Clock::now();
        transcriber.continuation().yield(std::move(segment));
        std::unique_lock lock(mutex);
        if (!arrived.wait_for(lock, std::chrono::minutes(2), [&] { return finals.size() == static_cast<size_t>(r + 1); }))
          throw std::runtime_error("no transcript within 2 minutes (see the log lines above); last status: " +
                                   logged.toStdString());
        const double ms = std::chrono::duration<double, std::milli>(finals.back().first - start).count();
        const double cpu = processCpuSeconds() - cpu0;
        const QString text = finals.back().second;
        lock.unlock();
        latencies.push_back(ms);
        cpuPerSpeech.push_back(cpu / seconds);
        std::printf("utterance %d: %.0f ms from its end to the transcript (%lld words); %.2f CPU-seconds per second of "
                    "speech\n",
                    r + 1, ms, static_cast<long long>(text.split(QLatin1Char(' '), Qt::SkipEmptyParts).size()),
                    cpu / seconds);
        // A pause between utterances, as in a conversation; the engine must be quiet meanwhile.
        const IdleCpu idle = idleCpu(0.5);
        std::printf("  CPU of the other threads in the 0.5 s after it: %.2f ms (the busiest thread %.2f ms)\n",
                    idle.totalMs, idle.busiestThreadMs);
      }
      std::printf("%s, %.1f s utterance, %d threads: median %.0f ms (best %.0f, worst %.0f) from utterance end to "
                  "transcript; median %.2f CPU-seconds per second of speech; resident %.0f MB\n",
                  modelName.c_str(), seconds, threads, median(latencies),
                  *std::min_element(latencies.begin(), latencies.end()),
                  *std::max_element(latencies.begin(), latencies.end()), median(cpuPerSpeech), residentMb());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "utterance_bench: %s\n", e.what());
    status = 1;
  }
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return status;
}
