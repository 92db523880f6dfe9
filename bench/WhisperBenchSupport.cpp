/*
 * Writes Whisper model files with pseudo-random weights and takes the machine and process figures
 * that benches report. The model writer streams a header, a mel filter table, a vocabulary and
 * then the tensors in the order whisperFileLayout gives, shaping some weights so that decoding
 * ends at a chosen point. The two rate measurements split their work into one part per pool thread
 * and keep the best of several timed rounds. The process figures come from /proc and the process
 * CPU clock, so they need Linux.
 */
#include "WhisperBenchSupport.h"

#include <cblas.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "whisper/WhisperModel.h"
#include "whisper/WhisperThreadPool.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Rounds to the nearest half (ties to even); the values here are far from the half's limits.
uint16_t toHalf(float f) {
  uint32_t x;
  std::memcpy(&x, &f, 4);
  const uint32_t sign = (x >> 16) & 0x8000u;
  // Moves the exponent from the float's bias of 127 to the half's 15: 1.0f has 127, which becomes
  // 15 and gives 0x3c00.
  const int exp = static_cast<int>((x >> 23) & 0xff) - 127 + 15;
  // Magnitudes below 2^-14 become a signed zero; no subnormal halves are made.
  if (exp <= 0) return static_cast<uint16_t>(sign);
  if (exp >= 31) return static_cast<uint16_t>(sign | 0x7c00u);
  const uint32_t mant = x & 0x7fffffu;
  uint32_t h = sign | (static_cast<uint32_t>(exp) << 10) | (mant >> 13);
  // The 13 dropped bits are compared with their midpoint, 0x1000. A carry out of the mantissa runs
  // into the exponent, which is still right: 0x3fff becomes 0x4000, which is 2.0.
  if ((mant & 0x1fffu) > 0x1000u || ((mant & 0x1fffu) == 0x1000u && (h & 1u))) ++h;
  return static_cast<uint16_t>(h);
}

class ModelWriter {
 public:
  explicit ModelWriter(const std::string& path) : out_(path, std::ios::binary | std::ios::trunc) {
    if (!out_) throw std::runtime_error("cannot write " + path);
  }
  // Numbers go out in the machine's own byte order, with no conversion.
  void i32(int32_t v) { out_.write(reinterpret_cast<const char*>(&v), 4); }
  void f32(float v) { out_.write(reinterpret_cast<const char*>(&v), 4); }
  void bytes(const std::string& s) { out_.write(s.data(), static_cast<std::streamsize>(s.size())); }

  // Uniform in [-1, 1), cheap enough for the 240 million weights of small.en.
  float uniform() {
    state_ = state_ * 1664525u + 1013904223u;
    // The upper 24 bits fit a float exactly: 0 gives -1, 0x800000 gives 0, and 0xffffff gives just
    // under 1.
    return static_cast<float>(state_ >> 8) / 8388608.0f - 1.0f;
  }

  // One tensor in the hub's precision for it; values offset + scale * uniform, then `edit` (given
  // the flat index) may change them.
  template <typename Edit>
  void tensor(const WhisperTensorLayout& t, float scale, float offset, Edit edit) {
    const bool half = t.half;
    i32(static_cast<int32_t>(t.dims.size()));
    i32(static_cast<int32_t>(t.name.size()));
    i32(half ? 1 : 0);
    size_t n = 1;
    for (int64_t d : t.dims) {
      i32(static_cast<int32_t>(d));
      n *= static_cast<size_t>(d);
    }
    bytes(t.name);
    // The whole tensor is built in memory and written at once, so the largest tensor sets the peak
    // memory use here.
    std::vector<char> buf(n * (half ? 2 : 4));
    for (size_t i = 0; i < n; ++i) {
      // One number is drawn for each element even when edit discards it, so changing endAfter
      // leaves the other weights as they were.
      const float v = edit(i, offset + scale * uniform());
      if (half) {
        const uint16_t h = toHalf(v);
        std::memcpy(buf.data() + 2 * i, &h, 2);
      } else {
        std::memcpy(buf.data() + 4 * i, &v, 4);
      }
    }
    out_.write(buf.data(), static_cast<std::streamsize>(buf.size()));
  }

  void finish(const std::string& path) {
    // Stream errors stick and close flushes what is buffered, so this one check also catches
    // writes that failed earlier, such as on a full disk.
    out_.close();
    if (!out_) throw std::runtime_error("cannot write " + path);
  }

 private:
  std::ofstream out_;
  uint32_t state_ = 12345;
};

}  // namespace

