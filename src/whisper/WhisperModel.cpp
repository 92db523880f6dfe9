/*
 * Loads a Whisper model file into memory, or only checks that it could be loaded. A first pass
 * parses the header and notes where each tensor's data lies, without reading the data. The tensors
 * are then compared with the layout that the hyper-parameters imply, and only after that does the
 * loader seek to each one by name and fill the model, so the order of tensors in the file does not
 * matter. Problems found in the file are thrown through Reader::fail as a WhisperError of kind
 * notAModel.
 */
#include "whisper/WhisperModel.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>

#include "whisper/WhisperKernels.h"

// Rebuilds the bits by moving the exponent from bias 15 to bias 127 and the mantissa from 10 to 23
// bits: 0x3c00 has exponent 15, which becomes 127, so the result is 1.0.
float whisperHalfToFloat(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  uint32_t exp = (h >> 10) & 0x1fu;
  uint32_t mant = h & 0x3ffu;
  uint32_t bits;
  if (exp == 0) {
    if (mant == 0) {
      bits = sign;
    } else {  // subnormal: normalise
      // Each shift that brings the leading one up to bit 10 lowers the exponent by one. For 0x0001
      // that takes ten shifts, from 113 to 103, which is 2^-24.
      exp = 127 - 15 + 1;
      while ((mant & 0x400u) == 0) {
        mant <<= 1;
        --exp;
      }
      mant &= 0x3ffu;
      bits = sign | (exp << 23) | (mant << 13);
    }
  } else if (exp == 31) {
    // Infinity has a zero mantissa; a NaN keeps its mantissa bits.
    bits = sign | 0x7f800000u | (mant << 13);
  } else {
    bits = sign | ((exp + 127 - 15) << 23) | (mant << 13);
  }
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

namespace {

// Where a tensor lies in the file and what it holds; the data itself stays on disk until the
// loader asks for it.
struct TensorInfo {
  std::vector<int64_t> dims;  // innermost first
  // 0 is f32 and 1 is f16; readHeader refuses other values.
  int type = 0;
  // Byte position of the first value, counted from the start of the file.
  uint64_t offset = 0;
  // Number of values, the product of dims.
  uint64_t count = 0;
};

std::string shapeText(const std::vector<int64_t>& dims) {
  std::ostringstream s;
  s << "[";
  for (size_t i = 0; i < dims.size(); ++i) s << (i ? ", " : "") << dims[i];
  s << "]";
  return s.str();
}

// Owns the open file and keeps its own position next to the file size, so that a truncated file is
// noticed before a read or skip. The position must not pass the size, or the unsigned difference
// size_ - pos_ would wrap and the checks would let anything through.
class Reader {
 public:
  explicit Reader(const std::string& path) : path_(path) {
    file_ = std::fopen(path.c_str(), "rb");
    if (!file_) fail(std::string("cannot be opened: ") + std::strerror(errno));
    // The size is the position after seeking to the end; -1 stands for a failure of either call.
    const off_t end = fseeko(file_, 0, SEEK_END) == 0 ? ftello(file_) : -1;
    if (end < 0 || fseeko(file_, 0, SEEK_SET) != 0) {
      std::fclose(file_);  // the destructor does not run for a constructor that throws
      file_ = nullptr;
      fail("cannot be read");
    }
    size_ = static_cast<uint64_t>(end);
  }
  ~Reader() {
    if (file_) std::fclose(file_);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Never returns, so callers need no code path after it. The problem text continues a sentence
  // that begins with the file's path.
  [[noreturn]] void fail(const std::string& problem) const {
    throw WhisperError("Whisper model file '" + path_ + "' " + problem, WhisperError::Kind::notAModel);
  }

  uint64_t pos() const { return pos_; }
  uint64_t size() const { return size_; }
  bool atEnd() const { return pos_ >= size_; }

  void read(void* dst, uint64_t n, const std::string& what) {
    // Compares with what is left instead of adding n to the position, a sum that could overflow
    // for a huge n.
    if (size_ - pos_ < n) fail("is truncated (it ends inside " + what + ")");
    // An empty token asks for zero bytes, which succeeds without touching the file.
    if (n && std::fread(dst, 1, n, file_) != n) fail("cannot be read (" + what + ")");
    pos_ += n;
  }
  // Takes the four bytes in the machine's own byte order.
  int32_t i32(const std::string& what) {
    int32_t v;
    read(&v, sizeof v, what);
    return v;
  }
  // Passes over data without reading it, yet still requires all of it to be inside the file.
  void skip(uint64_t n, const std::string& what) {
    if (size_ - pos_ < n) fail("is truncated (it ends inside " + what + ")");
    pos_ += n;
    fseeko(file_, static_cast<off_t>(pos_), SEEK_SET);
  }
  // Makes no range check: the offsets given to it were recorded by readHeader, which had already
  // checked that the data following them fits.
  void seek(uint64_t offset) {
    pos_ = offset;
    fseeko(file_, static_cast<off_t>(pos_), SEEK_SET);
  }

 private:
  std::string path_;
  std::FILE* file_ = nullptr;
  uint64_t size_ = 0;
  uint64_t pos_ = 0;
};

// All that precedes the weights, plus an index of the tensors by name.
struct Header {
  WhisperHparams hp;
  std::vector<float> melFilters;
  std::vector<std::string> tokens;
  std::map<std::string, TensorInfo> tensors;
};

// Bounds the values before they size buffers, loops or layer names, so that a corrupt file ends in
// a clear message and not in a giant allocation.
void checkHparams(Reader& r, const WhisperHparams& hp) {
  auto bad = [&](const std::string& what, int value) {
    r.fail("has an unsupported " + what + " (" + std::to_string(value) + ")");
  };
  if (hp.nVocab != 51864 && hp.nVocab != 51865 && hp.nVocab != 51866)
    r.fail("has an unsupported vocabulary size (" + std::to_string(hp.nVocab) +
           "; expected 51864, 51865 or 51866)");
  if (hp.nAudioCtx != 1500) bad("audio context length (expected 1500)", hp.nAudioCtx);
  if (hp.nMels < 1 || hp.nMels > 512) bad("number of mel bands", hp.nMels);
  for (auto [what, value] : {std::pair{"audio width", hp.nAudioState}, {"text width", hp.nTextState}})
    if (value < 1 || value > 16384) bad(what, value);
  for (auto [what, value] : {std::pair{"audio layer count", hp.nAudioLayer}, {"text layer count", hp.nTextLayer}})
    if (value < 1 || value > 256) bad(what, value);
  // The test for less than 1 comes first, because the remainder by zero is undefined.
  if (hp.nAudioHead < 1 || hp.nAudioState % hp.nAudioHead != 0) bad("audio head count", hp.nAudioHead);
  if (hp.nTextHead < 1 || hp.nTextState % hp.nTextHead != 0) bad("text head count", hp.nTextHead);
  // The decoder's cross-attention reads the encoder's output with projections of the text width.
  if (hp.nTextState != hp.nAudioState)
    r.fail("has a text width (" + std::to_string(hp.nTextState) + ") other than its audio width (" +
           std::to_string(hp.nAudioState) + ")");
  if (hp.nTextCtx < 8 || hp.nTextCtx > 8192) bad("text context length", hp.nTextCtx);
}

// Parses the file strictly in sequence: magic, hyper-parameters, mel filters, token table, then
// tensor records. Nothing marks where a section starts, so each read relies on the earlier ones
// having consumed exactly their bytes.
Header readHeader(Reader& r) {
  Header h;
  uint32_t magic = 0;
  r.read(&magic, sizeof magic, "the magic number");
  if (magic != WhisperModel::kMagic) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", magic);
    r.fail(std::string("is not a Whisper model file (wrong magic ") + text + ", expected 0x67676d6c)");
  }
  WhisperHparams& hp = h.hp;
  // The order of these pointers is the order of the fields in the file; rearranging them would
  // assign values to the wrong parameters.
  int* fields[] = {&hp.nVocab,    &hp.nAudioCtx, &hp.nAudioState, &hp.nAudioHead, &hp.nAudioLayer, &hp.nTextCtx,
                   &hp.nTextState, &hp.nTextHead, &hp.nTextLayer, &hp.nMels,      &hp.ftype};
  for (int* f : fields) *f = r.i32("the hyper-parameters");
  checkHparams(r, hp);

  // The band count is stored a second time here and must agree with the hyper-parameters, since
  // the filters are later indexed by band and bin.
  const int nMel = r.i32("the mel filters");
  const int nBins = r.i32("the mel filters");
  if (nMel != hp.nMels || nBins != WhisperModel::kFftBins)
    r.fail("has mel filters of " + std::to_string(nMel) + " x " + std::to_string(nBins) + " (expected " +
           std::to_string(hp.nMels) + " x " + std::to_string(WhisperModel::kFftBins) + ")");
  h.melFilters.resize(static_cast<size_t>(nMel) * nBins);
  r.read(h.melFilters.data(), h.melFilters.size() * sizeof(float), "the mel filters");

  const int nTokens = r.i32("the token table");
  // The table may be shorter than the vocabulary, so the token list can have fewer than nVocab
  // entries.
  if (nTokens < 0 || nTokens > hp.nVocab) r.fail("has a corrupt token table (" + std::to_string(nTokens) + " tokens)");
  h.tokens.resize(static_cast<size_t>(nTokens));
  for (auto& token : h.tokens) {
    // A token is a length followed by raw bytes with no terminator; a length of 0 is accepted.
    const int len = r.i32("the token table");
    if (len < 0 || len > 1024) r.fail("has a corrupt token table (a token of " + std::to_string(len) + " bytes)");
    token.resize(static_cast<size_t>(len));
    r.read(token.data(), token.size(), "the token table");
  }

  // The file gives no tensor count; records simply follow one another until the end.
  while (!r.atEnd()) {
    const int nDims = r.i32("a tensor header");
    const int nameLen = r.i32("a tensor header");
    const int type = r.i32("a tensor header");
    if (nDims < 1 || nDims > 4) r.fail("has a corrupt tensor header (" + std::to_string(nDims) + " dimensions)");
    if (nameLen < 1 || nameLen > 1024) r.fail("has a corrupt tensor header (name of " + std::to_string(nameLen) + " bytes)");
    TensorInfo info;
    info.type = type;
    info.count = 1;
    for (int i = 0; i < nDims; ++i) {
      const int d = r.i32("a tensor header");
      if (d < 1) r.fail("has a corrupt tensor header (dimension " + std::to_string(d) + ")");
      info.dims.push_back(d);
      info.count *= static_cast<uint64_t>(d);
      if (info.count > (uint64_t{1} << 36)) r.fail("has a corrupt tensor header (tensor too large)");
    }
    std::string name(static_cast<size_t>(nameLen), '\0');
    r.read(name.data(), name.size(), "a tensor name");
    if (type != 0 && type != 1)
      r.fail("has tensor '" + name + "' of unsupported type " + std::to_string(type) +
             " (only f32 and f16 tensors are supported, not quantized models)");
    // The index holds one entry per name, so a repeated tensor would otherwise be dropped
    // silently.
    if (h.tensors.count(name)) r.fail("has tensor '" + name + "' twice");
    // Must be taken after the name and before the skip, when the position is exactly at the first
    // value.
    info.offset = r.pos();
    // Four bytes per f32 value, two per f16: a 384 x 384 f16 matrix skips 294912 bytes.
    r.skip(info.count * (type == 0 ? 4 : 2), "the data of tensor '" + name + "'");
    h.tensors.emplace(std::move(name), std::move(info));
  }
  return h;
}

// Drops dimensions of size 1 so that shapes differing only in those compare equal: {1, 384} and
// {384} both become {384}. The order of the remaining dimensions still counts.
std::vector<int64_t> squeezed(const std::vector<int64_t>& dims) {
  std::vector<int64_t> out;
  for (auto d : dims)
    if (d != 1) out.push_back(d);
  return out;
}

// Reads named tensors, checking their shapes: vectors into f32, matrices in the file's precision.
class TensorLoader {
 public:
  // Keeps references only, so the reader and the header must outlive the loader.
  TensorLoader(Reader& r, const Header& h) : r_(r), h_(h) {}

  // The tensor `name`, whose shape (innermost first) must be `dims`.
  const TensorInfo& find(const std::string& name, const std::vector<int64_t>& dims) const {
    auto it = h_.tensors.find(name);
    if (it == h_.tensors.end()) r_.fail("lacks tensor '" + name + "'");
    const TensorInfo& t = it->second;
    // With the shapes equal, t.count is also the product of dims, which is what callers size their
    // buffers by.
    if (squeezed(t.dims) != squeezed(dims))
      r_.fail("has tensor '" + name + "' of shape " + shapeText(t.dims) + " where the hyper-parameters need " +
              shapeText(dims));
    return t;
  }

  // Reads the tensor into dst (t.count floats), widening f16.
  void read(const std::string& name, const std::vector<int64_t>& dims, float* dst) {
    const TensorInfo& t = find(name, dims);
    r_.seek(t.offset);
    const std::string what = "the data of tensor '" + name + "'";
    // f32 data goes straight into the destination without a second buffer.
    if (t.type == 0) {
      r_.read(dst, t.count * sizeof(float), what);
    } else {
      // f16 data passes through a buffer of 65536 values, which keeps the extra memory at 128 KiB
      // however large the tensor: 100000 values are read as 65536 and then 34464.
      constexpr size_t kBlock = 1 << 16;
      std::vector<uint16_t> buf(kBlock);
      for (uint64_t done = 0; done < t.count;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kBlock, t.count - done));
        r_.read(buf.data(), n * sizeof(uint16_t), what);
        whisperkernels::widen(buf.data(), dst + done, n);
        done += n;
      }
    }
  }

  // Reads an f16 tensor into dst (t.count halves) as it is.
  void readHalf(const std::string& name, const std::vector<int64_t>& dims, uint16_t* dst) {
    // The caller must have established with isHalf() that the tensor is f16, because the type is
    // not checked here and f32 data would be taken for halves.
    const TensorInfo& t = find(name, dims);
    r_.seek(t.offset);
    r_.read(dst, t.count * sizeof(uint16_t), "the data of tensor '" + name + "'");
  }

  // A missing tensor counts as not half, which sends matrix() to read(), where find() reports it
  // by name.
  bool isHalf(const std::string& name) const {
    auto it = h_.tensors.find(name);
    return it != h_.tensors.end() && it->second.type == 1;
  }

  // Gives f32 whatever the file's precision. The vector is sized from the expected dims, which
  // read() then checks against the file before writing to it.
  std::vector<float> vec(const std::string& name, const std::vector<int64_t>& dims) {
    uint64_t count = 1;
    for (auto d : dims) count *= static_cast<uint64_t>(d);
    std::vector<float> v(count);
    read(name, dims, v.data());
    return v;
  }

  // Several tensors of [rows][cols] each (of the shape `dims`, innermost first; by default
  // [cols, rows]), stacked into one matrix: f16 when all of them are f16 in the file, else f32.
  WhisperMatrix matrix(const std::vector<std::string>& names, int rows, int cols, std::vector<int64_t> dims = {}) {
    WhisperMatrix m;
    m.rows = rows * static_cast<int>(names.size());
    m.cols = cols;
    const size_t part = static_cast<size_t>(rows) * static_cast<size_t>(cols);
    // A caller that passes its own dims must keep their product equal to rows * cols, the space
    // set aside for each part.
    if (dims.empty()) dims = {cols, rows};
    // One matrix has one precision, so a single f32 part makes the loader widen all the others.
    const bool half = std::all_of(names.begin(), names.end(), [&](const std::string& n) { return isHalf(n); });
    if (half)
      m.half.resize(part * names.size());
    else
      m.full.resize(part * names.size());
    for (size_t p = 0; p < names.size(); ++p) {
      if (half)
        readHalf(names[p], dims, m.half.data() + p * part);
      else
        read(names[p], dims, m.full.data() + p * part);
    }
    return m;
  }

  WhisperLayerNormWeights layerNorm(const std::string& prefix, int n) {
    return {vec(prefix + ".weight", {n}), vec(prefix + ".bias", {n})};
  }

  WhisperLinear linear(const std::string& prefix, int in, int out, bool bias = true) {
    WhisperLinear l;
    l.in = in;
    l.out = out;
    l.w = matrix({prefix + ".weight"}, out, in);
    // A layer without a bias gets zeros, so b has out entries either way.
    l.b = bias ? vec(prefix + ".bias", {out}) : std::vector<float>(static_cast<size_t>(out), 0.0f);
    return l;
  }

  // Concatenates the rows of several projections of one input ("query", "key", "value").
  WhisperLinear fused(const std::string& prefix, const std::vector<std::string>& parts, int n) {
    // Stacking lets one matrix product yield all the projections. For n = 384 and query, key,
    // value the matrix is 1152 x 384, with query in rows 0 to 383, key in 384 to 767 and value in
    // 768 to 1151; the order of parts therefore fixes where each result lies.
    WhisperLinear l;
    l.in = n;
    l.out = n * static_cast<int>(parts.size());
    std::vector<std::string> names;
    for (const auto& part : parts) names.push_back(prefix + "." + part + ".weight");
    l.w = matrix(names, n, n);
    // Starting from zeros leaves the key's stretch of the bias at zero when the file has none for
    // it.
    l.b.assign(static_cast<size_t>(l.out), 0.0f);
    for (size_t p = 0; p < parts.size(); ++p) {
      const std::string base = prefix + "." + parts[p];
      // The key projection has no bias.
      if (parts[p] != "key" || has(base + ".bias")) read(base + ".bias", {n}, l.b.data() + p * n);
    }
    return l;
  }

  bool has(const std::string& name) const { return h_.tensors.count(name) != 0; }

  // A conv1d kernel stored [out][in][3] becomes [out][3][in] (tap-major).
  WhisperLinear conv(const std::string& prefix, int in, int out) {
    WhisperLinear l;
    l.in = 3 * in;
    l.out = out;
    // Each output channel is one row of 3 * in values, still with the three taps of an input
    // channel side by side.
    const WhisperMatrix raw = matrix({prefix + ".weight"}, out, 3 * in, {3, in, out});  // [out][in][3]
    l.w.rows = out;
    l.w.cols = 3 * in;
    // Generic because the f16 and f32 vectors differ in type. With 80 inputs, output 0, channel 5,
    // tap 2 moves from index 5 * 3 + 2 = 17 to 2 * 80 + 5 = 165, so that all channels of one tap
    // are adjacent.
    auto reorder = [&](const auto& src, auto& dst) {
      dst.resize(src.size());
      for (int o = 0; o < out; ++o)
        for (int c = 0; c < in; ++c)
          for (int k = 0; k < 3; ++k)
            dst[(static_cast<size_t>(o) * 3 + k) * in + c] = src[(static_cast<size_t>(o) * in + c) * 3 + k];
    };
    if (raw.isHalf())
      reorder(raw.half, l.w.half);
    else
      reorder(raw.full, l.w.full);
    // The file stores this bias with an extra dimension of 1, which the shape comparison ignores.
    l.b = vec(prefix + ".bias", {1, out});
    return l;
  }

 private:
  Reader& r_;
  const Header& h_;
};

