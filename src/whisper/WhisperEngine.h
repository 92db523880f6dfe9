#pragma once
// Runs a Whisper model: log-mel, encoder, decoder with a key/value cache (the cross-attention
// keys and values are computed once per window), greedy decoding, and transcription of audio of
// any length in 30 s windows. One engine serves one caller at a time; the model it runs may be
// shared by several engines.
//
// Threads: everything runs on the engine's one pool (WhisperThreadPool). The encoder's matrix
// products are single-threaded OpenBLAS calls, one block of rows per thread, on f32 copies of
// one layer's weights at a time; the decoder reads the weights as the model keeps them (f16 for
// the hub's files) with the engine's own matrix-vector kernels, since a decoding step is bound
// by the memory it reads.
#include <cstdint>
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
  // threads <= 0 picks a default for the machine.
  explicit WhisperEngine(std::shared_ptr<const WhisperModel> model, int threads = 0);
  ~WhisperEngine();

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
  // The bytes that one decoding step of a token at `position` reads: the decoder's weights
  // (the token embedding included, for the logits), the window's cross-attention keys and
  // values, and the self-attention cache up to that position.
  size_t decodeStepBytes(int position) const;

  // Keys and values of one layer's attention, each head's contiguous: [head][position][headDim].
  template <typename T>
  struct HeadCache {
    std::unique_ptr<T[]> k, v;
    size_t capacity = 0;  // positions per head
  };

 private:
  enum class RowOutput { store, add, gelu };

  // Encoder stages.
  void convolutions(const WhisperMel& mel, size_t firstFrame);
  void encoderBlock(const WhisperEncoderBlock& blk);
  void selfAttention(int heads, int hd, float scale);
  void crossKeysValues();
  std::vector<const float*> widenForSgemm(const std::vector<const WhisperMatrix*>& matrices);
  void rowBlocks(size_t rows, const std::function<void(size_t, size_t)>& fn);

  // Decoder stages. Runs the decoder on n tokens at positions nPast.. and fills logits_ for the
  // last position, or for all of them when allLogits.
  void decoderPass(const int* tokens, int n, int nPast, bool allLogits);
  void project(const WhisperMatrix& w, const float* bias, const float* x, int n, float* y, RowOutput how);
  template <typename T>
  void attend(const HeadCache<T>& cache, const float* q, size_t qStride, int n, int nPast, bool causal, float* out);
  void layerNormRows(const WhisperLayerNormWeights& ln, int n);

  std::shared_ptr<const WhisperModel> model_;
  WhisperVocabulary vocabulary_;
  WhisperThreadPool pool_;
  WhisperTimings timings_;
  bool encoded_ = false;

  // Encoder work space, and the f32 copies of the f16 weights that sgemm reads.
  std::vector<float> encOut_, x_, xn_, qkv_, attn_, mlp_, cols_, conv1Out_, widened_;
  // Decoder state: per layer the cross-attention keys and values of the window, and the
  // self-attention cache. Every decoding step reads all of the window's keys and values, so they
  // are kept in f16: in f32 they would be 37 of base.en's 136 MB per step, in f16 they are 18 of
  // 117 MB. Their rounding moves the reference model's logits by about 2.5e-5.
  using CrossValue = uint16_t;
  std::vector<HeadCache<CrossValue>> cross_;
  std::vector<HeadCache<float>> self_;
  std::vector<float> dx_, dxn_, dqkv_, dq_, dattn_, dmlp_, logits_, partials_;
};
