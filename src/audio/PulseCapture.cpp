#include "audio/PulseCapture.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/rtclock.h>
#include <pulse/stream.h>
#include <pulse/subscribe.h>

#include <cstring>

namespace {
QString describe(int code) { return QString::fromUtf8(pa_strerror(code)); }
// The reason an error number gives, or `fallback` when the number says nothing.
QString describeOr(int code, int fallback) { return describe(code ? code : fallback); }
}  // namespace

PulseCapture::~PulseCapture() { stop(); }

bool PulseCapture::failWith(QString* error, const QString& why) {
  if (error) *error = why;
  return false;
}

void PulseCapture::contextState(pa_context* c, void* self) {
  auto* me = static_cast<PulseCapture*>(self);
  const pa_context_state_t state = pa_context_get_state(c);
  if (me->running_ && !PA_CONTEXT_IS_GOOD(state))
    me->ended(QStringLiteral("the connection to the sound server was lost (") +
                  describeOr(pa_context_errno(c), PA_ERR_CONNECTIONTERMINATED) + QStringLiteral(")"),
              true);
  me->loop_->signal();
}

void PulseCapture::streamState(pa_stream* s, void* self) {
  auto* me = static_cast<PulseCapture*>(self);
  const pa_stream_state_t state = pa_stream_get_state(s);
  if (me->running_ && !PA_STREAM_IS_GOOD(state)) {
    if (pa_context_get_state(me->context_) == PA_CONTEXT_READY)
      me->ended(QStringLiteral("\u201C") + me->sourceDescription() + QStringLiteral("\u201D is no longer available (") +
                    describeOr(pa_context_errno(me->context_), PA_ERR_KILLED) + QStringLiteral(")"),
                false);
    else
      me->ended(QStringLiteral("the connection to the sound server was lost (") +
                    describeOr(pa_context_errno(me->context_), PA_ERR_CONNECTIONTERMINATED) + QStringLiteral(")"),
                true);
  }
  me->loop_->signal();
}

void PulseCapture::streamRead(pa_stream* s, std::size_t, void* self) {
  auto* me = static_cast<PulseCapture*>(self);
  const pa_sample_spec* spec = pa_stream_get_sample_spec(s);
  const std::size_t frameBytes = spec ? pa_frame_size(spec) : 0;
  // Every fragment buffered (peek gives no bytes once there are none; each library call costs
  // a system call, so readable_size is not asked as well).
  for (;;) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
    // A hole (data == nullptr) carries no samples: skip it. So does a paused microphone.
    if (data && frameBytes && spec->format == PA_SAMPLE_FLOAT32NE && !me->stopping_.load(std::memory_order_relaxed) &&
        !me->dropping_ && me->config_.onBuffer) {
      me->config_.onBuffer(static_cast<const float*>(data), bytes / frameBytes,
                           AudioFormat{double(spec->rate), int(spec->channels)});
    }
    pa_stream_drop(s);
  }
}

void PulseCapture::streamMoved(pa_stream* s, void* self) {
  auto* me = static_cast<PulseCapture*>(self);
  if (!me->running_ || me->stopping_.load()) return;
  if (pa_operation* op = pa_context_get_source_info_by_index(me->context_, pa_stream_get_device_index(s),
                                                             &PulseCapture::movedInfo, self))
    pa_operation_unref(op);
}

