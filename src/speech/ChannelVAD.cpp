#include "speech/ChannelVAD.h"

#include <algorithm>
#include <cmath>

#include "core/Log.h"
#include "speech/VADConfig.h"

namespace {
QString fixed4(float value) { return QString::number(double(value), 'f', 4); }

qint64 millisecondsOf(std::size_t samples) { return qint64(samples) * 1000 / ChannelVAD::sampleRate; }

void debugLine(const QString& message) { Log::shared().write(VADConfig::logTag, message, Log::Level::debug); }
}  // namespace

ChannelVAD::ChannelVAD(Channel channel) : channel_(channel) {
  // Initialise the shared factor here, on the creating thread, so that its one preference read
  // never falls on a capture thread.
  (void)VADConfig::k();
}

QString ChannelVAD::speakerWord(Channel channel) {
  return channel == 0 ? QStringLiteral("you") : QStringLiteral("them");
}

std::vector<Segment> ChannelVAD::add(std::span<const float> samples, float gateBoost) {
  std::vector<Segment> out;
  std::size_t next = 0;
  if (!carry_.empty()) {
    const std::size_t missing = frameSize - carry_.size();
    if (samples.size() < missing) {
      carry_.insert(carry_.end(), samples.begin(), samples.end());
      return out;
    }
    carry_.insert(carry_.end(), samples.begin(), samples.begin() + std::ptrdiff_t(missing));
    processFrame(carry_.data(), gateBoost, out);
    carry_.clear();
    next = missing;
  }
  while (samples.size() - next >= frameSize) {
    processFrame(samples.data() + next, gateBoost, out);
    next += frameSize;
  }
  carry_.assign(samples.begin() + std::ptrdiff_t(next), samples.end());
  return out;
}

void ChannelVAD::processFrame(const float* frame, float gateBoost, std::vector<Segment>& out) {
  // Level: RMS in single precision, squares summed in sample order.
  float sum = 0.0f;
  for (std::size_t i = 0; i < frameSize; ++i) sum += frame[i] * frame[i];
  const float level = std::sqrt(sum / float(frameSize));

  // A change of the sensitivity applies from the next frame on.
  const float k = VADConfig::k();
  const float gate = std::max(noiseFloor_ * k, minGate) * gateBoost;
  effectiveGate_.store(gate, std::memory_order_relaxed);

  const bool isVoiced = level >= gate;  // false for a level that is not a number
  // The floor learns from unvoiced frames only. A frame that is not a number (a broken buffer)
  // must not poison it: a NaN floor would make every later gate NaN and silence the channel.
  if (!isVoiced && !std::isnan(level)) noiseFloor_ = floorWeightNew * level + floorWeightOld * noiseFloor_;

  const bool wasInSpeech = inSpeech_.load(std::memory_order_relaxed);
  ++telFrames_;
  if (telPeak_ < level) telPeak_ = level;
  if (telFrames_ >= telemetryFrames) {
    debugLine(speakerWord(channel_) + QStringLiteral(": peakRMS=") + fixed4(telPeak_) + QStringLiteral(" gate=") +
              fixed4(gate) + QStringLiteral(" floor=") + fixed4(noiseFloor_) + QStringLiteral(" inSpeech=") +
              (wasInSpeech ? QStringLiteral("true") : QStringLiteral("false")));
    telFrames_ = 0;
    telPeak_ = 0;
  }

  if (isVoiced) {
    if (!wasInSpeech) {
      inSpeech_.store(true, std::memory_order_relaxed);
      voiced_ = 0;
      sincePartial_ = 0;
    }
    buf_.insert(buf_.end(), frame, frame + frameSize);
    silence_ = 0;
    voiced_ += frameDuration;
    sincePartial_ += frameDuration;
    if (voiced_ >= maxVoiced) {
      const std::size_t samples = buf_.size();
      out.push_back(Segment{channel_, std::move(buf_), true});
      debugLine(speakerWord(channel_) + QStringLiteral(": FINAL(max) ") + QString::number(qint64(samples) / sampleRate) +
                QStringLiteral("s"));
      resetUtterance();
    } else if (sincePartial_ >= partialInterval) {
      sincePartial_ = 0;
      if (voiced_ >= minVoiced) {
        out.push_back(Segment{channel_, buf_, false});
        debugLine(speakerWord(channel_) + QStringLiteral(": partial ") + QString::number(millisecondsOf(buf_.size())) +
                  QStringLiteral("ms"));
      }
    }
    return;
  }

  if (!wasInSpeech) return;  // no pre-roll: silence before speech is never kept

  buf_.insert(buf_.end(), frame, frame + frameSize);
  silence_ += frameDuration;
  if (silence_ >= closingSilence) {
    if (voiced_ >= minVoiced) {
      const std::size_t samples = buf_.size();
      out.push_back(Segment{channel_, std::move(buf_), true});
      debugLine(speakerWord(channel_) + QStringLiteral(": FINAL ") + QString::number(millisecondsOf(samples)) +
                QStringLiteral("ms"));
    }
    resetUtterance();
  }
}

void ChannelVAD::resetUtterance() {
  buf_.clear();  // after a move it is empty already; clear() keeps the storage otherwise
  inSpeech_.store(false, std::memory_order_relaxed);
  silence_ = 0;
  voiced_ = 0;
  sincePartial_ = 0;
}
