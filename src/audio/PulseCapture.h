#pragma once
// One PulseAudio record stream on a thread of its own: a threaded main loop with its own
// connection, delivering each fragment of interleaved float samples to `onBuffer` on that
// thread. Used by AudioEngine, one per channel.
#include <QByteArray>
#include <QString>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

#include "audio/MonoResampler.h"

struct pa_threaded_mainloop;
struct pa_context;
struct pa_stream;

class PulseCapture {
 public:
  struct Config {
    QByteArray threadName;  // the loop thread's name
    QByteArray streamName;  // shown by the desktop's sound settings
    QByteArray device;      // source name, or "@DEFAULT_SOURCE@" / "@DEFAULT_MONITOR@"
    bool refuseMonitor = false;  // a default that resolves to a monitor is not a microphone
    // Keep recording what the computer plays when the user switches the output (headphones
    // plugged in): the stream moves to the new default output's monitor.
    bool followDefaultOutput = false;
    std::chrono::milliseconds fragment{20};
    // Called on the loop thread for every fragment.
    std::function<void(const float* samples, std::size_t frames, const AudioFormat& format)> onBuffer;
    // Called on the loop thread, once, when the stream ends by itself after it was running.
    std::function<void(const QString& why)> onEnded;
    // Called on the loop thread when the server moved the stream to another source (the
    // source went away, or the user moved it), with that source's description.
    std::function<void(const QString& description)> onMoved;
  };

  PulseCapture() = default;
  ~PulseCapture();  // stop()
  PulseCapture(const PulseCapture&) = delete;
  PulseCapture& operator=(const PulseCapture&) = delete;

  // Connects, finds the source and starts recording; waits at most `timeout`. False with
  // `error` set when it did not start; the object then holds nothing.
  bool start(Config config, std::chrono::milliseconds timeout, QString* error);
  // Ends the stream and the thread. No callback runs after it returns. Must not be called
  // from the loop thread itself.
  void stop();

  // Resolved after a successful start: the source's name and description, and the format.
  QString sourceName() const;
  QString sourceDescription() const;
  AudioFormat format() const { return format_; }

 private:
  static void contextState(pa_context* c, void* self);
  static void streamState(pa_stream* s, void* self);
  static void streamRead(pa_stream* s, std::size_t nbytes, void* self);
  static void streamMoved(pa_stream* s, void* self);
  static void movedInfo(pa_context* c, const struct pa_source_info* info, int eol, void* self);
  static void sourceInfo(pa_context* c, const struct pa_source_info* info, int eol, void* self);
  static void serverEvent(pa_context* c, int type, std::uint32_t index, void* self);
  static void serverInfo(pa_context* c, const struct pa_server_info* info, void* self);
  static void defaultSinkInfo(pa_context* c, const struct pa_sink_info* info, int eol, void* self);
  static void deadlinePassed(struct pa_mainloop_api* api, struct pa_time_event* e, const struct timeval* tv, void* self);
  bool waitFor(const std::function<bool()>& done);
  void teardown();
  void ended(const QString& why);
  bool failWith(QString* error, const QString& why);

  Config config_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  struct pa_time_event* timer_ = nullptr;
  bool timedOut_ = false;  // under the loop's lock
  // The source lookup's answer (under the loop's lock).
  bool infoDone_ = false;
  bool infoFound_ = false;
  bool infoIsMonitor_ = false;
  QByteArray infoName_;
  QString infoDescription_;
  unsigned infoRate_ = 0;
  int infoChannels_ = 0;
  bool running_ = false;  // under the loop's lock: set once the stream is up
  bool endReported_ = false;
  std::atomic<bool> stopping_{false};
  mutable std::mutex sourceMutex_;  // guards the two below, which a move changes
  QString sourceName_;
  QString sourceDescription_;
  AudioFormat format_;
};
