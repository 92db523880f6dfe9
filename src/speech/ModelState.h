#pragma once
// Where the speech model the transcriber was last asked for stands: loading, downloading, ready,
// or failed with a reason and the time of the next attempt. The transcriber reports it; the
// settings window and the status line show it.
#include <QString>
#include <cstdint>

// Where the model the transcriber was last asked for stands.
struct ModelState {
  enum class Phase { none, loading, downloading, ready, failed };
  Phase phase = Phase::none;
  QString model;               // the model asked for
  std::uint64_t received = 0;  // downloading: bytes so far
  std::uint64_t total = 0;     // downloading: the whole size, 0 while unknown
  QString reason;              // failed: why, in one short sentence
  int retryInSeconds = 0;      // failed: when it is tried again on its own
  QString inUse;               // the model that transcribes meanwhile; empty for none

  bool operator==(const ModelState&) const = default;
};
