/*
 * Turns a ControlRecord into checked text and back, and keeps that text beside the local file.
 * Writing goes through formatControlRecord, then a work file renamed into place; reading loads a
 * bounded amount of a regular file and hands it to parseControlRecord. Both directions apply the
 * same range check, so a plan with gaps is neither stored nor continued. Nothing is shared between
 * calls except the files on disk, and since the work file's name is fixed per local file, writes
 * for one file must not overlap.
 */
#include "engine/ControlRecord.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace kdl {

namespace {

constexpr std::string_view kMagic = "kestrova-control ";
// More digits than any file size needs, fewer than overflow int64.
constexpr std::size_t kMaxDigits = 18;

// The text is hashed byte by byte, and the multiplication wraps modulo 2^64 by design. The cast
// matters: a negative char would be sign-extended and flip the upper bits too, giving another sum
// where char is signed.
std::uint64_t fnv1a(std::string_view bytes) {
    std::uint64_t hash = 14695981039346656037ULL;
    for (const char c : bytes) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ULL;
    }
    return hash;
}

// Zero padding makes the sum 16 digits wide, so 255 becomes 00000000000000ff and the parser can
// compare strings instead of numbers. The 17th byte holds the terminator.
std::string hex64(std::uint64_t value) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

// A line break inside a value would start a new line of the record. Bytes from 0x80 up pass, so
// UTF-8 names are accepted; without the cast a signed char would put them below 0x20.
bool hasControl(std::string_view value) {
    for (const char c : value)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
    return false;
}

// Plain decimal, no sign, no leading zero: each number has one way to be written.
bool readNumber(std::string_view text, int64* out) {
    // "0" passes and "007" does not. The length limit also means the loop below cannot overflow,
    // and *out stays untouched unless the whole text is a number.
    if (text.empty() || text.size() > kMaxDigits || (text.size() > 1 && text[0] == '0'))
        return false;
    int64 value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    *out = value;
    return true;
}

// Ranges that follow one another from 0 to the size, none claiming more than its length.
bool rangesCover(const std::vector<ControlRange>& ranges, int64 size, std::string* why) {
    if (size <= 0) return *why = "the size is not positive", false;
    if (ranges.empty() || ranges.size() > std::size_t(kMaxRanges))
        return *why = "it has " + std::to_string(ranges.size()) + " ranges", false;
    // end is where the next range must start. For size 10, ranges 0+6 and 6+4 move it to 6 and
    // then 10; a second range at 5 or 7 is refused.
    int64 end = 0;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        const ControlRange& r = ranges[i];
        const std::string which = "range " + std::to_string(i + 1);
        if (r.pos != end) return *why = which + " does not start where the one before ends", false;
        // Subtracting keeps this free of overflow, which r.pos + r.length would not be for a huge
        // length: r.pos equals end here, and end never exceeds size.
        if (r.length <= 0 || r.length > size - r.pos)
            return *why = which + " does not fit in the size", false;
        if (r.done < 0 || r.done > r.length)
            return *why = which + " claims more bytes than it holds", false;
        end = r.pos + r.length;
    }
    if (end != size) return *why = "the ranges do not reach the size", false;
    return true;
}

// A cursor over the record's text. at is the offset of the next unread line and number counts the
// lines handed out; whoever moves one back must move the other too. The lines are views, so the
// text has to outlive them.
struct Lines {
    std::string_view text;
    std::size_t at = 0;
    int number = 0;

    // The next line without its "\n"; false at the end or before an unended last line.
    bool next(std::string_view* line, std::size_t* start) {
        if (at >= text.size()) return false;
        const std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) return false;
        *start = at;
        *line = text.substr(at, end - at);
        at = end + 1;
        ++number;
        return true;
    }
};

}  // namespace

std::string controlRecordPath(const std::string& localFile) {
    return localFile + kControlSuffix;
}

std::string addressPath(const std::string& url) {
    std::size_t begin = 0;
    const std::size_t scheme = url.find("://");
    if (scheme != std::string::npos) {
        begin = url.find_first_of("/?#", scheme + 3);
        if (begin == std::string::npos || url[begin] != '/') return "/";
    }
    const std::size_t end = url.find_first_of("?#", begin);
    const std::string path = url.substr(begin, end == std::string::npos ? end : end - begin);
    return path.empty() ? "/" : path;
}