RandomWhisperShape randomWhisperShape(const std::string& name) {
  if (name == "base.en") return {"base.en", 51864, 512, 8, 6, 448, 512, 8, 6, 80};
  if (name == "small.en") return {"small.en", 51864, 768, 12, 12, 448, 768, 12, 12, 80};
  throw std::invalid_argument("no random model of the size of '" + name + "' (base.en or small.en)");
}

// The header, the vocabulary and the tensors must agree: all are derived from the same shape, and
// a reader can only find the next item by the sizes already given. An existing file at path is
// overwritten, and a failed write throws.
void writeRandomWhisperModel(const std::string& path, const RandomWhisperShape& shape, int endAfter) {
  const int nVocab = shape.nVocab, ctx = 1500, na = shape.nAudioState, nt = shape.nTextState;
  const int textCtx = shape.nTextCtx, nMels = shape.nMels;
  ModelWriter w(path);
  w.i32(0x67676d6c);
  for (int v : {nVocab, ctx, na, shape.nAudioHead, shape.nAudioLayer, textCtx, nt, shape.nTextHead, shape.nTextLayer,
                nMels, 1})
    w.i32(v);
  w.i32(nMels);
  w.i32(201);
  for (int i = 0; i < nMels * 201; ++i) w.f32(std::fabs(w.uniform()) * 0.01f);
  // The number of tokens written with a text. Their ids are 0 to regular - 1, so the end token
  // takes the id right after them.
  const int regular = nVocab == 51864 ? 50256 : 50257;
  w.i32(regular);
  for (int i = 0; i < regular; ++i) {
    const std::string t = " t" + std::to_string(i);
    w.i32(static_cast<int32_t>(t.size()));
    w.bytes(t);
  }

  // The end of the decoding: from position `endPosition` on, the positional embedding carries a
  // large pattern of signs that the end token's embedding row repeats, so that after the final
  // layer norm the end token's logit (0.1 * nt) is far above any other (at most ~0.3 * sqrt(nt)
  // standard deviations of ~4 each). The first sampled token comes from the prompt's last
  // position (1 for English, 3 for multilingual vocabularies).
  const int eot = regular;
  const int promptLast = nVocab == 51864 ? 1 : 3;
  // With an English vocabulary, endAfter = 20 gives position 1 + 20 = 21; large values stop at the
  // last position. With 0 the result is textCtx, which no position reaches, so the embedding stays
  // purely random.
  const int endPosition = endAfter > 0 ? std::min(textCtx - 1, promptLast + endAfter) : textCtx;
  // Depends on the index alone, so the positional rows and the end token's row get the same
  // pattern and every product of their signs is positive.
  auto sign = [](size_t i) { return ((i * 2654435761u) >> 13) & 1 ? 1.0f : -1.0f; };
  auto endsWith = [](const std::string& s, const std::string& end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
  };
  // These must repeat the values in the header above, since the names and dimensions of the
  // tensors are computed from them.
  WhisperHparams hp;
  hp.nVocab = nVocab, hp.nAudioCtx = ctx, hp.nAudioState = na, hp.nAudioHead = shape.nAudioHead;
  hp.nAudioLayer = shape.nAudioLayer, hp.nTextCtx = textCtx, hp.nTextState = nt, hp.nTextHead = shape.nTextHead;
  hp.nTextLayer = shape.nTextLayer, hp.nMels = nMels;
  for (const WhisperTensorLayout& t : whisperFileLayout(hp)) {
    // Values of about the size that keeps the activations in range.
    float scale = 0.1f, offset = 0.0f;
    // The first match wins, so the layer norm gains must be tested before the endings that follow.
    // Uniform values have a variance of 1/3, so a sum of dims[0] of them scaled by 1.7 /
    // sqrt(dims[0]) has a standard deviation of about 0.98; for 512 the scale is about 0.075.
    if (t.dims.size() == 1 && endsWith(t.name, ".weight")) offset = 1.0f;  // layer norm gains
    else if (t.name == "encoder.conv2.weight") scale = 0.85f / std::sqrt(static_cast<float>(na));
    else if (t.name == "decoder.token_embedding.weight") scale = 0.5f;
    else if (endsWith(t.name, "mlp.2.weight")) scale = 0.85f / std::sqrt(static_cast<float>(t.dims[1]));
    else if (t.half && t.name != "encoder.conv1.weight") scale = 1.7f / std::sqrt(static_cast<float>(t.dims[0]));
    if (t.name == "decoder.positional_embedding") {
      w.tensor(t, scale, offset, [&](size_t i, float v) {
        // The flat index splits into a position (i / nt) and a component (i % nt). Later positions
        // carry the pattern too, not just endPosition.
        return static_cast<int>(i / static_cast<size_t>(nt)) >= endPosition ? v + 30.0f * sign(i % static_cast<size_t>(nt))
                                                                             : v;
      });
    } else if (t.name == "decoder.token_embedding.weight") {
      // The special tokens' rows are small, so that the decoding samples text tokens only (a
      // timestamp or language token would give no text, which the transcriber drops as noise).
      w.tensor(t, scale, offset, [&](size_t i, float v) {
        const size_t token = i / static_cast<size_t>(nt);
        if (endAfter > 0 && token == static_cast<size_t>(eot)) return 0.1f * sign(i % static_cast<size_t>(nt));
        // Ids above the end token shrink to at most 0.025 in size. With endAfter 0 the end token
        // itself keeps an ordinary row.
        return token > static_cast<size_t>(eot) ? 0.05f * v : v;
      });
    } else {
      w.tensor(t, scale, offset, [](size_t, float v) { return v; });
    }
  }
  w.finish(path);
}