// Requires each tensor of the layout to be there with the right shape. Additional tensors are
// ignored, and the precision is not compared, since the loader takes f32 or f16 for any of them.
void checkTensors(Reader& r, const Header& h) {
  for (const auto& [name, dims, half] : whisperFileLayout(h.hp)) {
    auto it = h.tensors.find(name);
    if (it == h.tensors.end()) r.fail("lacks tensor '" + name + "'");
    if (squeezed(it->second.dims) != squeezed(dims))
      r.fail("has tensor '" + name + "' of shape " + shapeText(it->second.dims) + " where the hyper-parameters need " +
             shapeText(dims));
  }
}

}  // namespace

// Goes through the same checks as load() but reads no tensor data, so its cost hardly depends on
// the size of the weights.
void WhisperModel::validateFile(const std::string& path) {
  Reader r(path);
  checkTensors(r, readHeader(r));
}

std::shared_ptr<const WhisperModel> WhisperModel::load(const std::string& path) {
  Reader r(path);
  Header h = readHeader(r);
  // Runs before any weights are read, so an incomplete file fails early and not after much of it
  // has been loaded.
  checkTensors(r, h);
  auto m = std::make_shared<WhisperModel>();
  m->hparams = h.hp;
  // Only the filters and tokens are moved out; the tensor index must stay in h, because the loader
  // below refers to it.
  m->melFilters = std::move(h.melFilters);
  m->tokenBytes = std::move(h.tokens);
  const WhisperHparams& hp = m->hparams;
  TensorLoader t(r, h);

  const int na = hp.nAudioState;
  m->conv1 = t.conv("encoder.conv1", hp.nMels, na);
  m->conv2 = t.conv("encoder.conv2", na, na);
  m->encoderPositions = t.vec("encoder.positional_embedding", {na, hp.nAudioCtx});
  for (int i = 0; i < hp.nAudioLayer; ++i) {
    const std::string p = "encoder.blocks." + std::to_string(i);
    WhisperEncoderBlock b;
    b.attnLn = t.layerNorm(p + ".attn_ln", na);
    // The order query, key, value decides which rows belong to which projection, so code that
    // splits the product depends on it.
    b.qkv = t.fused(p + ".attn", {"query", "key", "value"}, na);
    b.out = t.linear(p + ".attn.out", na, na);
    b.mlpLn = t.layerNorm(p + ".mlp_ln", na);
    // The feed-forward part widens to four times the model width and back, for example 384 to 1536
    // to 384.
    b.fc1 = t.linear(p + ".mlp.0", na, 4 * na);
    b.fc2 = t.linear(p + ".mlp.2", 4 * na, na);
    m->encoderBlocks.push_back(std::move(b));
  }
  m->encoderLnPost = t.layerNorm("encoder.ln_post", na);

  const int nt = hp.nTextState;
  // One row per token, so a token's embedding is the row with its id.
  m->tokenEmbedding = t.matrix({"decoder.token_embedding.weight"}, hp.nVocab, nt);  // [nVocab][nt]
  m->decoderPositions = t.vec("decoder.positional_embedding", {nt, hp.nTextCtx});
  for (int i = 0; i < hp.nTextLayer; ++i) {
    const std::string p = "decoder.blocks." + std::to_string(i);
    WhisperDecoderBlock b;
    b.attnLn = t.layerNorm(p + ".attn_ln", nt);
    b.qkv = t.fused(p + ".attn", {"query", "key", "value"}, nt);
    b.out = t.linear(p + ".attn.out", nt, nt);
    b.crossLn = t.layerNorm(p + ".cross_attn_ln", nt);
    b.crossQ = t.linear(p + ".cross_attn.query", nt, nt);
    // Key and value are computed from the encoder's output, the query from the decoder's state;
    // with different inputs they cannot share one stacked matrix.
    b.crossKv = t.fused(p + ".cross_attn", {"key", "value"}, nt);
    b.crossOut = t.linear(p + ".cross_attn.out", nt, nt);
    b.mlpLn = t.layerNorm(p + ".mlp_ln", nt);
    b.fc1 = t.linear(p + ".mlp.0", nt, 4 * nt);
    b.fc2 = t.linear(p + ".mlp.2", 4 * nt, nt);
    m->decoderBlocks.push_back(std::move(b));
  }
  m->decoderLn = t.layerNorm("decoder.ln", nt);
  return m;
}

