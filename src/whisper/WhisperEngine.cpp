#include "whisper/WhisperEngine.h"

#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <numeric>

#include "whisper/WhisperKernels.h"

namespace wk = whisperkernels;

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Fills rows [begin, end) of a matrix of `width` columns with the bias, so that a product with
// beta 1 adds the bias as it writes (no separate pass, and OpenBLAS skips its own pass over C).
void fillRows(float* m, size_t begin, size_t end, const float* bias, size_t width) {
  for (size_t r = begin; r < end; ++r) std::memcpy(m + r * width, bias, width * sizeof(float));
}

// C[m][n] = A[m][k] · B[n][k]^T + beta C
void gemmNT(int m, int n, int k, const float* a, int lda, const float* b, int ldb, float* c, int ldc,
            float beta = 0.0f) {
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, n, k, 1.0f, a, lda, b, ldb, beta, c, ldc);
}

// C[m][n] = A[m][k] · B[k][n]
void gemmNN(int m, int n, int k, const float* a, int lda, const float* b, int ldb, float* c, int ldc) {
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, m, n, k, 1.0f, a, lda, b, ldb, 0.0f, c, ldc);
}

inline void storeValues(const float* src, float* dst, size_t n) { std::memcpy(dst, src, n * sizeof(float)); }
inline void storeValues(const float* src, uint16_t* dst, size_t n) { wk::narrow(src, dst, n); }

// The engine's products run single-threaded inside the tasks of its own pool. OpenBLAS's thread
// count is a setting of the whole process, so it is set once, before the first engine runs a
// product, and never changed again: every engine needs the same value, so no engine can find it
// changed while it works, and OpenBLAS's own threads (started when the library loads) never get
// work and stay asleep. Nothing else in the application calls OpenBLAS.
void useSingleThreadedBlas() {
  static std::once_flag once;
  std::call_once(once, [] { openblas_set_num_threads(1); });
}

// Rows of the decoder's products handled together, so that a block of weight rows stays in
// the core's cache while it is applied to every token of a pass.
constexpr size_t kRowBlock = 16;
// The most parts that the keys of one attention head are split into.
constexpr size_t kMaxParts = 16;

}  // namespace

WhisperEngine::WhisperEngine(std::shared_ptr<const WhisperModel> model, int threads)
    : model_(std::move(model)),
      vocabulary_(model_->hparams.nVocab, model_->tokenBytes),
      pool_(threads) {
  useSingleThreadedBlas();
  const WhisperHparams& hp = model_->hparams;
  // The self-attention cache is not initialised: only the positions a decoding reaches are
  // written (and become resident), and only written positions are read.
  const size_t perLayer = static_cast<size_t>(hp.nTextCtx) * static_cast<size_t>(hp.nTextState);
  self_.resize(static_cast<size_t>(hp.nTextLayer));
  for (auto& cache : self_) {
    cache.k.reset(new float[perLayer]);
    cache.v.reset(new float[perLayer]);
    cache.capacity = static_cast<size_t>(hp.nTextCtx);
  }
  cross_.resize(static_cast<size_t>(hp.nTextLayer));
}

WhisperEngine::~WhisperEngine() = default;

WhisperMel WhisperEngine::logMel(const float* samples, size_t count) {
  WhisperThreadPool::Busy busy(pool_);
  return whisperLogMel(samples, count, model_->melFilters, model_->hparams.nMels, &pool_);
}

double WhisperEngine::encoderFlops(const WhisperHparams& hp) {
  const double ctx = hp.nAudioCtx, n = hp.nAudioState, frames = 2.0 * hp.nAudioCtx;
  double flops = 2 * frames * n * 3 * hp.nMels + 2 * ctx * n * 3 * n;
  const double perLayer = 2 * ctx * 3 * n * n      // query, key, value
                          + 2 * 2 * ctx * ctx * n  // scores and weighted values
                          + 2 * ctx * n * n        // output projection
                          + 2 * 2 * ctx * n * 4 * n;  // MLP
  return flops + perLayer * hp.nAudioLayer;
}