void PulseCapture::movedInfo(pa_context* c, const pa_source_info* info, int eol, void* self) {
  auto* me = static_cast<PulseCapture*>(self);
  if (eol != 0 || !info || me->stopping_.load()) return;
  const QString name = QString::fromUtf8(info->name ? info->name : "");
  QString description = QString::fromUtf8(info->description ? info->description : "");
  if (description.isEmpty()) description = name;
  const bool monitor = info->monitor_of_sink != PA_INVALID_INDEX;
  if (me->config_.followDefaultOutput) {
    // What the computer plays comes from a monitor only. The server may pull the stream onto a
    // microphone (a default source that comes back takes the streams of the one before): that
    // is undone at once, and nothing of the microphone is delivered meanwhile.
    if (!monitor) {
      me->straying_ = me->dropping_ = true;
      if (pa_operation* op = pa_context_get_server_info(c, &PulseCapture::serverInfo, self)) pa_operation_unref(op);
      return;
    }
    const bool returned = me->straying_ && name == me->sourceName();
    me->straying_ = me->dropping_ = false;
    if (returned) return;
  }
  if (me->config_.pauseOnMonitor && monitor) {
    if (me->paused_) {
      me->recordFrom(name, description, false);  // still paused, elsewhere
      return;
    }
    // Nothing of the monitor is delivered while we ask whether the former source is still
    // there (then the user moved the stream) or went away (then the server fell back).
    me->dropping_ = true;
    me->formerName_ = me->sourceName();
    me->formerDescription_ = me->sourceDescription();
    me->movedName_ = name;
    me->movedDescription_ = description;
    me->formerFound_ = false;
    if (pa_operation* op = pa_context_get_source_info_by_name(c, me->formerName_.toUtf8().constData(),
                                                              &PulseCapture::formerSourceInfo, self))
      pa_operation_unref(op);
    else
      me->pause();
    return;
  }
  if (me->paused_) {
    me->paused_ = false;
    if (pa_operation* op = pa_stream_cork(me->stream_, 0, nullptr, nullptr)) pa_operation_unref(op);
  }
  me->dropping_ = false;
  me->recordFrom(name, description, true);
}

void PulseCapture::formerSourceInfo(pa_context*, const pa_source_info* info, int eol, void* self) {
  auto* me = static_cast<PulseCapture*>(self);
  if (eol == 0 && info) {
    me->formerFound_ = true;
    return;
  }
  if (me->stopping_.load() || me->paused_ || !me->dropping_) return;
  if (me->formerFound_) {
    me->dropping_ = false;
    me->recordFrom(me->movedName_, me->movedDescription_, true);
  } else {
    me->pause();
  }
}

void PulseCapture::recordFrom(const QString& name, const QString& description, bool report) {
  {
    std::lock_guard lock(sourceMutex_);
    sourceName_ = name;
    sourceDescription_ = description;
  }
  if (report && config_.onMoved) config_.onMoved(description);
}

void PulseCapture::pause() {
  paused_ = true;
  dropping_ = true;
  recordFrom(movedName_, movedDescription_, false);
  if (pa_operation* op = pa_stream_cork(stream_, 1, nullptr, nullptr)) pa_operation_unref(op);
  if (pa_operation* op = subscribe(PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER)) pa_operation_unref(op);
  if (config_.onPaused) config_.onPaused(formerDescription_);
  lookForMicrophone();  // one may be there already
}

// While paused: asks for the chosen microphone, else the default source; a microphone found
// there takes the stream (wantedSourceInfo).
void PulseCapture::lookForMicrophone() {
  if (!paused_ || stopping_.load() || lookingUp_) return;
  lookingUp_ = true;
  wantedName_.clear();
  lookingForDefault_ = config_.device.startsWith('@');
  const QByteArray wanted = lookingForDefault_ ? QByteArray("@DEFAULT_SOURCE@") : config_.device;
  if (pa_operation* op = pa_context_get_source_info_by_name(context_, wanted.constData(), &PulseCapture::wantedSourceInfo, this))
    pa_operation_unref(op);
  else
    lookingUp_ = false;
}

void PulseCapture::wantedSourceInfo(pa_context* c, const pa_source_info* info, int eol, void* self) {
  auto* me = static_cast<PulseCapture*>(self);
  if (eol == 0 && info) {
    if (info->monitor_of_sink == PA_INVALID_INDEX && info->name) me->wantedName_ = QByteArray(info->name);
    return;
  }
  if (me->stopping_.load() || !me->paused_ || !me->stream_) {
    me->lookingUp_ = false;
    return;
  }
  if (!me->wantedName_.isEmpty()) {
    me->lookingUp_ = false;
    // The server reports the move (streamMoved), and the stream resumes there.
    if (pa_operation* op = pa_context_move_source_output_by_name(c, pa_stream_get_index(me->stream_),
                                                                 me->wantedName_.constData(), nullptr, nullptr))
      pa_operation_unref(op);
    return;
  }
  if (!me->lookingForDefault_) {  // the chosen microphone is not there: is another one the default?
    me->lookingForDefault_ = true;
    if (pa_operation* op = pa_context_get_source_info_by_name(c, "@DEFAULT_SOURCE@", &PulseCapture::wantedSourceInfo, self)) {
      pa_operation_unref(op);
      return;
    }
  }
  me->lookingUp_ = false;
}

