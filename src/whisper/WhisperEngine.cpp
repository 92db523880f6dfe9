#include "whisper/WhisperEngine.h"

#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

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

}  // namespace

WhisperEngine::WhisperEngine(std::shared_ptr<const WhisperModel> model, int threads)
    : model_(std::move(model)),
      vocabulary_(model_->hparams.nVocab, model_->tokenBytes),
      pool_(threads) {
  if (threads > 0) openblas_set_num_threads(threads);
  const WhisperHparams& hp = model_->hparams;
  crossKv_.resize(static_cast<size_t>(hp.nTextLayer));
  selfK_.assign(static_cast<size_t>(hp.nTextLayer),
                std::vector<float>(static_cast<size_t>(hp.nTextCtx) * hp.nTextState));
  selfV_ = selfK_;
}

WhisperMel WhisperEngine::logMel(const float* samples, size_t count) {
  return whisperLogMel(samples, count, model_->melFilters, model_->hparams.nMels, &pool_);
}

void WhisperEngine::linear(const float* x, int rows, const WhisperLinear& l, float* y, bool accumulate) {
  const float beta = accumulate ? 1.0f : 0.0f;
  if (rows == 1)
    cblas_sgemv(CblasRowMajor, CblasNoTrans, l.out, l.in, 1.0f, l.w.data(), l.in, x, 1, beta, y, 1);
  else
    gemmNT(rows, l.out, l.in, x, l.in, l.w.data(), l.in, y, l.out, beta);
  const size_t out = static_cast<size_t>(l.out);
  pool_.parallelFor(
      static_cast<size_t>(rows),
      [&](size_t b, size_t e) {
        for (size_t r = b; r < e; ++r) wk::addBias(y + r * out, l.b.data(), out);
      },
      16);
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

// Self-attention of the encoder over qkv_ into attn_. The products are small (a block of query
// rows of one head), so each task runs them on one thread; the tasks themselves are spread over
// the pool (OpenBLAS is single-threaded meanwhile, see encode()). OpenBLAS packs the head's keys
// and values again for every block, so blocks of 128 query rows (scores of 128 x 1500 floats)
// measured faster than smaller ones that fit the core's own cache.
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

// Runs fn(begin, end) over [0, rows) in one block per thread.
void WhisperEngine::rowBlocks(size_t rows, const std::function<void(size_t, size_t)>& fn) {
  const size_t threads = static_cast<size_t>(pool_.size());
  pool_.parallelFor(rows, fn, (rows + threads - 1) / threads);
}

// The encoder runs in blocks of rows (frames), each block on one thread from bias to GELU to
// layer norm, with OpenBLAS single-threaded inside the blocks: this keeps the element-wise work
// next to the products and spares the hand-overs between two sets of threads.
const std::vector<float>& WhisperEngine::encode(const WhisperMel& mel, size_t firstFrame) {
  const auto start = Clock::now();
  const WhisperModel& m = *model_;
  const WhisperHparams& hp = m.hparams;
  const int ctx = hp.nAudioCtx, frames = 2 * hp.nAudioCtx, nMels = hp.nMels, n = hp.nAudioState;
  const size_t un = static_cast<size_t>(n), uctx = static_cast<size_t>(ctx);
  const int blasThreads = openblas_get_num_threads();
  openblas_set_num_threads(1);
  struct RestoreThreads {
    int count;
    ~RestoreThreads() { openblas_set_num_threads(count); }
  } restore{blasThreads};

  // conv1 as a product: cols[t][k * nMels + c] = mel[c][t + k - 1].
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
    gemmNT(static_cast<int>(e - b), n, 3 * nMels, cols_.data() + b * colsWidth1, 3 * nMels, m.conv1.w.data(), 3 * nMels,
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
    gemmNT(static_cast<int>(e - b), n, 3 * n, cols_.data() + b * 3 * un, 3 * n, m.conv2.w.data(), 3 * n,
           x_.data() + b * un, n, 1.0f);
    for (size_t t = b; t < e; ++t) {
      float* row = x_.data() + t * un;
      wk::gelu(row, un);
      wk::addBias(row, m.encoderPositions.data() + t * un, un);
    }
  });

  const int heads = hp.nAudioHead, hd = n / heads;
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  xn_.resize(uctx * un);
  qkv_.resize(uctx * 3 * un);
  attn_.resize(uctx * un);
  mlp_.resize(uctx * 4 * un);
  for (const WhisperEncoderBlock& blk : m.encoderBlocks) {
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
      gemmNT(static_cast<int>(e - b), 3 * n, n, xn_.data() + b * un, n, blk.qkv.w.data(), n, qkv_.data() + b * 3 * un,
             3 * n, 1.0f);
    });
    selfAttention(heads, hd, scale);
    rowBlocks(uctx, [&](size_t b, size_t e) {
      const int rows = static_cast<int>(e - b);
      float* x = x_.data() + b * un;
      float* xn = xn_.data() + b * un;
      float* h = mlp_.data() + b * 4 * un;
      gemmNT(rows, n, n, attn_.data() + b * un, n, blk.out.w.data(), n, x, n, 1.0f);
      for (size_t t = 0; t < e - b; ++t) {
        wk::layerNorm(x + t * un, xn + t * un, un, blk.mlpLn.g.data(), blk.mlpLn.b.data());
        wk::addBias(x + t * un, blk.fc2.b.data(), un);
      }
      fillRows(h, 0, e - b, blk.fc1.b.data(), 4 * un);
      gemmNT(rows, 4 * n, n, xn, n, blk.fc1.w.data(), n, h, 4 * n, 1.0f);
      for (size_t t = 0; t < e - b; ++t) wk::gelu(h + t * 4 * un, 4 * un);
      gemmNT(rows, n, 4 * n, h, 4 * n, blk.fc2.w.data(), 4 * n, x, n, 1.0f);
    });
  }
  encOut_.resize(uctx * un);
  rowBlocks(uctx, [&](size_t b, size_t e) {
    for (size_t t = b; t < e; ++t)
      wk::layerNorm(x_.data() + t * un, encOut_.data() + t * un, un, m.encoderLnPost.g.data(), m.encoderLnPost.b.data());
  });
  timings_.encoderMs = msSince(start);

  // The decoder's cross-attention keys and values for this window, once.
  const auto crossStart = Clock::now();
  for (size_t l = 0; l < m.decoderBlocks.size(); ++l) {
    const WhisperLinear& kv = m.decoderBlocks[l].crossKv;
    const size_t width = static_cast<size_t>(kv.out);
    crossKv_[l].resize(uctx * width);
    rowBlocks(uctx, [&](size_t b, size_t e) {
      gemmNT(static_cast<int>(e - b), kv.out, kv.in, encOut_.data() + b * un, n, kv.w.data(), kv.in,
             crossKv_[l].data() + b * width, kv.out);
      for (size_t t = b; t < e; ++t) wk::addBias(crossKv_[l].data() + t * width, kv.b.data(), width);
    });
  }
  timings_.crossKvMs = msSince(crossStart);
  encoded_ = true;
  return encOut_;
}

