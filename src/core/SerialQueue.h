#pragma once
// A serial queue: one worker thread that runs the submitted functions one after another, in
// the order they were submitted. Any thread may submit; sync() and drain() not from the worker.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

class SerialQueue {
 public:
  // Starts the worker, named `label`, through startNamedThread rather than startThread: the
  // logger writes on a queue of its own, so a queue cannot log that it got no thread. It throws
  // std::system_error naming the queue instead (std::bad_alloc when memory ran out).
  explicit SerialQueue(std::string label);
  ~SerialQueue();  // runs what is still queued, then stops the thread
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& label() const { return label_; }

  // Queues `fn` and returns at once.
  void async(std::function<void()> fn);
  // Queues `fn` and waits until it has run. Must not be called from the queue's own thread.
  void sync(const std::function<void()>& fn);
  // Waits until everything queued before this call has run.
  void drain() { sync([] {}); }

 private:
  void run();

  std::string label_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread worker_;
};
