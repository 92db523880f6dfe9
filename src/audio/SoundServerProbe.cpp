/*
 * Connects to the sound server through libpulse, copies its defaults and its sources into a
 * snapshot, and derives from that either a status or a list of microphones. Both public functions
 * go through takeSnapshot(), which runs one Session: connect, wait until the context is ready,
 * send two requests, then drive the main loop until both have answered. The callbacks run inside
 * that loop on the calling thread, so they share plain local variables without locks. One deadline
 * covers the whole exchange.
 */
#include "audio/SoundServerProbe.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>

#include <functional>

namespace {

using Clock = std::chrono::steady_clock;

struct SourceEntry {
  QString name;
  QString description;
  QString monitorOfSink;  // "" for a microphone
  bool isMonitor = false;
};

// Holds deep copies, because libpulse's info structures are valid only while their callback runs
// and the session is gone by the time the answers are used.
struct Snapshot {
  QString defaultSource;
  QString defaultSink;
  QList<SourceEntry> sources;
};

// One connection run on the calling thread with a plain main loop, iterated until the answer
// is there or the deadline passes.
class Session {
 public:
  // The deadline is fixed here and not renewed per step: with 2000 ms, a connection that takes
  // 1500 ms leaves 500 ms for both requests.
  explicit Session(std::chrono::milliseconds timeout) : deadline_(Clock::now() + timeout) {
    loop_ = pa_mainloop_new();
    if (loop_) context_ = pa_context_new(pa_mainloop_get_api(loop_), "Quillmere");
  }
  // The context goes before the loop, since it works through the API table the loop owns.
  ~Session() {
    if (context_) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_) pa_mainloop_free(loop_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Meant for one call per Session, as a context can be connected only once. When it returns
  // false, `out` may already be partly filled.
  bool snapshot(Snapshot* out, QString* error) {
    if (!context_) return fail(error, QStringLiteral("out of memory"));
    // NOAUTOSPAWN keeps the probe from starting a server that it should merely report as absent.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return failFromContext(error);
    const bool settled = runUntil([this] {
      const pa_context_state_t s = pa_context_get_state(context_);
      return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
    });
    // Not settled means the connection was still being set up when the loop stopped; a refused or
    // ended connection counts as settled and gets its own reason from the next check.
    if (!settled) return fail(error, QString::fromUtf8(pa_strerror(PA_ERR_TIMEOUT)));
    if (pa_context_get_state(context_) != PA_CONTEXT_READY) return failFromContext(error);

    bool serverDone = false;
    bool sourcesDone = false;
    struct Ctx {
      Snapshot* out;
      bool* serverDone;
      bool* sourcesDone;
    } ctx{out, &serverDone, &sourcesDone};
    // Both requests go out before any waiting, so their answers can arrive during the same run of
    // the loop.
    pa_operation* op1 = pa_context_get_server_info(
        context_,
        [](pa_context*, const pa_server_info* info, void* user) {
          auto* c = static_cast<Ctx*>(user);
          if (info) {
            c->out->defaultSource = QString::fromUtf8(info->default_source_name ? info->default_source_name : "");
            c->out->defaultSink = QString::fromUtf8(info->default_sink_name ? info->default_sink_name : "");
          }
          *c->serverDone = true;
        },
        &ctx);
    pa_operation* op2 = pa_context_get_source_info_list(
        context_,
        [](pa_context*, const pa_source_info* info, int eol, void* user) {
          auto* c = static_cast<Ctx*>(user);
          // The list callback runs once per source with eol 0 and once more at the end without a
          // source, so three sources make four calls.
          if (eol != 0 || !info) {
            *c->sourcesDone = true;
            return;
          }
          SourceEntry e;
          e.name = QString::fromUtf8(info->name ? info->name : "");
          e.description = QString::fromUtf8(info->description ? info->description : "");
          e.isMonitor = info->monitor_of_sink != PA_INVALID_INDEX;
          e.monitorOfSink = QString::fromUtf8(info->monitor_of_sink_name ? info->monitor_of_sink_name : "");
          c->out->sources.append(e);
        },
        &ctx);
    // Nothing is waited for unless both requests were created. A context that leaves READY also
    // ends the wait, since no more answers can come and the rest of the deadline would be wasted.
    const bool done = op1 && op2 && runUntil([&] {
      return (serverDone && sourcesDone) || pa_context_get_state(context_) != PA_CONTEXT_READY;
    });
    // An unfinished request is cancelled so that its callback cannot write through `ctx`, which
    // dies with this function. The reference is dropped in either case.
    if (op1) {
      if (!serverDone) pa_operation_cancel(op1);
      pa_operation_unref(op1);
    }
    if (op2) {
      if (!sourcesDone) pa_operation_cancel(op2);
      pa_operation_unref(op2);
    }
    // Complete answers count even if the connection was lost right after them.
    if (serverDone && sourcesDone) return true;
    if (!done && (op1 && op2)) return fail(error, QString::fromUtf8(pa_strerror(PA_ERR_TIMEOUT)));
    return failFromContext(error);
  }

 private:
  // Iterates the loop until `done` holds and returns whether it did. Every early exit asks `done`
  // once more, because the last dispatch may have delivered the answer.
  bool runUntil(const std::function<bool()>& done) {
    while (!done()) {
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline_ - Clock::now());
      if (left.count() <= 0) return done();
      // The timeout is in microseconds and capped at 100 ms a turn: with 250 ms left it waits at
      // most 100 ms, then measures again. The cap also keeps the value within an int, and the
      // check above keeps out negative values, which would block without limit.
      if (pa_mainloop_prepare(loop_, int(std::min<long long>(left.count(), 100'000))) < 0) return done();
      if (pa_mainloop_poll(loop_) < 0) return done();
      if (pa_mainloop_dispatch(loop_) < 0) return done();
    }
    return true;
  }
  static bool fail(QString* error, const QString& why) {
    if (error) *error = why;
    return false;
  }
  bool failFromContext(QString* error) {
    const int code = context_ ? pa_context_errno(context_) : PA_ERR_INTERNAL;
    // An error code of 0 would read as success, so it is replaced by "connection terminated".
    return fail(error, QString::fromUtf8(pa_strerror(code ? code : PA_ERR_CONNECTIONTERMINATED)));
  }

  Clock::time_point deadline_;
  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

bool takeSnapshot(std::chrono::milliseconds timeout, Snapshot* snap, QString* error) {
  Session session(timeout);
  QString why;
  if (session.snapshot(snap, &why)) return true;
  if (error) *error = QStringLiteral("cannot connect to the sound server: ") + why;
  return false;
}

}  // namespace

namespace SoundServerProbe {

SoundServerStatus query(std::chrono::milliseconds timeout) {
  SoundServerStatus status;
  Snapshot snap;
  // On failure the flags keep their false defaults and only `error` is filled.
  if (!takeSnapshot(timeout, &snap, &status.error)) return status;
  status.reachable = true;
  status.defaultSource = snap.defaultSource;
  status.defaultSink = snap.defaultSink;
  for (const SourceEntry& s : snap.sources) {
    if (!s.isMonitor) status.hasMicrophone = true;
    // A monitor of some other output is not enough. Without the empty check, a monitor whose sink
    // name is unknown would match a server that has no default output.
    if (s.isMonitor && !snap.defaultSink.isEmpty() && s.monitorOfSink == snap.defaultSink) status.hasSystemAudio = true;
  }
  return status;
}

QList<AudioInputDevice> inputDevices(std::chrono::milliseconds timeout, QString* error) {
  Snapshot snap;
  // An empty list can also mean that the server has no microphone; `error` is written only on
  // failure.
  if (!takeSnapshot(timeout, &snap, error)) return {};
  QList<AudioInputDevice> devices;
  for (const SourceEntry& s : snap.sources) {
    if (s.isMonitor) continue;
    // A source without a description shows its name instead, so the entry is not blank where a
    // name exists.
    devices.append(AudioInputDevice{s.name, s.description.isEmpty() ? s.name : s.description,
                                    !snap.defaultSource.isEmpty() && s.name == snap.defaultSource});
  }
  return devices;
}

}  // namespace SoundServerProbe