size_t WhisperEngine::decodeStepBytes(int position) const {
  const WhisperModel& m = *model_;
  const WhisperHparams& hp = m.hparams;
  size_t bytes = m.tokenEmbedding.bytes() + static_cast<size_t>(hp.nTextState) * sizeof(float);  // positional row
  auto lin = [&](const WhisperLinear& l) { bytes += l.w.bytes() + l.b.size() * sizeof(float); };
  auto ln = [&](const WhisperLayerNormWeights& l) { bytes += (l.g.size() + l.b.size()) * sizeof(float); };
  for (const auto& b : m.decoderBlocks) {
    ln(b.attnLn), lin(b.qkv), lin(b.out), ln(b.crossLn), lin(b.crossQ), lin(b.crossOut), ln(b.mlpLn), lin(b.fc1),
        lin(b.fc2);
  }
  ln(m.decoderLn);
  const size_t layers = m.decoderBlocks.size(), nt = static_cast<size_t>(hp.nTextState);
  bytes += layers * 2 * static_cast<size_t>(hp.nAudioCtx) * nt * sizeof(CrossValue);
  bytes += layers * 2 * static_cast<size_t>(position + 1) * nt * sizeof(float);
  return bytes;
}

// ---------------------------------------------------------------------------------------------
// Encoder

// Runs fn(begin, end) over [0, rows) in one block per thread.
void WhisperEngine::rowBlocks(size_t rows, const std::function<void(size_t, size_t)>& fn) {
  const size_t threads = static_cast<size_t>(pool_.size());
  pool_.parallelFor(rows, fn, (rows + threads - 1) / threads);
}

// Where sgemm finds each matrix in f32: the model's own values for an f32 matrix; for an f16 one
// a copy widened (by all threads) into widened_, which holds one such set at a time.
std::vector<const float*> WhisperEngine::widenForSgemm(const std::vector<const WhisperMatrix*>& matrices) {
  constexpr size_t kBlockRows = 64;
  struct Work {
    const WhisperMatrix* m;
    size_t offset;      // in widened_
    size_t firstBlock;  // the first of its blocks of rows
  };
  std::vector<Work> work;
  size_t total = 0, blocks = 0;
  for (const WhisperMatrix* m : matrices)
    if (m->isHalf()) {
      work.push_back({m, total, blocks});
      total += m->half.size();
      blocks += (static_cast<size_t>(m->rows) + kBlockRows - 1) / kBlockRows;
    }
  if (widened_.size() < total) widened_.resize(total);
  std::vector<const float*> out;
  for (size_t i = 0, next = 0; i < matrices.size(); ++i)
    out.push_back(matrices[i]->isHalf() ? widened_.data() + work[next++].offset : matrices[i]->full.data());
  pool_.parallelFor(blocks, [&](size_t b, size_t e) {
    for (size_t block = b; block < e; ++block) {
      const auto it = std::prev(std::upper_bound(work.begin(), work.end(), block,
                                                 [](size_t value, const Work& w) { return value < w.firstBlock; }));
      const size_t cols = static_cast<size_t>(it->m->cols);
      const size_t r0 = (block - it->firstBlock) * kBlockRows;
      const size_t r1 = std::min(static_cast<size_t>(it->m->rows), r0 + kBlockRows);
      it->m->widenRows(r0, r1, widened_.data() + it->offset + r0 * cols);
    }
  });
  return out;
}

