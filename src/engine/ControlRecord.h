#pragma once
// The control record of a file being downloaded: a small text file beside it,
// "<local file>.ctl", that says how far each range of the file has been written, so that a later
// run can continue the file instead of fetching it again. It is written while the file downloads
// (at most about once a second, and at a stop or failure) and removed when the file is complete.
//
// The format, one item a line, in this order:
//
//   kestrova-control 1                      the kind of file and the version of its format
//   path /flv/170001-80-1.flv               the address's path (no query: signatures expire)
//   file 1 Title.flv.zoq                    the name of the local file it belongs to
//   size 5242880                            the file's total size in bytes
//   etag "v1"                               the server's ETag, when it gave one
//   modified Thu, 01 Jan 2026 00:00:00 GMT  the server's Last-Modified, when it gave one
//   range 0 1048576 786432                  per range: start, length, bytes written from start
//   check 8c3f0a1b2c3d4e5f                  FNV-1a (64 bits, hex) of every byte above this line
//
// Ranges follow one another from 0 to the size without gaps. Only bytes that are in the file are
// ever counted: a record may claim less than the file holds, never more.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/DownloadTypes.h"

namespace kdl {

inline constexpr char kControlSuffix[] = ".ctl";
// Written first, then renamed over the record: a reader sees the old record or the new one.
inline constexpr char kControlWorkSuffix[] = ".ctl.tmp";
inline constexpr int kControlVersion = 1;
// A record is a few hundred bytes; anything much larger is not one of ours.
inline constexpr std::size_t kMaxControlRecord = 64 * 1024;

struct ControlRange {
    int64 pos = 0;
    int64 length = 0;
    int64 done = 0;
    bool operator==(const ControlRange&) const = default;
};

struct ControlRecord {
    std::string path;  // the address's path
    std::string file;  // the local file's name, without its folder
    int64 size = 0;
    std::string etag;          // empty when the server gave none
    std::string lastModified;  // empty when the server gave none
    std::vector<ControlRange> ranges;
    bool operator==(const ControlRecord&) const = default;
};

std::string controlRecordPath(const std::string& localFile);

// The path of an address: from the first "/" after "scheme://host" up to "?" or "#" ("/" when it
// has none).
std::string addressPath(const std::string& url);
// The name part of a path.
std::string fileNameOf(const std::string& path);

// The record as text; empty when it cannot be written (a value holding a line break or another
// control character, ranges that do not cover the size).
std::string formatControlRecord(const ControlRecord& record);
// The record, or nothing with the reason in *error: not a control record at all, another version
// of the format, or a damaged one (and where).
std::optional<ControlRecord> parseControlRecord(std::string_view text, std::string* error);

// Reads the record beside localFile. Nothing with an empty *error when there is none.
std::optional<ControlRecord> readControlRecord(const std::string& localFile, std::string* error);
// Writes it beside localFile, atomically (a work file renamed over the record). False when it
// could not be written; a record already there then stays as it was.
bool writeControlRecord(const std::string& localFile, const ControlRecord& record);
// Removes the record beside localFile and its work file, when there are any.
void removeControlRecord(const std::string& localFile);

// True when the record beside localFile can be read, names that file, and the file has the
// recorded size: a later start may continue it (the address and the server's answer decide).
bool controlRecordFits(const std::string& localFile);

}  // namespace kdl
