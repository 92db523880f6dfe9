#pragma once
// A small fixed pool of worker threads for the engine's element-wise work (layer norms, GELU,
// softmax, im2col, the log-mel frames). Matrix products run on OpenBLAS's own threads.
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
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
  // thread; returns when all are done. Ranges hold at least minChunk items (except the last).
  // Calls from several threads are serialised. When fn throws, the other ranges still run and
  // the first exception is rethrown to the caller.
  void parallelFor(size_t n, const std::function<void(size_t, size_t)>& fn, size_t minChunk = 1);

  static int defaultThreadCount();

 private:
  void workerLoop();
  void runChunks();
  void stopWorkers();

  std::vector<std::thread> workers_;
  std::mutex callMutex_;  // one parallelFor at a time
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  const std::function<void(size_t, size_t)>* job_ = nullptr;
  std::exception_ptr error_;  // the first exception of the current job
  size_t n_ = 0, chunk_ = 1, nextChunk_ = 0, chunkCount_ = 0, finishedChunks_ = 0;
  unsigned long generation_ = 0;
  bool stop_ = false;
};