// Derives from the hyper-parameters the names and shapes that load() asks for, with dims innermost
// first. The two must change together: a tensor listed only here makes usable files fail the
// check, and one used only in load() is missed until its turn to be read.
std::vector<WhisperTensorLayout> whisperFileLayout(const WhisperHparams& hp) {
  std::vector<WhisperTensorLayout> out;
  const int64_t na = hp.nAudioState, nt = hp.nTextState;
  // The last member tells the two helpers apart: false for biases, norms and positions, true for
  // weight matrices and kernels.
  auto vector = [&](const std::string& name, std::vector<int64_t> dims) { out.push_back({name, std::move(dims), false}); };
  auto matrix = [&](const std::string& name, std::vector<int64_t> dims) { out.push_back({name, std::move(dims), true}); };
  auto ln = [&](const std::string& p, int64_t n) {
    vector(p + ".weight", {n});
    vector(p + ".bias", {n});
  };
  auto lin = [&](const std::string& p, int64_t in, int64_t o, bool bias = true) {
    matrix(p + ".weight", {in, o});
    if (bias) vector(p + ".bias", {o});
  };
  // Self-attention and cross-attention have the same four projections, so one helper lists both.
  // The key is listed without a bias, which fused() likewise accepts.
  auto attn = [&](const std::string& p, int64_t n) {
    lin(p + ".query", n, n);
    lin(p + ".key", n, n, false);
    lin(p + ".value", n, n);
    lin(p + ".out", n, n);
  };
  auto mlp = [&](const std::string& p, int64_t n) {
    lin(p + ".mlp.0", n, 4 * n);
    lin(p + ".mlp.2", 4 * n, n);
  };
  vector("encoder.positional_embedding", {na, hp.nAudioCtx});
  // Innermost first, so the kernel lies in the file as [out][in][3], the layout that conv()
  // reorders.
  matrix("encoder.conv1.weight", {3, hp.nMels, na});
  vector("encoder.conv1.bias", {1, na});
  matrix("encoder.conv2.weight", {3, na, na});
  vector("encoder.conv2.bias", {1, na});
  for (int i = 0; i < hp.nAudioLayer; ++i) {
    const std::string p = "encoder.blocks." + std::to_string(i);
    attn(p + ".attn", na);
    ln(p + ".attn_ln", na);
    mlp(p, na);
    ln(p + ".mlp_ln", na);
  }
  ln("encoder.ln_post", na);
  vector("decoder.positional_embedding", {nt, hp.nTextCtx});
  matrix("decoder.token_embedding.weight", {nt, hp.nVocab});
  for (int i = 0; i < hp.nTextLayer; ++i) {
    const std::string p = "decoder.blocks." + std::to_string(i);
    attn(p + ".attn", nt);
    ln(p + ".attn_ln", nt);
    attn(p + ".cross_attn", nt);
    ln(p + ".cross_attn_ln", nt);
    mlp(p, nt);
    ln(p + ".mlp_ln", nt);
  }
  ln("decoder.ln", nt);
  return out;
}