std::string fileNameOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string formatControlRecord(const ControlRecord& record) {
    std::string why;
    // Values are checked before any text is built, so a refused record yields an empty string and
    // never a partial one.
    if (record.path.empty() || record.file.empty() || hasControl(record.path) ||
        hasControl(record.file) || hasControl(record.etag) || hasControl(record.lastModified) ||
        record.file.find('/') != std::string::npos ||
        !rangesCover(record.ranges, record.size, &why))
        return {};
    std::string text;
    text.reserve(256 + record.path.size() + record.file.size());
    text += std::string(kMagic) + std::to_string(kControlVersion) + "\n";
    text += "path " + record.path + "\n";
    text += "file " + record.file + "\n";
    text += "size " + std::to_string(record.size) + "\n";
    // Absent validators get no line at all, because the parser treats an etag or modified line
    // with an empty value as damage.
    if (!record.etag.empty()) text += "etag " + record.etag + "\n";
    if (!record.lastModified.empty()) text += "modified " + record.lastModified + "\n";
    for (const ControlRange& r : record.ranges)
        text += "range " + std::to_string(r.pos) + " " + std::to_string(r.length) + " " +
                std::to_string(r.done) + "\n";
    // The sum is computed before the append, so it covers exactly the lines above this one,
    // including their line breaks.
    text += "check " + hex64(fnv1a(text)) + "\n";
    return text;
}

std::optional<ControlRecord> parseControlRecord(std::string_view text, std::string* error) {
    std::string scratch;
    std::string& why = error ? *error : scratch;
    why.clear();
    if (text.size() > kMaxControlRecord) {
        why = "not a control record: " + std::to_string(text.size()) + " bytes is far too long";
        return std::nullopt;
    }
    Lines lines{text};
    std::string_view line;
    std::size_t start = 0;
    if (!lines.next(&line, &start) || line.substr(0, kMagic.size()) != kMagic) {
        why = "not a control record";
        return std::nullopt;
    }
    int64 version = 0;
    if (!readNumber(line.substr(kMagic.size()), &version)) {
        why = "damaged control record: line 1: no version";
        return std::nullopt;
    }
    // Tested before any other line is read and before the check sum, so a record of another
    // version is reported as such and not as damaged.
    if (version != kControlVersion) {
        why = "a control record of version " + std::to_string(version) +
              ", this program reads version " + std::to_string(kControlVersion);
        return std::nullopt;
    }
    // Kept apart from lines.number, which item() puts back when a key does not match; the message
    // then still names the line that was looked at.
    int examined = 1;  // the line the last item() looked at
    const auto damaged = [&](const std::string& what) {
        why = "damaged control record: line " + std::to_string(examined) + ": " + what;
        return std::nullopt;
    };
    // key + " " + value of the next line; false when the line is missing or has another key.
    const auto item = [&](std::string_view key, std::string_view* value) {
        std::size_t at = lines.at;
        const int number = lines.number;
        examined = number + 1;
        if (!lines.next(&line, &start)) return false;
        if (line.size() <= key.size() || line.substr(0, key.size()) != key ||
            line[key.size()] != ' ') {
            // Stepping back leaves the line for the next key. In a record without an ETag,
            // item("etag") fails on the modified line, and item("modified") then reads that same
            // line.
            lines.at = at;
            lines.number = number;
            return false;
        }
        *value = line.substr(key.size() + 1);
        return true;
    };

    ControlRecord record;
    std::string_view value;
    if (!item("path", &value) || value.empty() || value[0] != '/' || hasControl(value))
        return damaged("no address path");
    record.path = value;
    if (!item("file", &value) || value.empty() || hasControl(value) ||
        value.find('/') != std::string_view::npos)
        return damaged("no file name");
    record.file = value;
    if (!item("size", &value) || !readNumber(value, &record.size)) return damaged("no size");
    if (item("etag", &value)) {
        if (value.empty() || hasControl(value)) return damaged("an unreadable ETag");
        record.etag = value;
    }
    if (item("modified", &value)) {
        if (value.empty() || hasControl(value)) return damaged("an unreadable Last-Modified");
        record.lastModified = value;
    }
    // Stops at the first line with another key, which is left in place for the check line below.
    while (item("range", &value)) {
        if (record.ranges.size() == std::size_t(kMaxRanges)) return damaged("more ranges than a file has");
        ControlRange r;
        // In "0 1048576 786432" the spaces are at 1 and 9, so the middle number is the 7
        // characters from 2. A fourth number would leave a space in the last part, which
        // readNumber refuses.
        const std::size_t a = value.find(' ');
        const std::size_t b = a == std::string_view::npos ? a : value.find(' ', a + 1);
        if (b == std::string_view::npos || !readNumber(value.substr(0, a), &r.pos) ||
            !readNumber(value.substr(a + 1, b - a - 1), &r.length) ||
            !readNumber(value.substr(b + 1), &r.done))
            return damaged("a range that is not three numbers");
        record.ranges.push_back(r);
    }
    // Taken before item() moves past the check line: the sum covers the bytes up to here and not
    // its own line.
    const std::size_t checked = lines.at;
    if (!item("check", &value)) return damaged("no check sum where one was expected");
    if (value != hex64(fnv1a(text.substr(0, checked))))
        return damaged("the check sum does not match the record");
    if (lines.at != text.size()) return damaged("more text after the check sum");
    // The sum only shows that the text is unchanged; the ranges must still make sense together. No
    // line number is given, as the fault may lie between several lines.
    std::string wrong;
    if (!rangesCover(record.ranges, record.size, &wrong)) {
        why = "damaged control record: " + wrong;
        return std::nullopt;
    }
    return record;
}

