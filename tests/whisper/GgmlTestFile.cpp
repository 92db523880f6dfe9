/*
 * Parses a model file into plain editable fields and turns those fields back into bytes. A file
 * passes through readBinary and a bounds-checked Cursor into GgmlTestFile::read, tests change the
 * public fields, and bytes() lays them out again in the order read() expects. Tensor data is held
 * as floats whatever its stored type, with half-precision conversion only at the two ends, so
 * changing a tensor's type is enough to change how it is written. The random() factory fills the
 * same fields from a seed instead of a file. Small helpers for paths, float files, JSON arrays and
 * process size sit alongside.
 */
#include "GgmlTestFile.h"

#include <QJsonArray>
#include <QJsonValue>

#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "TestSupport.h"
#include "whisper/WhisperModel.h"

std::string readBinary(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

size_t addressSpaceBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  // The kernel gives this figure in kB, hence the factor 1024. std::stoul skips the padding after
  // the colon and stops at the unit. Without such a line, or without the file, the result is 0.
  while (std::getline(status, line))
    if (line.rfind("VmSize:", 0) == 0) return std::stoul(line.substr(7)) * 1024;
  return 0;
}

std::vector<float> readFloats(const std::string& path) {
  const std::string b = readBinary(path);
  // Only whole floats are kept: a file of 10 bytes gives 2 floats and its last 2 bytes are
  // dropped.
  std::vector<float> v(b.size() / sizeof(float));
  std::memcpy(v.data(), b.data(), v.size() * sizeof(float));
  return v;
}

std::string fixtureFile(const std::string& name) {
  return testsupport::fixturePath(QString::fromStdString(name)).toStdString();
}

std::string sandboxFile(const std::string& name) { return testsupport::sandboxDir().toStdString() + "/" + name; }

std::vector<int> jsonInts(const QJsonValue& array) {
  std::vector<int> out;
  for (const auto& x : array.toArray()) out.push_back(x.toInt());
  return out;
}

namespace {

// Rebiases the exponent from 127 to 15 and keeps the top 10 of the 23 mantissa bits: 1.0f has
// exponent 127, which becomes 15 and gives 0x3c00.
uint16_t floatToHalf(float f) {
  uint32_t x;
  std::memcpy(&x, &f, sizeof x);
  const uint32_t sign = (x >> 16) & 0x8000u;
  int32_t exp = static_cast<int32_t>((x >> 23) & 0xff) - 127 + 15;
  uint32_t mant = x & 0x7fffffu;
  if (exp <= 0) return static_cast<uint16_t>(sign);  // tiny values flush to zero
  if (exp >= 31) return static_cast<uint16_t>(sign | 0x7c00u);
  uint32_t h = sign | (static_cast<uint32_t>(exp) << 10) | (mant >> 13);
  // The 13 dropped bits decide the rounding, 0x1000 being exactly half a step. A carry out of the
  // mantissa runs into the exponent, which is still right: 65520 first gives 0x7bff, is a tie on
  // an odd value, and becomes 0x7c00, infinity.
  if ((mant & 0x1fffu) > 0x1000u || ((mant & 0x1fffu) == 0x1000u && (h & 1u))) ++h;  // round to nearest even
  return static_cast<uint16_t>(h);
}

float halfToFloat(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  const int exp = (h >> 10) & 0x1f;
  const uint32_t mant = h & 0x3ffu;
  float f;
  // Subnormals have no implicit leading bit and count in steps of 2^-24. Normal values add that
  // bit as 0x400, so 0x3c00 is 1024 * 2^(15 - 25) = 1.
  if (exp == 0)
    f = std::ldexp(static_cast<float>(mant), -24);
  else if (exp == 31)
    f = mant ? NAN : INFINITY;
  else
    f = std::ldexp(static_cast<float>(mant | 0x400u), exp - 25);
  return sign ? -f : f;
}

// Holds only a reference, so the string must outlive the cursor. A read past the end throws before
// anything is copied or the position moves.
class Cursor {
 public:
  explicit Cursor(const std::string& b) : b_(b) {}
  void read(void* dst, size_t n) {
    if (pos_ + n > b_.size()) throw std::runtime_error("short file");
    std::memcpy(dst, b_.data() + pos_, n);
    pos_ += n;
  }
  int32_t i32() {
    int32_t v;
    read(&v, 4);
    return v;
  }
  bool atEnd() const { return pos_ >= b_.size(); }