QString PulseCapture::sourceName() const {
  std::lock_guard lock(sourceMutex_);
  return sourceName_;
}

QString PulseCapture::sourceDescription() const {
  std::lock_guard lock(sourceMutex_);
  return sourceDescription_;
}

void PulseCapture::sourceInfo(pa_context*, const pa_source_info* info, int eol, void* self) {
  auto* me = static_cast<PulseCapture*>(self);
  if (eol == 0 && info) {
    me->infoFound_ = true;
    me->infoIsMonitor_ = info->monitor_of_sink != PA_INVALID_INDEX;
    me->infoName_ = QByteArray(info->name ? info->name : "");
    me->infoDescription_ = QString::fromUtf8(info->description ? info->description : "");
    me->infoRate_ = info->sample_spec.rate;
    me->infoChannels_ = info->sample_spec.channels;
    return;
  }
  me->infoDone_ = true;
  me->loop_->signal();
}

// A source or the server's settings changed: a paused microphone looks for a microphone again,
// and the system audio looks up the default output.
void PulseCapture::serverEvent(pa_context* c, int type, std::uint32_t, void* self) {
  auto* me = static_cast<PulseCapture*>(self);
  if (!me->running_ || me->stopping_.load()) return;
  const int facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  if (me->paused_ && (facility == PA_SUBSCRIPTION_EVENT_SOURCE || facility == PA_SUBSCRIPTION_EVENT_SERVER))
    me->lookForMicrophone();
  if (!me->config_.followDefaultOutput || facility != PA_SUBSCRIPTION_EVENT_SERVER) return;
  if (pa_operation* op = pa_context_get_server_info(c, &PulseCapture::serverInfo, self)) pa_operation_unref(op);
}

// Asks for the events of `mask` as well; returns the request (for the caller to unreference), or
// null when there is nothing to ask or the request could not be made.
pa_operation* PulseCapture::subscribe(int mask) {
  if ((subscribedMask_ & mask) == mask) return nullptr;
  subscribedMask_ |= mask;
  pa_context_set_subscribe_callback(
      context_,
      [](pa_context* c, pa_subscription_event_type_t type, std::uint32_t index, void* self) {
        serverEvent(c, int(type), index, self);
      },
      this);
  return pa_context_subscribe(
      context_, pa_subscription_mask_t(subscribedMask_),
      [](pa_context*, int, void* self) { static_cast<PulseCapture*>(self)->loop_->signal(); }, this);
}

void PulseCapture::serverInfo(pa_context* c, const pa_server_info* info, void* self) {
  auto* me = static_cast<PulseCapture*>(self);
  if (!info || !info->default_sink_name || !*info->default_sink_name || me->stopping_.load()) return;
  if (pa_operation* op = pa_context_get_sink_info_by_name(c, info->default_sink_name, &PulseCapture::defaultSinkInfo, self))
    pa_operation_unref(op);
}

// Moves the stream to the default output's monitor unless it records from there already; the
// server then reports the move like any other (streamMoved).
void PulseCapture::defaultSinkInfo(pa_context* c, const pa_sink_info* info, int eol, void* self) {
  auto* me = static_cast<PulseCapture*>(self);
  if (eol != 0 || !info || !info->monitor_source_name || !me->stream_ || !me->running_ || me->stopping_.load()) return;
  if (!me->straying_ && me->sourceName() == QString::fromUtf8(info->monitor_source_name)) return;
  if (pa_operation* op = pa_context_move_source_output_by_name(c, pa_stream_get_index(me->stream_),
                                                               info->monitor_source_name, nullptr, nullptr))
    pa_operation_unref(op);
}

void PulseCapture::deadlinePassed(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
  auto* me = static_cast<PulseCapture*>(self);
  me->timedOut_ = true;
  me->loop_->signal();
}

