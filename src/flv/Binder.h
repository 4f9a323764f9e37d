#pragma once
// Joins FLV segments into one file with fresh "onMetaData" in front: the work of FlvBind.exe.

#include <ostream>
#include <string>
#include <vector>

namespace flv {

enum ExitCode : int {
    kExitOk = 0,
    kExitCannotCreate = 1,  // the output cannot be created (or written)
    kExitCannotOpen = 2,    // a source cannot be opened
    kExitBadSource = 3,     // a source does not start with an FLV header
    kExitDiskFull = 4,      // the output could not be written: no space left (ENOSPC, EDQUOT)
    kExitUsage = -1,        // fewer than two arguments; a parent on Linux sees 255
};

// Joins `sources` into `dest` and returns the exit code. Messages go to `err`; the banner is
// the caller's (see runCommandLine). The work file dest + ".$$$" appears only once dest is
// complete and is gone on return; a failed run never makes it.
int bindFiles(const std::string& dest, const std::vector<std::string>& sources, std::ostream& err);

// The whole program: banner, argument check, join. argv[1] is the output, then the sources.
int runCommandLine(int argc, const char* const* argv, std::ostream& err);

}  // namespace flv
