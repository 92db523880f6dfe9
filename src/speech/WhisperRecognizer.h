#pragma once
// The transcriber's on-device recognizer: a Whisper model run by our own engine on the CPU,
// created by model name (fetching the model into the cache on first use). It is the engine's
// edge: whatever the engine throws (WhisperError, a lack of memory, threads refused) leaves it as
// a RecognizerError with a description. transcribe() may be called from any thread; calls run
// one at a time.
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "speech/Recognizer.h"
#include "whisper/WhisperEngine.h"

struct WhisperRecognizerOptions {
  std::string hubBase;   // the model hub's base URL; empty: the build's default
  std::string cacheDir;  // the models folder; empty: the default cache folder
  int threads = 0;       // 0: a default for the machine
  std::function<void(const std::string&)> logger;  // optional diagnostic lines
};

class WhisperRecognizer : public Recognizer {
 public:
  static constexpr const char* kName = "Whisper (CPU)";

  explicit WhisperRecognizer(std::shared_ptr<const WhisperModel> model, int threads = 0);

  // Fetches the model when the cache lacks it and loads it; throws RecognizerError with a
  // description on failure. `progress` (optional) hears the download
  // and then the load, and can cancel the download.
  static std::shared_ptr<WhisperRecognizer> create(const std::string& model,
                                                   const WhisperRecognizerOptions& options = {},
                                                   const RecognizerProgressHandler& progress = {});

  // One text per 30 s window of the audio that yields text; none for empty audio.
  std::vector<std::string> transcribe(const std::vector<float>& samples) override;

 private:
  std::mutex mutex_;
  WhisperEngine engine_;
};

// Creates WhisperRecognizers by model name with the default hub and cache folder, or with the
// given options (the application passes its "hosts.modelHub" preference as the hub).
RecognizerFactory whisperRecognizerFactory();
RecognizerFactory whisperRecognizerFactory(WhisperRecognizerOptions options);
