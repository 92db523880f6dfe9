#pragma once
// A microphone the user can pick.
#include <QList>
#include <QString>

struct AudioInputDevice {
  QString id;    // the sound server's source name
  QString name;  // its description, shown to the user
  bool isDefault = false;

  bool operator==(const AudioInputDevice&) const = default;
};
