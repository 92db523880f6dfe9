#pragma once
// Element-wise kernels of the engine, on one row at a time (the callers spread rows over
// threads). Each kernel is compiled for the baseline instruction set and for AVX2/FMA, and the
// best one for the running CPU is picked at load time.
#include <cstddef>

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
// sum of a[i] * b[i]
float dot(const float* a, const float* b, size_t n);
// y += a * x
void axpy(float a, const float* x, float* y, size_t n);

}  // namespace whisperkernels
