#pragma once
// Runs a Whisper model: log-mel, encoder, decoder with a key/value cache (the cross-attention
// keys and values are computed once per window), greedy decoding, and transcription of audio of
// any length in 30 s windows. One engine serves one caller at a time; the model it runs may be
// shared by several engines.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "whisper/WhisperMel.h"
#include "whisper/WhisperModel.h"
#include "whisper/WhisperThreadPool.h"
#include "whisper/WhisperVocabulary.h"

struct WhisperTimings {
  double melMs = 0;
  double encoderMs = 0;             // last window
  double crossKvMs = 0;             // last window: the cross-attention keys and values
  std::vector<double> tokenMs;      // last window: the prompt pass, then one entry per sampled token
};

struct WhisperWindowResult {
  size_t firstFrame = 0;    // the window's first mel frame (10 ms each)
  std::vector<int> tokens;  // sampled tokens, without the end token
  std::string text;
};

class WhisperEngine {
 public:
  // threads <= 0 picks a default for the machine. A positive count also sets OpenBLAS's.
  explicit WhisperEngine(std::shared_ptr<const WhisperModel> model, int threads = 0);

  const WhisperModel& model() const { return *model_; }
  const WhisperVocabulary& vocabulary() const { return vocabulary_; }
  int threads() const { return pool_.size(); }

  WhisperMel logMel(const float* samples, size_t count);

  // Encodes the window of 3000 mel frames from `firstFrame` (frames past the spectrogram's end
  // read as zero, as the reference pads a short spectrogram) and prepares the decoder for it (cross-attention keys and values).
  // Returns the encoder output, [nAudioCtx][nAudioState].
  const std::vector<float>& encode(const WhisperMel& mel, size_t firstFrame = 0);

  // The decoder's logits for every position of `tokens` on the last encoded window,
  // [tokens.size()][nVocab].
  std::vector<float> forcedLogits(const std::vector<int>& tokens);

  // Greedy decoding on the last encoded window; the sampled tokens up to the end token.
  std::vector<int> decodeGreedy();

  // Every 30 s window of the audio in order, as many as the audio needs; none for no audio.
  std::vector<WhisperWindowResult> transcribeWindows(const float* samples, size_t count);
  // The non-empty texts of transcribeWindows().
  std::vector<std::string> transcribe(const std::vector<float>& samples);

  const WhisperTimings& timings() const { return timings_; }

  // Floating-point operations of one encoder window (multiply-adds count two).
  static double encoderFlops(const WhisperHparams& hp);

 private:
  // Runs the decoder on n tokens at positions nPast.. and fills logits_ for the last position,
  // or for all of them when allLogits.
  void decoderPass(const int* tokens, int n, int nPast, bool allLogits);
  void selfAttention(int heads, int hd, float scale);
  void rowBlocks(size_t rows, const std::function<void(size_t, size_t)>& fn);
  void linear(const float* x, int rows, const WhisperLinear& l, float* y, bool accumulate = false);

  std::shared_ptr<const WhisperModel> model_;
  WhisperVocabulary vocabulary_;
  WhisperThreadPool pool_;
  WhisperTimings timings_;
  bool encoded_ = false;

  // Encoder work space.
  std::vector<float> encOut_, x_, xn_, qkv_, attn_, mlp_, cols_, conv1Out_;
  // Decoder state: per layer, the cross-attention keys/values [nAudioCtx][2 * nTextState] and the
  // self-attention cache [nTextCtx][nTextState] for keys and for values.
  std::vector<std::vector<float>> crossKv_, selfK_, selfV_;
  std::vector<float> dx_, dxn_, dqkv_, dattn_, dmlp_, dscores_, logits_;
};
