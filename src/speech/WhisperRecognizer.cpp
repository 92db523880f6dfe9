/*
 * Turns a model name into a running speech recognizer and keeps the engine's own error type from
 * reaching callers. The factory's functions call create(), which has createEngine() fetch the
 * file, load it and start the engine, in that order. Failures on the way are given a kind, which
 * create() translates for the caller. Afterwards transcribe() runs the engine under a lock and
 * translates its errors in the same way, but without a kind.
 */
#include "speech/WhisperRecognizer.h"

#include <new>
#include <system_error>

#include "whisper/WhisperError.h"
#include "whisper/WhisperModelStore.h"

namespace {

// Maps kind to kind by name, with no default label, so that a compiler can warn when a new kind is
// not handled here. The return after the switch covers a value outside the enumerators.
RecognizerFailure failureOf(WhisperError::Kind kind) {
  using K = WhisperError::Kind;
  switch (kind) {
    case K::other: return RecognizerFailure::other;
    case K::unknownModel: return RecognizerFailure::unknownModel;
    case K::hubNotFound: return RecognizerFailure::hubNotFound;
    case K::hubUnreachable: return RecognizerFailure::hubUnreachable;
    case K::hubMissingModel: return RecognizerFailure::hubMissingModel;
    case K::hubError: return RecognizerFailure::hubError;
    case K::hubNotAllowed: return RecognizerFailure::hubNotAllowed;
    case K::interrupted: return RecognizerFailure::interrupted;
    case K::cancelled: return RecognizerFailure::cancelled;
    case K::checksumMismatch: return RecognizerFailure::checksumMismatch;
    case K::notAModel: return RecognizerFailure::notAModel;
    case K::noMemory: return RecognizerFailure::noMemory;
    case K::noDiskSpace: return RecognizerFailure::noDiskSpace;
    case K::cannotSave: return RecognizerFailure::cannotSave;
  }
  return RecognizerFailure::other;
}

// Used for the second load in createEngine(). That one runs inside a catch handler, and the
// handlers beside it do not catch what is thrown there, so running out of memory has to be
// translated here.
std::shared_ptr<const WhisperModel> loadModel(const std::string& path) {
  try {
    return WhisperModel::load(path);
  } catch (const std::bad_alloc&) {
    throw WhisperError("not enough memory to load the Whisper model " + path, WhisperError::Kind::noMemory);
  }
}

// Fetches and loads the model and starts the engine; throws WhisperError.
std::shared_ptr<WhisperRecognizer> createEngine(const std::string& model, const WhisperRecognizerOptions& options,
                                                const RecognizerProgressHandler& progress) {
  WhisperModelStore store(options.hubBase, options.cacheDir);
  store.logger = options.logger;
  if (progress) {
    // The handler's answer goes back to the store, which is how a caller can cancel a download.
    // Capturing by reference is fine because the store is local and ends before `progress` does.
    store.progress = [&progress](std::uint64_t received, std::uint64_t total) {
      return progress(RecognizerProgress{RecognizerProgress::Stage::downloading, received, total});
    };
  }
  const std::string path = store.ensure(model);
  // The answer is ignored here: once the file is there, loading is not cancelled through the
  // handler. The zeros are placeholders, as no bytes are counted in this stage.
  if (progress) progress(RecognizerProgress{RecognizerProgress::Stage::loading, 0, 0});
  std::shared_ptr<const WhisperModel> loaded;
  try {
    loaded = WhisperModel::load(path);
  } catch (const WhisperError& e) {
    // Only checked files enter the cache, so this one was damaged afterwards: fetch it again.
    if (options.logger) options.logger(std::string("cached model unusable, downloading it again: ") + e.what());
    // The entry must be forgotten first, so that ensure() does not hand back the same damaged
    // file. This is tried once: a second failure goes to the caller.
    store.forget(model);
    loaded = loadModel(store.ensure(model));
  } catch (const std::bad_alloc&) {
    // The file is fine, the machine lacks the memory: keep the file.
    throw WhisperError("not enough memory to load the Whisper model " + path, WhisperError::Kind::noMemory);
  }
  try {
    return std::make_shared<WhisperRecognizer>(std::move(loaded), options.threads);
  } catch (const std::bad_alloc&) {
    throw WhisperError("not enough memory to run the Whisper model " + path, WhisperError::Kind::noMemory);
  } catch (const std::system_error& e) {
    // No kind is given, so the caller gets the error's default one, while the text names the
    // cause.
    throw WhisperError(std::string("cannot start the Whisper engine's threads: ") + e.what());
  }
}

}  // namespace

WhisperRecognizer::WhisperRecognizer(std::shared_ptr<const WhisperModel> model, int threads)
    : engine_(std::move(model), threads) {}

std::shared_ptr<WhisperRecognizer> WhisperRecognizer::create(const std::string& model,
                                                             const WhisperRecognizerOptions& options,
                                                             const RecognizerProgressHandler& progress) {
  try {
    return createEngine(model, options, progress);
  } catch (const WhisperError& e) {
    throw RecognizerError(e.what(), failureOf(e.kind()), e.httpStatus());
  }
}

std::vector<std::string> WhisperRecognizer::transcribe(const std::vector<float>& samples) {
  // Held for the whole run, so a second caller waits here until the first has its texts or its
  // error.
  std::lock_guard<std::mutex> lock(mutex_);
  try {
    return engine_.transcribe(samples);
  } catch (const WhisperError& e) {
    throw RecognizerError(e.what());
  } catch (const std::bad_alloc&) {
    // The audio has 16 samples per millisecond (16 kHz): 32000 samples are reported as 2000 ms.
    // This handler must stand before the one for std::exception, which would catch bad_alloc too.
    throw RecognizerError("not enough memory to transcribe " + std::to_string(samples.size() / 16) + " ms of audio");
  } catch (const std::exception& e) {
    throw RecognizerError(std::string("transcription failed: ") + e.what());
  }
}

RecognizerFactory whisperRecognizerFactory() { return whisperRecognizerFactory(WhisperRecognizerOptions{}); }

RecognizerFactory whisperRecognizerFactory(WhisperRecognizerOptions options) {
  RecognizerFactory factory{WhisperRecognizer::kName,
                            [options](const std::string& model) -> std::shared_ptr<Recognizer> {
                              return WhisperRecognizer::create(model, options);
                            }};
  // The same creation for callers that want to follow or cancel the download; both functions hold
  // their own copy of the options.
  factory.createWithProgress = [options](const std::string& model,
                                         const RecognizerProgressHandler& progress) -> std::shared_ptr<Recognizer> {
    return WhisperRecognizer::create(model, options, progress);
  };
  return factory;
}
