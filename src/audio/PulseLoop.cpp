#include "audio/PulseLoop.h"

#include <poll.h>
#include <pulse/mainloop.h>

#include "core/Background.h"

PulseLoop::PulseLoop(QByteArray threadName) : threadName_(std::move(threadName)) {}

PulseLoop::~PulseLoop() {
  stop();
  if (loop_) pa_mainloop_free(loop_);
}

pa_mainloop_api* PulseLoop::api() { return loop_ ? pa_mainloop_get_api(loop_) : nullptr; }

bool PulseLoop::start() {
  if (!loop_) loop_ = pa_mainloop_new();
  if (!loop_) return false;
  pa_mainloop_set_poll_func(loop_, &PulseLoop::poll, this);
  quit_ = false;
  thread_ = startThread(QStringLiteral("audio"), QStringLiteral("the capture"), threadName_.constData(), [this] { run(); });
  return thread_.joinable();
}

void PulseLoop::stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard nap(napMutex_);
    quit_ = true;
  }
  napWake_.notify_all();
  pa_mainloop_wakeup(loop_);
  thread_.join();
}

void PulseLoop::wait() {
  std::unique_lock<std::recursive_mutex> held(mutex_, std::adopt_lock);
  signalled_.wait(held);
  held.release();  // still held, as the caller holds it
}

void PulseLoop::run() {
  std::lock_guard held(mutex_);
  while (!quit_.load()) {
    if (pa_mainloop_iterate(loop_, 1, nullptr) < 0) break;
  }
}

// Sleeps until `until`, unless stop() comes first.
void PulseLoop::napUntil(Clock::time_point until) {
  std::unique_lock lock(napMutex_);
  napWake_.wait_until(lock, until, [this] { return quit_.load(); });
}

// The loop's poll: with the lock released while it waits, as the threaded loop does.
int PulseLoop::poll(struct pollfd* fds, unsigned long count, int timeoutMs, void* self) {
  auto* me = static_cast<PulseLoop*>(self);
  const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(me->batchingMs_.load()));
  if (timeoutMs == 0 || (period > Clock::duration::zero() && me->gathering_)) {
    // What is ready is handled before any nap.
    const int ready = ::poll(fds, nfds_t(count), 0);
    if (ready != 0 || timeoutMs == 0) return ready;
  }
  me->mutex_.unlock();
  const int result = me->waitForEvents(fds, count, timeoutMs, period);
  me->mutex_.lock();
  return result;
}

// Waits for events (at most `timeoutMs` when that is not negative); when batching, gathering
// (see the top of PulseLoop.h) or waiting for each delivery, whichever the source's pace asks for.
int PulseLoop::waitForEvents(struct pollfd* fds, unsigned long count, int timeoutMs, Clock::duration period) {
  if (period <= Clock::duration::zero()) return quit_.load() ? 0 : ::poll(fds, nfds_t(count), timeoutMs);
  Clock::time_point from = Clock::now();
  int left = timeoutMs;
  bool reachedTick = false;
  if (gathering_) {
    const Clock::time_point tick((from.time_since_epoch() / period + 1) * period);
    Clock::time_point until = tick;
    if (timeoutMs > 0) until = std::min(until, from + std::chrono::milliseconds(timeoutMs));
    napUntil(until);
    const Clock::time_point napped = Clock::now();
    reachedTick = napped >= tick;
    if (timeoutMs > 0) {
      const auto slept = std::chrono::duration_cast<std::chrono::milliseconds>(napped - from).count();
      left = slept >= timeoutMs ? 0 : timeoutMs - int(slept);
    }
    from = napped;
  }
  if (quit_.load()) return 0;
  const int result = ::poll(fds, nfds_t(count), left);
  if (result <= 0) return result;
  const Clock::time_point woke = Clock::now();
  if (woke - from <= kWaited) return result;  // it was there already
  if (gathering_) {
    // Nothing had come by the tick: the source delivers no more often than the period, and a
    // nap would only add a wake-up before each delivery.
    if (reachedTick) gathering_ = false;
  } else if (woke - lastWoke_ < period * 4 / 5) {
    gathering_ = true;  // deliveries come sooner than the period: gather them again
  }
  lastWoke_ = woke;
  return result;
}
