#pragma once
// A PulseAudio main loop on a thread of its own, used like the library's threaded main loop
// (lock around every call into the library from other threads, wait()/signal() to hand results
// over), with one difference: it can gather what arrives into fewer wake-ups. With a batching
// period set, the thread, once it has handled everything that was ready, sleeps until the next
// tick of a clock shared by every loop of the process before it waits for events again; what
// arrived meanwhile (a record stream's fragments) is then handled in one wake-up. That pays while
// the source delivers more often than the period (another program records it with a shorter
// latency). A source that delivers no more often than that would cost a wake-up at the tick and
// another at the delivery; when the thread finds nothing at a tick and then has to wait, it
// waits for each delivery instead, until deliveries come sooner than four fifths of a period
// after each other again. Events that are due (timers, work already queued) are never held back.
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

  // Zero (the start): handle events as they come. Otherwise the period that wake-ups are
  // gathered on (see above). Any thread.
  void setBatching(std::chrono::milliseconds period) { batchingMs_ = int(period.count()); }

 private:
  using Clock = std::chrono::steady_clock;
  // A wait for events longer than this counts as waiting for them (shorter: they were there).
  static constexpr std::chrono::microseconds kWaited{500};

  static int poll(struct pollfd* fds, unsigned long count, int timeoutMs, void* self);
  int waitForEvents(struct pollfd* fds, unsigned long count, int timeoutMs, Clock::duration period);
  void run();
  void napUntil(Clock::time_point until);

  const QByteArray threadName_;
  pa_mainloop* loop_ = nullptr;
  std::thread thread_;
  std::recursive_mutex mutex_;
  std::condition_variable_any signalled_;
  std::atomic<int> batchingMs_{0};
  std::atomic<bool> quit_{false};
  // The loop thread's own, while batching: whether it naps until the ticks, and when it last
  // woke for events it had waited for.
  bool gathering_ = true;
  Clock::time_point lastWoke_{};
  // A nap that stop() can cut short.
  std::mutex napMutex_;
  std::condition_variable napWake_;
};
