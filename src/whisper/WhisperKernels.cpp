#include "whisper/WhisperKernels.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define QM_HAVE_AVX2_KERNELS 1
#define QM_AVX2 __attribute__((target("avx2,fma,f16c")))
#endif

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define QM_MULTIVERSION __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define QM_MULTIVERSION
#endif

namespace whisperkernels {
namespace {

// exp(x), written so that loops over it vectorise (no branches): Cody-Waite range reduction and
// a degree-6 polynomial, within 2 ulp; arguments are clamped to [-87, 88], so anything below
// gives exp(-87) ~ 1.6e-38, which is zero for every use here.
inline float fastExp(float x) {
  const float xc = std::min(std::max(x, -87.0f), 88.0f);
  // Round x / ln 2 to the nearest integer by adding and removing 1.5 * 2^23.
  const float nf = (xc * 1.44269504088896341f + 12582912.0f) - 12582912.0f;
  float r = xc - nf * 0.693359375f;
  r = r - nf * -2.12194440e-4f;
  float p = 1.9875691500e-4f;
  p = p * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  const float y = p * r * r + r + 1.0f;
  const float scale = std::bit_cast<float>((static_cast<int32_t>(nf) + 127) << 23);
  return y * scale;
}

// GELU(x) = x/2 (1 + erf(x/sqrt 2)), erf by Abramowitz–Stegun 7.1.26 (error below 1.5e-7).
inline float gelu(float x) {
  const float z = std::fabs(x) * 0.70710678118654752f;
  const float t = 1.0f / (1.0f + 0.3275911f * z);
  const float poly =
      t * (0.254829592f + t * (-0.284496736f + t * (1.421413741f + t * (-1.453152027f + t * 1.061405429f))));
  const float e = 1.0f - poly * fastExp(-z * z);
  const float erfv = std::copysign(e, x);
  return 0.5f * x * (1.0f + erfv);
}

// Sums in 16 independent lanes so that the loops vectorise without reassociating floats.
constexpr size_t kLanes = 16;

inline float laneSum(const float* acc) {
  float s = 0.0f;
  for (size_t j = 0; j < kLanes; ++j) s += acc[j];
  return s;
}

}  // namespace

QM_MULTIVERSION
void layerNorm(const float* x, float* y, size_t n, const float* g, const float* b) {
  const size_t body = n - n % kLanes;
  float acc[kLanes] = {};
  for (size_t i = 0; i < body; i += kLanes)
    for (size_t j = 0; j < kLanes; ++j) acc[j] += x[i + j];
  float sum = laneSum(acc);
  for (size_t i = body; i < n; ++i) sum += x[i];
  const float mean = sum / static_cast<float>(n);
  float vacc[kLanes] = {};
  for (size_t i = 0; i < body; i += kLanes)
    for (size_t j = 0; j < kLanes; ++j) {
      const float d = x[i + j] - mean;
      vacc[j] += d * d;
    }
  float var = laneSum(vacc);
  for (size_t i = body; i < n; ++i) {
    const float d = x[i] - mean;
    var += d * d;
  }
  const float inv = 1.0f / std::sqrt(var / static_cast<float>(n) + 1e-5f);
  for (size_t i = 0; i < n; ++i) y[i] = (x[i] - mean) * inv * g[i] + b[i];
}

QM_MULTIVERSION
void biasGelu(float* x, const float* bias, size_t n) {
  for (size_t i = 0; i < n; ++i) x[i] = gelu(x[i] + bias[i]);
}

QM_MULTIVERSION
void gelu(float* x, size_t n) {
  for (size_t i = 0; i < n; ++i) x[i] = gelu(x[i]);
}

QM_MULTIVERSION
void addBias(float* x, const float* bias, size_t n) {
  for (size_t i = 0; i < n; ++i) x[i] += bias[i];
}

QM_MULTIVERSION
float maxOf(const float* x, size_t n) {
  const size_t body = n - n % kLanes;
  // Two vectors of eight lanes (GCC's generic vectors: plain loops over lanes held in an array
  // do not vectorise here).
  typedef float Lanes8 __attribute__((vector_size(32)));
  Lanes8 m0, m1;
  for (int j = 0; j < 8; ++j) m0[j] = m1[j] = -INFINITY;
  for (size_t i = 0; i < body; i += kLanes) {
    Lanes8 a, b;
    std::memcpy(&a, x + i, sizeof a);
    std::memcpy(&b, x + i + 8, sizeof b);
    m0 = a > m0 ? a : m0;
    m1 = b > m1 ? b : m1;
  }
  m0 = m1 > m0 ? m1 : m0;
  float mx = -INFINITY;
  for (int j = 0; j < 8; ++j) mx = m0[j] > mx ? m0[j] : mx;
  for (size_t i = body; i < n; ++i) mx = x[i] > mx ? x[i] : mx;
  return mx;
}

QM_MULTIVERSION
float expShifted(float* x, size_t n, float scale, float max) {
  const size_t body = n - n % kLanes;
  float acc[kLanes] = {};
  for (size_t i = 0; i < body; i += kLanes)
    for (size_t j = 0; j < kLanes; ++j) {
      const float e = fastExp((x[i + j] - max) * scale);
      x[i + j] = e;
      acc[j] += e;
    }
  float sum = laneSum(acc);
  for (size_t i = body; i < n; ++i) {
    x[i] = fastExp((x[i] - max) * scale);
    sum += x[i];
  }
  return sum;
}

QM_MULTIVERSION
void softmax(float* x, size_t n, float scale) {
  const float inv = 1.0f / expShifted(x, n, scale, maxOf(x, n));
  for (size_t i = 0; i < n; ++i) x[i] *= inv;
}

// The baseline matrix kernels: portable code, vectorised by the compiler for the baseline
// instruction set (the half-precision conversions are branch-free bit operations).
namespace {

inline float halfToFloat(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  const uint32_t magnitude = h & 0x7fffu;
  // Normal and subnormal halves: the bits moved into place read as a float 2^112 too small
  // (a subnormal float for a subnormal half), which the exact product by 2^112 corrects.
  const uint32_t scaled = std::bit_cast<uint32_t>(std::bit_cast<float>(magnitude << 13) * 0x1p112f);
  const uint32_t bits = magnitude >= 0x7c00u ? (0x7f800000u | (magnitude << 13)) : scaled;  // infinity, NaN
  return std::bit_cast<float>(bits | sign);
}

inline uint16_t floatToHalf(float f) {
  const uint32_t x = std::bit_cast<uint32_t>(f);
  const uint32_t sign = (x >> 16) & 0x8000u;
  const uint32_t magnitude = x & 0x7fffffffu;
  if (magnitude > 0x7f800000u) return static_cast<uint16_t>(sign | 0x7e00u | ((magnitude >> 13) & 0x3ffu));  // NaN
  if (magnitude >= 0x477ff000u) return static_cast<uint16_t>(sign | 0x7c00u);  // 65520 and up round to infinity
  if (magnitude < 0x38800000u) {
    // Below the smallest normal half (2^-14): a multiple of 2^-24, rounded to nearest even.
    const float units = std::nearbyint(std::bit_cast<float>(magnitude) * 0x1p24f);
    return static_cast<uint16_t>(sign | static_cast<uint32_t>(units));
  }
  uint32_t h = (magnitude - 0x38000000u) >> 13;
  const uint32_t rest = magnitude & 0x1fffu;
  if (rest > 0x1000u || (rest == 0x1000u && (h & 1u))) ++h;
  return static_cast<uint16_t>(sign | h);
}

inline float toFloat(float v) { return v; }
inline float toFloat(uint16_t v) { return halfToFloat(v); }

template <typename T>
void matVecBaseline(const T* w, size_t ldw, size_t rows, size_t cols, const float* x, float* y) {
  const size_t body = cols - cols % kLanes;
  for (size_t r = 0; r < rows; ++r) {
    const T* row = w + r * ldw;
    float acc[kLanes] = {};
    for (size_t i = 0; i < body; i += kLanes)
      for (size_t j = 0; j < kLanes; ++j) acc[j] += toFloat(row[i + j]) * x[i + j];
    float s = laneSum(acc);
    for (size_t i = body; i < cols; ++i) s += toFloat(row[i]) * x[i];
    y[r] = s;
  }
}

template <typename T>
void weightedRowsBaseline(const T* v, size_t ldv, size_t rows, size_t cols, const float* s, float* y) {
  for (size_t r = 0; r < rows; ++r) {
    const T* row = v + r * ldv;
    const float a = s[r];
    for (size_t i = 0; i < cols; ++i) y[i] += a * toFloat(row[i]);
  }
}

void widenBaseline(const uint16_t* h, float* f, size_t n) {
  for (size_t i = 0; i < n; ++i) f[i] = halfToFloat(h[i]);
}

void narrowBaseline(const float* f, uint16_t* h, size_t n) {
  for (size_t i = 0; i < n; ++i) h[i] = floatToHalf(f[i]);
}

#ifdef QM_HAVE_AVX2_KERNELS

QM_AVX2 inline __m256 load8(const float* p) { return _mm256_loadu_ps(p); }
QM_AVX2 inline __m256 load8(const uint16_t* p) {
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
QM_AVX2 inline float load1(const float* p) { return *p; }
QM_AVX2 inline float load1(const uint16_t* p) { return _cvtsh_ss(*p); }

// The sums of the eight lanes of each of a, b, c, d.
QM_AVX2 inline __m128 sum4(__m256 a, __m256 b, __m256 c, __m256 d) {
  const __m256 t = _mm256_hadd_ps(_mm256_hadd_ps(a, b), _mm256_hadd_ps(c, d));
  return _mm_add_ps(_mm256_castps256_ps128(t), _mm256_extractf128_ps(t, 1));
}

// The sum of one row and x, as eight partial sums (the columns past the last multiple of 8 are
// left to the caller). Four sums hide the latency of the FMAs.
template <typename T>
QM_AVX2 inline __m256 rowTimesX(const T* w, const float* x, size_t body32, size_t body8) {
  __m256 a = _mm256_setzero_ps(), b = a, c = a, d = a;
  size_t i = 0;
  for (; i < body32; i += 32) {
    a = _mm256_fmadd_ps(load8(w + i), _mm256_loadu_ps(x + i), a);
    b = _mm256_fmadd_ps(load8(w + i + 8), _mm256_loadu_ps(x + i + 8), b);
    c = _mm256_fmadd_ps(load8(w + i + 16), _mm256_loadu_ps(x + i + 16), c);
    d = _mm256_fmadd_ps(load8(w + i + 24), _mm256_loadu_ps(x + i + 24), d);
  }
  for (; i < body8; i += 8) a = _mm256_fmadd_ps(load8(w + i), _mm256_loadu_ps(x + i), a);
  return _mm256_add_ps(_mm256_add_ps(a, b), _mm256_add_ps(c, d));
}

// The sum of the eight lanes of a.
QM_AVX2 inline float sum8(__m256 a) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(a), _mm256_extractf128_ps(a, 1));
  s = _mm_hadd_ps(s, s);
  return _mm_cvtss_f32(_mm_hadd_ps(s, s));
}

// Rows of at least 512 bytes are read one after another, as one sequential stream that the
// hardware prefetcher follows, each row summed up on its own (four rows read side by side, or
// summed up together, measured at 55 to 70 % of the bandwidth); shorter rows are read four at a
// time, sharing each load of x.
template <typename T>
QM_AVX2 void matVecAvx2(const T* w, size_t ldw, size_t rows, size_t cols, const float* x, float* y) {
  const size_t body32 = cols & ~size_t{31}, body16 = cols & ~size_t{15}, body8 = cols & ~size_t{7};
  size_t r = 0;
  if (cols * sizeof(T) < 512) {
    for (; r + 4 <= rows; r += 4) {
      const T* w0 = w + r * ldw;
      const T* w1 = w0 + ldw;
      const T* w2 = w1 + ldw;
      const T* w3 = w2 + ldw;
      __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0, b0 = a0, b1 = a0, b2 = a0, b3 = a0;
      size_t i = 0;
      for (; i < body16; i += 16) {
        const __m256 x0 = _mm256_loadu_ps(x + i), x1 = _mm256_loadu_ps(x + i + 8);
        a0 = _mm256_fmadd_ps(load8(w0 + i), x0, a0);
        b0 = _mm256_fmadd_ps(load8(w0 + i + 8), x1, b0);
        a1 = _mm256_fmadd_ps(load8(w1 + i), x0, a1);
        b1 = _mm256_fmadd_ps(load8(w1 + i + 8), x1, b1);
        a2 = _mm256_fmadd_ps(load8(w2 + i), x0, a2);
        b2 = _mm256_fmadd_ps(load8(w2 + i + 8), x1, b2);
        a3 = _mm256_fmadd_ps(load8(w3 + i), x0, a3);
        b3 = _mm256_fmadd_ps(load8(w3 + i + 8), x1, b3);
      }
      if (i < body8) {
        const __m256 x0 = _mm256_loadu_ps(x + i);
        a0 = _mm256_fmadd_ps(load8(w0 + i), x0, a0);
        a1 = _mm256_fmadd_ps(load8(w1 + i), x0, a1);
        a2 = _mm256_fmadd_ps(load8(w2 + i), x0, a2);
        a3 = _mm256_fmadd_ps(load8(w3 + i), x0, a3);
      }
      float out[4];
      _mm_storeu_ps(out, sum4(_mm256_add_ps(a0, b0), _mm256_add_ps(a1, b1), _mm256_add_ps(a2, b2), _mm256_add_ps(a3, b3)));
      for (size_t c = body8; c < cols; ++c) {
        out[0] += load1(w0 + c) * x[c];
        out[1] += load1(w1 + c) * x[c];
        out[2] += load1(w2 + c) * x[c];
        out[3] += load1(w3 + c) * x[c];
      }
      for (int k = 0; k < 4; ++k) y[r + static_cast<size_t>(k)] = out[k];
    }
  }
  for (; r < rows; ++r) {
    const T* w0 = w + r * ldw;
    float s = sum8(rowTimesX(w0, x, body32, body8));
    for (size_t c = body8; c < cols; ++c) s += load1(w0 + c) * x[c];
    y[r] = s;
  }
}

// Blocks of 64 columns live in eight registers over all the rows.
template <typename T>
QM_AVX2 void weightedRowsAvx2(const T* v, size_t ldv, size_t rows, size_t cols, const float* s, float* y) {
  size_t c = 0;
  for (; c + 64 <= cols; c += 64) {
    __m256 acc[8];
    for (int k = 0; k < 8; ++k) acc[k] = _mm256_loadu_ps(y + c + 8 * static_cast<size_t>(k));
    for (size_t r = 0; r < rows; ++r) {
      const __m256 a = _mm256_broadcast_ss(s + r);
      const T* row = v + r * ldv + c;
      for (int k = 0; k < 8; ++k) acc[k] = _mm256_fmadd_ps(a, load8(row + 8 * k), acc[k]);
    }
    for (int k = 0; k < 8; ++k) _mm256_storeu_ps(y + c + 8 * static_cast<size_t>(k), acc[k]);
  }
  for (; c + 8 <= cols; c += 8) {
    __m256 acc = _mm256_loadu_ps(y + c);
    for (size_t r = 0; r < rows; ++r) acc = _mm256_fmadd_ps(_mm256_broadcast_ss(s + r), load8(v + r * ldv + c), acc);
    _mm256_storeu_ps(y + c, acc);
  }
  for (; c < cols; ++c) {
    float acc = y[c];
    for (size_t r = 0; r < rows; ++r) acc += s[r] * load1(v + r * ldv + c);
    y[c] = acc;
  }
}

QM_AVX2 void widenAvx2(const uint16_t* h, float* f, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(f + i, load8(h + i));
  for (; i < n; ++i) f[i] = _cvtsh_ss(h[i]);
}

QM_AVX2 void narrowAvx2(const float* f, uint16_t* h, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h + i), _mm256_cvtps_ph(_mm256_loadu_ps(f + i), _MM_FROUND_TO_NEAREST_INT));
  for (; i < n; ++i) h[i] = _cvtss_sh(f[i], _MM_FROUND_TO_NEAREST_INT);
}

