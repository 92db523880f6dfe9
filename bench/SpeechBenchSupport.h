#pragma once
// Shared by the speech benches: synthetic conversation audio, and a private home folder so that
// a bench never touches the user's log, preferences or model cache.
#include <string>
#include <vector>

// `seconds` of 16 kHz mono audio: talk spurts of 0.5 to 4 s (a gliding voice pitch with
// harmonics, amplitude-modulated at a syllable rate) separated by pauses of 0.2 to 1.5 s, over a
// faint noise floor; it starts with a pause unless `startTalking`.
std::vector<float> speechLikeSignal(double seconds, unsigned seed, bool startTalking = false);

// Points HOME and the XDG folders at a fresh temporary folder (and turns debug logging off);
// returns the folder (empty when none could be made).
std::string sandboxHome();
