/*
 * Turns the segments of both speech gates into text on one consumer thread, while models are
 * loaded on threads of their own. A load request raises a generation number, and a load whose
 * number is no longer the newest gives up or has its result discarded. The recognizer, its model
 * name, that number and the reported model state share one mutex, which is released while a model
 * is created or a segment transcribed. A load that fails is tried again with growing pauses, and a
 * cached model can fill in meanwhile. On destruction the loads are cancelled and joined first,
 * then the stream is closed and the consumer joined.
 */
#include "speech/Transcriber.h"

#include <QStringList>
#include <algorithm>
#include <exception>
#include <stdexcept>
#include <system_error>

#include "core/Background.h"
#include "core/Log.h"
#include "core/Pace.h"

const Setting<QString> Transcriber::modelPreference{"whisperModel", QStringLiteral("small.en"),
                                                    DeclaredSetting::Carry::fromFormerApp};

namespace {
const QString tag = QStringLiteral("stt");

// Audio length from the sample count, multiplied before dividing so that short segments keep their
// precision: one 320-sample frame gives 320 * 1000 / 16000 = 20 ms.
qint64 millisecondsOf(const Segment& segment) {
  return qint64(segment.audio.size()) * 1000 / ChannelVAD::sampleRate;
}

// Recognizers mark sounds without speech in brackets, such as "[music]" or "(wind)". Only the
// first and last characters are compared, so the text must arrive trimmed: a trailing space would
// let such a marker through as speech.
bool isNoise(const QString& text) {
  if (text.isEmpty()) return true;
  if (text.startsWith(QLatin1Char('[')) && text.endsWith(QLatin1Char(']'))) return true;
  if (text.startsWith(QLatin1Char('(')) && text.endsWith(QLatin1Char(')'))) return true;
  return false;
}

}  // namespace

// Megabytes are decimal here: 50,000,000 of 200,000,000 bytes reads "25% (50.0 of 200.0 MB)". An
// unknown total (0) must leave early, before the division; the percentage stays at 100 if more
// bytes arrive than were announced.
QString Transcriber::downloadText(const QString& model, std::uint64_t received, std::uint64_t total) {
  auto mb = [](std::uint64_t bytes) { return QString::number(double(bytes) / 1e6, 'f', 1); };
  QString text = QStringLiteral("downloading whisper '") + model + QStringLiteral("' \u2014 ");
  if (total == 0) return text + mb(received) + QStringLiteral(" MB");
  const std::uint64_t percent = std::min<std::uint64_t>(100, received * 100 / total);
  return text + QString::number(percent) + QStringLiteral("% (") + mb(received) + QStringLiteral(" of ") + mb(total) +
         QStringLiteral(" MB)");
}

namespace {

// The description of whatever a recognizer threw.
QString describe(std::exception_ptr error) {
  // An exception_ptr cannot be inspected directly, so it is thrown again to let the catch clauses
  // sort it by type.
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
    return QStringLiteral("unknown error");
  }
}
}  // namespace

Transcriber::Transcriber(RecognizerFactory factory) : factory_(std::move(factory)) {
  consumer_ = startThread(tag, QStringLiteral("the transcription"), "quillmere.stt", [this] { consume(); });
  // A destructor does not run for an object whose constructor threw, but here no thread was
  // started, so nothing is left to join.
  if (!consumer_.joinable())
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            "no thread for the transcription");
}

void Transcriber::stopLoading() {
  {
    // The flag changes under the mutex that waitToRetry() waits with. Otherwise it could be set
    // between that method's check and its sleep, and the wake-up would be missed until the whole
    // delay had passed.
    std::lock_guard lock(whisperMutex_);
    stopping_ = true;  // a model download under way is cancelled rather than waited for
  }
  retryWake_.notify_all();
}

Transcriber::~Transcriber() {
  // Must come before the joins: a load sleeping between attempts would otherwise go on retrying. A
  // load in the middle of a creation ends at its next progress call; a factory without progress
  // reports is waited for.
  stopLoading();
  std::vector<LoadThread> loads;
  {
    // The list is taken out under the lock and joined after it, so a slow load does not hold the
    // mutex.
    std::lock_guard lock(loadsMutex_);
    loads.swap(loads_);
  }
  for (LoadThread& load : loads) load.thread.join();
  // The consumer finishes the segment it is working on; segments still waiting in the stream are
  // not transcribed, since take() checks for closing first.
  stream_.close();
  consumer_.join();
}

