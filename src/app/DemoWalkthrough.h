#pragma once
// A hands-off run of the main road for machines without a display: parse a stand-in video, download
// all its parts, let the multi-segment ones merge, save their comments, and report what was saved.

#include <QString>

namespace app {

class TForm1;

// Drives the window's own handlers as a user would and prints each stage to standard output.
// With a shots folder it also saves a picture of the window after the parse, while the tasks
// download (when the site is paced enough to catch them) and at the end. Returns the process exit
// code: 0 when every stage ended as expected.
int runWalkthrough(TForm1& form, const QString& address, const QString& shotsFolder = {});

}  // namespace app
