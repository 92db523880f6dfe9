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

// Sleeps until the next tick of the shared batching clock (at most `timeoutMs` when that is not
// negative), unless stop() comes first.
void PulseLoop::nap(int timeoutMs) {
  const int period = batchingMs_.load();
  if (period <= 0) return;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  const auto periodTicks = std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(period));
  Clock::time_point until = Clock::time_point((now.time_since_epoch() / periodTicks + 1) * periodTicks);
  if (timeoutMs >= 0) until = std::min(until, now + std::chrono::milliseconds(timeoutMs));
  std::unique_lock lock(napMutex_);
  napWake_.wait_until(lock, until, [this] { return quit_.load(); });
}

// The loop's poll: with the lock released while it waits, as the threaded loop does; and, when
// batching, a nap first once nothing is ready any more.
int PulseLoop::poll(struct pollfd* fds, unsigned long count, int timeoutMs, void* self) {
  auto* me = static_cast<PulseLoop*>(self);
  const int ready = ::poll(fds, nfds_t(count), 0);
  if (ready != 0 || timeoutMs == 0) return ready;
  me->mutex_.unlock();
  using Clock = std::chrono::steady_clock;
  const Clock::time_point began = Clock::now();
  me->nap(timeoutMs);
  int left = timeoutMs;
  if (timeoutMs > 0) {
    const auto slept = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
    left = slept >= timeoutMs ? 0 : timeoutMs - int(slept);
  }
  const int result = me->quit_.load() ? 0 : ::poll(fds, nfds_t(count), left);
  me->mutex_.lock();
  return result;
}