void WhisperEngine::decoderPass(const int* tokens, int n, int nPast, bool allLogits) {
  const WhisperModel& m = *model_;
  const WhisperHparams& hp = m.hparams;
  const int nt = hp.nTextState, heads = hp.nTextHead, hd = nt / heads, ctx = hp.nAudioCtx;
  const size_t unt = static_cast<size_t>(nt), un = static_cast<size_t>(n);
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  if (nPast + n > hp.nTextCtx) throw WhisperError("Whisper decoder ran past its context");

  dx_.resize(un * unt);
  dxn_.resize(un * unt);
  dqkv_.resize(un * 3 * unt);
  dattn_.resize(un * unt);
  dmlp_.resize(un * 4 * unt);
  const size_t scoreLen = static_cast<size_t>(std::max(ctx, hp.nTextCtx));
  dscores_.resize(un * static_cast<size_t>(heads) * scoreLen);
  for (int i = 0; i < n; ++i) {
    const int tok = tokens[i];
    if (tok < 0 || tok >= hp.nVocab) throw WhisperError("token id " + std::to_string(tok) + " is out of range");
    const float* e = m.tokenEmbedding.data() + static_cast<size_t>(tok) * unt;
    const float* p = m.decoderPositions.data() + static_cast<size_t>(nPast + i) * unt;
    for (size_t j = 0; j < unt; ++j) dx_[static_cast<size_t>(i) * unt + j] = e[j] + p[j];
  }
  auto layerNormRows = [&](const WhisperLayerNormWeights& ln) {
    for (size_t i = 0; i < un; ++i) wk::layerNorm(dx_.data() + i * unt, dxn_.data() + i * unt, unt, ln.g.data(), ln.b.data());
  };
  const size_t tasks = un * static_cast<size_t>(heads);

  for (size_t l = 0; l < m.decoderBlocks.size(); ++l) {
    const WhisperDecoderBlock& blk = m.decoderBlocks[l];
    float* cacheK = selfK_[l].data();
    float* cacheV = selfV_[l].data();

    layerNormRows(blk.attnLn);
    linear(dxn_.data(), n, blk.qkv, dqkv_.data());
    for (size_t i = 0; i < un; ++i) {
      const size_t pos = static_cast<size_t>(nPast) + i;
      std::memcpy(cacheK + pos * unt, dqkv_.data() + i * 3 * unt + unt, unt * sizeof(float));
      std::memcpy(cacheV + pos * unt, dqkv_.data() + i * 3 * unt + 2 * unt, unt * sizeof(float));
    }
    // Causal self-attention over the cache.
    pool_.parallelFor(tasks, [&](size_t b, size_t e) {
      for (size_t task = b; task < e; ++task) {
        const size_t i = task / static_cast<size_t>(heads), h = task % static_cast<size_t>(heads);
        const size_t len = static_cast<size_t>(nPast) + i + 1;
        const float* q = dqkv_.data() + i * 3 * unt + h * hd;
        float* s = dscores_.data() + task * scoreLen;
        for (size_t j = 0; j < len; ++j) s[j] = wk::dot(q, cacheK + j * unt + h * hd, static_cast<size_t>(hd));
        wk::softmax(s, len, scale);
        float* out = dattn_.data() + i * unt + h * hd;
        std::fill(out, out + hd, 0.0f);
        for (size_t j = 0; j < len; ++j) wk::axpy(s[j], cacheV + j * unt + h * hd, out, static_cast<size_t>(hd));
      }
    });
    linear(dattn_.data(), n, blk.out, dx_.data(), true);

    // Cross-attention on the window's encoder output.
    layerNormRows(blk.crossLn);
    linear(dxn_.data(), n, blk.crossQ, dqkv_.data());
    const float* kv = crossKv_[l].data();
    const size_t kvStride = 2 * unt;
    pool_.parallelFor(tasks, [&](size_t b, size_t e) {
      for (size_t task = b; task < e; ++task) {
        const size_t i = task / static_cast<size_t>(heads), h = task % static_cast<size_t>(heads);
        const float* q = dqkv_.data() + i * unt + h * hd;
        float* s = dscores_.data() + task * scoreLen;
        for (size_t j = 0; j < static_cast<size_t>(ctx); ++j)
          s[j] = wk::dot(q, kv + j * kvStride + h * hd, static_cast<size_t>(hd));
        wk::softmax(s, static_cast<size_t>(ctx), scale);
        float* out = dattn_.data() + i * unt + h * hd;
        std::fill(out, out + hd, 0.0f);
        for (size_t j = 0; j < static_cast<size_t>(ctx); ++j)
          wk::axpy(s[j], kv + j * kvStride + unt + h * hd, out, static_cast<size_t>(hd));
      }
    });
    linear(dattn_.data(), n, blk.crossOut, dx_.data(), true);

    layerNormRows(blk.mlpLn);
    if (n == 1)
      cblas_sgemv(CblasRowMajor, CblasNoTrans, 4 * nt, nt, 1.0f, blk.fc1.w.data(), nt, dxn_.data(), 1, 0.0f,
                  dmlp_.data(), 1);
    else
      gemmNT(n, 4 * nt, nt, dxn_.data(), nt, blk.fc1.w.data(), nt, dmlp_.data(), 4 * nt);
    for (size_t i = 0; i < un; ++i) wk::biasGelu(dmlp_.data() + i * 4 * unt, blk.fc1.b.data(), 4 * unt);
    linear(dmlp_.data(), n, blk.fc2, dx_.data(), true);
  }

  const int first = allLogits ? 0 : n - 1;
  const int rows = n - first;
  for (int i = first; i < n; ++i) {
    const size_t r = static_cast<size_t>(i) * unt;
    wk::layerNorm(dx_.data() + r, dxn_.data() + r, unt, m.decoderLn.g.data(), m.decoderLn.b.data());
  }
  const int nVocab = hp.nVocab;
  logits_.resize(static_cast<size_t>(rows) * static_cast<size_t>(nVocab));
  const float* xs = dxn_.data() + static_cast<size_t>(first) * unt;
  if (rows == 1)
    cblas_sgemv(CblasRowMajor, CblasNoTrans, nVocab, nt, 1.0f, m.tokenEmbedding.data(), nt, xs, 1, 0.0f,
                logits_.data(), 1);
  else
    gemmNT(rows, nVocab, nt, xs, nt, m.tokenEmbedding.data(), nt, logits_.data(), nVocab);
}

std::vector<float> WhisperEngine::forcedLogits(const std::vector<int>& tokens) {
  if (!encoded_) throw WhisperError("Whisper decoder used before the encoder");
  if (tokens.empty()) return {};
  if (tokens.size() > static_cast<size_t>(model_->hparams.nTextCtx))
    throw WhisperError("too many tokens for the decoder's context");
  decoderPass(tokens.data(), static_cast<int>(tokens.size()), 0, true);
  return logits_;
}

std::vector<int> WhisperEngine::decodeGreedy() {
  if (!encoded_) throw WhisperError("Whisper decoder used before the encoder");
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
