#include "cli/InputFile.h"

#include "cli/Reasons.h"

#include <QFile>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace cli {

namespace {

constexpr qint64 kMiB = 1024 * 1024;
constexpr qint64 kPiece = kMiB;

class Descriptor {
public:
    Descriptor(int fd, bool owned) : fd_(fd), owned_(owned) {}
    ~Descriptor() {
        if (owned_ && fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
    bool owned_;
};

InputFile failed(InputFile::Status status, int error = 0) {
    InputFile file;
    file.status = status;
    file.error = error;
    return file;
}

}  // namespace

InputFile readInputFile(const QString& path, qint64 limit, int wakeFd) {
    const bool standardInput = path == QLatin1String("-");
    // Not blocking: opening a FIFO would otherwise wait for its writer, deaf to a stop. Standard
    // input is shared with others and keeps its flags; it is only read once poll says so.
    const Descriptor fd(standardInput ? STDIN_FILENO
                                      : ::open(QFile::encodeName(path).constData(),
                                               O_RDONLY | O_CLOEXEC | O_NONBLOCK),
                        !standardInput);
    if (fd.get() < 0) return failed(InputFile::Failed, errno);
    struct stat st = {};
    if (::fstat(fd.get(), &st) != 0) return failed(InputFile::Failed, errno);
    if (S_ISDIR(st.st_mode)) return failed(InputFile::Failed, EISDIR);
    if (S_ISREG(st.st_mode) && st.st_size > limit) return failed(InputFile::TooLarge);

    InputFile file;
    for (;;) {
        pollfd wait[2] = {{fd.get(), POLLIN, 0}, {wakeFd, POLLIN, 0}};
        const int ready = ::poll(wait, wakeFd >= 0 ? 2 : 1, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;  // a signal's byte is in the pipe: seen next time
            return failed(InputFile::Failed, errno);
        }
        if (wakeFd >= 0 && (wait[1].revents & POLLIN)) return failed(InputFile::Stopped);
        if (wait[0].revents == 0) continue;
        // One byte past the bound tells a file of exactly the bound from a larger one.
        const qint64 want = std::min(kPiece, limit + 1 - file.data.size());
        const qsizetype had = file.data.size();
        file.data.resize(had + want);
        const ssize_t got = ::read(fd.get(), file.data.data() + had, std::size_t(want));
        file.data.resize(had + std::max<qsizetype>(got, 0));
        if (got == 0) return file;
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return failed(InputFile::Failed, errno);
        }
        if (file.data.size() > limit) return failed(InputFile::TooLarge);
    }
}

QString inputFileError(const QString& path, const InputFile& file, qint64 limit) {
    const QString name = path == QLatin1String("-") ? QStringLiteral("standard input") : path;
    switch (file.status) {
        case InputFile::TooLarge:
            return QStringLiteral("%1 is larger than %2 MiB").arg(name).arg(limit / kMiB);
        case InputFile::Failed:
            // A file, not the save folder that the run's words for ENOENT are about.
            return QStringLiteral("cannot read \"%1\": %2")
                .arg(name, file.error == ENOENT ? QStringLiteral("no such file (ENOENT)")
                                                : systemErrorText(file.error));
        case InputFile::Stopped:
            return QStringLiteral("stopped while %1 was read").arg(name);
        case InputFile::Read:
            break;
    }
    return {};
}

}  // namespace cli