ChannelVAD& Transcriber::vad(Channel channel) {
  if (channel == 0) return micVAD_;
  if (channel == 1) return systemVAD_;
  throw std::out_of_range("no speech gate for channel " + std::to_string(int(channel)));
}

QString Transcriber::currentModel() const {
  std::lock_guard lock(whisperMutex_);
  return currentModel_;
}

// Hands out shared ownership, so a model switch during a transcription does not destroy the
// recognizer in use; it goes when its last holder lets go.
std::shared_ptr<Recognizer> Transcriber::whisper() const {
  std::lock_guard lock(whisperMutex_);
  return whisper_;
}

void Transcriber::log(const QString& message, bool debug) const {
  Log::shared().write(tag, message, debug ? Log::Level::debug : Log::Level::info);
}

std::shared_future<void> Transcriber::load(const QString& model) { return startLoad(model, false, {}); }

// The cached models are tried in list order, after the first attempt at the wanted model has
// failed and only if nothing else is transcribing.
std::shared_future<void> Transcriber::load(const QString& model, const QStringList& cached) {
  return startLoad(model, false, {}, cached);
}

// Unlike load(), this leaves the present recognizer in place until the new one is ready, so
// segments go on being transcribed even if the switch fails.
std::shared_future<void> Transcriber::switchModel(const QString& model, std::function<void(const QString&)> report) {
  return startLoad(model, true, report);
}

bool Transcriber::isNewestLoad(std::uint64_t generation) const {
  std::lock_guard lock(whisperMutex_);
  return generation == loadGeneration_;
}

// The returned future becomes ready after the first attempt whether it succeeded or not, and
// carries no error; the outcome is in modelState().
std::shared_future<void> Transcriber::startLoad(const QString& model, bool keepCurrent, const Report& report,
                                                const QStringList& fallbacks) {
  std::uint64_t generation;
  {
    std::lock_guard lock(whisperMutex_);
    if (!keepCurrent) whisper_.reset();  // segments are dropped from here until this load completes
    // If load A draws 1 and load B then draws 2, A finds 1 != 2 at its next check and stops, even
    // if its model arrives last.
    generation = ++loadGeneration_;
  }
  retryWake_.notify_all();  // a load waiting to try again is no longer wanted
  // Ready after the first attempt; the thread itself may go on trying again.
  auto first = std::make_shared<std::promise<void>>();
  // Both runLoad(), after a failed attempt, and the thread's last steps call firstAttemptDone; a
  // second set_value() on the promise would throw. Promise and flag are shared because the thread
  // can outlive this call.
  auto once = std::make_shared<std::once_flag>();
  const std::function<void()> firstAttemptDone = [first, once] { std::call_once(*once, [&] { first->set_value(); }); };
  std::shared_future<void> result = first->get_future().share();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::thread thread = startThread(
      tag, QStringLiteral("loading the model"), "quillmere.model",
      [this, model, generation, keepCurrent, report, fallbacks, firstAttemptDone, finished] {
        runLoad(model, generation, keepCurrent, report, fallbacks, firstAttemptDone);
        // Covers the ways out of runLoad() that do not signal: success, shutdown and a newer load.
        // Without it a caller waiting on the future could wait for ever.
        firstAttemptDone();
        finished->store(true);
      });
  if (!thread.joinable()) {
    // No thread to be had: load on the caller's thread rather than fail (once, without retries).
    runLoad(model, generation, keepCurrent, report, fallbacks, {});
    std::promise<void> done;
    done.set_value();
    return done.get_future().share();
  }
  std::lock_guard lock(loadsMutex_);
  // The loads that have ended are joined here (at once: they are past their last step).
  for (auto it = loads_.begin(); it != loads_.end();) {
    // A std::thread must be joined before it is destroyed, or the program terminates. Loads still
    // running stay in the list, so this call does not wait for them.
    if (it->finished->load()) {
      it->thread.join();
      it = loads_.erase(it);
    } else {
      ++it;
    }
  }
  loads_.push_back(LoadThread{std::move(thread), std::move(finished)});
  return result;
}

