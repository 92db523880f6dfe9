#pragma once
// The engine's one pool of threads: every parallel step of the engine (the log-mel frames, the
// encoder's blocks of rows with their single-threaded matrix products, the decoder's
// matrix-vector products and attention heads) runs as one job on it, on the workers and on the
// calling thread.
//
// Workers that find no job sleep on a futex (C++20 atomic wait), so an idle pool costs nothing.
// A decoding step is a chain of jobs of a few microseconds each, too short to pay a wake-up for
// every one: while a caller holds a Busy, workers that run out of work wait for the next job by
// spinning for a short while (kSpinLimit) before they sleep; when the last Busy ends they go to
// sleep at once.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

class WhisperThreadPool {
 public:
  // threads <= 0 picks the machine's hardware concurrency (at most 8). Throws std::system_error
  // when the system refuses a thread.
  explicit WhisperThreadPool(int threads = 0);
  ~WhisperThreadPool();
  WhisperThreadPool(const WhisperThreadPool&) = delete;
  WhisperThreadPool& operator=(const WhisperThreadPool&) = delete;

  int size() const { return static_cast<int>(workers_.size()) + 1; }

  // Calls fn(begin, end) on disjoint ranges covering [0, n), on the workers and the calling
  // thread; returns when all are done. Ranges hold at least minChunk items (except the last);
  // there are a few ranges per thread, handed out in order to whichever thread asks first.
  // Calls from several threads are serialised. When fn throws, the other ranges still run and
  // the first exception is rethrown to the caller.
  template <typename Fn>
  void parallelFor(size_t n, Fn&& fn, size_t minChunk = 1) {
    using F = std::remove_reference_t<Fn>;
    run(n, minChunk, [](void* f, size_t b, size_t e) { (*static_cast<F*>(f))(b, e); },
        const_cast<void*>(static_cast<const void*>(&fn)));
  }

  // Keeps idle workers spinning between jobs while it lives (see the top of this file).
  class Busy {
   public:
    explicit Busy(WhisperThreadPool& pool) : pool_(&pool) { pool_->busy_.fetch_add(1); }
    ~Busy() { pool_->busy_.fetch_sub(1); }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;

   private:
    WhisperThreadPool* pool_;
  };

  static int defaultThreadCount();
  // How long an idle worker spins for the next job while the pool is busy.
  static constexpr std::chrono::microseconds kSpinLimit{500};

 private:
  using Call = void (*)(void*, size_t, size_t);

  void run(size_t n, size_t minChunk, Call call, void* fn);
  void runChunks();
  void workerLoop();
  void stopWorkers();

  std::vector<std::thread> workers_;
  std::mutex callMutex_;  // one job at a time
  // The current job. Its fields are written while the ticket is closed, before the job's ticket
  // is published, and stay until all its chunks are done; a thread claims chunk i by raising the
  // ticket from (job, i) to (job, i + 1). A closed ticket's chunk number is kClosed or more
  // (claims that come too late raise it further).
  static constexpr uint32_t kClosed = 0x80000000u;
  // The counters that every thread writes sit on cache lines of their own.
  alignas(64) std::atomic<Call> call_{nullptr};
  std::atomic<void*> fn_{nullptr};
  std::atomic<size_t> n_{0}, chunk_{1}, chunks_{0};
  alignas(64) std::atomic<uint64_t> ticket_{0};    // job number << 32 | the next chunk to hand out
  alignas(64) std::atomic<uint32_t> finished_{0};  // chunks of the current job done
  alignas(64) std::atomic<uint32_t> generation_{0};  // raised for every job and for the stop; workers wait on it
  std::atomic<int> busy_{0};                         // Busy objects alive
  std::atomic<bool> stop_{false};
  std::mutex errorMutex_;
  std::exception_ptr error_;  // the current job's first exception, under errorMutex_
};