void PulseCapture::ended(const QString& why, bool serverLost) {
  if (endReported_ || stopping_.load()) return;
  endReported_ = true;
  if (config_.onEnded) config_.onEnded(why, serverLost);
}

// Called with the loop's lock held.
bool PulseCapture::waitFor(const std::function<bool()>& done) {
  while (!done()) {
    if (timedOut_) return false;
    loop_->wait();
  }
  return true;
}

bool PulseCapture::failFromContext(QString* error, const QString& prefix) {
  const int code = context_ ? pa_context_errno(context_) : 0;
  return failWith(error, prefix + describe(code ? code : PA_ERR_UNKNOWN));
}

// How the device asked for is named in the reports.
QString PulseCapture::deviceText() const {
  if (config_.device == "@DEFAULT_SOURCE@") return QStringLiteral("the default source");
  if (config_.device == "@DEFAULT_MONITOR@") return QStringLiteral("the default output\u2019s monitor");
  return QStringLiteral("\u201C") + QString::fromUtf8(config_.device) + QStringLiteral("\u201D");
}

bool PulseCapture::start(Config config, std::chrono::milliseconds timeout, QString* error) {
  stop();
  reset(std::move(config));
  loop_ = std::make_unique<PulseLoop>(config_.threadName);
  if (!loop_->start()) {
    teardown();
    return failWith(error, QStringLiteral("cannot start the capture thread"));
  }
  loop_->lock();
  if (!connectContext(timeout, error) || !lookUpSource(error) || !openStream(error) || !followOutputChanges(error)) {
    loop_->unlock();
    teardown();
    return false;
  }
  // The start is over: the deadline no longer applies, and an end from now on is reported.
  if (timer_) loop_->api()->time_free(timer_);
  timer_ = nullptr;
  running_ = true;
  // From now on the fragments that arrive within one batching period are handled together.
  loop_->setBatching(config_.batching);
  loop_->unlock();
  return true;
}

// Forgets everything of an earlier start.
void PulseCapture::reset(Config config) {
  config_ = std::move(config);
  stopping_ = false;
  running_ = false;
  endReported_ = false;
  paused_ = dropping_ = straying_ = formerFound_ = lookingUp_ = lookingForDefault_ = false;
  subscribedMask_ = 0;
  timedOut_ = false;
  infoDone_ = infoFound_ = infoIsMonitor_ = false;
  {
    std::lock_guard lock(sourceMutex_);
    sourceName_.clear();
    sourceDescription_.clear();
  }
  format_ = {};
}

// The connection to the server, with the deadline of the whole start; with the loop's lock held.
bool PulseCapture::connectContext(std::chrono::milliseconds timeout, QString* error) {
  context_ = pa_context_new(loop_->api(), "Quillmere");
  if (!context_) return failWith(error, QStringLiteral("out of memory"));
  pa_context_set_state_callback(context_, &PulseCapture::contextState, this);
  timer_ = pa_context_rttime_new(context_, pa_rtclock_now() + pa_usec_t(timeout.count()) * 1000,
                                 &PulseCapture::deadlinePassed, this);
  if (!timer_) return failWith(error, QStringLiteral("out of memory"));

  const QString noServer = QStringLiteral("cannot connect to the sound server: ");
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return failFromContext(error, noServer);
  if (!waitFor([this] {
        const pa_context_state_t s = pa_context_get_state(context_);
        return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
      }))
    return failWith(error, noServer + describe(PA_ERR_TIMEOUT));
  if (pa_context_get_state(context_) != PA_CONTEXT_READY) return failFromContext(error, noServer);
  return true;
}