// Repeats attemptLoad() until a model is created, a newer load is asked for or the transcriber
// stops. An empty firstAttemptDone means the caller's own thread is used, which gets one attempt
// and no waiting.
void Transcriber::runLoad(const QString& model, std::uint64_t generation, bool keepCurrent, const Report& report,
                          const QStringList& fallbacks, const std::function<void()>& firstAttemptDone) {
  LoadFailure error;
  const bool threadOfItsOwn = bool(firstAttemptDone);
  for (int attempt = 1;; ++attempt) {
    if (stopping_) return;
    if (attemptLoad(model, generation, keepCurrent, report, &error, attempt > 1)) return;
    if (stopping_ || !isNewestLoad(generation)) return;
    if (attempt == 1 && !whisper()) {
      // A model already on this computer transcribes until the one asked for can be had.
      for (const QString& other : fallbacks) {
        if (other == model) continue;
        LoadFailure otherError;
        // Runs under the same generation, so the fallback may be installed while this load still
        // counts as the newest and goes on trying for the wanted model.
        if (attemptLoad(other, generation, false, {}, &otherError)) {
          if (onLog)
            onLog(QStringLiteral("whisper '") + model + QStringLiteral("' could not be loaded (") +
                  error.reason() + QStringLiteral(") \u2014 using '") + other +
                  QStringLiteral("' from the cache meanwhile"));
          log(QStringLiteral("using the cached '") + other + QStringLiteral("' until '") + model +
              QStringLiteral("' can be loaded"));
          // Later attempts now name the fallback as the model in use, in the published states and
          // in the failure message.
          keepCurrent = true;
          break;
        }
        if (stopping_ || !isNewestLoad(generation)) return;
      }
    }
    // Tried again on its own: the network may come back, the hub may get the file.
    const std::chrono::milliseconds delay = retryDelay(attempt, retryFirst_, retryLongest_);
    ModelState failed;
    failed.phase = ModelState::Phase::failed;
    failed.model = model;
    failed.reason = error.reason();
    // Rounded up to whole seconds: 1500 ms gives (1500 + 999) / 1000 = 2, and 2000 ms stays 2.
    // Zero means there will be no further attempt.
    failed.retryInSeconds = threadOfItsOwn ? int((delay.count() + 999) / 1000) : 0;
    if (keepCurrent) failed.inUse = currentModel();
    {
      // currentModel_ keeps its name after load() has dropped the recognizer, so the name counts
      // only while whisper_ is set.
      std::lock_guard lock(whisperMutex_);
      if (!whisper_) failed.inUse.clear();
    }
    publish(failed);
    if (!threadOfItsOwn) return;
    log(QStringLiteral("trying '") + model + QStringLiteral("' again in ") + QString::number(failed.retryInSeconds) +
        QStringLiteral(" s"));
    // Signalled after the failed state is published, so a caller woken by the future can already
    // read the reason.
    firstAttemptDone();
    if (!waitToRetry(generation, delay)) return;
  }
}

// Returns true when the delay ran out and the load is still wanted. The condition is checked
// before sleeping and after each wake-up, so an earlier notification or a spurious wake-up does no
// harm.
bool Transcriber::waitToRetry(std::uint64_t generation, std::chrono::milliseconds delay) {
  std::unique_lock lock(whisperMutex_);
  retryWake_.wait_for(lock, Pace::of(delay), [&] { return stopping_ || generation != loadGeneration_; });
  return !stopping_ && generation == loadGeneration_;
}

// Passes on only real changes. The handler runs on the calling thread after the mutex is released,
// so it may call modelState() or currentModel() without a deadlock.
void Transcriber::publish(const ModelState& state) {
  {
    std::lock_guard lock(whisperMutex_);
    if (modelState_ == state) return;
    modelState_ = state;
  }
  if (onModelState) onModelState(state);
}

ModelState Transcriber::modelState() const {
  std::lock_guard lock(whisperMutex_);
  return modelState_;
}

void Transcriber::setRetryBackoff(std::chrono::milliseconds first, std::chrono::milliseconds longest) {
  retryFirst_ = first;
  retryLongest_ = longest;
}

// Doubles the pause with each attempt up to the longest: with 5 s and 60 s the attempts wait 5,
// 10, 20, 40, then 60 s (80 capped). The loop stops once the limit is reached, so a high attempt
// number cannot overflow the delay.
std::chrono::milliseconds Transcriber::retryDelay(int attempt, std::chrono::milliseconds first,
                                                  std::chrono::milliseconds longest) {
  std::chrono::milliseconds delay = first;
  for (int i = 1; i < attempt && delay < longest; ++i) delay *= 2;
  return std::min(delay, longest);
}