std::optional<ControlRecord> readControlRecord(const std::string& localFile, std::string* error) {
    std::string scratch;
    std::string& why = error ? *error : scratch;
    why.clear();
    const std::string path = controlRecordPath(localFile);
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer, and O_NOFOLLOW makes it
    // fail when the record's name is a symbolic link.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        // A missing record is the normal case for a new file, so *error stays empty and callers
        // can tell it from an unreadable one.
        if (errno != ENOENT)
            why = "the control record cannot be read: " + std::string(std::strerror(errno));
        return std::nullopt;
    }
    struct stat st;
    std::string text;
    // Asked of the open descriptor and not of the path, so the answer concerns the very file that
    // is read below.
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (!ok) {
        why = "not a control record: not a regular file";
    } else if (std::size_t(st.st_size) > kMaxControlRecord) {
        why = "not a control record: " + std::to_string(st.st_size) + " bytes is far too long";
        ok = false;
    } else {
        // One byte more than allowed tells a file that grew meanwhile.
        text.resize(kMaxControlRecord + 1);
        std::size_t got = 0;
        // read() may return fewer bytes than asked for, so it is repeated until the end of the
        // file or a full buffer. A full buffer is over the limit, and parseControlRecord refuses
        // it by length.
        while (got < text.size()) {
            const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                why = "the control record cannot be read: " + std::string(std::strerror(errno));
                ok = false;
                break;
            }
            if (n == 0) break;
            got += std::size_t(n);
        }
        text.resize(got);
    }
    ::close(fd);
    if (!ok) return std::nullopt;
    return parseControlRecord(text, &why);
}

bool writeControlRecord(const std::string& localFile, const ControlRecord& record) {
    const std::string text = formatControlRecord(record);
    // An invalid record ends here, before anything on disk is touched.
    if (text.empty()) return false;
    const std::string work = localFile + kControlWorkSuffix;
    const int fd =
        ::open(work.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return false;
    std::size_t written = 0;
    bool ok = true;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        // Zero counts as failure too; otherwise a write that makes no progress would loop forever.
        if (n <= 0) {
            ok = false;
            break;
        }
        written += std::size_t(n);
    }
    // close() stands first so that it runs even after a failed write, and its own error also keeps
    // the work file from replacing the record.
    ok = ::close(fd) == 0 && ok;
    // The work file's name is ours alone, and rename() replaces the record in one step.
    if (ok) ok = ::rename(work.c_str(), controlRecordPath(localFile).c_str()) == 0;
    if (!ok) ::unlink(work.c_str());
    return ok;
}

// Results are ignored, so calling this when neither file exists does no harm.
void removeControlRecord(const std::string& localFile) {
    ::unlink(controlRecordPath(localFile).c_str());
    ::unlink((localFile + kControlWorkSuffix).c_str());
}

// Only the name without its folder is compared, so a file moved together with its record still
// fits. The order of the tests matters: st is read only after stat() has filled it.
bool controlRecordFits(const std::string& localFile) {
    const std::optional<ControlRecord> record = readControlRecord(localFile, nullptr);
    struct stat st;
    return record && record->file == fileNameOf(localFile) && ::stat(localFile.c_str(), &st) == 0 &&
           S_ISREG(st.st_mode) && st.st_size == record->size;
}

}  // namespace kdl
