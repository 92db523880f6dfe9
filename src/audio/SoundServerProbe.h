#pragma once
// A short look at the sound server: is it reachable, does it have a microphone, can what the
// computer plays be recorded, and which microphones are there. Linux has no per-application
// audio permission; what the settings window shows as the microphone and system-audio
// permissions follows from these answers. Every call connects anew, blocks the calling thread
// for at most `timeout` and may run on any thread (keep it off the GUI thread).
#include <QList>
#include <QString>
#include <chrono>

#include "core/AudioInputDevice.h"

struct SoundServerStatus {
  bool reachable = false;
  bool hasMicrophone = false;   // at least one source that is not the monitor of an output
  bool hasSystemAudio = false;  // the default output has a monitor source
  QString defaultSource;        // the server's default source ("" when none)
  QString defaultSink;          // the server's default output ("" when none)
  QString error;                // why the server could not be reached ("" when reachable)

  // The permission states of the settings window: granted, else denied.
  bool microphoneGranted() const { return reachable && hasMicrophone; }
  bool systemAudioGranted() const { return reachable && hasSystemAudio; }
};

namespace SoundServerProbe {

inline constexpr std::chrono::milliseconds defaultTimeout{2000};

SoundServerStatus query(std::chrono::milliseconds timeout = defaultTimeout);

// The microphones: every source that is not a monitor, in the server's order; the id is the
// source's name, the name its description, and the server's default source is flagged. Empty
// when the server cannot be reached in time (`error`, when given, says why).
QList<AudioInputDevice> inputDevices(std::chrono::milliseconds timeout = defaultTimeout, QString* error = nullptr);

}  // namespace SoundServerProbe
