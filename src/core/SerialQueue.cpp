#include "core/SerialQueue.h"

#include <pthread.h>

#include <future>

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {
  worker_ = std::thread([this] { run(); });
  // Thread names are limited to 15 bytes.
  pthread_setname_np(worker_.native_handle(), label_.substr(0, 15).c_str());
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard lock(mutex_);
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
