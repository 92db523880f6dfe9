#include "whisper/WhisperThreadPool.h"

#include <algorithm>

#include "core/NamedThread.h"

namespace {

using Clock = std::chrono::steady_clock;

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

int WhisperThreadPool::defaultThreadCount() {
  unsigned hw = std::thread::hardware_concurrency();
  if (hw == 0) hw = 4;
  return static_cast<int>(std::min(hw, 8u));
}

namespace {
constexpr size_t kChunksPerThread = 2;
}  // namespace

WhisperThreadPool::WhisperThreadPool(int threads) {
  if (threads <= 0) threads = defaultThreadCount();
  claims_ = std::make_unique<Claim[]>(static_cast<size_t>(threads) * kChunksPerThread);
  done_ = std::make_unique<Done[]>(static_cast<size_t>(threads));
  try {
    workers_.reserve(static_cast<size_t>(threads - 1));
    for (int i = 1; i < threads; ++i)
      workers_.push_back(startNamedThread("whisper", [this, i] { workerLoop(static_cast<size_t>(i)); }));
  } catch (...) {
    // The system refused a thread: stop the ones that started (a throwing constructor gets no
    // destructor, and running threads would otherwise outlive the pool's members).
    stopWorkers();
    throw;
  }
}

WhisperThreadPool::~WhisperThreadPool() { stopWorkers(); }

void WhisperThreadPool::stopWorkers() {
  stop_.store(true);
  generation_.fetch_add(1);
  generation_.notify_all();
  for (auto& t : workers_) t.join();
  workers_.clear();
}

// Takes the chunk for the job unless a thread took it in this job (or, for a thread that read
// an earlier job's fields, in a later one).
bool WhisperThreadPool::claim(size_t chunk, uint64_t job) {
  std::atomic<uint64_t>& taken = claims_[chunk].job;
  uint64_t last = taken.load(std::memory_order_relaxed);
  while (last < job)
    if (taken.compare_exchange_weak(last, job, std::memory_order_acq_rel, std::memory_order_relaxed)) return true;
  return false;
}

void WhisperThreadPool::runChunks(size_t self) {
  // The current job's fields (sequentially consistent, as a sequence lock needs).
  uint64_t job;
  Call call;
  void* fn;
  size_t n, chunk, chunks;
  for (;;) {
    job = job_.load();
    if (job & 1) {
      cpuRelax();  // run() is writing the fields
      continue;
    }
    call = call_.load();
    fn = fn_.load();
    n = n_.load();
    chunk = chunk_.load();
    chunks = chunks_.load();
    if (job_.load() == job) break;
  }
  if (job == 0) return;  // no job yet

  uint32_t done = 0;
  auto runChunk = [&](size_t index) {
    const size_t begin = index * chunk;
    try {
      call(fn, begin, std::min(n, begin + chunk));
    } catch (...) {
      std::lock_guard<std::mutex> lock(errorMutex_);
      if (!error_) error_ = std::current_exception();  // handed to the caller of parallelFor
    }
    ++done;
  };
  const size_t threads = static_cast<size_t>(size());
  // Its own chunks first, then those of the others that are still untaken.
  for (size_t k = 0; k < threads; ++k) {
    const size_t owner = (self + k) % threads;
    for (size_t index = owner; index < chunks; index += threads)
      if (claim(index, job)) runChunk(index);
  }
  // Reported once, after the last chunk this thread ran: the job cannot end, nor another begin,
  // before that.
  if (done != 0) {
    done_[self].word.store(job << 16 | done);
    if (waiting_.load()) {
      wake_.fetch_add(1);
      wake_.notify_one();
    }
  }
}

uint64_t WhisperThreadPool::chunksDone(uint64_t job) const {
  uint64_t total = 0;
  for (size_t t = 0; t < static_cast<size_t>(size()); ++t) {
    const uint64_t word = done_[t].word.load();
    if (word >> 16 == job) total += word & 0xffff;
  }
  return total;
}

void WhisperThreadPool::workerLoop(size_t self) {
  // From the first generation: a job or the stop may come before this thread first runs.
  uint32_t seen = 0;
  for (;;) {
    uint32_t current = generation_.load(std::memory_order_acquire);
    if (current == seen && busy_.load(std::memory_order_relaxed) > 0) {
      // Busy: the next job is likely microseconds away.
      const auto deadline = Clock::now() + kSpinLimit;
      for (unsigned spins = 1; current == seen && busy_.load(std::memory_order_relaxed) > 0; ++spins) {
        cpuRelax();
        current = generation_.load(std::memory_order_acquire);
        if (spins % 256 == 0 && Clock::now() > deadline) break;
      }
    }
    while (current == seen) {
      generation_.wait(seen);
      current = generation_.load(std::memory_order_acquire);
    }
    seen = current;
    if (stop_.load()) return;
    runChunks(self);
  }
}

void WhisperThreadPool::run(size_t n, size_t minChunk, Call call, void* fn) {
  if (n == 0) return;
  minChunk = std::max<size_t>(minChunk, 1);
  const size_t threads = static_cast<size_t>(size());
  if (threads == 1 || n <= minChunk) {
    call(fn, 0, n);
    return;
  }
  std::lock_guard<std::mutex> callLock(callMutex_);
  const size_t chunk = std::max(minChunk, (n + threads * kChunksPerThread - 1) / (threads * kChunksPerThread));
  const size_t chunks = (n + chunk - 1) / chunk;
  // Odd while the fields change, then the next even number.
  const uint64_t job = job_.fetch_add(1) + 2;
  call_.store(call);
  fn_.store(fn);
  n_.store(n);
  chunk_.store(chunk);
  chunks_.store(chunks);
  error_ = nullptr;
  job_.store(job);
  generation_.fetch_add(1, std::memory_order_release);
  generation_.notify_all();  // no system call when no worker sleeps
  runChunks(0);
  // The last chunks may still run on workers: spin briefly, then sleep until they end.
  for (int spins = 0; spins < 1024 && chunksDone(job) < chunks; ++spins) cpuRelax();
  if (chunksDone(job) < chunks) {
    for (;;) {
      const uint32_t seen = wake_.load();
      waiting_.store(true);
      if (chunksDone(job) == chunks) break;
      wake_.wait(seen);
    }
    waiting_.store(false);
  }
  std::exception_ptr error;
  {
    std::lock_guard<std::mutex> lock(errorMutex_);
    error = std::exchange(error_, nullptr);
  }
  if (error) std::rethrow_exception(error);
}
