#pragma once
// A serial queue: one worker thread that runs the submitted functions one after another, in
// the order they were submitted. Any thread may submit; sync() and drain() not from the worker.
#include <QString>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

class SerialQueue {
 public:
  // Starts the worker, named `label` (startThread). When the system refuses the thread, the
  // refusal is logged under `tag` (on the standard error without one: the logger's own queue)
  // and std::system_error is thrown.
  explicit SerialQueue(std::string label, const QString& tag = {});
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
