#pragma once
// A short message on the desktop through the freedesktop notification service on the session
// bus. The call is sent and never waited for: without a session bus, or without a service that
// answers, nothing happens.

#include <QString>

namespace common {

// The words of the notice when the downloads have run out: parts arrived and parts failed.
QString downloadsEndedText(int arrived, int failed);

// Sends the notice; false when there is no session bus to send it on.
bool notifyDesktop(const QString& summary, const QString& body);

}  // namespace common
