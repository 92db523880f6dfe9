#include "whisper/WhisperThreadPool.h"

#include <algorithm>
#include <utility>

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
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  for (auto& t : workers_) t.join();
  workers_.clear();
}

void WhisperThreadPool::runChunks() {
  for (;;) {
    size_t index;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!job_ || nextChunk_ >= chunkCount_) return;
      index = nextChunk_++;
    }
    const size_t begin = index * chunk_;
    const size_t end = std::min(n_, begin + chunk_);
    std::exception_ptr error;
    try {
      (*job_)(begin, end);
    } catch (...) {
      error = std::current_exception();  // handed to the caller of parallelFor
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (error && !error_) error_ = error;
      if (++finishedChunks_ == chunkCount_) done_.notify_all();
    }
  }
}

void WhisperThreadPool::workerLoop() {
  unsigned long seen = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
      if (stop_) return;
      seen = generation_;
    }
    runChunks();
  }
}

void WhisperThreadPool::parallelFor(size_t n, const std::function<void(size_t, size_t)>& fn, size_t minChunk) {
  if (n == 0) return;
  minChunk = std::max<size_t>(minChunk, 1);
  const size_t threads = static_cast<size_t>(size());
  if (threads == 1 || n <= minChunk) {
    fn(0, n);
    return;
  }
  std::lock_guard<std::mutex> callLock(callMutex_);
  // A few chunks per thread even out uneven progress without much scheduling overhead.
  size_t chunk = std::max(minChunk, (n + threads * 4 - 1) / (threads * 4));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    job_ = &fn;
    n_ = n;
    chunk_ = chunk;
    chunkCount_ = (n + chunk - 1) / chunk;
    nextChunk_ = 0;
    finishedChunks_ = 0;
    ++generation_;
  }
  wake_.notify_all();
  runChunks();
  std::unique_lock<std::mutex> lock(mutex_);
  done_.wait(lock, [&] { return finishedChunks_ == chunkCount_; });
  job_ = nullptr;
  if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
}
