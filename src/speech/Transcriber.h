#pragma once
// Turns the speech gates' segments into text on this machine.
//
// The transcriber owns the two speech gates (channel 0, the microphone, and channel 1, the
// system audio) and the segment stream between them and the recognizer. The live pipeline feeds each
// gate on its capture thread and puts the segments the gate returns into continuation(); one
// consumer thread takes them out one at a time (the stream keeps only the newest three waiting)
// and runs the loaded recognizer on each. A final segment becomes a final text (onFinal), a
// partial one an interim text (onInterim); empty results and results that are only a bracketed
// or parenthesised note are dropped as noise. While no recognizer is loaded, segments are
// dropped with a log line.
//
// A load that fails is tried again on its own, after 5 s, then after twice as long each time up to
// 5 min, until it succeeds or another load is asked for; onModelState follows every step.
//
// Threads: the callbacks run on the consumer thread or on a loading thread, never on the main
// thread; receivers hop to the main thread themselves. Install them before the first load() and
// before segments are put in. The loaded recognizer is shared between the loading threads and
// the consumer as one shared_ptr under a small mutex (never taken on the capture path); a
// transcription keeps the recognizer it started with, so a load meanwhile does not disturb it.
#include <QString>
#include <QStringList>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/AppState.h"
#include "core/Setting.h"
#include "speech/ChannelVAD.h"
#include "speech/ModelState.h"
#include "speech/Recognizer.h"
#include "speech/SegmentStream.h"

class Transcriber {
 public:
  // The model loaded at start: the one the user chose last that loaded ("small.en" until then).
  static const Setting<QString> modelPreference;

  // `factory` creates the recognizer for a model name (blocking; called on a loading thread).
  explicit Transcriber(RecognizerFactory factory);
  // Stops the consumer after the segment it is working on and waits for loads under way.
  ~Transcriber();
  Transcriber(const Transcriber&) = delete;
  Transcriber& operator=(const Transcriber&) = delete;
  // Ends the model's loads without waiting for them: a download under way gives up, a load
  // waiting to try again does not, and no later load starts (when the process ends).
  void stopLoading();

  std::function<void(Channel, const QString&)> onFinal;
  std::function<void(Channel, const QString&)> onInterim;
  std::function<void(const QString&)> onLog;
  // Every change of modelState(), on a loading thread.
  std::function<void(const ModelState&)> onModelState;

  // Loads the recognizer for `model`. Returns at once: from this call on, segments are dropped
  // until the load completes; the creation runs on a loading thread of its own. Never fails to
  // the caller: failures go to onLog and the log. The returned future becomes ready when this
  // load's first attempt has finished, successfully or not (it never holds an exception); it may
  // be ignored. A failed load goes on trying on its own (see above).
  // When loads overlap, the recognizer of the load requested last is the one kept: an earlier
  // load that completes later is discarded, and a model download it still has under way is
  // cancelled (so is one under way when the transcriber is destroyed).
  std::shared_future<void> load(const QString& model);
  // The model chosen at start-up: when it cannot be had, the first of `cached` that loads
  // transcribes meanwhile (the status says which) while `model` is tried again.
  std::shared_future<void> load(const QString& model, const QStringList& cached);
  // A change of model asked for by the user: like load(), but the recognizer loaded so far keeps
  // transcribing while the new one is fetched and loaded, and stays when that fails. Progress
  // (the download in percent and megabytes, a few times a second at most, then the load) goes
  // to onLog, and to `report` as well when one is given (on the loading thread, like onLog).
  std::shared_future<void> switchModel(const QString& model, std::function<void(const QString&)> report = {});

  // The speech gate of channel 0 or 1 (std::out_of_range for any other channel).
  ChannelVAD& vad(Channel channel);
  // Where the live pipeline puts the gates' segments, in order; any thread, never blocks.
  SegmentStream::Continuation continuation() { return stream_.continuation(); }

  // The model whose load completed last (empty before the first), and the loaded recognizer
  // (null before the first load completes, while a load runs, and after a failed load).
  QString currentModel() const;
  std::shared_ptr<Recognizer> whisper() const;
  ModelState modelState() const;

  // A load error as one short sentence for the user, by its kind (and the hub's HTTP status):
  // what went wrong, without paths or URLs.
  static QString shortReason(RecognizerFailure kind, int httpStatus = 0);
  // "downloading whisper 'small.en' — 42% (205.1 of 487.6 MB)": the model, how far its download
  // has come and its size; the megabytes alone while the size is unknown.
  static QString downloadText(const QString& model, std::uint64_t received, std::uint64_t total);
  // The wait before the n-th attempt again (n from 1): `first`, doubling, at most `longest`.
  static std::chrono::milliseconds retryDelay(int attempt, std::chrono::milliseconds first,
                                              std::chrono::milliseconds longest);
  // The back-off of the attempts again (5 s and 5 min unless changed; tests shorten them).
  void setRetryBackoff(std::chrono::milliseconds first, std::chrono::milliseconds longest);

 private:
  // What stopped one attempt to load: the whole description (for the log) and its kind.
  struct LoadFailure {
    QString error;
    RecognizerFailure kind = RecognizerFailure::other;
    int httpStatus = 0;
    QString reason() const { return shortReason(kind, httpStatus); }
  };

  void consume();
  void process(const Segment& segment);
  using Report = std::function<void(const QString&)>;
  std::shared_future<void> startLoad(const QString& model, bool keepCurrent, const Report& report,
                                     const QStringList& fallbacks = {});
  void runLoad(const QString& model, std::uint64_t generation, bool keepCurrent, const Report& report,
               const QStringList& fallbacks, const std::function<void()>& firstAttemptDone);
  bool isNewestLoad(std::uint64_t generation) const;
  // `again`: an attempt after a failed one, whose loading and failure only the model's state and
  // `report` hear (the status line keeps what the user did meanwhile); its success is said.
  bool attemptLoad(const QString& model, std::uint64_t generation, bool keepCurrent, const Report& report,
                   LoadFailure* failure, bool again = false);
  void publish(const ModelState& state);
  // Waits until `delay` has passed; false when the load is no longer wanted meanwhile.
  bool waitToRetry(std::uint64_t generation, std::chrono::milliseconds delay);
  void log(const QString& message, bool debug = false) const;

  const RecognizerFactory factory_;

  mutable std::mutex whisperMutex_;   // guards the next three
  std::shared_ptr<Recognizer> whisper_;
  QString currentModel_;
  std::uint64_t loadGeneration_ = 0;  // the newest load requested
  ModelState modelState_;
  std::chrono::milliseconds retryFirst_{5000};
  std::chrono::milliseconds retryLongest_{300000};
  std::condition_variable retryWake_;  // with whisperMutex_: a newer load, or the end

  ChannelVAD micVAD_{0};
  ChannelVAD systemVAD_{1};
  SegmentStream stream_;

  std::atomic<bool> stopping_{false};  // set on destruction: downloads under way give up

  // A loading thread, and whether it has ended (then joining it does not wait).
  struct LoadThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::mutex loadsMutex_;
  std::vector<LoadThread> loads_;  // joined by the destructor, and by startLoad once ended

  std::thread consumer_;  // last: started when everything above exists
};
