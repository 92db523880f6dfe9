#pragma once
// Reads and writes model files in the single-file "ggml" layout, so that tests can derive
// variants of the fixture model (other tensor types, broken files) and make small random models.
#include <cstdint>
#include <string>
#include <vector>

class QJsonValue;

struct GgmlTestTensor {
  std::string name;
  std::vector<int32_t> dims;  // innermost first
  int32_t type = 0;           // 0 f32, 1 f16, anything else is written as given
  std::vector<float> values;  // the data as floats (ignored when rawData is set)
  std::string rawData;        // raw bytes to write instead of values
};

struct GgmlTestFile {
  uint32_t magic = 0x67676d6c;
  // n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer, n_text_ctx, n_text_state,
  // n_text_head, n_text_layer, n_mels, ftype
  std::vector<int32_t> hparams;
  int32_t nMel = 0, nBins = 201;
  std::vector<float> filters;
  std::vector<std::string> tokens;
  std::vector<GgmlTestTensor> tensors;

  static GgmlTestFile read(const std::string& path);
  std::string bytes() const;
  void write(const std::string& path) const;
  GgmlTestTensor* find(const std::string& name);

  // A model of the given dimensions with random weights, laid out as the hub's files are (the
  // matrices in tensorType, f32 or f16; vectors, conv biases and positional embeddings in f32),
  // its vocabulary made of short ASCII tokens, and random non-negative mel filters.
  static GgmlTestFile random(int nVocab, int nMels, int nAudioState, int nAudioHead, int nAudioLayer,
                             int nTextCtx, int nTextState, int nTextHead, int nTextLayer, int tensorType,
                             uint32_t seed);
};

std::string readBinary(const std::string& path);
std::vector<float> readFloats(const std::string& path);
std::string fixtureFile(const std::string& name);  // path in tests/fixtures
std::string sandboxFile(const std::string& name);  // path in the test process's own folder
std::vector<int> jsonInts(const QJsonValue& array);  // a JSON array of numbers
// The process's current address-space size in bytes (VmSize).
size_t addressSpaceBytes();