// The convolutions, as products: conv1 (kernel 3, padding 1) and conv2 (kernel 3, stride 2,
// padding 1), each followed by GELU, then the positional embedding, into x_.
void WhisperEngine::convolutions(const WhisperMel& mel, size_t firstFrame) {
  const WhisperModel& m = *model_;
  const WhisperHparams& hp = m.hparams;
  const int ctx = hp.nAudioCtx, frames = 2 * hp.nAudioCtx, nMels = hp.nMels, n = hp.nAudioState;
  const size_t un = static_cast<size_t>(n), uctx = static_cast<size_t>(ctx);
  const std::vector<const float*> w = widenForSgemm({&m.conv1.w, &m.conv2.w});

  // conv1: cols[t][k * nMels + c] = mel[c][t + k - 1].
  const size_t colsWidth1 = 3 * static_cast<size_t>(nMels);
  cols_.resize(static_cast<size_t>(frames) * colsWidth1);
  conv1Out_.resize(static_cast<size_t>(frames) * un);
  rowBlocks(static_cast<size_t>(frames), [&](size_t b, size_t e) {
    for (size_t t = b; t < e; ++t) {
      float* row = cols_.data() + t * colsWidth1;
      for (int k = 0; k < 3; ++k) {
        const long long local = static_cast<long long>(t) + k - 1;
        const size_t f = firstFrame + static_cast<size_t>(local);
        const bool inside = local >= 0 && local < frames && f < mel.nFrames && nMels == mel.nMels;
        for (int c = 0; c < nMels; ++c)
          row[k * nMels + c] = inside ? mel.data[static_cast<size_t>(c) * mel.nFrames + f] : 0.0f;
      }
    }
    fillRows(conv1Out_.data(), b, e, m.conv1.b.data(), un);
    gemmNT(static_cast<int>(e - b), n, 3 * nMels, cols_.data() + b * colsWidth1, 3 * nMels, w[0], 3 * nMels,
           conv1Out_.data() + b * un, n, 1.0f);
    for (size_t t = b; t < e; ++t) wk::gelu(conv1Out_.data() + t * un, un);
  });

  // conv2 (stride 2): cols[t][k * n + c] = conv1Out[2t + k - 1][c].
  cols_.resize(uctx * 3 * un);
  x_.resize(uctx * un);
  rowBlocks(uctx, [&](size_t b, size_t e) {
    for (size_t t = b; t < e; ++t)
      for (int k = 0; k < 3; ++k) {
        const long long src = 2 * static_cast<long long>(t) + k - 1;
        float* dst = cols_.data() + (t * 3 + static_cast<size_t>(k)) * un;
        if (src < 0 || src >= frames)
          std::fill(dst, dst + un, 0.0f);
        else
          std::memcpy(dst, conv1Out_.data() + static_cast<size_t>(src) * un, un * sizeof(float));
      }
    fillRows(x_.data(), b, e, m.conv2.b.data(), un);
    gemmNT(static_cast<int>(e - b), n, 3 * n, cols_.data() + b * 3 * un, 3 * n, w[1], 3 * n, x_.data() + b * un, n, 1.0f);
    for (size_t t = b; t < e; ++t) {
      float* row = x_.data() + t * un;
      wk::gelu(row, un);
      wk::addBias(row, m.encoderPositions.data() + t * un, un);
    }
  });
}

// Self-attention of the encoder over qkv_ into attn_. The products are small (a block of query
// rows of one head), so each task runs them on one thread; the tasks themselves are spread over
// the pool. OpenBLAS packs the head's keys and values again for every block, so blocks of 128
// query rows (scores of 128 x 1500 floats) measured faster than smaller ones that fit the core's
// own cache.
void WhisperEngine::selfAttention(int heads, int hd, float scale) {
  const int ctx = model_->hparams.nAudioCtx, n = model_->hparams.nAudioState;
  const size_t uctx = static_cast<size_t>(ctx), un = static_cast<size_t>(n);
  constexpr size_t kBlock = 128;
  const size_t blocks = (uctx + kBlock - 1) / kBlock;
  pool_.parallelFor(static_cast<size_t>(heads) * blocks, [&](size_t begin, size_t end) {
    thread_local std::vector<float> scores;
    scores.resize(kBlock * uctx);
    for (size_t task = begin; task < end; ++task) {
      const size_t h = task / blocks, r0 = (task % blocks) * kBlock;
      const int rows = static_cast<int>(std::min(kBlock, uctx - r0));
      const float* q = qkv_.data() + r0 * 3 * un + h * static_cast<size_t>(hd);
      const float* k = qkv_.data() + un + h * static_cast<size_t>(hd);
      const float* v = k + un;
      gemmNT(rows, ctx, hd, q, 3 * n, k, 3 * n, scores.data(), ctx);
      for (int r = 0; r < rows; ++r) wk::softmax(scores.data() + static_cast<size_t>(r) * uctx, uctx, scale);
      gemmNN(rows, hd, ctx, scores.data(), ctx, v, 3 * n, attn_.data() + r0 * un + h * static_cast<size_t>(hd), n);
    }
  });
}