// Has no default label, so a compiler can warn when a new failure kind lacks a sentence here.
QString Transcriber::shortReason(RecognizerFailure kind, int httpStatus) {
  switch (kind) {
    case RecognizerFailure::hubMissingModel:
      return QStringLiteral("The model hub does not have this model (HTTP %1).").arg(httpStatus > 0 ? httpStatus : 404);
    case RecognizerFailure::hubError:
      return QStringLiteral("The model hub answered with an error (HTTP %1).").arg(httpStatus);
    case RecognizerFailure::hubNotFound:
      return QStringLiteral("The model hub cannot be found \u2014 is this computer online?");
    case RecognizerFailure::hubUnreachable:
      return QStringLiteral("The model hub cannot be reached \u2014 is this computer online?");
    case RecognizerFailure::interrupted: return QStringLiteral("The download was interrupted.");
    case RecognizerFailure::cancelled: return QStringLiteral("The download was cancelled.");
    case RecognizerFailure::checksumMismatch:
      return QStringLiteral("The downloaded file did not match the model hub's checksum.");
    case RecognizerFailure::notAModel: return QStringLiteral("The downloaded file is not a usable model.");
    case RecognizerFailure::noMemory: return QStringLiteral("There is not enough memory for this model.");
    case RecognizerFailure::noDiskSpace: return QStringLiteral("There is no room on the disk for the model.");
    case RecognizerFailure::cannotSave: return QStringLiteral("The model cannot be saved in the cache folder.");
    case RecognizerFailure::unknownModel: return QStringLiteral("There is no model of that name.");
    case RecognizerFailure::hubNotAllowed: return QStringLiteral("The model hub's address is not allowed (https only).");
    case RecognizerFailure::other: break;
  }
  return QStringLiteral("The model could not be loaded (the log has the details).");
}

// Returns true once a recognizer was created, even if a newer load made it unwanted, since there
// is nothing to retry then. On failure it returns false and fills `failure`. With `again` set,
// onLog hears nothing of the attempt unless it succeeds.
bool Transcriber::attemptLoad(const QString& model, std::uint64_t generation, bool keepCurrent, const Report& report,
                              LoadFailure* failure, bool again) {
  const QString name = QString::fromStdString(factory_.name);
  const bool reporting = (onLog && !again) || report;
  auto say = [&](const QString& text) {
    if (onLog && !again) onLog(text);
    if (report) report(text);
  };
  auto stateWith = [&](ModelState::Phase phase) {
    ModelState state;
    state.phase = phase;
    state.model = model;
    if (keepCurrent) {
      std::lock_guard lock(whisperMutex_);
      if (whisper_) state.inUse = currentModel_;
    }
    return state;
  };
  publish(stateWith(ModelState::Phase::loading));
  say(QStringLiteral("loading whisper '") + model +
      QStringLiteral("' (CPU) \u2014 first run downloads the model\u2026"));
  log(QStringLiteral("loading ") + name + QStringLiteral(" model '") + model + QStringLiteral("' \u2026"));

  // The download's progress reaches the status a few times a second at most; a load that is no
  // longer wanted (a newer one was asked for, or the transcriber is going away) is cancelled.
  using Clock = std::chrono::steady_clock;
  constexpr auto reportEvery = std::chrono::milliseconds(250);
  Clock::time_point lastReport{};
  bool reportedWhole = false;
  const RecognizerProgressHandler progress = [&](const RecognizerProgress& p) {
    // Returning false makes the factory abandon the download, which then comes back below as a
    // failed creation.
    if (stopping_ || !isNewestLoad(generation)) return false;
    if (p.stage == RecognizerProgress::Stage::loading) {
      publish(stateWith(ModelState::Phase::loading));
      if (reporting) say(QStringLiteral("loading whisper '") + model + QStringLiteral("' (CPU)\u2026"));
      return true;
    }
    if (p.received == 0) return true;  // nothing of the file yet
    const bool whole = p.total > 0 && p.received >= p.total;
    const Clock::time_point now = Clock::now();
    // After a report at 0 ms, one at 100 ms is skipped and one at 260 ms goes out. The complete
    // file ignores the interval but is reported once, so the display does not stop short of 100%.
    if (whole ? reportedWhole : now - lastReport < reportEvery) return true;
    lastReport = now;
    reportedWhole = reportedWhole || whole;
    ModelState downloading = stateWith(ModelState::Phase::downloading);
    downloading.received = p.received;
    downloading.total = p.total;
    publish(downloading);
    if (reporting) say(downloadText(model, p.received, p.total));
    return true;
  };

  // Created without holding the mutex: a download can take minutes, and the consumer needs the
  // mutex for each segment.
  std::shared_ptr<Recognizer> created;
  LoadFailure failed;
  try {
    if (factory_.createWithProgress)
      created = factory_.createWithProgress(model.toStdString(), progress);
    else
      created = factory_.create ? factory_.create(model.toStdString()) : nullptr;
    if (!created) failed.error = QStringLiteral("no recognizer was created");
  } catch (const RecognizerError& e) {
    failed = LoadFailure{QString::fromUtf8(e.what()), e.kind(), e.httpStatus()};
  } catch (...) {
    failed.error = describe(std::current_exception());
  }
  const QString& error = failed.error;

  bool current;
  QString kept;  // the model that goes on transcribing after a failed switch
  {
    // The generation check and the installation share one lock; between two separate ones a newer
    // load could start and then be overwritten by this older model.
    std::lock_guard lock(whisperMutex_);
    current = generation == loadGeneration_;
    if (current && created) {
      whisper_ = created;
      currentModel_ = model;
    }
    if (keepCurrent && whisper_) kept = currentModel_;
  }

  if (!created) {
    if (failure) *failure = failed;
    // The short reason for the user; the whole error text goes to the log.
    if (current && !stopping_)
      say(QStringLiteral("whisper failed to load: ") + failed.reason() +
          (kept.isEmpty() ? QString() : QStringLiteral(" \u2014 still using ") + kept));
    log(name + QStringLiteral(" load FAILED: ") + error);
    return false;
  }
  if (current) {
    ModelState ready;
    ready.phase = ModelState::Phase::ready;
    ready.model = model;
    ready.inUse = model;
    publish(ready);
    const QString readyText = QStringLiteral("whisper ready (") + model + QStringLiteral(")");
    say(readyText);
    // say() keeps retries from onLog, so a success after failed attempts is announced here
    // directly.
    if (again && onLog) onLog(readyText);
    log(name + QStringLiteral(" ready (") + model + QStringLiteral(")"));
  } else {
    // Another model was asked for while this one loaded; that request wins.
    log(name + QStringLiteral(" load of '") + model + QStringLiteral("' superseded by a newer load \u2014 discarded"));
  }
  return true;
}

