#include "speech/Transcriber.h"

#include <QStringList>
#include <algorithm>
#include <exception>
#include <stdexcept>
#include <system_error>

#include "core/Log.h"

namespace {
const QString tag = QStringLiteral("stt");

qint64 millisecondsOf(const Segment& segment) {
  return qint64(segment.audio.size()) * 1000 / ChannelVAD::sampleRate;
}

bool isNoise(const QString& text) {
  if (text.isEmpty()) return true;
  if (text.startsWith(QLatin1Char('[')) && text.endsWith(QLatin1Char(']'))) return true;
  if (text.startsWith(QLatin1Char('(')) && text.endsWith(QLatin1Char(')'))) return true;
  return false;
}

// "downloading whisper 'small.en' — 42% (205.1 of 487.6 MB)", or the megabytes alone while the
// size is unknown.
QString downloadText(const QString& model, std::uint64_t received, std::uint64_t total) {
  auto mb = [](std::uint64_t bytes) { return QString::number(double(bytes) / 1e6, 'f', 1); };
  QString text = QStringLiteral("downloading whisper '") + model + QStringLiteral("' \u2014 ");
  if (total == 0) return text + mb(received) + QStringLiteral(" MB");
  const std::uint64_t percent = std::min<std::uint64_t>(100, received * 100 / total);
  return text + QString::number(percent) + QStringLiteral("% (") + mb(received) + QStringLiteral(" of ") + mb(total) +
         QStringLiteral(" MB)");
}

// The description of whatever a recognizer threw.
QString describe(std::exception_ptr error) {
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
  consumer_ = std::thread([this] { consume(); });
}

Transcriber::~Transcriber() {
  stopping_ = true;  // a model download under way is cancelled rather than waited for
  std::vector<std::shared_future<void>> loads;
  {
    std::lock_guard lock(loadsMutex_);
    loads.swap(loads_);
  }
  for (auto& load : loads) load.wait();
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

std::shared_ptr<Recognizer> Transcriber::whisper() const {
  std::lock_guard lock(whisperMutex_);
  return whisper_;
}

void Transcriber::log(const QString& message, bool debug) const {
  Log::shared().write(tag, message, debug ? Log::Level::debug : Log::Level::info);
}

std::shared_future<void> Transcriber::load(const QString& model) { return startLoad(model, false, {}); }

std::shared_future<void> Transcriber::switchModel(const QString& model, std::function<void(const QString&)> report) {
  return startLoad(model, true, report);
}

bool Transcriber::isNewestLoad(std::uint64_t generation) const {
  std::lock_guard lock(whisperMutex_);
  return generation == loadGeneration_;
}

std::shared_future<void> Transcriber::startLoad(const QString& model, bool keepCurrent, const Report& report) {
  std::uint64_t generation;
  {
    std::lock_guard lock(whisperMutex_);
    if (!keepCurrent) whisper_.reset();  // segments are dropped from here until this load completes
    generation = ++loadGeneration_;
  }
  std::shared_future<void> done;
  try {
    done = std::async(std::launch::async, [this, model, generation, keepCurrent, report] {
             runLoad(model, generation, keepCurrent, report);
           }).share();
  } catch (const std::system_error&) {
    // No thread to be had: load on the caller's thread rather than fail.
    runLoad(model, generation, keepCurrent, report);
    std::promise<void> finished;
    finished.set_value();
    return finished.get_future().share();
  }
  std::lock_guard lock(loadsMutex_);
  std::erase_if(loads_, [](const std::shared_future<void>& f) {
    return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  });
  loads_.push_back(done);
  return done;
}

void Transcriber::runLoad(const QString& model, std::uint64_t generation, bool keepCurrent, const Report& report) {
  const QString name = QString::fromStdString(factory_.name);
  const bool reporting = onLog || report;
  auto say = [&](const QString& text) {
    if (onLog) onLog(text);
    if (report) report(text);
  };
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
    if (stopping_ || !isNewestLoad(generation)) return false;
    if (!reporting) return true;
    if (p.stage == RecognizerProgress::Stage::loading) {
      say(QStringLiteral("loading whisper '") + model + QStringLiteral("' (CPU)\u2026"));
      return true;
    }
    if (p.received == 0) return true;  // nothing of the file yet
    const bool whole = p.total > 0 && p.received >= p.total;
    const Clock::time_point now = Clock::now();
    if (whole ? reportedWhole : now - lastReport < reportEvery) return true;
    lastReport = now;
    reportedWhole = reportedWhole || whole;
    say(downloadText(model, p.received, p.total));
    return true;
  };

  std::shared_ptr<Recognizer> created;
  QString error;
  try {
    if (factory_.createWithProgress)
      created = factory_.createWithProgress(model.toStdString(), progress);
    else
      created = factory_.create ? factory_.create(model.toStdString()) : nullptr;
    if (!created) error = QStringLiteral("no recognizer was created");
  } catch (...) {
    error = describe(std::current_exception());
  }

  bool current;
  QString kept;  // the model that goes on transcribing after a failed switch
  {
    std::lock_guard lock(whisperMutex_);
    current = generation == loadGeneration_;
    if (current && created) {
      whisper_ = created;
      currentModel_ = model;
    }
    if (keepCurrent && whisper_) kept = currentModel_;
  }

  if (!created) {
    if (current)
      say(QStringLiteral("whisper failed to load: ") + error +
          (kept.isEmpty() ? QString() : QStringLiteral(" \u2014 still using ") + kept));
    log(name + QStringLiteral(" load FAILED: ") + error);
  } else if (current) {
    say(QStringLiteral("whisper ready (") + model + QStringLiteral(")"));
    log(name + QStringLiteral(" ready (") + model + QStringLiteral(")"));
  } else {
    // Another model was asked for while this one loaded; that request wins.
    log(name + QStringLiteral(" load of '") + model + QStringLiteral("' superseded by a newer load \u2014 discarded"));
  }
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

  if (isNoise(text)) {
    log(word + QStringLiteral(": ") + QString::number(millisecondsOf(segment)) + QStringLiteral("ms -> (noise/empty) \"") +
            text + QStringLiteral("\""),
        true);
    return;
  }

  log(word + (segment.final ? QStringLiteral(" FINAL") : QStringLiteral(" partial")) + QStringLiteral(": \"") + text +
      QStringLiteral("\""));
  if (segment.final) {
    if (onFinal) onFinal(segment.channel, text);
  } else {
    if (onInterim) onInterim(segment.channel, text);
  }
}