// One pre-LayerNorm residual block: self-attention, then the MLP. The stages run in blocks of
// rows, each block on one thread from bias to GELU to layer norm, so the element-wise work stays
// next to the products.
void WhisperEngine::encoderBlock(const WhisperEncoderBlock& blk) {
  const WhisperHparams& hp = model_->hparams;
  const int n = hp.nAudioState, heads = hp.nAudioHead, hd = n / heads;
  const size_t un = static_cast<size_t>(n), uctx = static_cast<size_t>(hp.nAudioCtx);
  const std::vector<const float*> w = widenForSgemm({&blk.qkv.w, &blk.out.w, &blk.fc1.w, &blk.fc2.w});
  // The biases ride along with the passes that touch the rows anyway: the projection's bias
  // is the product's starting value, and the residual stream x takes the output projection's
  // bias here and the MLP's second bias after its layer norm, before the products add into it.
  rowBlocks(uctx, [&](size_t b, size_t e) {
    for (size_t t = b; t < e; ++t) {
      float* x = x_.data() + t * un;
      wk::layerNorm(x, xn_.data() + t * un, un, blk.attnLn.g.data(), blk.attnLn.b.data());
      wk::addBias(x, blk.out.b.data(), un);
    }
    fillRows(qkv_.data(), b, e, blk.qkv.b.data(), 3 * un);
    gemmNT(static_cast<int>(e - b), 3 * n, n, xn_.data() + b * un, n, w[0], n, qkv_.data() + b * 3 * un, 3 * n, 1.0f);
  });
  selfAttention(heads, hd, 1.0f / std::sqrt(static_cast<float>(hd)));
  rowBlocks(uctx, [&](size_t b, size_t e) {
    const int rows = static_cast<int>(e - b);
    float* x = x_.data() + b * un;
    float* xn = xn_.data() + b * un;
    float* h = mlp_.data() + b * 4 * un;
    gemmNT(rows, n, n, attn_.data() + b * un, n, w[1], n, x, n, 1.0f);
    for (size_t t = 0; t < e - b; ++t) {
      wk::layerNorm(x + t * un, xn + t * un, un, blk.mlpLn.g.data(), blk.mlpLn.b.data());
      wk::addBias(x + t * un, blk.fc2.b.data(), un);
    }
    fillRows(h, 0, e - b, blk.fc1.b.data(), 4 * un);
    gemmNT(rows, 4 * n, n, xn, n, w[2], n, h, 4 * n, 1.0f);
    for (size_t t = 0; t < e - b; ++t) wk::gelu(h + t * 4 * un, 4 * un);
    gemmNT(rows, n, 4 * n, h, 4 * n, w[3], 4 * n, x, n, 1.0f);
  });
}

