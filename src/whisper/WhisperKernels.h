#pragma once
// Vector kernels of the engine, on one row or one block of rows at a time (the callers spread
// the work over threads). Each kernel exists for the baseline instruction set and for
// AVX2/FMA (with F16C for half precision), and the best one for the running CPU is picked once
// at load time. Half-precision values are IEEE f16 bit patterns; every product and sum of the
// half-precision kernels is computed in single precision.
#include <cstddef>
#include <cstdint>

namespace whisperkernels {

// y = LayerNorm(x) * g + b over n values (epsilon 1e-5). x and y may be the same.
void layerNorm(const float* x, float* y, size_t n, const float* g, const float* b);
// x = GELU(x + bias), exact (erf) form to within 2e-7.
void biasGelu(float* x, const float* bias, size_t n);
// x = GELU(x)
void gelu(float* x, size_t n);
// x += bias
void addBias(float* x, const float* bias, size_t n);
// x = softmax(scale * x) over n values.
void softmax(float* x, size_t n, float scale);
// The largest of n > 0 values.
float maxOf(const float* x, size_t n);
// x = exp(scale * (x - max)); returns the sum of the results.
float expShifted(float* x, size_t n, float scale, float max);

// Matrix times vector: y[r] = sum over i < cols of w[r * ldw + i] * x[i], for r < rows.
void matVec(const float* w, size_t ldw, size_t rows, size_t cols, const float* x, float* y);
void matVec(const uint16_t* w, size_t ldw, size_t rows, size_t cols, const float* x, float* y);
// Weighted sum of rows: y[i] += sum over r < rows of s[r] * v[r * ldv + i], for i < cols.
void weightedRows(const float* v, size_t ldv, size_t rows, size_t cols, const float* s, float* y);
void weightedRows(const uint16_t* v, size_t ldv, size_t rows, size_t cols, const float* s, float* y);
// Half to single precision, exactly (subnormals, infinities and NaNs included).
void widen(const uint16_t* h, float* f, size_t n);
// Single to half precision, rounded to nearest even (overflow gives infinity).
void narrow(const float* f, uint16_t* h, size_t n);

// The implementations behind the dispatching functions above, so that tests can compare them.
struct MatrixKernels {
  void (*matVec32)(const float*, size_t, size_t, size_t, const float*, float*);
  void (*matVec16)(const uint16_t*, size_t, size_t, size_t, const float*, float*);
  void (*weightedRows32)(const float*, size_t, size_t, size_t, const float*, float*);
  void (*weightedRows16)(const uint16_t*, size_t, size_t, size_t, const float*, float*);
  void (*widen)(const uint16_t*, float*, size_t);
  void (*narrow)(const float*, uint16_t*, size_t);
};
const MatrixKernels& baselineKernels();
// Null when the CPU lacks AVX2, FMA or F16C (or the build is not for x86-64).
const MatrixKernels* avx2Kernels();

}  // namespace whisperkernels
