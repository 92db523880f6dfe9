// The engine's thread pool: every index of every job exactly once, whatever the sizes and
// however the jobs follow each other; idle workers use no CPU; a worker's exception reaches the
// caller. (A refused thread: WhisperEngineTest.cpp, which runs without the sanitizers.)
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <new>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "whisper/WhisperThreadPool.h"

namespace {

TEST(WhisperThreadPoolTest, EveryIndexOnceInEveryJob) {
  // Many jobs one after another, of every size and chunking, with and without a Busy (workers
  // then go from one job to the next without sleeping).
  WhisperThreadPool pool(4);
  std::vector<std::atomic<int>> visits(600);
  std::mt19937 rng(5);
  for (int job = 0; job < 3000; ++job) {
    const size_t n = rng() % visits.size() + 1, minChunk = rng() % 9 + 1;
    std::optional<WhisperThreadPool::Busy> busy;
    if (job % 1000 < 500) busy.emplace(pool);
    for (auto& v : visits) v.store(0);
    pool.parallelFor(
        n,
        [&](size_t b, size_t e) {
          ASSERT_LE(e, n);
          ASSERT_TRUE(e - b >= minChunk || e == n);
          for (size_t i = b; i < e; ++i) visits[i].fetch_add(1);
        },
        minChunk);
    for (size_t i = 0; i < visits.size(); ++i) ASSERT_EQ(visits[i].load(), i < n ? 1 : 0) << "job " << job << " index " << i;
  }
}

// The process's thread ids.
std::set<int> threadIds() {
  std::set<int> ids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ids.insert(std::stoi(entry.path().filename()));
  return ids;
}

// The CPU time of the given threads, in seconds (from the scheduler's statistics).
double cpuSecondsOf(const std::set<int>& threads) {
  double total = 0;
  for (int tid : threads) {
    std::ifstream schedstat("/proc/self/task/" + std::to_string(tid) + "/schedstat");
    unsigned long long ns = 0;
    if (schedstat >> ns) total += static_cast<double>(ns) * 1e-9;
  }
  return total;
}

TEST(WhisperThreadPoolTest, IdleWorkersSleep) {
  // After the work, and also while a Busy is held with no work coming, the workers use no CPU
  // (beyond their short spin): a pool that kept spinning would use about a core per worker.
  // Only the pool's own threads count (OpenBLAS's threads spin for a while after they start).
  const std::set<int> others = threadIds();
  WhisperThreadPool pool(4);
  std::set<int> workers;
  for (int tid : threadIds())
    if (!others.count(tid)) workers.insert(tid);
  ASSERT_EQ(workers.size(), 3u);
  std::atomic<size_t> sum{0};
  auto work = [&] {
    for (int job = 0; job < 200; ++job)
      pool.parallelFor(64, [&](size_t b, size_t e) { sum += e - b; });
  };
  {
    WhisperThreadPool::Busy busy(pool);
    work();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const double before = cpuSecondsOf(workers);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_LT(cpuSecondsOf(workers) - before, 0.05);
  }
  work();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const double before = cpuSecondsOf(workers);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_LT(cpuSecondsOf(workers) - before, 0.05);
  EXPECT_EQ(sum.load(), 2 * 200 * 64u);
}

TEST(WhisperThreadPoolTest, AnExceptionOnAWorkerReachesTheCaller) {
  WhisperThreadPool pool(4);
  std::atomic<size_t> covered{0};
  EXPECT_THROW(pool.parallelFor(
                   400,
                   [&](size_t b, size_t e) {
                     covered += e - b;
                     if (b <= 350 && 350 < e) throw std::bad_alloc();
                   },
                   10),
               std::bad_alloc);
  EXPECT_EQ(covered.load(), 400u);  // the other ranges still ran
  // The pool goes on working.
  std::atomic<size_t> sum{0};
  pool.parallelFor(100, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) sum += i;
  });
  EXPECT_EQ(sum.load(), 4950u);
}

}  // namespace
