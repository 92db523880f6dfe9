#pragma once
// The error type of the Whisper engine: a model that cannot be read, fetched or run. Its what()
// is a description meant for the user and the log.
#include "speech/Recognizer.h"

class WhisperError : public RecognizerError {
 public:
  using RecognizerError::RecognizerError;
};
