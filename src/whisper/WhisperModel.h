#pragma once
// A Whisper model read from the single-file "ggml" layout that the public model hub serves:
// magic, hyper-parameters, mel filters, the regular tokens' bytes, then named tensors in f32 or
// f16. The weight matrices stay in the precision the file stores them in (the hub's files hold
// them in f16), in the layout the products use (linear weights row-major [out][in], the
// query/key/value projections of a block fused into one matrix, the conv kernels as
// [out][tap][in]); vectors (biases, layer norms, positional embeddings) are kept in f32. The model
// is shared read-only by every engine that uses it.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "whisper/WhisperError.h"

struct WhisperHparams {
  int nVocab = 0;
  int nAudioCtx = 0;
  int nAudioState = 0;
  int nAudioHead = 0;
  int nAudioLayer = 0;
  int nTextCtx = 0;
  int nTextState = 0;
  int nTextHead = 0;
  int nTextLayer = 0;
  int nMels = 0;
  int ftype = 0;
};

// A matrix [rows][cols], row-major, in f16 (IEEE half bit patterns) or f32.
struct WhisperMatrix {
  int rows = 0, cols = 0;
  std::vector<uint16_t> half;  // the values when the matrix is f16
  std::vector<float> full;     // the values when it is f32

  bool isHalf() const { return !half.empty(); }
  size_t bytes() const { return half.size() * sizeof(uint16_t) + full.size() * sizeof(float); }
  // Rows [begin, end) in f32 at dst (cols values per row).
  void widenRows(size_t begin, size_t end, float* dst) const;
};

struct WhisperLinear {
  int out = 0, in = 0;
  WhisperMatrix w;       // [out][in]
  std::vector<float> b;  // [out] (zeros where the file has no bias)
};

struct WhisperLayerNormWeights {
  std::vector<float> g, b;
};

struct WhisperEncoderBlock {
  WhisperLayerNormWeights attnLn;
  WhisperLinear qkv;  // [3 * state][state]: query, key, value rows
  WhisperLinear out;
  WhisperLayerNormWeights mlpLn;
  WhisperLinear fc1, fc2;
};

struct WhisperDecoderBlock {
  WhisperLayerNormWeights attnLn;
  WhisperLinear qkv;
  WhisperLinear out;
  WhisperLayerNormWeights crossLn;
  WhisperLinear crossQ;
  WhisperLinear crossKv;  // [2 * state][state]: key, value rows (applied to the encoder output)
  WhisperLinear crossOut;
  WhisperLayerNormWeights mlpLn;
  WhisperLinear fc1, fc2;
};

class WhisperModel {
 public:
  // Reads a model file; throws WhisperError naming the problem (missing file, wrong magic,
  // unsupported hyper-parameters or tensor type, wrong tensor shape, truncated file, ...).
  static std::shared_ptr<const WhisperModel> load(const std::string& path);

  // Checks a file's layout without loading the weights: magic, hyper-parameters, tables,
  // every tensor header, and that the tensors' data ends exactly at the end of the file.
  // Throws WhisperError like load().
  static void validateFile(const std::string& path);

  static constexpr uint32_t kMagic = 0x67676d6c;  // "ggml"
  static constexpr int kFftBins = 201;             // 400-point FFT

  WhisperHparams hparams;
  std::vector<float> melFilters;        // [nMels][kFftBins]
  std::vector<std::string> tokenBytes;  // regular tokens' bytes by id, as listed in the file

  WhisperLinear conv1, conv2;           // w: [out][3 * in], tap-major
  std::vector<float> encoderPositions;  // [nAudioCtx][nAudioState]
  std::vector<WhisperEncoderBlock> encoderBlocks;
  WhisperLayerNormWeights encoderLnPost;

  WhisperMatrix tokenEmbedding;         // [nVocab][nTextState]
  std::vector<float> decoderPositions;  // [nTextCtx][nTextState]
  std::vector<WhisperDecoderBlock> decoderBlocks;
  WhisperLayerNormWeights decoderLn;

  // Bytes of weights held in memory.
  size_t weightBytes() const;
};

// One tensor of a model file: its name, its sizes (innermost first), and whether the hub's files
// store it in f16 (the matrices: linear and conv weights, the token embedding) or in f32
// (vectors: biases and layer norms, the conv biases of sizes [1, n], the positional embeddings).
struct WhisperTensorLayout {
  std::string name;
  std::vector<int64_t> dims;
  bool half = false;
};

// Every tensor of a model with these hyper-parameters, in the order of the hub's files (the
// reader accepts any order, and f32 or f16 for any tensor).
std::vector<WhisperTensorLayout> whisperFileLayout(const WhisperHparams& hp);

// IEEE half to single precision.
float whisperHalfToFloat(uint16_t h);