void Transcriber::consume() {
  while (std::optional<Segment> segment = stream_.take()) process(*segment);
}

void Transcriber::process(const Segment& segment) {
  const QString word = ChannelVAD::speakerWord(segment.channel);
  const std::shared_ptr<Recognizer> recognizer = whisper();  // kept for this whole transcription
  if (!recognizer) {
    log(word + QStringLiteral(": segment dropped \u2014 whisper not loaded yet"));
    return;
  }

  std::vector<std::string> results;
  // An exception leaving the consumer thread would end the program. A failed segment is reported
  // and given up instead, and the next one is taken.
  try {
    results = recognizer->transcribe(segment.audio);
  } catch (...) {
    const QString error = describe(std::current_exception());
    log(word + QStringLiteral(": transcribe error: ") + error);
    if (onLog) onLog(QStringLiteral("transcribe error: ") + error);
    return;
  }

  QStringList texts;
  texts.reserve(qsizetype(results.size()));
  for (const std::string& result : results) texts.append(QString::fromStdString(result));
  const QString text = texts.join(QLatin1Char(' ')).trimmed();

  // Noise reaches neither handler, even when the segment is final.
  if (isNoise(text)) {
    log(word + QStringLiteral(": ") + QString::number(millisecondsOf(segment)) + QStringLiteral("ms -> (noise/empty) \"") +
            text + QStringLiteral("\""),
        true);
    return;
  }

  log(word + (segment.final ? QStringLiteral(" FINAL") : QStringLiteral(" partial")) + QStringLiteral(": \"") + text +
      QStringLiteral("\""));
  // The handlers run on the consumer thread. A slow one delays the next transcription, and the
  // stream meanwhile keeps only its newest three segments.
  if (segment.final) {
    if (onFinal) onFinal(segment.channel, text);
  } else {
    if (onInterim) onInterim(segment.channel, text);
  }
}
