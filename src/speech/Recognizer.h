#pragma once
// The speech recognizer behind the transcriber: created from a model name (which may fetch the
// model on first use) and then turning 16 kHz mono samples into texts. Free of Qt, like the
// on-device engine behind it; WhisperRecognizer implements it and turns the engine's own errors
// into RecognizerError, so the engine never depends on this header.
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

// Why a recognizer could not be created, beside the description: the status line and the
// settings window word the reason from this, never from the description's words.
enum class RecognizerFailure {
  other,             // anything below (the description, in the log, has the details)
  unknownModel,      // no model of that name
  hubNotFound,       // the model hub's name does not resolve (is this computer online?)
  hubUnreachable,    // no connection to the model hub, or it stopped answering
  hubMissingModel,   // the hub has no such file (HTTP 404)
  hubError,          // the hub answered another HTTP error (httpStatus())
  hubNotAllowed,     // the hub's address is refused (https only)
  interrupted,       // the download broke off or came incomplete
  cancelled,         // the download was cancelled
  checksumMismatch,  // the download does not match the checksum the hub publishes
  notAModel,         // the file is not a usable model
  noMemory,          // not enough memory for the model
  noDiskSpace,       // no room on the disk for the model
  cannotSave,        // the cache folder refuses the model
};

// A failed creation or transcription; what() is the description that is logged, kind() what
// went wrong.
class RecognizerError : public std::runtime_error {
 public:
  explicit RecognizerError(const std::string& what, RecognizerFailure kind = RecognizerFailure::other,
                           int httpStatus = 0)
      : std::runtime_error(what), kind_(kind), httpStatus_(httpStatus) {}
  RecognizerFailure kind() const { return kind_; }
  // The model hub's HTTP status for hubMissingModel and hubError; 0 otherwise.
  int httpStatus() const { return httpStatus_; }

 private:
  RecognizerFailure kind_;
  int httpStatus_;
};

class Recognizer {
 public:
  virtual ~Recognizer() = default;
  // Transcribes 16 kHz mono float samples into a list of texts (UTF-8), in order.
  // Blocking; called on the transcriber's consumer thread. Throws RecognizerError.
  virtual std::vector<std::string> transcribe(const std::vector<float>& samples) = 0;
};

// How far the creation of a recognizer has come: the model's download, then its load.
struct RecognizerProgress {
  enum class Stage { downloading, loading };
  Stage stage = Stage::downloading;
  std::uint64_t received = 0;  // bytes of the model file so far (downloading)
  std::uint64_t total = 0;     // its whole size; 0 while unknown
};
// Called on the creating thread, often; returns false to cancel the creation, which then fails.
using RecognizerProgressHandler = std::function<bool(const RecognizerProgress&)>;

// How the transcriber creates recognizers. `create` blocks (it may download the model) and is
// called off the main thread; it throws RecognizerError on failure and never returns null.
// `createWithProgress`, when set, is the same creation reporting its progress.
struct RecognizerFactory {
  std::string name;  // the recognizer's name in log lines
  std::function<std::shared_ptr<Recognizer>(const std::string& model)> create;
  std::function<std::shared_ptr<Recognizer>(const std::string& model, const RecognizerProgressHandler& progress)>
      createWithProgress = {};
};
