#pragma once
// The error type of the Whisper engine: a model that cannot be read, fetched or run. Its what()
// is a description meant for the user and the log. The speech layer's WhisperRecognizer turns it
// into the transcriber's RecognizerError at the engine's edge.
#include <stdexcept>

class WhisperError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
