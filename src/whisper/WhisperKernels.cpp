#include "whisper/WhisperKernels.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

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
void softmax(float* x, size_t n, float scale) {
  const size_t body = n - n % kLanes;
  // The maximum in two vectors of eight lanes (GCC's generic vectors: plain loops over lanes
  // held in an array do not vectorise here).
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
  float acc[kLanes] = {};
  for (size_t i = 0; i < body; i += kLanes)
    for (size_t j = 0; j < kLanes; ++j) {
      const float e = fastExp((x[i + j] - mx) * scale);
      x[i + j] = e;
      acc[j] += e;
    }
  float sum = laneSum(acc);
  for (size_t i = body; i < n; ++i) {
    x[i] = fastExp((x[i] - mx) * scale);
    sum += x[i];
  }
  const float inv = 1.0f / sum;
  for (size_t i = 0; i < n; ++i) x[i] *= inv;
}

QM_MULTIVERSION
float dot(const float* a, const float* b, size_t n) {
  const size_t body = n - n % kLanes;
  float acc[kLanes] = {};
  for (size_t i = 0; i < body; i += kLanes)
    for (size_t j = 0; j < kLanes; ++j) acc[j] += a[i + j] * b[i + j];
  float s = laneSum(acc);
  for (size_t i = body; i < n; ++i) s += a[i] * b[i];
  return s;
}

QM_MULTIVERSION
void axpy(float a, const float* x, float* y, size_t n) {
  for (size_t i = 0; i < n; ++i) y[i] += a * x[i];
}

}  // namespace whisperkernels