// The decoder's cross-attention keys and values for the window, per layer: the products in
// blocks of rows, then each head's keys and values moved into their own contiguous block.
void WhisperEngine::crossKeysValues() {
  const WhisperModel& m = *model_;
  const WhisperHparams& hp = m.hparams;
  const size_t ctx = static_cast<size_t>(hp.nAudioCtx), nt = static_cast<size_t>(hp.nTextState);
  const size_t heads = static_cast<size_t>(hp.nTextHead), hd = nt / heads;
  for (size_t l = 0; l < m.decoderBlocks.size(); ++l) {
    const WhisperLinear& kv = m.decoderBlocks[l].crossKv;
    HeadCache<CrossValue>& cache = cross_[l];
    if (!cache.k) {
      cache.k.reset(new CrossValue[ctx * nt]);
      cache.v.reset(new CrossValue[ctx * nt]);
      cache.capacity = ctx;
    }
    const float* w = widenForSgemm({&kv.w})[0];
    rowBlocks(ctx, [&](size_t b, size_t e) {
      thread_local std::vector<float> rows;
      rows.resize((e - b) * 2 * nt);
      fillRows(rows.data(), 0, e - b, kv.b.data(), 2 * nt);
      gemmNT(static_cast<int>(e - b), static_cast<int>(2 * nt), static_cast<int>(nt), encOut_.data() + b * nt,
             static_cast<int>(nt), w, static_cast<int>(nt), rows.data(), static_cast<int>(2 * nt), 1.0f);
      for (size_t t = b; t < e; ++t)
        for (size_t h = 0; h < heads; ++h) {
          const float* row = rows.data() + (t - b) * 2 * nt + h * hd;
          storeValues(row, cache.k.get() + (h * ctx + t) * hd, hd);
          storeValues(row + nt, cache.v.get() + (h * ctx + t) * hd, hd);
        }
    });
  }
}

const std::vector<float>& WhisperEngine::encode(const WhisperMel& mel, size_t firstFrame) {
  WhisperThreadPool::Busy busy(pool_);
  encoded_ = false;  // until this window's keys and values are complete
  const auto start = Clock::now();
  const WhisperModel& m = *model_;
  const WhisperHparams& hp = m.hparams;
  const size_t un = static_cast<size_t>(hp.nAudioState), uctx = static_cast<size_t>(hp.nAudioCtx);
  convolutions(mel, firstFrame);
  xn_.resize(uctx * un);
  qkv_.resize(uctx * 3 * un);
  attn_.resize(uctx * un);
  mlp_.resize(uctx * 4 * un);
  for (const WhisperEncoderBlock& blk : m.encoderBlocks) encoderBlock(blk);
  encOut_.resize(uctx * un);
  rowBlocks(uctx, [&](size_t b, size_t e) {
    for (size_t t = b; t < e; ++t)
      wk::layerNorm(x_.data() + t * un, encOut_.data() + t * un, un, m.encoderLnPost.g.data(), m.encoderLnPost.b.data());
  });
  timings_.encoderMs = msSince(start);

  const auto crossStart = Clock::now();
  crossKeysValues();
  timings_.crossKvMs = msSince(crossStart);
  encoded_ = true;
  return encOut_;
}

// ---------------------------------------------------------------------------------------------
// Decoder

// y = W x (+ bias) for each of the n rows of x ([n][cols] into [n][rows]): stored, added to y,
// or through GELU. The weight rows are spread over the threads, two contiguous blocks per
// thread: long enough runs for the hardware prefetcher, and some balance when a thread falls
// behind.
void WhisperEngine::project(const WhisperMatrix& w, const float* bias, const float* x, int n, float* y, RowOutput how) {
  const size_t rows = static_cast<size_t>(w.rows), cols = static_cast<size_t>(w.cols);
  const size_t threads = static_cast<size_t>(pool_.size());
  pool_.parallelFor(
      rows,
      [&](size_t b, size_t e) {
        float sum[kRowBlock];
        for (size_t r0 = b; r0 < e; r0 += kRowBlock) {
          const size_t count = std::min(kRowBlock, e - r0);
          for (int i = 0; i < n; ++i) {
            const float* xi = x + static_cast<size_t>(i) * cols;
            float* yi = y + static_cast<size_t>(i) * rows + r0;
            float* dst = how == RowOutput::add ? sum : yi;
            if (w.isHalf())
              wk::matVec(w.half.data() + r0 * cols, cols, count, cols, xi, dst);
            else
              wk::matVec(w.full.data() + r0 * cols, cols, count, cols, xi, dst);
            if (how == RowOutput::gelu) {
              wk::biasGelu(yi, bias + r0, count);
            } else {
              if (bias) wk::addBias(dst, bias + r0, count);
              if (how == RowOutput::add) wk::addBias(yi, sum, count);
            }
          }
        }
      },
      std::max(kRowBlock, (rows + 2 * threads - 1) / (2 * threads)));
}

