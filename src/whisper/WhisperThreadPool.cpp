#include "whisper/WhisperThreadPool.h"

#include <algorithm>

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

WhisperThreadPool::WhisperThreadPool(int threads) {
  if (threads <= 0) threads = defaultThreadCount();
  try {
    workers_.reserve(static_cast<size_t>(threads - 1));
    for (int i = 1; i < threads; ++i) workers_.emplace_back([this] { workerLoop(); });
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

void WhisperThreadPool::runChunks() {
  // Chunks done here; counted into finished_ once, when this thread finds no more to claim (so
  // its job cannot end, nor another begin, before that).
  uint32_t done = 0;
  size_t chunks = 0;
  auto report = [&] {
    if (done != 0 && finished_.fetch_add(done, std::memory_order_acq_rel) + done == chunks) finished_.notify_one();
  };
  for (;;) {
    // Claim the next chunk of whatever job is current (one atomic addition, which always
    // succeeds, however many threads claim at once). Sequentially consistent throughout: the
    // fields read after the claim belong to the claimed job if that job's ticket is still open
    // afterwards, since run() closes it before it changes them.
    const uint64_t claimed = ticket_.fetch_add(1);
    const size_t index = static_cast<uint32_t>(claimed);
    if (index >= kClosed) return report();
    const Call call = call_.load();
    void* const fn = fn_.load();
    const size_t n = n_.load(), chunk = chunk_.load();
    chunks = chunks_.load();
    const uint64_t now = ticket_.load();
    if (now >> 32 != claimed >> 32 || static_cast<uint32_t>(now) >= kClosed || index >= chunks) return report();
    const size_t begin = index * chunk;
    try {
      call(fn, begin, std::min(n, begin + chunk));
    } catch (...) {
      std::lock_guard<std::mutex> lock(errorMutex_);
      if (!error_) error_ = std::current_exception();  // handed to the caller of parallelFor
    }
    ++done;
  }
}

void WhisperThreadPool::workerLoop() {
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
    runChunks();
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
  // A few chunks per thread even out uneven progress without much scheduling overhead.
  const size_t chunk = std::max(minChunk, (n + threads * 4 - 1) / (threads * 4));
  const size_t chunks = (n + chunk - 1) / chunk;
  // Close the ticket before the fields change, and open it for the new job after.
  const uint64_t job = (ticket_.exchange((ticket_.load() & ~uint64_t{0xffffffff}) | kClosed) >> 32) + 1;

  call_.store(call);
  fn_.store(fn);
  n_.store(n);
  chunk_.store(chunk);
  chunks_.store(chunks);
  finished_.store(0);
  error_ = nullptr;
  ticket_.store(job << 32);
  generation_.fetch_add(1, std::memory_order_release);
  generation_.notify_all();  // no system call when no worker sleeps
  runChunks();
  // The last chunks may still run on workers: spin briefly, then sleep until the last one ends.
  const uint32_t all = static_cast<uint32_t>(chunks);
  for (int spins = 0; spins < 2048 && finished_.load(std::memory_order_acquire) < all; ++spins) cpuRelax();
  for (uint32_t done = finished_.load(std::memory_order_acquire); done < all; done = finished_.load(std::memory_order_acquire))
    finished_.wait(done);
  std::exception_ptr error;
  {
    std::lock_guard<std::mutex> lock(errorMutex_);
    error = std::exchange(error_, nullptr);
  }
  if (error) std::rethrow_exception(error);
}
