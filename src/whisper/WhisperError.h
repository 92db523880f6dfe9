#pragma once
// The error type of the Whisper engine: a model that cannot be read, fetched or run. Its what()
// is a description meant for the log; its kind says what went wrong, so that callers word it for
// the user without reading the description. The speech layer's WhisperRecognizer turns it into
// the transcriber's RecognizerError at the engine's edge.
#include <stdexcept>
#include <string>

class WhisperError : public std::runtime_error {
 public:
  enum class Kind {
    other,             // anything below (the description has the details)
    unknownModel,      // no model of that name
    hubNotFound,       // the model hub's name does not resolve
    hubUnreachable,    // no connection to the model hub, or it stopped answering
    hubMissingModel,   // the hub has no such file (HTTP 404)
    hubError,          // the hub answered another HTTP error (httpStatus())
    hubNotAllowed,     // the hub's address is refused (https only, or http to this machine)
    interrupted,       // the download broke off or came incomplete
    cancelled,         // the download was cancelled
    checksumMismatch,  // the download does not match the checksum the hub publishes
    notAModel,         // the file is not a usable model (layout, size)
    noMemory,          // not enough memory to load or run the model
    noDiskSpace,       // the disk is full (or the quota reached)
    cannotSave,        // the cache folder refuses the file
  };

  explicit WhisperError(const std::string& what, Kind kind = Kind::other, int httpStatus = 0)
      : std::runtime_error(what), kind_(kind), httpStatus_(httpStatus) {}

  Kind kind() const { return kind_; }
  // The hub's HTTP status for hubMissingModel and hubError; 0 otherwise.
  int httpStatus() const { return httpStatus_; }

 private:
  Kind kind_;
  int httpStatus_;
};