// Attention of the n queries (head h of query i at q + i * qStride + h * headDim) over a cache,
// into out ([n][nTextState]). Causal: query i sees the positions up to nPast + i; otherwise all
// of the cache. The tasks are (query, head, part of the keys): the parts keep every thread busy
// when the heads do not divide evenly among the threads; each part's softmax is then rescaled to
// the maximum over all parts and summed.
template <typename T>
void WhisperEngine::attend(const HeadCache<T>& cache, const float* q, size_t qStride, int n, int nPast, bool causal,
                           float* out) {
  const WhisperHparams& hp = model_->hparams;
  const size_t nt = static_cast<size_t>(hp.nTextState), heads = static_cast<size_t>(hp.nTextHead), hd = nt / heads;
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  const size_t queries = static_cast<size_t>(n), threads = static_cast<size_t>(pool_.size());
  size_t parts = 1;
  if (!causal) {
    parts = threads / std::gcd(queries * heads, threads);
    parts = std::max<size_t>(1, std::min({parts, cache.capacity / 64, kMaxParts}));
  }
  const size_t tasks = queries * heads * parts, partSize = hd + 2;
  if (parts > 1) partials_.resize(tasks * partSize);
  pool_.parallelFor(tasks, [&](size_t begin, size_t end) {
    thread_local std::vector<float> scores;
    for (size_t task = begin; task < end; ++task) {
      const size_t i = task / (heads * parts), h = (task / parts) % heads, part = task % parts;
      const size_t len = causal ? static_cast<size_t>(nPast) + i + 1 : cache.capacity;
      const size_t j0 = len * part / parts, j1 = len * (part + 1) / parts;
      scores.resize(j1 - j0);
      const T* k = cache.k.get() + (h * cache.capacity + j0) * hd;
      const T* v = cache.v.get() + (h * cache.capacity + j0) * hd;
      wk::matVec(k, hd, j1 - j0, hd, q + i * qStride + h * hd, scores.data());
      const float max = wk::maxOf(scores.data(), j1 - j0);
      const float sum = wk::expShifted(scores.data(), j1 - j0, scale, max);
      float* o = parts > 1 ? partials_.data() + task * partSize + 2 : out + i * nt + h * hd;
      std::fill(o, o + hd, 0.0f);
      wk::weightedRows(v, hd, j1 - j0, hd, scores.data(), o);
      if (parts == 1) {
        const float inv = 1.0f / sum;
        for (size_t d = 0; d < hd; ++d) o[d] *= inv;
      } else {
        o[-2] = max;
        o[-1] = sum;
      }
    }
  });
  if (parts == 1) return;
  for (size_t qh = 0; qh < queries * heads; ++qh) {
    const float* p = partials_.data() + qh * parts * partSize;
    float max = -std::numeric_limits<float>::infinity();
    for (size_t part = 0; part < parts; ++part) max = std::max(max, p[part * partSize]);
    float factors[kMaxParts], total = 0.0f;
    for (size_t part = 0; part < parts; ++part) {
      factors[part] = std::exp((p[part * partSize] - max) * scale);
      total += factors[part] * p[part * partSize + 1];
    }
    float* o = out + (qh / heads) * nt + (qh % heads) * hd;
    for (size_t d = 0; d < hd; ++d) {
      float s = 0.0f;
      for (size_t part = 0; part < parts; ++part) s += factors[part] * p[part * partSize + 2 + d];
      o[d] = s / total;
    }
  }
}