namespace {

// XOR of 64-byte blocks [begin, end) of data: a read at the core's full load width.
uint64_t readBlocksPortable(const uint64_t* data, size_t begin, size_t end) {
  // Eight separate accumulators keep the words of a block independent of each other, so the XORs
  // need not wait in one long chain. An empty range, also one with begin past end, reads nothing
  // and gives 0.
  uint64_t acc[8] = {};
  for (size_t i = begin * 8; i < end * 8; i += 8)
    for (size_t j = 0; j < 8; ++j) acc[j] ^= data[i + j];
  uint64_t s = 0;
  for (uint64_t a : acc) s ^= a;
  return s;
}

#if defined(__x86_64__) && defined(__GNUC__)
// The attribute enables AVX2 for this function alone, so it may be called only after a check of
// the processor. The loads are aligned ones: data must lie on a 32-byte boundary.
__attribute__((target("avx2"))) uint64_t readBlocksAvx2(const uint64_t* data, size_t begin, size_t end) {
  const __m256i* p = reinterpret_cast<const __m256i*>(data);
  __m256i a = _mm256_setzero_si256(), b = a, c = a, d = a;
  size_t i = begin * 2;
  // A block is two 32-byte vectors, so each round takes two blocks; the loop after it picks up the
  // last one when the count is odd.
  for (; i + 4 <= end * 2; i += 4) {
    a = _mm256_xor_si256(a, _mm256_load_si256(p + i));
    b = _mm256_xor_si256(b, _mm256_load_si256(p + i + 1));
    c = _mm256_xor_si256(c, _mm256_load_si256(p + i + 2));
    d = _mm256_xor_si256(d, _mm256_load_si256(p + i + 3));
  }
  for (; i < end * 2; ++i) a = _mm256_xor_si256(a, _mm256_load_si256(p + i));
  const __m256i x = _mm256_xor_si256(_mm256_xor_si256(a, b), _mm256_xor_si256(c, d));
  return static_cast<uint64_t>(_mm256_extract_epi64(x, 0) ^ _mm256_extract_epi64(x, 3));
}
#endif

uint64_t readBlocks(const uint64_t* data, size_t begin, size_t end) {
#if defined(__x86_64__) && defined(__GNUC__)
  // Static, so the processor is asked once and not in each timed round.
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) return readBlocksAvx2(data, begin, end);
#endif
  return readBlocksPortable(data, begin, end);
}

}  // namespace

double measureReadBandwidth(WhisperThreadPool& pool, size_t bytes, int repeats) {
  const size_t blocks = bytes / 64;
  // aligned_alloc wants a size that is a multiple of the alignment, hence whole blocks: a request
  // for 100 bytes becomes 64.
  uint64_t* data = static_cast<uint64_t*>(std::aligned_alloc(64, blocks * 64));
  if (!data) throw std::bad_alloc();
  const std::unique_ptr<uint64_t, decltype(&std::free)> owner(data, &std::free);
  const size_t threads = static_cast<size_t>(pool.size());
  // Rounded up so that no block is left over. The last parts may be short or empty: 5 blocks on 4
  // threads give parts of 2, 2, 1 and 0.
  const size_t part = (blocks + threads - 1) / threads;
  // Each thread first touches (and so places) the part it reads.
  pool.parallelFor(threads, [&](size_t b, size_t e) {
    for (size_t t = b; t < e; ++t)
      for (size_t i = t * part * 8; i < std::min(blocks, (t + 1) * part) * 8; ++i) data[i] = i * 0x9e3779b97f4a7c15u;
  });
  // Atomic because the parts finish on different threads; each part adds its result once, so this
  // costs little beside the reads.
  std::atomic<uint64_t> sink{0};
  double best = 0;
  for (int r = 0; r < repeats; ++r) {
    const auto start = Clock::now();
    pool.parallelFor(threads, [&](size_t b, size_t e) {
      for (size_t t = b; t < e; ++t) sink ^= readBlocks(data, t * part, std::min(blocks, (t + 1) * part));
    });
    best = std::max(best, static_cast<double>(blocks * 64) / secondsSince(start) / 1e9);
  }
  return best + static_cast<double>(sink.load() & 1) * 1e-12;  // keeps the reads
}

