#pragma once
// One PulseAudio record stream on a thread of its own: a main loop (PulseLoop) with its own
// connection, delivering each fragment of interleaved float samples to `onBuffer` on that
// thread. Used by AudioEngine, one per channel.
//
// A microphone stream (`pauseOnMonitor`) never records a monitor in place of its source: when
// the source goes away and the server moves the stream to a monitor, the stream pauses (it is
// corked and delivers nothing) and resumes by itself on the next microphone that appears (the
// chosen one, else the server's default source when that is a microphone). A move to a monitor
// while the earlier source is still there is the user's own choice (in the sound settings) and
// is followed. The system audio, for its part, records monitors only.
#include <QByteArray>
#include <QString>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "audio/MonoResampler.h"
#include "audio/PulseLoop.h"

struct pa_context;
struct pa_stream;

class PulseCapture {
 public:
  struct Config {
    QByteArray threadName;  // the loop thread's name
    QByteArray streamName;  // shown by the desktop's sound settings
    QByteArray device;      // source name, or "@DEFAULT_SOURCE@" / "@DEFAULT_MONITOR@"
    bool refuseMonitor = false;  // a default that resolves to a monitor is not a microphone
    // Pause rather than record a monitor that the server falls back to (see above). Ignored
    // when the source recorded at the start is a monitor (then the user chose one).
    bool pauseOnMonitor = false;
    // Keep recording what the computer plays when the user switches the output (headphones
    // plugged in): the stream moves to the new default output's monitor.
    bool followDefaultOutput = false;
    std::chrono::milliseconds fragment{20};  // the latency asked of the source
    // Once recording, the fragments that arrive within this period are handled in one wake-up
    // of the thread (see PulseLoop); zero handles each as it comes.
    std::chrono::milliseconds batching{0};
    // Called on the loop thread for every fragment.
    std::function<void(const float* samples, std::size_t frames, const AudioFormat& format)> onBuffer;
    // Called on the loop thread, once, when the stream ends by itself after it was running;
    // `serverLost` tells whether the connection to the sound server went with it.
    std::function<void(const QString& why, bool serverLost)> onEnded;
    // Called on the loop thread when the stream records from another source: the server moved
    // it (the source went away, or the user moved it), or it resumed after a pause; with that
    // source's description.
    std::function<void(const QString& description)> onMoved;
    // Called on the loop thread when the stream pauses (see above), with the description of
    // the source that went away. After its last buffer; onMoved says when it resumes.
    std::function<void(const QString& goneDescription)> onPaused;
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
  static void formerSourceInfo(pa_context* c, const struct pa_source_info* info, int eol, void* self);
  static void wantedSourceInfo(pa_context* c, const struct pa_source_info* info, int eol, void* self);
  static void sourceInfo(pa_context* c, const struct pa_source_info* info, int eol, void* self);
  static void serverEvent(pa_context* c, int type, std::uint32_t index, void* self);
  static void serverInfo(pa_context* c, const struct pa_server_info* info, void* self);
  static void defaultSinkInfo(pa_context* c, const struct pa_sink_info* info, int eol, void* self);
  static void deadlinePassed(struct pa_mainloop_api* api, struct pa_time_event* e, const struct timeval* tv, void* self);
  bool waitFor(const std::function<bool()>& done);
  void teardown();
  void ended(const QString& why, bool serverLost);
  struct pa_operation* subscribe(int mask);
  void recordFrom(const QString& name, const QString& description, bool report);
  void pause();
  void lookForMicrophone();
  bool failWith(QString* error, const QString& why);
  bool failFromContext(QString* error, const QString& prefix);
  QString deviceText() const;
  // The stages of start(), in order; each false with `error` set when the start fails there.
  void reset(Config config);
  bool connectContext(std::chrono::milliseconds timeout, QString* error);
  bool lookUpSource(QString* error);
  bool openStream(QString* error);
  bool followOutputChanges(QString* error);

  Config config_;
  std::unique_ptr<PulseLoop> loop_;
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
  // Loop thread only: the microphone is paused; a move to a monitor waits for the answer
  // whether the former source is still there (its name, description and the new source).
  bool paused_ = false;
  bool dropping_ = false;  // deliver nothing: paused, or deciding whether to pause
  bool straying_ = false;  // the system audio was moved off the monitors and is moved back
  bool formerFound_ = false;
  bool lookingUp_ = false;  // a search for a microphone is under way
  bool lookingForDefault_ = false;
  int subscribedMask_ = 0;
  QString formerName_;
  QString formerDescription_;
  QString movedName_;
  QString movedDescription_;
  QByteArray wantedName_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex sourceMutex_;  // guards the two below, which a move changes
  QString sourceName_;
  QString sourceDescription_;
  AudioFormat format_;
};
