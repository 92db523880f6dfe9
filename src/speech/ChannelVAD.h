#pragma once
// The speech gate of one channel: an energy gate that cuts the channel's 16 kHz mono stream
// into utterances, 20 ms frame by 20 ms frame.
//
// A frame is voiced when its RMS level reaches the gate, max(noise floor × k, 0.003) × boost,
// where the noise floor follows the unvoiced frames and k is the shared sensitivity factor
// (VADConfig). While somebody speaks the gate hands out a partial segment (the utterance so far)
// every 2 s of voiced time; 0.7 s of unvoiced frames in a row close the utterance with a final
// segment, and so do 14 s of voiced time. Utterances with less than 0.3 s of voiced time are
// dropped.
//
// Threads: add() runs on the channel's capture thread only, so the gate's own fields need no
// protection. inSpeech() and effectiveGate() are read from other threads (the other channel's
// capture thread, the meter timer) and are single lock-free atomics, loaded and stored relaxed.
// The gate itself takes no lock and never waits; its only outside calls are the relaxed load of
// the sensitivity factor and the debug lines it hands to the shared log. It allocates only for
// the utterance buffer, the leftover samples, the result list, the copy of a partial and the
// debug text.
#include <QString>
#include <atomic>
#include <span>
#include <vector>

#include "core/AppState.h"
#include "speech/Segment.h"

class ChannelVAD {
 public:
  static constexpr int sampleRate = 16000;
  static constexpr std::size_t frameSize = 320;  // 20 ms
  static constexpr double frameDuration = 0.02;
  static constexpr float minGate = 0.003f;
  static constexpr float floorWeightNew = 0.005f;
  static constexpr float floorWeightOld = 0.995f;
  static constexpr double partialInterval = 2.0;
  static constexpr double minVoiced = 0.3;
  static constexpr double closingSilence = 0.7;
  static constexpr double maxVoiced = 14.0;
  static constexpr int telemetryFrames = 50;
  static constexpr float startNoiseFloor = 0.002f;

  explicit ChannelVAD(Channel channel);
  ChannelVAD(const ChannelVAD&) = delete;
  ChannelVAD& operator=(const ChannelVAD&) = delete;

  // Feeds samples (any count, including none) and returns the segments this call completed,
  // in order. Samples that do not fill a frame are kept for the next call. `gateBoost`
  // multiplies the gate (3.0 for the microphone while the other side speaks, else 1.0).
  std::vector<Segment> add(std::span<const float> samples, float gateBoost = 1.0f);

  // Readable from any thread.
  bool inSpeech() const { return inSpeech_.load(std::memory_order_relaxed); }
  float effectiveGate() const { return effectiveGate_.load(std::memory_order_relaxed); }
  Channel channel() const { return channel_; }

  // The gate's inner state; only for the thread that calls add().
  const std::vector<float>& buf() const { return buf_; }
  const std::vector<float>& carry() const { return carry_; }
  double silence() const { return silence_; }
  double voiced() const { return voiced_; }
  double sincePartial() const { return sincePartial_; }
  float noiseFloor() const { return noiseFloor_; }

  // "you" for channel 0, "them" for every other channel.
  static QString speakerWord(Channel channel);

 private:
  void processFrame(const float* frame, float gateBoost, std::vector<Segment>& out);
  void resetUtterance();

  std::vector<float> buf_;
  std::vector<float> carry_;
  std::atomic<bool> inSpeech_{false};
  double silence_ = 0;
  double voiced_ = 0;
  double sincePartial_ = 0;
  const Channel channel_;
  float noiseFloor_ = startNoiseFloor;
  std::atomic<float> effectiveGate_{minGate};
  int telFrames_ = 0;
  float telPeak_ = 0;

  static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<float>::is_always_lock_free,
                "the values read across threads must be lock-free atomics");
};
