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
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

class WhisperThreadPool {
 public:
  // threads <= 0 picks the machine's hardware concurrency (at most 8). The workers are named
  // "whisper" (startNamedThread). Throws std::system_error when the system refuses a thread.
  explicit WhisperThreadPool(int threads = 0);
  ~WhisperThreadPool();
  WhisperThreadPool(const WhisperThreadPool&) = delete;
  WhisperThreadPool& operator=(const WhisperThreadPool&) = delete;

  int size() const { return static_cast<int>(workers_.size()) + 1; }

  // Calls fn(begin, end) on disjoint ranges covering [0, n), on the workers and the calling
  // thread; returns when all are done. Ranges hold at least minChunk items (except the last);
  // there are up to two ranges per thread. Each thread first takes the ranges it owns (the
  // i-th of T threads ranges i and i + T), then helps with the ranges of others that have not
  // been taken yet: no thread waits for a late one, none touches a counter that all the others
  // write at the same moment, and a job that comes again (the same decoder weights at every
  // step) finds its ranges mostly on the threads, and in the caches, that had them before.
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
  void runChunks(size_t self);
  bool claim(size_t chunk, uint64_t job);
  void workerLoop(size_t self);
  void stopWorkers();

  // A chunk's claim: the number of the last job in which a thread took it (on a cache line of
  // its own, which its owner usually finds in its own cache).
  struct alignas(64) Claim {
    std::atomic<uint64_t> job{0};
  };
  // What a thread did: job number << 16 | the chunks of that job it ran, written once when it
  // has run them (on a line of its own, so that finishing threads do not queue for one line).
  struct alignas(64) Done {
    std::atomic<uint64_t> word{0};
  };
  uint64_t chunksDone(uint64_t job) const;

  std::vector<std::thread> workers_;
  std::unique_ptr<Claim[]> claims_;  // kChunksPerThread per thread
  std::unique_ptr<Done[]> done_;     // per thread, the calling one first
  std::mutex callMutex_;             // one job at a time
  // The current job, published like a sequence lock: run() makes job_ odd while it writes the
  // fields and even (a new number) when they are complete; a thread that reads the same even
  // number before and after the fields has read one job's fields. Those stay until all the
  // job's chunks are done.
  alignas(64) std::atomic<uint64_t> job_{0};
  std::atomic<Call> call_{nullptr};
  std::atomic<void*> fn_{nullptr};
  std::atomic<size_t> n_{0}, chunk_{1}, chunks_{0};
  // The caller of run() sleeps on wake_ when the last chunks take long; threads that finish
  // then raise it.
  alignas(64) std::atomic<bool> waiting_{false};
  std::atomic<uint32_t> wake_{0};
  alignas(64) std::atomic<uint32_t> generation_{0};  // raised for every job and for the stop; workers wait on it
  std::atomic<int> busy_{0};                         // Busy objects alive
  std::atomic<bool> stop_{false};
  std::mutex errorMutex_;
  std::exception_ptr error_;  // the current job's first exception, under errorMutex_
};