// Copies rows begin up to but not including end as f32. dst needs room for (end - begin) * cols
// values, and the range is not checked: rows 2 to 5 of 384 columns are 1152 values starting at
// index 768.
void WhisperMatrix::widenRows(size_t begin, size_t end, float* dst) const {
  const size_t c = static_cast<size_t>(cols);
  if (isHalf())
    whisperkernels::widen(half.data() + begin * c, dst, (end - begin) * c);
  else
    std::copy(full.begin() + static_cast<long>(begin * c), full.begin() + static_cast<long>(end * c), dst);
}

// Adds up the weights and mel filters but not the token strings or the containers' own overhead. A
// weight added to a block must be added here too, or it is left out of the total.
size_t WhisperModel::weightBytes() const {
  size_t n = (melFilters.size() + encoderPositions.size() + decoderPositions.size()) * sizeof(float) + tokenEmbedding.bytes();
  // Both helpers add to n by reference, so calling them is all the loops below have to do.
  auto lin = [&](const WhisperLinear& l) { n += l.w.bytes() + l.b.size() * sizeof(float); };
  auto ln = [&](const WhisperLayerNormWeights& l) { n += (l.g.size() + l.b.size()) * sizeof(float); };
  lin(conv1);
  lin(conv2);
  for (const auto& b : encoderBlocks) {
    ln(b.attnLn), lin(b.qkv), lin(b.out), ln(b.mlpLn), lin(b.fc1), lin(b.fc2);
  }
  ln(encoderLnPost);
  for (const auto& b : decoderBlocks) {
    // Decoder blocks count the cross-attention weights besides those that encoder blocks have.
    ln(b.attnLn), lin(b.qkv), lin(b.out), ln(b.crossLn), lin(b.crossQ), lin(b.crossKv), lin(b.crossOut);
    ln(b.mlpLn), lin(b.fc1), lin(b.fc2);
  }
  ln(decoderLn);
  return n;
}
