#pragma once
// One utterance handed from a speech gate to the transcriber.
#include <vector>

#include "core/AppState.h"

struct Segment {
  Channel channel = 0;
  std::vector<float> audio;  // 16 kHz mono, from the first voiced frame to the frame that ended it
  bool final = false;        // false for a partial segment (the utterance so far)
};
