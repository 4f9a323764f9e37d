#pragma once
// A hands-off run of the main road for machines without a display: parse a stand-in video, download
// all its parts, let the multi-segment ones merge, save their comments, and report what was saved.

#include <QString>

namespace app {

class TForm1;

// Drives the window's own handlers as a user would and prints each stage to standard output.
// Returns the process exit code: 0 when every stage ended as expected.
int runWalkthrough(TForm1& form, const QString& address);

}  // namespace app
