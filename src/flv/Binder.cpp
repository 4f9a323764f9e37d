#include "flv/Binder.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "flv/FlvFormat.h"
#include "flv/MetaData.h"

namespace flv {

namespace {

constexpr std::size_t kBufferSize = std::size_t(4) << 20;
constexpr char kCreateMessage[] =
    "Can't create output file for writing, make sure the output path is writable\n";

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

int openRead(const std::string& path) {
    return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

int createWrite(const std::string& path) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
}

// Copies the rest of `in` from `offset` to the end of `out`, in the kernel where it can.
bool copyRest(int in, off_t offset, int out, Bytes& buffer) {
    off_t pos = offset;
    for (bool first = true;; first = false) {
        const ssize_t n = ::copy_file_range(in, &pos, out, nullptr, kBufferSize * 16, 0);
        if (n > 0) continue;
        if (n == 0) return true;
        if (errno == EINTR) continue;
        const bool unsupported = errno == EXDEV || errno == ENOSYS || errno == EINVAL ||
                                 errno == EOPNOTSUPP || errno == EBADF;
        if (!first || !unsupported) return false;
        break;
    }
    if (::lseek(in, pos, SEEK_SET) < 0) return false;
    buffer.resize(std::max(buffer.size(), kBufferSize));
    for (;;) {
        const ssize_t r = ::read(in, buffer.data(), buffer.size());
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return false;
        if (r == 0) return true;
        if (!writeAll(out, buffer.data(), std::size_t(r))) return false;
    }
}

// Streams the tags of each source into the output, rebasing timestamps, and keeps the figures
// for the metadata. Kept tags are patched in the read buffer and written from it in large runs.
class Joiner {
public:
    explicit Joiner(int out) : out_(out), buf_(kBufferSize) {}

    // `fd` is positioned at the first tag.
    void joinSource(int fd) {
        fd_ = fd;
        begin_ = end_ = runStart_ = 0;
        eof_ = false;
        std::uint32_t lastTimestamp = 0;
        for (;;) {
            if (!fill(kTagHeaderSize)) break;
            const std::uint8_t* header = &buf_[begin_];
            const std::size_t dataSize = tagDataSize(header);
            const std::size_t total = kTagHeaderSize + dataSize + kPreviousTagSizeSize;
            if (!fill(total)) break;  // a cut tag ends the source

            std::uint8_t* tag = &buf_[begin_];
            const std::uint8_t type = tagType(tag);
            const std::uint32_t timestamp = tagTimestamp(tag);
            lastTimestamp = timestamp;
            if (type == kTagAudio || type == kTagVideo) {
                const std::uint32_t rebased = timestamp + offset_;
                setTagTimestamp(tag, rebased);
                stats_.add(type, rebased, tag + kTagHeaderSize, dataSize);
                begin_ += total;
            } else {
                flush();
                begin_ += total;
                runStart_ = begin_;
            }
        }
        flush();
        offset_ += lastTimestamp;
    }

    bool writeFailed() const { return writeFailed_; }
    const JoinStats& stats() const { return stats_; }
    Bytes& buffer() { return buf_; }

private:
    // Writes the kept bytes before the current tag.
    void flush() {
        if (begin_ > runStart_ && !writeFailed_)
            writeFailed_ = !writeAll(out_, &buf_[runStart_], begin_ - runStart_);
        runStart_ = begin_;
    }

    // Makes `need` bytes available at begin_; false when the source ends first.
    bool fill(std::size_t need) {
        while (end_ - begin_ < need) {
            if (eof_) return false;
            flush();
            if (begin_ > 0) {
                std::memmove(buf_.data(), &buf_[begin_], end_ - begin_);
                end_ -= begin_;
                begin_ = runStart_ = 0;
            }
            if (buf_.size() < need) buf_.resize(need);
            const ssize_t r = ::read(fd_, &buf_[end_], buf_.size() - end_);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                eof_ = true;  // a read error ends the source like a cut
                return false;
            }
            end_ += std::size_t(r);
        }
        return true;
    }

    int out_;
    int fd_ = -1;
    Bytes buf_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::size_t runStart_ = 0;
    bool eof_ = false;
    bool writeFailed_ = false;
    std::uint32_t offset_ = 0;
    JoinStats stats_;
};

enum class HeaderResult { Ok, Bad };

// Reads the file header and leaves `fd` at the first tag.
HeaderResult readSourceHeader(int fd, std::uint8_t header[kFileHeaderSize]) {
    if (readFully(fd, header, kFileHeaderSize) < kFileHeaderSize) return HeaderResult::Bad;
    if (std::memcmp(header, "FLV", 3) != 0) return HeaderResult::Bad;
    const std::uint32_t headerSize = std::max<std::uint32_t>(readU32(header + 5), kFileHeaderSize);
    const off_t firstTag = off_t(headerSize) + off_t(kPreviousTagSizeSize);
    if (::lseek(fd, firstTag, SEEK_SET) != firstTag) return HeaderResult::Bad;
    return HeaderResult::Ok;
}

// Writes header + metadata + the tags of `dest` to the work file and moves it onto `dest`.
// Any failure removes the work file and leaves `dest` as it is.
bool writeMetaData(const std::string& dest, const Bytes& fileHeader, const JoinStats& stats,
                   Bytes& buffer) {
    const std::string work = dest + ".$$$";
    FileHandle in(openRead(dest));
    if (!in.valid()) return false;
    FileHandle out(createWrite(work));
    if (!out.valid()) return false;

    Bytes head = fileHeader;
    const Bytes tag = metaDataTag(metaDataEntries(stats));
    head.insert(head.end(), tag.begin(), tag.end());
    bool ok = writeAll(out.get(), head.data(), head.size()) &&
              copyRest(in.get(), off_t(fileHeader.size()), out.get(), buffer);
    in.close();
    ok = out.close() && ok;
    // rename replaces dest in one step, so there is no moment without a file of that name.
    if (!ok || ::rename(work.c_str(), dest.c_str()) != 0) {
        ::unlink(work.c_str());
        return false;
    }
    return true;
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

    Joiner joiner(out.get());
    Bytes outHeader;
    for (const std::string& source : sources) {
        FileHandle in(openRead(source));
        if (!in.valid()) {
            err << "Can't open source flv " << source;
            return kExitCannotOpen;
        }
        std::uint8_t header[kFileHeaderSize];
        if (readSourceHeader(in.get(), header) != HeaderResult::Ok) {
            err << "Can't read from source flv " << source << ", bad flv ?";
            return kExitBadSource;
        }
        ::posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
        if (outHeader.empty()) {
            // Only the first source's version and stream flags reach the output.
            outHeader = {
                'F', 'L', 'V', header[3],       std::uint8_t(header[4] & (kFlagAudio | kFlagVideo)),
                0,   0,   0,   kFileHeaderSize, 0,
                0,   0,   0};
            if (!writeAll(out.get(), outHeader.data(), outHeader.size())) {
                err << kCreateMessage;
                return kExitCannotCreate;
            }
        }
        joiner.joinSource(in.get());
        if (joiner.writeFailed()) {
            // A short output must not pass for a complete join.
            err << kCreateMessage;
            return kExitCannotCreate;
        }
    }
    if (!out.close()) {
        err << kCreateMessage;
        return kExitCannotCreate;
    }

    writeMetaData(dest, outHeader, joiner.stats(), joiner.buffer());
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