void WhisperEngine::layerNormRows(const WhisperLayerNormWeights& ln, int n) {
  const size_t nt = static_cast<size_t>(model_->hparams.nTextState);
  for (size_t i = 0; i < static_cast<size_t>(n); ++i)
    wk::layerNorm(dx_.data() + i * nt, dxn_.data() + i * nt, nt, ln.g.data(), ln.b.data());
}

void WhisperEngine::decoderPass(const int* tokens, int n, int nPast, bool allLogits) {
  const WhisperModel& m = *model_;
  const WhisperHparams& hp = m.hparams;
  const size_t nt = static_cast<size_t>(hp.nTextState), heads = static_cast<size_t>(hp.nTextHead), hd = nt / heads;
  const size_t un = static_cast<size_t>(n);
  if (nPast + n > hp.nTextCtx) throw WhisperError("Whisper decoder ran past its context");

  dx_.resize(un * nt);
  dxn_.resize(un * nt);
  dqkv_.resize(un * 3 * nt);
  dq_.resize(un * nt);
  dattn_.resize(un * nt);
  dmlp_.resize(un * 4 * nt);
  for (size_t i = 0; i < un; ++i) {
    const int tok = tokens[i];
    if (tok < 0 || tok >= hp.nVocab) throw WhisperError("token id " + std::to_string(tok) + " is out of range");
    m.tokenEmbedding.widenRows(static_cast<size_t>(tok), static_cast<size_t>(tok) + 1, dx_.data() + i * nt);
    wk::addBias(dx_.data() + i * nt, m.decoderPositions.data() + (static_cast<size_t>(nPast) + i) * nt, nt);
  }

  for (size_t l = 0; l < m.decoderBlocks.size(); ++l) {
    const WhisperDecoderBlock& blk = m.decoderBlocks[l];
    HeadCache<float>& cache = self_[l];

    // Causal self-attention, the new keys and values appended to the cache first.
    layerNormRows(blk.attnLn, n);
    project(blk.qkv.w, blk.qkv.b.data(), dxn_.data(), n, dqkv_.data(), RowOutput::store);
    for (size_t i = 0; i < un; ++i) {
      const size_t pos = static_cast<size_t>(nPast) + i;
      for (size_t h = 0; h < heads; ++h) {
        const float* row = dqkv_.data() + i * 3 * nt + h * hd;
        std::memcpy(cache.k.get() + (h * cache.capacity + pos) * hd, row + nt, hd * sizeof(float));
        std::memcpy(cache.v.get() + (h * cache.capacity + pos) * hd, row + 2 * nt, hd * sizeof(float));
      }
    }
    attend(cache, dqkv_.data(), 3 * nt, n, nPast, true, dattn_.data());
    project(blk.out.w, blk.out.b.data(), dattn_.data(), n, dx_.data(), RowOutput::add);

    // Cross-attention on the window's encoder output.
    layerNormRows(blk.crossLn, n);
    project(blk.crossQ.w, blk.crossQ.b.data(), dxn_.data(), n, dq_.data(), RowOutput::store);
    attend(cross_[l], dq_.data(), nt, n, nPast, false, dattn_.data());
    project(blk.crossOut.w, blk.crossOut.b.data(), dattn_.data(), n, dx_.data(), RowOutput::add);

    layerNormRows(blk.mlpLn, n);
    project(blk.fc1.w, blk.fc1.b.data(), dxn_.data(), n, dmlp_.data(), RowOutput::gelu);
    project(blk.fc2.w, blk.fc2.b.data(), dmlp_.data(), n, dx_.data(), RowOutput::add);
  }

  const int first = allLogits ? 0 : n - 1;
  const int rows = n - first;
  for (int i = first; i < n; ++i) {
    const size_t r = static_cast<size_t>(i) * nt;
    wk::layerNorm(dx_.data() + r, dxn_.data() + r, nt, m.decoderLn.g.data(), m.decoderLn.b.data());
  }
  logits_.resize(static_cast<size_t>(rows) * static_cast<size_t>(hp.nVocab));
  project(m.tokenEmbedding, nullptr, dxn_.data() + static_cast<size_t>(first) * nt, rows, logits_.data(),
          RowOutput::store);
}

