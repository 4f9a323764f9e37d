#include "flv/Binder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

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

// Appends the audio and video tags of each source to the output, rebasing timestamps, and
// keeps the figures for the metadata. Only tag headers are read here: runs of kept tags are
// copied whole, and the new timestamps are then written into the copied headers.
class Joiner {
public:
    Joiner(int out, off_t outPos) : out_(out), outPos_(outPos) {}

    void joinSource(int fd, off_t firstTag) {
        struct stat st {};
        const off_t size = ::fstat(fd, &st) == 0 ? st.st_size : 0;
        off_t pos = firstTag;
        off_t runStart = pos;
        std::uint32_t lastTimestamp = 0;
        std::uint8_t head[kTagHeaderSize + kPeekSize];
        while (!failed_ && pos + off_t(kTagHeaderSize) <= size) {
            const std::size_t want = std::size_t(std::min<off_t>(sizeof head, size - pos));
            const std::size_t got = preadFully(fd, head, want, pos);
            if (got < kTagHeaderSize) break;  // a read error ends the source like a cut
            const std::size_t dataSize = tagDataSize(head);
            const off_t total = off_t(kTagHeaderSize + dataSize + kPreviousTagSizeSize);
            if (pos + total > size) break;  // a cut tag ends the source

            const std::uint8_t type = tagType(head);
            const std::uint32_t timestamp = tagTimestamp(head);
            lastTimestamp = timestamp;
            if (type == kTagAudio || type == kTagVideo) {
                const std::uint32_t rebased = timestamp + offset_;
                if (rebased != timestamp) patches_.push_back({outPos_ + (pos - runStart), rebased});
                count(fd, pos, type, rebased, dataSize, head + kTagHeaderSize,
                      std::min(got - kTagHeaderSize, dataSize));
            } else {
                copyRun(fd, runStart, pos);
                runStart = pos + total;
            }
            pos += total;
        }
        copyRun(fd, runStart, pos);
        offset_ += lastTimestamp;
    }

    bool failed() const { return failed_; }
    const JoinStats& stats() const { return stats_; }
    RangeCopier& copier() { return copier_; }

private:
    static constexpr std::size_t kPeekSize = 64;

    struct Patch {
        off_t at;  // output offset of the tag header
        std::uint32_t timestamp;
    };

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

    void copyRun(int fd, off_t from, off_t to) {
        if (failed_ || to <= from) return;
        failed_ = !copier_.copy(fd, from, out_, std::uint64_t(to - from));
        for (const Patch& p : patches_) {
            if (failed_) break;
            std::uint8_t header[kTagHeaderSize] = {};
            setTagTimestamp(header, p.timestamp);
            failed_ = ::pwrite(out_, header + 4, 4, p.at + 4) != 4;
        }
        patches_.clear();
        outPos_ += to - from;
    }

    int out_;
    off_t outPos_;
    std::uint32_t offset_ = 0;
    bool failed_ = false;
    std::vector<Patch> patches_;
    RangeCopier copier_;
    JoinStats stats_;
};

// Reads the file header; returns the offset of the first tag, or -1 for a bad header.
off_t readSourceHeader(int fd, std::uint8_t header[kFileHeaderSize]) {
    if (readFully(fd, header, kFileHeaderSize) < kFileHeaderSize) return -1;
    if (std::memcmp(header, "FLV", 3) != 0) return -1;
    const std::uint32_t headerSize = std::max<std::uint32_t>(readU32(header + 5), kFileHeaderSize);
    return off_t(headerSize) + off_t(kPreviousTagSizeSize);
}

enum class MetaDataPass { Done, Skipped, DestLost };

// Writes header + metadata + the tags of `dest` to the work file and moves it onto `dest`.
// A failure before dest is deleted removes the work file and leaves dest as it is.
MetaDataPass writeMetaData(const std::string& dest, const Bytes& fileHeader, const JoinStats& stats,
                           RangeCopier& copier) {
    const std::string work = dest + ".$$$";
    FileHandle in(openRead(dest));
    if (!in.valid()) return MetaDataPass::Skipped;
    struct stat st {};
    if (::fstat(in.get(), &st) != 0 || st.st_size < off_t(fileHeader.size()))
        return MetaDataPass::Skipped;
    FileHandle out(createWrite(work));
    if (!out.valid()) return MetaDataPass::Skipped;

    Bytes head = fileHeader;
    const Bytes tag = metaDataTag(metaDataEntries(stats));
    head.insert(head.end(), tag.begin(), tag.end());
    const off_t tagsStart = off_t(fileHeader.size());
    bool ok = writeAll(out.get(), head.data(), head.size()) &&
              copier.copy(in.get(), tagsStart, out.get(), std::uint64_t(st.st_size - tagsStart));
    in.close();
    ok = out.close() && ok;
    // dest goes first: renaming over an existing file makes ext4 start writing the work file
    // out at once (its guard against empty files after a crash), which costs more than the
    // whole copy. Between the two calls only the work file holds the joined data.
    if (!ok || ::unlink(dest.c_str()) != 0) {
        ::unlink(work.c_str());
        return MetaDataPass::Skipped;
    }
    // Should the move fail now, the work file is the only copy: it stays.
    return ::rename(work.c_str(), dest.c_str()) == 0 ? MetaDataPass::Done : MetaDataPass::DestLost;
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

    Bytes outHeader;
    std::optional<Joiner> joiner;
    for (const std::string& source : sources) {
        FileHandle in(openRead(source));
        if (!in.valid()) {
            err << "Can't open source flv " << source;
            return kExitCannotOpen;
        }
        std::uint8_t header[kFileHeaderSize];
        const off_t firstTag = readSourceHeader(in.get(), header);
        if (firstTag < 0) {
            err << "Can't read from source flv " << source << ", bad flv ?";
            return kExitBadSource;
        }
        if (!joiner) {
            // Only the first source's version and stream flags reach the output.
            outHeader = {
                'F', 'L', 'V', header[3],       std::uint8_t(header[4] & (kFlagAudio | kFlagVideo)),
                0,   0,   0,   kFileHeaderSize, 0,
                0,   0,   0};
            if (!writeAll(out.get(), outHeader.data(), outHeader.size())) {
                err << kCreateMessage;
                return kExitCannotCreate;
            }
            joiner.emplace(out.get(), off_t(outHeader.size()));
        }
        ::posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
        joiner->joinSource(in.get(), firstTag);
        if (joiner->failed()) {
            // A short output must not pass for a complete join.
            err << kCreateMessage;
            return kExitCannotCreate;
        }
    }
    if (!out.close()) {
        err << kCreateMessage;
        return kExitCannotCreate;
    }

    if (writeMetaData(dest, outHeader, joiner->stats(), joiner->copier()) ==
        MetaDataPass::DestLost) {
        // The join sits in the work file only; success would let the caller drop the sources.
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