// Finds the source: its real name, description, format, and whether it is a monitor; with the
// loop's lock held.
bool PulseCapture::lookUpSource(QString* error) {
  pa_operation* op = pa_context_get_source_info_by_name(context_, config_.device.constData(),
                                                        &PulseCapture::sourceInfo, this);
  if (!op) return failFromContext(error, QStringLiteral("cannot look up the source: "));
  const bool answered = waitFor([this] { return infoDone_ || pa_context_get_state(context_) != PA_CONTEXT_READY; });
  if (!infoDone_) pa_operation_cancel(op);
  pa_operation_unref(op);
  if (!answered) return failWith(error, QStringLiteral("the sound server did not answer: ") + describe(PA_ERR_TIMEOUT));
  if (!infoFound_) return failFromContext(error, deviceText() + QStringLiteral(" is not available: "));
  if (config_.refuseMonitor && infoIsMonitor_)
    return failWith(error, QStringLiteral("the default source \u201C") + QString::fromUtf8(infoName_) +
                               QStringLiteral("\u201D is not a microphone (it only repeats an output)"));
  if (infoIsMonitor_) config_.pauseOnMonitor = false;  // a monitor the user chose is recorded as chosen
  std::lock_guard lock(sourceMutex_);
  sourceName_ = QString::fromUtf8(infoName_);
  sourceDescription_ = infoDescription_.isEmpty() ? sourceName_ : infoDescription_;
  return true;
}

// Opens the record stream on the source found; with the loop's lock held.
bool PulseCapture::openStream(QString* error) {
  // Record 32-bit float in the source's own rate and channel count; the resampler does the rest.
  pa_sample_spec spec{};
  spec.format = PA_SAMPLE_FLOAT32NE;
  spec.rate = infoRate_;
  spec.channels = std::uint8_t(infoChannels_);
  if (!pa_sample_spec_valid(&spec)) return failWith(error, QStringLiteral("the source reports an unusable format"));
  stream_ = pa_stream_new(context_, config_.streamName.constData(), &spec, nullptr);
  if (!stream_) return failFromContext(error, QStringLiteral("cannot create the record stream: "));
  pa_stream_set_state_callback(stream_, &PulseCapture::streamState, this);
  pa_stream_set_read_callback(stream_, &PulseCapture::streamRead, this);
  pa_stream_set_moved_callback(stream_, &PulseCapture::streamMoved, this);

  pa_buffer_attr attr;
  std::memset(&attr, 0xff, sizeof attr);  // every field "server's choice"...
  attr.fragsize = std::uint32_t(pa_usec_to_bytes(pa_usec_t(config_.fragment.count()) * 1000, &spec));  // ...but small fragments
  const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY);
  const QString cannotRecord = QStringLiteral("cannot record from ") + deviceText() + QStringLiteral(": ");
  if (pa_stream_connect_record(stream_, infoName_.constData(), &attr, flags) < 0) return failFromContext(error, cannotRecord);
  if (!waitFor([this] {
        const pa_stream_state_t s = pa_stream_get_state(stream_);
        return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
      }))
    return failWith(error, cannotRecord + describe(PA_ERR_TIMEOUT));
  if (pa_stream_get_state(stream_) != PA_STREAM_READY) return failFromContext(error, cannotRecord);
  if (const pa_sample_spec* actual = pa_stream_get_sample_spec(stream_))
    format_ = AudioFormat{double(actual->rate), int(actual->channels)};
  return true;
}

// The system audio hears of a change of the default output from the start on (serverEvent): in
// place before start() returns, so that a change right after is not missed. With the loop's lock
// held.
bool PulseCapture::followOutputChanges(QString* error) {
  if (!config_.followDefaultOutput) return true;
  pa_operation* sub = subscribe(PA_SUBSCRIPTION_MASK_SERVER);
  if (!sub) return true;
  const bool answered = waitFor([&] { return pa_operation_get_state(sub) != PA_OPERATION_RUNNING; });
  pa_operation_unref(sub);
  if (!answered) return failWith(error, QStringLiteral("the sound server did not answer: ") + describe(PA_ERR_TIMEOUT));
  return true;
}

void PulseCapture::stop() {
  if (!loop_) return;
  stopping_ = true;
  teardown();
}

void PulseCapture::teardown() {
  if (!loop_) return;
  loop_->lock();
  if (stream_) {
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_moved_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }
  if (timer_) {
    loop_->api()->time_free(timer_);
    timer_ = nullptr;
  }
  if (context_) {
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
  }
  running_ = false;
  loop_->unlock();
  loop_->stop();
  loop_.reset();
}
