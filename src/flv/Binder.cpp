#include "flv/Binder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "flv/FlvFormat.h"
#include "flv/MetaData.h"

namespace flv {

namespace {

constexpr std::size_t kBufferSize = std::size_t(1) << 20;
// Enough of a tag's data to tell its codec and, for most codecs, the frame size.
constexpr std::size_t kPeekSize = 64;
constexpr char kCreateMessage[] =
    "Can't create output file for writing, make sure the output path is writable\n";
constexpr char kDiskFullMessage[] = "Can't write output file, no space left on the disk\n";

class FileHandle {
public:
    explicit FileHandle(int fd = -1) : fd_(fd) {}
    ~FileHandle() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    bool close() {
        const int fd = fd_;
        fd_ = -1;
        return fd < 0 || ::close(fd) == 0;
    }

private:
    int fd_;
};

bool writeAll(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= std::size_t(w);
    }
    return true;
}

// Reads up to n bytes; fewer only at the end of the file or on a read error.
std::size_t readFully(int fd, std::uint8_t* p, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::read(fd, p + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += std::size_t(r);
    }
    return got;
}

std::size_t preadFully(int fd, std::uint8_t* p, std::size_t n, off_t offset) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::pread(fd, p + got, n - got, offset + off_t(got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += std::size_t(r);
    }
    return got;
}

int openRead(const std::string& path) {
    return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

int createWrite(const std::string& path) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
}

// Appends `length` bytes of `in` from `offset` at the current position of `out`. The kernel
// copies them where it can, so the data never passes through this process; otherwise (other
// file systems, old kernels) they go through `buffer`.
class RangeCopier {
public:
    bool copy(int in, off_t offset, int out, std::uint64_t length) {
        while (length > 0 && kernelCopy_) {
            const std::size_t chunk = std::size_t(std::min<std::uint64_t>(length, 1u << 30));
            const ssize_t n = ::copy_file_range(in, &offset, out, nullptr, chunk, 0);
            if (n > 0) {
                length -= std::uint64_t(n);
                continue;
            }
            if (n == 0) return false;  // the source is shorter than it was
            if (errno == EINTR) continue;
            if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP &&
                errno != EBADF)
                return false;
            kernelCopy_ = false;
        }
        if (length > 0 && buffer_.empty()) buffer_.resize(kBufferSize);
        while (length > 0) {
            const std::size_t want = std::size_t(std::min<std::uint64_t>(length, buffer_.size()));
            const std::size_t got = preadFully(in, buffer_.data(), want, offset);
            if (got != want || !writeAll(out, buffer_.data(), got)) return false;
            offset += off_t(got);
            length -= got;
        }
        return true;
    }

private:
    bool kernelCopy_ = true;
    Bytes buffer_;
};

// Where a stream of one source ends: its last timestamp plus its frame interval, the last
// forward step between two of its timestamps. The next source starts there, so no stream
// repeats or steps back a timestamp at a joint.
class StreamEnd {
public:
    void add(std::uint32_t timestamp) {
        if (seen_ && timestamp > last_) interval_ = timestamp - last_;
        last_ = timestamp;
        seen_ = true;
    }
    std::uint64_t end() const { return seen_ ? std::uint64_t(last_) + interval_ : 0; }

private:
    bool seen_ = false;
    std::uint32_t last_ = 0;
    std::uint32_t interval_ = 0;
};

// One source as the first pass has read it: where its tags are and the offset they get.
struct Source {
    std::unique_ptr<FileHandle> file;
    off_t firstTag = 0;
    off_t end = 0;  // after its last complete tag
    std::uint32_t offset = 0;
};

// Calls visit(pos, head, got, dataSize, total) for each complete tag of the source; `head`
// holds the tag header and the start of the data, `got` bytes in all. Stops at a tag cut short
// or a read error. Small tags (audio) come several to a read.
template <typename Visit>
off_t walkTags(int fd, off_t from, off_t to, Visit&& visit) {
    std::uint8_t window[4096];
    off_t windowStart = from, windowEnd = from;
    off_t pos = from;
    while (pos + off_t(kTagHeaderSize) <= to) {
        const bool peekCut = pos + off_t(kTagHeaderSize + kPeekSize) > windowEnd && windowEnd < to;
        if (pos + off_t(kTagHeaderSize) > windowEnd || peekCut) {
            const std::size_t want = std::size_t(std::min<off_t>(sizeof window, to - pos));
            windowStart = pos;
            windowEnd = pos + off_t(preadFully(fd, window, want, pos));
            if (windowEnd - pos < off_t(kTagHeaderSize)) break;
        }
        const std::uint8_t* head = window + (pos - windowStart);
        const std::size_t got = std::size_t(windowEnd - pos);
        const std::size_t dataSize = tagDataSize(head);
        const off_t total = off_t(kTagHeaderSize + dataSize + kPreviousTagSizeSize);
        if (pos + total > to) break;
        if (!visit(pos, head, got, dataSize, total)) break;
        pos += total;
    }
    return pos;
}

