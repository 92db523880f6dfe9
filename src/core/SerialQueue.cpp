#include "core/SerialQueue.h"

#include <future>
#include <system_error>

#include "core/Background.h"

SerialQueue::SerialQueue(std::string label, const QString& tag) : label_(std::move(label)) {
  worker_ = startThread(tag, QStringLiteral("the queue ") + QString::fromStdString(label_), label_.c_str(),
                        [this] { run(); });
  if (!worker_.joinable())
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            "no thread for the queue " + label_);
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