 private:
  const std::string& b_;
  size_t pos_ = 0;
};

// Appends the object's raw bytes, so the argument's type sets the field's width. Sizes must be
// cast to int32_t first, as a size_t would take 8 bytes where read() takes 4.
template <typename T>
void put(std::string& out, T v) {
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

}  // namespace

GgmlTestFile GgmlTestFile::read(const std::string& path) {
  const std::string b = readBinary(path);
  Cursor c(b);
  GgmlTestFile f;
  c.read(&f.magic, 4);
  for (int i = 0; i < 11; ++i) f.hparams.push_back(c.i32());
  f.nMel = c.i32();
  f.nBins = c.i32();
  f.filters.resize(static_cast<size_t>(f.nMel) * f.nBins);
  c.read(f.filters.data(), f.filters.size() * 4);
  const int n = c.i32();
  for (int i = 0; i < n; ++i) {
    std::string t(static_cast<size_t>(c.i32()), '\0');
    c.read(t.data(), t.size());
    f.tokens.push_back(t);
  }
  // The format has no tensor count, so tensors run to the end of the file; a partial one at the
  // end throws from the cursor.
  while (!c.atEnd()) {
    GgmlTestTensor t;
    const int nDims = c.i32();
    const int nameLen = c.i32();
    t.type = c.i32();
    size_t count = 1;
    for (int i = 0; i < nDims; ++i) {
      t.dims.push_back(c.i32());
      count *= static_cast<size_t>(t.dims.back());
    }
    t.name.resize(static_cast<size_t>(nameLen));
    c.read(t.name.data(), t.name.size());
    t.values.resize(count);
    if (t.type == 0) {
      c.read(t.values.data(), count * 4);
    } else {
      // Every type other than 0 is read as 2-byte halves, so this reader suits only files of f32
      // and f16 tensors.
      std::vector<uint16_t> h(count);
      c.read(h.data(), count * 2);
      for (size_t i = 0; i < count; ++i) t.values[i] = halfToFloat(h[i]);
    }
    f.tensors.push_back(std::move(t));
  }
  return f;
}

// Counts and lengths come from the containers, so they follow edits to tokens and tensors. Nothing
// checks dims against values or hparams against the filters, which lets a test write contradictory
// files.
std::string GgmlTestFile::bytes() const {
  std::string out;
  put(out, magic);
  for (int32_t v : hparams) put(out, v);
  put(out, nMel);
  put(out, nBins);
  out.append(reinterpret_cast<const char*>(filters.data()), filters.size() * 4);
  put(out, static_cast<int32_t>(tokens.size()));
  for (const auto& t : tokens) {
    put(out, static_cast<int32_t>(t.size()));
    out += t;
  }
  for (const auto& t : tensors) {
    put(out, static_cast<int32_t>(t.dims.size()));
    put(out, static_cast<int32_t>(t.name.size()));
    put(out, t.type);
    for (int32_t d : t.dims) put(out, d);
    out += t.name;
    if (!t.rawData.empty())
      out += t.rawData;
    else if (t.type == 0)
      out.append(reinterpret_cast<const char*>(t.values.data()), t.values.size() * 4);
    else
      for (float v : t.values) put(out, floatToHalf(v));
  }
  return out;
}

void GgmlTestFile::write(const std::string& path) const {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const std::string b = bytes();
  out.write(b.data(), static_cast<std::streamsize>(b.size()));
  // This covers a failed open too, since writing to an unopened stream sets its error state.
  if (!out) throw std::runtime_error("cannot write " + path);
}

// Returns the first match, or null. The pointer goes into the tensors vector and is invalidated
// when that vector reallocates.
GgmlTestTensor* GgmlTestFile::find(const std::string& name) {
  for (auto& t : tensors)
    if (t.name == name) return &t;
  return nullptr;
}

GgmlTestFile GgmlTestFile::random(int nVocab, int nMels, int na, int nah, int nal, int ntc, int nt, int nth, int ntl,
                                  int tensorType, uint32_t seed) {
  // One generator serves the filters and then each tensor in layout order, so reordering the draws
  // changes the weights a seed gives.
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::uniform_real_distribution<float> uniform(0.0f, 0.02f);
  GgmlTestFile f;
  f.hparams = {nVocab, 1500, na, nah, nal, ntc, nt, nth, ntl, nMels, tensorType};
  f.nMel = nMels;
  f.filters.resize(static_cast<size_t>(nMels) * 201);
  for (auto& v : f.filters) v = uniform(rng);
  // The table holds fewer entries than nVocab. The first 256 are single bytes, 0 to 255, and later
  // ones look like " w256".
  const int regular = nVocab == 51864 ? 50256 : 50257;
  for (int i = 0; i < regular; ++i) f.tokens.push_back(i < 256 ? std::string(1, static_cast<char>(i)) : " w" + std::to_string(i));
  WhisperHparams hp;
  hp.nVocab = nVocab, hp.nAudioCtx = 1500, hp.nAudioState = na, hp.nAudioHead = nah, hp.nAudioLayer = nal;
  hp.nTextCtx = ntc, hp.nTextState = nt, hp.nTextHead = nth, hp.nTextLayer = ntl, hp.nMels = nMels;
  auto endsWith = [](const std::string& s, const std::string& end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
  };
  for (const WhisperTensorLayout& layout : whisperFileLayout(hp)) {
    GgmlTestTensor t;
    t.name = layout.name;
    for (int64_t d : layout.dims) t.dims.push_back(static_cast<int32_t>(d));
    t.type = layout.half ? tensorType : 0;
    // Values of about the size that keeps the activations in range.
    float scale = 0.1f, offset = 0.0f;
    // The first matching branch wins, so the named matrices must come before the general case.
    // That case divides by the root of the innermost dimension, the number of terms in each sum:
    // 64 inputs give 0.125. The convolutions count 3 kernel positions per input channel, so 128
    // mel bands give 1 / sqrt(384), about 0.051.
    if (layout.dims.size() == 1 && endsWith(t.name, ".weight")) offset = 1.0f;  // layer norm gains
    else if (t.name == "decoder.token_embedding.weight") scale = 0.5f;
    else if (t.name == "encoder.conv1.weight") scale = 1.0f / std::sqrt(3.0f * static_cast<float>(nMels));
    else if (t.name == "encoder.conv2.weight") scale = 1.0f / std::sqrt(3.0f * static_cast<float>(na));
    else if (endsWith(t.name, "mlp.2.weight")) scale = 0.5f / std::sqrt(static_cast<float>(layout.dims[1]));
    else if (layout.half) scale = 1.0f / std::sqrt(static_cast<float>(layout.dims[0]));
    size_t count = 1;
    for (int32_t d : t.dims) count *= static_cast<size_t>(d);
    t.values.resize(count);
    // Values stay in full float precision here even for f16 tensors; rounding happens in bytes(),
    // so a loaded model can differ slightly from them.
    for (auto& v : t.values) v = offset + scale * normal(rng);
    f.tensors.push_back(std::move(t));
  }
  return f;
}