double measurePoolSgemm(WhisperThreadPool& pool, int n, int repeats) {
  const size_t un = static_cast<size_t>(n);
  std::vector<float> a(un * un), b(un * un), c(un * un);
  for (size_t i = 0; i < a.size(); ++i) {
    a[i] = static_cast<float>(i % 7) * 0.1f;
    b[i] = static_cast<float>(i % 5) * 0.1f;
  }
  const size_t threads = static_cast<size_t>(pool.size());
  const size_t rows = (un + threads - 1) / threads;
  auto run = [&] {
    pool.parallelFor(threads, [&](size_t begin, size_t end) {
      for (size_t t = begin; t < end; ++t) {
        const size_t r0 = t * rows, r1 = std::min(un, r0 + rows);
        // With few rows and many threads the last blocks can start past the end: n = 5 on 4
        // threads gives r0 = 6 and r1 = 5, and the unsigned difference would wrap. The blocks
        // write separate rows of c, so they need no lock.
        if (r0 < r1)
          cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(r1 - r0), n, n, 1.0f, a.data() + r0 * un, n,
                      b.data(), n, 0.0f, c.data() + r0 * un, n);
      }
    });
  };
  // An untimed first run keeps one-time setup costs out of the figures.
  run();
  double best = 0;
  for (int r = 0; r < repeats; ++r) {
    const auto start = Clock::now();
    run();
    // Each of the n^3 steps is a multiplication and an addition: n = 1000 in 0.02 s is 100
    // GFLOP/s. Starting with 2.0 keeps the product in double, where n * n * n could overflow an
    // int.
    best = std::max(best, 2.0 * n * static_cast<double>(n) * n / secondsSince(start) / 1e9);
  }
  return best;
}

namespace {
// Finds the first line that starts with field and reads the number after it; stol skips the blanks
// before it and stops at a unit. The field must include its colon, or stol would meet the colon
// and throw. Gives 0 when no line matches.
long statusField(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const size_t len = std::strlen(field);
  while (std::getline(status, line))
    if (line.compare(0, len, field) == 0) return std::stol(line.substr(len));
  return 0;
}
}  // namespace

// The kernel counts in units of 1024 bytes: 500000 kB is 512 MB here.
double residentMb() { return static_cast<double>(statusField("VmRSS:")) * 1024.0 / 1e6; }

int processThreadCount() { return static_cast<int>(statusField("Threads:")); }

double processCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

std::map<int, double> threadCpuSeconds() {
  std::map<int, double> out;
  std::error_code ec;
  // With the error code, a folder that cannot be opened gives an empty map instead of an
  // exception.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    // The first field of schedstat is the time on the CPU in nanoseconds.
    std::ifstream schedstat(entry.path() / "schedstat");
    unsigned long long ns = 0;
    // A thread that ends between the listing and this read yields no number and is left out.
    if (schedstat >> ns) out[std::stoi(entry.path().filename().string())] = static_cast<double>(ns) * 1e-9;
  }
  return out;
}

// Compares two snapshots taken around the sleep. A thread that ends in between is absent from the
// second one, so its time is not counted.
IdleCpu idleCpu(double seconds) {
  const auto before = threadCpuSeconds();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const int self = gettid();  // the measuring thread itself, busy reading /proc
  IdleCpu idle;
  for (const auto& [tid, cpu] : threadCpuSeconds()) {
    if (tid == self) continue;
    const auto it = before.find(tid);
    // A thread that started during the wait counts from zero. One that went from 0.250 s to 0.262
    // s adds 12 ms.
    const double ms = (cpu - (it == before.end() ? 0.0 : it->second)) * 1000.0;
    idle.totalMs += ms;
    idle.busiestThreadMs = std::max(idle.busiestThreadMs, ms);
  }
  return idle;
}
