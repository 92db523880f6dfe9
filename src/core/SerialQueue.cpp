/*
 * One mutex guards the job list and the stop flag. async() appends a job and wakes the worker,
 * which takes jobs from the front and runs them outside the lock, so a job may itself queue more.
 */
#include "core/SerialQueue.h"

#include <future>
#include <system_error>

#include "core/NamedThread.h"

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {
  try {
    // worker_ is declared last, so the members run() uses are already constructed when the thread
    // starts.
    worker_ = startNamedThread(label_.c_str(), [this] { run(); });
  } catch (const std::system_error& refused) {
    throw std::system_error(refused.code(), "no thread for the queue " + label_);
  }
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock, so the worker cannot miss it between testing its condition and going to
    // sleep.
    stopping_ = true;
  }
  wake_.notify_one();
  if (worker_.joinable()) worker_.join();
}

void SerialQueue::async(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(fn));
  }
  wake_.notify_one();
}

void SerialQueue::sync(const std::function<void()>& fn) {
  std::promise<void> done;
  async([&] {
    fn();
    done.set_value();
  });
  done.get_future().wait();
}

void SerialQueue::run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;  // stopping, and everything has run
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}