#endif

const MatrixKernels& active() {
  static const MatrixKernels kernels = avx2Kernels() ? *avx2Kernels() : baselineKernels();
  return kernels;
}

}  // namespace

const MatrixKernels& baselineKernels() {
  static const MatrixKernels kernels{matVecBaseline<float>,        matVecBaseline<uint16_t>, weightedRowsBaseline<float>,
                                     weightedRowsBaseline<uint16_t>, widenBaseline,            narrowBaseline};
  return kernels;
}

const MatrixKernels* avx2Kernels() {
#ifdef QM_HAVE_AVX2_KERNELS
  static const MatrixKernels kernels{matVecAvx2<float>,        matVecAvx2<uint16_t>, weightedRowsAvx2<float>,
                                     weightedRowsAvx2<uint16_t>, widenAvx2,            narrowAvx2};
  static const bool supported = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c");
  }();
  return supported ? &kernels : nullptr;
#else
  return nullptr;
#endif
}

void matVec(const float* w, size_t ldw, size_t rows, size_t cols, const float* x, float* y) {
  active().matVec32(w, ldw, rows, cols, x, y);
}
void matVec(const uint16_t* w, size_t ldw, size_t rows, size_t cols, const float* x, float* y) {
  active().matVec16(w, ldw, rows, cols, x, y);
}
void weightedRows(const float* v, size_t ldv, size_t rows, size_t cols, const float* s, float* y) {
  active().weightedRows32(v, ldv, rows, cols, s, y);
}
void weightedRows(const uint16_t* v, size_t ldv, size_t rows, size_t cols, const float* s, float* y) {
  active().weightedRows16(v, ldv, rows, cols, s, y);
}
void widen(const uint16_t* h, float* f, size_t n) { active().widen(h, f, n); }
void narrow(const float* f, uint16_t* h, size_t n) { active().narrow(f, h, n); }

}  // namespace whisperkernels