bool isKept(std::uint8_t type) {
    return type == kTagAudio || type == kTagVideo;
}

// First pass: reads the tag headers of each source, fixes its offset and gathers the figures
// of the joined file, so the output can then be written once with its metadata in front.
class Planner {
public:
    void add(std::unique_ptr<FileHandle> file, off_t firstTag) {
        Source s;
        s.file = std::move(file);
        s.firstTag = firstTag;
        s.offset = offset_;
        const int fd = s.file->get();
        struct stat st {};
        const off_t size = ::fstat(fd, &st) == 0 ? st.st_size : 0;
        StreamEnd audio, video;
        s.end = walkTags(
            fd, firstTag, size,
            [&](off_t pos, const std::uint8_t* head, std::size_t got, std::size_t dataSize, off_t) {
                const std::uint8_t type = tagType(head);
                if (!isKept(type)) return true;
                const std::uint32_t timestamp = tagTimestamp(head);
                (type == kTagAudio ? audio : video).add(timestamp);
                count(fd, pos, type, timestamp + s.offset, dataSize, head + kTagHeaderSize,
                      std::min(got - kTagHeaderSize, dataSize));
                return true;
            });
        offset_ += std::uint32_t(std::max(audio.end(), video.end()));
        sources_.push_back(std::move(s));
    }

    std::vector<Source>& sources() { return sources_; }
    const JoinStats& stats() const { return stats_; }

private:
    void count(int fd, off_t tagPos, std::uint8_t type, std::uint32_t timestamp,
               std::size_t dataSize, const std::uint8_t* head, std::size_t headSize) {
        if (stats_.wantsWholeData(type, dataSize, head, headSize)) {
            Bytes data(dataSize);
            if (preadFully(fd, data.data(), dataSize, tagPos + off_t(kTagHeaderSize)) == dataSize) {
                stats_.addHead(type, timestamp, dataSize, data.data(), dataSize);
                return;
            }
        }
        stats_.addHead(type, timestamp, dataSize, head, headSize);
    }

    std::vector<Source> sources_;
    std::uint32_t offset_ = 0;
    JoinStats stats_;
};

// Second pass: appends the audio and video tags of a source to the output. The source goes
// through one buffer in big reads and writes; the new timestamps are set in the buffer, so no
// tag costs a call of its own.
class Writer {
public:
    explicit Writer(int out) : out_(out), buffer_(kBufferSize) {}

    bool write(const Bytes& bytes) { return put(bytes.data(), bytes.size()); }
    // The errno of the write that failed; 0 for a failed read of a source.
    int error() const { return error_; }

    bool append(const Source& s) {
        const int fd = s.file->get();
        off_t nextTag = s.firstTag;
        off_t keepFrom = s.firstTag;  // the end of the last dropped tag
        for (off_t pos = s.firstTag; pos < s.end;) {
            const std::size_t want =
                std::size_t(std::min<off_t>(off_t(buffer_.size()), s.end - pos));
            if (preadFully(fd, buffer_.data(), want, pos) != want) return false;
            off_t chunkEnd = pos + off_t(want);
            while (nextTag < chunkEnd) {
                if (nextTag + off_t(kTagHeaderSize) > chunkEnd) {
                    chunkEnd = nextTag;  // a header cut by the buffer's end starts the next read
                    break;
                }
                std::uint8_t* head = buffer_.data() + (nextTag - pos);
                const off_t total =
                    off_t(kTagHeaderSize + tagDataSize(head) + kPreviousTagSizeSize);
                if (!isKept(tagType(head))) {
                    if (!flush(pos, keepFrom, nextTag)) return false;
                    keepFrom = nextTag + total;
                } else if (s.offset != 0) {
                    setTagTimestamp(head, tagTimestamp(head) + s.offset);
                }
                nextTag += total;
            }
            if (!flush(pos, keepFrom, chunkEnd)) return false;
            pos = chunkEnd;
        }
        // The first pass saw these tags complete; a source that changed since is a failure.
        return nextTag == s.end;
    }

private:
    // Writes the bytes of the buffer (which starts at source position `pos`) from
    // max(pos, from) up to `to`.
    bool flush(off_t pos, off_t from, off_t to) {
        from = std::max(from, pos);
        return to <= from || put(buffer_.data() + (from - pos), std::size_t(to - from));
    }
    bool put(const std::uint8_t* p, std::size_t n) {
        if (writeAll(out_, p, n)) return true;
        error_ = errno;
        return false;
    }

    int out_;
    Bytes buffer_;
    int error_ = 0;
};

// Copies `from` into a new file `to`; false (and no `to`) on failure.
bool copyFile(const std::string& from, const std::string& to) {
    FileHandle in(openRead(from));
    struct stat st {};
    if (!in.valid() || ::fstat(in.get(), &st) != 0) return false;
    FileHandle out(createWrite(to));
    if (!out.valid()) return false;
    RangeCopier copier;
    bool ok = copier.copy(in.get(), 0, out.get(), std::uint64_t(st.st_size));
    ok = out.close() && ok;
    if (!ok) ::unlink(to.c_str());
    return ok;
}

