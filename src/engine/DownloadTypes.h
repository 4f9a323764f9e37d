#pragma once
// Plain types shared by the multi-item downloader and its callers.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kdl {

using int64 = std::int64_t;

// The smallest range a file is divided into. A connection costs a request, a socket and a
// round trip before its first byte; below about a megabyte that costs more than the parallel
// transfer gains, so a file takes at most one connection per full kSmallestRange bytes (and at
// least one). The first request of a file asks for only this much (bytes 0 to
// kSmallestRange - 1): whatever the plan, nothing it receives is thrown away, and its connection
// goes on with the rest of the first range.
constexpr int64 kSmallestRange = int64{1} << 20;

// The most ranges a file is ever divided into. A plan makes at most ten; a connection that ends
// its range early takes the rest of a range whose connection would still need seconds (both
// parts keep at least kSmallestRange), so that no connection stands idle while another still
// has far to go, and each such split adds a range.
constexpr int kMaxRanges = 20;

// Each connection of a file gathers what it receives into a block of this size and writes the
// block at once: libcurl hands data over in pieces of at most 16 KiB, and one write per piece
// costs far more system calls than the data needs. With more than about two dozen connections
// under way in the process, blocks are half as large, so that memory stays bounded. Only bytes
// written to the file are counted as received (progress, resume state, take-overs).
constexpr int64 kWriteBlock = int64{256} << 10;

enum TclProcessStatus { psUnknown, psSuccess, psFailed, psErrors, psProcess, psTerminated };
enum TclProcessPriority { ppLower, ppNormal, ppHigher };

// What a start made of the bytes a file already had from an earlier start or run: continued
// them, or started the file over, and why.
enum class TclResumeKind {
    None,           // nothing to continue: the file starts from its first byte
    Resumed,        // continued at Done of Size bytes
    FileChanged,    // the server's file changed: other validators, or other bytes where the
                    // file's last ones were
    OtherSize,      // the server's file has another size now
    RangesRefused,  // the server no longer serves parts of the file
    RecordDamaged,  // the control record is unreadable, damaged or of another format version
    RecordForeign,  // the control record belongs to another address or file, or the file no
                    // longer has the size it gives
};

struct TclResumeInfo {
    TclResumeKind Kind = TclResumeKind::None;
    int64 Done = 0;  // Resumed: the bytes the file kept
    int64 Size = 0;  // Resumed: the file's size
    bool operator==(const TclResumeInfo&) const = default;
};

// The downloader's own errors, e.g. "Operation is in progress".
class DownloaderError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An ordered header set sent with every request of the items that point at it.
struct TclHttpRequest {
    std::vector<std::pair<std::string, std::string>> Headers;

    // Replaces the value of an existing header (names compare case-insensitively) or appends it.
    void setHeader(const std::string& name, const std::string& value);
    void clear() { Headers.clear(); }
};

// One connection range of an item.
struct TclResourceStateItem {
    int64 ResourcePos = 0;
    int64 BytesToProceed = 0;  // 0 when the server gave no size
    int64 BytesProceed = 0;
    TclProcessStatus Status = psUnknown;
};

// An item's ranges and totals; a copy taken under the item's lock.
struct TclResourceStateList {
    std::vector<TclResourceStateItem> Items;
    int64 ResourceSize = 0;  // 0 when the server gave no size
    int64 BytesProceed = 0;  // over all ranges, including bytes from before a pause
    double Speed = 0;        // bytes per second since the item's latest start
    TclProcessStatus LastStatus = psUnknown;
};

}  // namespace kdl
