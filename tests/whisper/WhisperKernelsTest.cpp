// The engine's matrix kernels in both of their forms (baseline and AVX2/FMA/F16C, when the CPU
// has it) against plain double-precision arithmetic: half-precision conversions exactly, the
// products to single-precision rounding.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "whisper/WhisperKernels.h"
#include "whisper/WhisperModel.h"

namespace wk = whisperkernels;

namespace {

struct Variant {
  const char* name;
  const wk::MatrixKernels* kernels;
};

std::vector<Variant> variants() {
  std::vector<Variant> out{{"baseline", &wk::baselineKernels()}};
  if (wk::avx2Kernels()) out.push_back({"avx2", wk::avx2Kernels()});
  return out;
}

uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

TEST(WhisperKernelsTest, HalfToSingleIsExactForEveryHalf) {
  std::vector<uint16_t> all(65536);
  for (uint32_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint16_t>(i);
  for (const Variant& v : variants()) {
    SCOPED_TRACE(v.name);
    std::vector<float> out(all.size());
    v.kernels->widen(all.data(), out.data(), all.size());
    for (uint32_t i = 0; i < all.size(); ++i) {
      const float expected = whisperHalfToFloat(static_cast<uint16_t>(i));
      if (std::isnan(expected))
        ASSERT_TRUE(std::isnan(out[i])) << std::hex << i;
      else
        ASSERT_EQ(bits(out[i]), bits(expected)) << std::hex << i;
    }
  }
}

TEST(WhisperKernelsTest, SingleToHalfRoundsToNearestEven) {
  // Every half survives the round trip; values between two halves go to the nearer one, ties to
  // the even one; 65520 and above overflow to infinity.
  std::vector<uint16_t> halves;
  for (uint32_t i = 0; i < 65536; ++i)
    if (!std::isnan(whisperHalfToFloat(static_cast<uint16_t>(i)))) halves.push_back(static_cast<uint16_t>(i));
  std::vector<float> floats(halves.size());
  for (size_t i = 0; i < halves.size(); ++i) floats[i] = whisperHalfToFloat(halves[i]);
  struct Case {
    float value;
    uint16_t half;
  };
  const Case cases[] = {
      {1.0f + 0x1p-11f, 0x3c00},   // tie between 1 and 1 + 2^-10: to the even 1
      {1.0f + 3 * 0x1p-11f, 0x3c02},  // tie: to the even 1 + 2^-9
      {1.0f + 0x1p-11f + 0x1p-20f, 0x3c01},
      {65519.0f, 0x7bff},
      {65520.0f, 0x7c00},
      {-1e6f, 0xfc00},
      {0x1p-25f, 0x0000},           // half of the smallest subnormal: to even (zero)
      {3 * 0x1p-25f, 0x0002},       // 1.5 subnormal steps: to even (2)
      {0x1p-24f * 1.25f, 0x0001},
      {0x1p-14f - 0x1p-26f, 0x0400},  // rounds up into the smallest normal
      {-0.0f, 0x8000},
  };
  for (const Variant& v : variants()) {
    SCOPED_TRACE(v.name);
    std::vector<uint16_t> back(halves.size());
    v.kernels->narrow(floats.data(), back.data(), floats.size());
    for (size_t i = 0; i < halves.size(); ++i) ASSERT_EQ(back[i], halves[i]) << std::hex << halves[i];
    for (const Case& c : cases) {
      uint16_t h = 0;
      v.kernels->narrow(&c.value, &h, 1);
      EXPECT_EQ(h, c.half) << c.value;
    }
  }
  // Random values over the whole range give the same half in both forms.
  if (variants().size() == 2) {
    // Random signs and mantissas, exponents from below the subnormal halves to past 65504.
    std::mt19937 rng(3);
    std::uniform_int_distribution<uint32_t> exponent(127 - 30, 127 + 17);
    std::vector<float> values(100000);
    for (auto& f : values) f = std::bit_cast<float>((static_cast<uint32_t>(rng()) & 0x807fffffu) | (exponent(rng) << 23));
    std::vector<uint16_t> a(values.size()), b(values.size());
    wk::baselineKernels().narrow(values.data(), a.data(), values.size());
    wk::avx2Kernels()->narrow(values.data(), b.data(), values.size());
    for (size_t i = 0; i < values.size(); ++i) ASSERT_EQ(a[i], b[i]) << values[i];
  }
}

template <typename T>
T stored(float f);
template <>
float stored<float>(float f) {
  return f;
}
template <>
uint16_t stored<uint16_t>(float f) {
  uint16_t h;
  wk::baselineKernels().narrow(&f, &h, 1);
  return h;
}
float value(float f) { return f; }
float value(uint16_t h) { return whisperHalfToFloat(h); }

template <typename T>
void checkProducts(void (*matVec)(const T*, size_t, size_t, size_t, const float*, float*),
                   void (*weightedRows)(const T*, size_t, size_t, size_t, const float*, float*)) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> uni(-1.0f, 1.0f);
  // Short and long rows, row counts around the blocks of four, columns around the vector widths.
  for (size_t rows : {1u, 3u, 4u, 5u, 17u}) {
    for (size_t cols : {1u, 7u, 8u, 9u, 31u, 64u, 100u, 256u, 259u, 768u}) {
      const size_t ld = cols + 3;
      std::vector<T> w(rows * ld);
      for (auto& x : w) x = stored<T>(uni(rng));
      std::vector<float> x(cols), s(rows), y(rows);
      for (auto& v : x) v = uni(rng);
      for (auto& v : s) v = uni(rng);
      matVec(w.data(), ld, rows, cols, x.data(), y.data());
      for (size_t r = 0; r < rows; ++r) {
        double exact = 0, size = 0;
        for (size_t i = 0; i < cols; ++i) {
          exact += static_cast<double>(value(w[r * ld + i])) * x[i];
          size += std::fabs(static_cast<double>(value(w[r * ld + i])) * x[i]);
        }
        ASSERT_NEAR(y[r], exact, 1e-6 * size + 1e-30) << rows << " x " << cols << " row " << r;
      }
      std::vector<float> acc(cols, 0.5f);
      weightedRows(w.data(), ld, rows, cols, s.data(), acc.data());
      for (size_t i = 0; i < cols; ++i) {
        double exact = 0.5, size = 0.5;
        for (size_t r = 0; r < rows; ++r) {
          exact += static_cast<double>(s[r]) * value(w[r * ld + i]);
          size += std::fabs(static_cast<double>(s[r]) * value(w[r * ld + i]));
        }
        ASSERT_NEAR(acc[i], exact, 1e-6 * size) << rows << " x " << cols << " column " << i;
      }
    }
  }
}

TEST(WhisperKernelsTest, ProductsMatchDoublePrecision) {
  for (const Variant& v : variants()) {
    SCOPED_TRACE(v.name);
    checkProducts<float>(v.kernels->matVec32, v.kernels->weightedRows32);
    checkProducts<uint16_t>(v.kernels->matVec16, v.kernels->weightedRows16);
  }
}

}  // namespace