std::vector<float> WhisperEngine::forcedLogits(const std::vector<int>& tokens) {
  if (!encoded_) throw WhisperError("Whisper decoder used before the encoder");
  if (tokens.empty()) return {};
  if (tokens.size() > static_cast<size_t>(model_->hparams.nTextCtx))
    throw WhisperError("too many tokens for the decoder's context");
  WhisperThreadPool::Busy busy(pool_);
  decoderPass(tokens.data(), static_cast<int>(tokens.size()), 0, true);
  return logits_;
}

std::vector<int> WhisperEngine::decodeGreedy() {
  if (!encoded_) throw WhisperError("Whisper decoder used before the encoder");
  WhisperThreadPool::Busy busy(pool_);
  const WhisperHparams& hp = model_->hparams;
  const std::vector<int> prompt = vocabulary_.initialTokens();
  const int sampleLen = hp.nTextCtx / 2;
  const auto& suppress = vocabulary_.suppressEveryStep();
  const auto suppressFirst = vocabulary_.suppressFirstStepAlso();
  const float negInf = -std::numeric_limits<float>::infinity();

  timings_.tokenMs.clear();
  auto start = Clock::now();
  decoderPass(prompt.data(), static_cast<int>(prompt.size()), 0, false);
  timings_.tokenMs.push_back(msSince(start));
  int nPast = static_cast<int>(prompt.size());

  std::vector<int> sampled;
  for (int step = 0; step < sampleLen; ++step) {
    for (int t : suppress) logits_[static_cast<size_t>(t)] = negInf;
    if (step == 0)
      for (int t : suppressFirst) logits_[static_cast<size_t>(t)] = negInf;
    const int best = static_cast<int>(std::max_element(logits_.begin(), logits_.end()) - logits_.begin());
    if (best == vocabulary_.eot()) break;
    sampled.push_back(best);
    if (step + 1 == sampleLen || nPast + 1 > hp.nTextCtx) break;
    start = Clock::now();
    decoderPass(&best, 1, nPast, false);
    timings_.tokenMs.push_back(msSince(start));
    ++nPast;
  }
  return sampled;
}

std::vector<WhisperWindowResult> WhisperEngine::transcribeWindows(const float* samples, size_t count) {
  timings_ = {};
  std::vector<WhisperWindowResult> results;
  if (count == 0) return results;
  for (size_t i = 0; i < count; ++i)
    if (!std::isfinite(samples[i])) throw WhisperError("the audio holds samples that are not finite numbers");
  WhisperThreadPool::Busy busy(pool_);
  const auto start = Clock::now();
  const WhisperMel mel = logMel(samples, count);
  timings_.melMs = msSince(start);
  for (size_t first = 0; first < mel.contentFrames(); first += WhisperMel::kWindowFrames) {
    encode(mel, first);
    WhisperWindowResult r;
    r.firstFrame = first;
    r.tokens = decodeGreedy();
    r.text = vocabulary_.text(r.tokens);
    results.push_back(std::move(r));
  }
  return results;
}

std::vector<std::string> WhisperEngine::transcribe(const std::vector<float>& samples) {
  std::vector<std::string> texts;
  for (auto& r : transcribeWindows(samples.data(), samples.size()))
    if (!r.text.empty()) texts.push_back(std::move(r.text));
  return texts;
}
