#pragma once
// A PulseAudio main loop on a thread of its own, used like the library's threaded main loop
// (lock around every call into the library from other threads, wait()/signal() to hand results
// over), with one difference: it can gather what arrives into fewer wake-ups. With a batching
// period set, the thread, once it has handled everything that was ready, sleeps until the next
// tick of a clock shared by every loop of the process before it waits for events again; what
// arrived meanwhile (a record stream's fragments) is then handled in one wake-up. Events that are
// due (timers, work already queued) are never held back.
#include <QByteArray>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

struct pa_mainloop;
struct pa_mainloop_api;
struct pollfd;

class PulseLoop {
 public:
  explicit PulseLoop(QByteArray threadName);
  ~PulseLoop();  // stop()
  PulseLoop(const PulseLoop&) = delete;
  PulseLoop& operator=(const PulseLoop&) = delete;

  // Starts the thread (startThread); false when the loop or the thread cannot be made.
  bool start();
  // Ends the thread; no callback runs after it returns. Not from the loop thread, and not with
  // the lock held.
  void stop();

  pa_mainloop_api* api();
  // The loop's lock: held by the loop thread while it runs callbacks. Recursive.
  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }
  // With the lock held (once), outside the loop thread: waits for signal().
  void wait();
  // Wakes the threads in wait(); callbacks call it with the lock held.
  void signal() { signalled_.notify_all(); }

  // Zero (the start): handle events as they come. Otherwise the period of the shared clock that
  // wake-ups are gathered on. Any thread.
  void setBatching(std::chrono::milliseconds period) { batchingMs_ = int(period.count()); }

 private:
  static int poll(struct pollfd* fds, unsigned long count, int timeoutMs, void* self);
  void run();
  void nap(int timeoutMs);

  const QByteArray threadName_;
  pa_mainloop* loop_ = nullptr;
  std::thread thread_;
  std::recursive_mutex mutex_;
  std::condition_variable_any signalled_;
  std::atomic<int> batchingMs_{0};
  std::atomic<bool> quit_{false};
  // A nap that stop() can cut short.
  std::mutex napMutex_;
  std::condition_variable napWake_;
};