enum class WorkFile { Done, Skipped, DestLost };

// The work file marks the end of a complete join for whoever watches the folder: it appears
// only once dest is whole and is gone before the exit. A second name for dest costs no copy;
// where the file system has no links, dest is copied into it and the copy moved onto dest.
WorkFile passThroughWorkFile(const std::string& dest) {
    const std::string work = dest + ".$$$";
    ::unlink(work.c_str());  // left behind by a run ended from outside
    if (::link(dest.c_str(), work.c_str()) == 0) {
        ::unlink(work.c_str());
        return WorkFile::Done;
    }
    if (errno == EEXIST || !copyFile(dest, work)) return WorkFile::Skipped;
    // dest goes first: renaming over an existing file makes ext4 start writing the work file
    // out at once (its guard against empty files after a crash).
    if (::unlink(dest.c_str()) != 0) {
        ::unlink(work.c_str());
        return WorkFile::Skipped;
    }
    // Should the move fail now, the work file is the only copy: it stays.
    return ::rename(work.c_str(), dest.c_str()) == 0 ? WorkFile::Done : WorkFile::DestLost;
}

// Reads the file header; returns the offset of the first tag, or -1 for a bad header.
off_t readSourceHeader(int fd, std::uint8_t header[kFileHeaderSize]) {
    if (readFully(fd, header, kFileHeaderSize) < kFileHeaderSize) return -1;
    if (std::memcmp(header, "FLV", 3) != 0) return -1;
    const std::uint32_t headerSize = std::max<std::uint32_t>(readU32(header + 5), kFileHeaderSize);
    return off_t(headerSize) + off_t(kPreviousTagSizeSize);
}

}  // namespace

int bindFiles(const std::string& dest, const std::vector<std::string>& sources, std::ostream& err) {
    if (sources.empty()) {
        err << "Usage: flvbind dest_file src_file1 src_file2 ...";
        return kExitUsage;
    }
    FileHandle out(createWrite(dest));
    if (!out.valid()) {
        err << kCreateMessage;
        return kExitCannotCreate;
    }

    // Every source is read before anything is written; a source that fails ends the reading,
    // and the output then holds the sources before it, without metadata.
    Bytes outHeader;
    Planner plan;
    int code = kExitOk;
    for (const std::string& source : sources) {
        auto in = std::make_unique<FileHandle>(openRead(source));
        if (!in->valid()) {
            err << "Can't open source flv " << source;
            code = kExitCannotOpen;
            break;
        }
        std::uint8_t header[kFileHeaderSize];
        const off_t firstTag = readSourceHeader(in->get(), header);
        if (firstTag < 0) {
            err << "Can't read from source flv " << source << ", bad flv ?";
            code = kExitBadSource;
            break;
        }
        if (outHeader.empty()) {
            // Only the first source's version and stream flags reach the output.
            outHeader = {
                'F', 'L', 'V', header[3],       std::uint8_t(header[4] & (kFlagAudio | kFlagVideo)),
                0,   0,   0,   kFileHeaderSize, 0,
                0,   0,   0};
        }
        ::posix_fadvise(in->get(), 0, 0, POSIX_FADV_SEQUENTIAL);
        plan.add(std::move(in), firstTag);
    }
    if (outHeader.empty()) return code;  // source 1 failed: the output stays empty

    Writer writer(out.get());
    bool written = writer.write(outHeader);
    if (code == kExitOk)
        written = written && writer.write(metaDataTag(metaDataEntries(plan.stats())));
    for (const Source& s : plan.sources()) {
        if (!written) break;
        written = writer.append(s);
    }
    int error = writer.error();
    if (!out.close()) {
        if (error == 0) error = errno;
        written = false;
    }
    if (code != kExitOk) return code;
    // A full disk is told apart: the user can make room, and the join can then be done again.
    if (!written && (error == ENOSPC || error == EDQUOT)) {
        err << kDiskFullMessage;
        return kExitDiskFull;
    }
    // A short output must not pass for a complete join.
    if (!written || passThroughWorkFile(dest) == WorkFile::DestLost) {
        err << kCreateMessage;
        return kExitCannotCreate;
    }
    return kExitOk;
}

int runCommandLine(int argc, const char* const* argv, std::ostream& err) {
    err << "FLV file binder v1.1\n"
           "Part of "
           "Kestrova\xe8\xa7\x86\xe9\xa2\x91\xe4\xb8\x8b\xe8\xbd\xbd\xe5\xb7\xa5\xe5\x85\xb7\n"
           "Joins FLV segments and writes fresh onMetaData\n"
           "\n";
    err.flush();
    if (argc < 3) {
        err << "Usage: flvbind dest_file src_file1 src_file2 ...";
        return kExitUsage;
    }
    std::vector<std::string> sources(argv + 2, argv + argc);
    return bindFiles(argv[1], sources, err);
}

}  // namespace flv
