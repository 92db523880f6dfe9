#pragma once
// Helpers shared by the suites that run the application wired together: the session record on
// disk and the fake model hub.
#include <QString>
#include <QStringList>

#include "ShellSupport.h"

namespace apptest {

// The newest session record file under the sessions folder ("" when there is none).
QString newestSessionFile();

// The model hub's answer: the small fixture model for any model file.
shellsupport::Reply hubReply(const shellsupport::Request& request);

}  // namespace apptest
