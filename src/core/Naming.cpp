#include "core/Naming.h"
#include "core/Provenance.h"

#include <QFile>
#include <QRandomGenerator>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <utility>

#include "engine/ControlRecord.h"

namespace kdl {

namespace {

bool isControl(QChar unit) {
    return unit.unicode() < 0x20 || unit.unicode() == 0x7F;
}

int decimalDigits(int n) {
    return int(QString::number(n).size());
}

// A character is one UTF-16 unit, or two for a whole surrogate pair.
qsizetype unitsAt(const QString& text, qsizetype i) {
    return text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate() ? 2 : 1;
}

// Its UTF-8 length; a lone surrogate is written as U+FFFD.
int bytesAt(const QString& text, qsizetype i) {
    const char16_t unit = text[i].unicode();
    if (unit < 0x80) return 1;
    if (unit < 0x800) return 2;
    return unitsAt(text, i) == 2 ? 4 : 3;
}

}  // namespace

QString CleanFileName(const QString& title) {
    static const QString forbidden = QStringLiteral("\\/:*?\"<>|");
    QString result;
    result.reserve(title.size());
    for (const QChar unit : title) {
        if (!forbidden.contains(unit) && !isControl(unit)) result.append(unit);
    }
    // A name from the site must not become a hidden file, or a dotfile of the user's where the
    // save folder is the home folder.
    if (result.startsWith(QLatin1Char('.'))) result[0] = QLatin1Char('_');
    return result;
}

int utf8Bytes(const QString& text) {
    int bytes = 0;
    for (qsizetype i = 0; i < text.size(); i += unitsAt(text, i)) bytes += bytesAt(text, i);
    return bytes;
}

QString cutToBytes(const QString& text, int maxBytes) {
    int bytes = 0;
    qsizetype i = 0;
    while (i < text.size() && bytes + bytesAt(text, i) <= maxBytes) {
        bytes += bytesAt(text, i);
        i += unitsAt(text, i);
    }
    return text.left(i);
}

QString fitTitle(const QString& title, int prefixBytes, int suffixBytes) {
    return cutToBytes(title, kMaxNameBytes - prefixBytes - std::max(suffixBytes, kNameReserve));
}

QString baseName(const QString& caption, const QString& title, bool numbersAsNames, bool addNumber,
                 int suffixBytes) {
    if (numbersAsNames) return caption;
    const QString prefix = addNumber ? caption + QLatin1Char(' ') : QString();
    const QString name = prefix + fitTitle(CleanFileName(title), utf8Bytes(prefix), suffixBytes);
    // A title with nothing left would leave the extension alone, a hidden file.
    return name.isEmpty() ? QStringLiteral("_") : name;
}

int taskSuffixBytes(int count, const QString& extension) {
    const int segment = count > 1 ? 2 + 2 * decimalDigits(count) : 0;
    const int number = 6 + decimalDigits(std::numeric_limits<int>::max());
    return segment + number + utf8Bytes(extension) + int(sizeof(kTempSuffix) - 1) +
           kControlRecordBytes;
}

QString extensionOf(const QString& address) {
    const qsizetype query = address.indexOf(QLatin1Char('?'));
    const QString path = query < 0 ? address : address.left(query);
    const qsizetype dot = path.lastIndexOf(QLatin1Char('.'));
    if (dot < 0) return {};
    const QString ext = path.mid(dot);
    for (const QChar c : ext) {
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c == QLatin1Char(':') ||
            isControl(c))
            return {};
    }
    return utf8Bytes(ext) <= kMaxExtensionBytes ? ext : QString();
}

QString segmentName(const QString& base, int count, int index) {
    // Joined, not arg()-formatted: a title may itself hold "%1".
    return base + QLatin1Char(' ') + QString::number(count) + QLatin1Char('-') +
           QString::number(index);
}

QString displayName(const QString& base, int count, int index) {
    return count == 1 ? base : segmentName(base, count, index);
}

QString folderOf(const QString& path) {
    return path.left(path.lastIndexOf(QLatin1Char('/')) + 1);
}

QString fileNamePart(const QString& path) {
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

QString fileExtension(const QString& path) {
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    const qsizetype dot = path.lastIndexOf(QLatin1Char('.'));
    return dot > slash ? path.mid(dot) : QString();
}

QString withoutExtension(const QString& path) {
    return path.left(path.size() - fileExtension(path).size());
}

QString numberedName(const QString& base, int n, const QString& ext) {
    return base + QChar(0xFF08) + QString::number(n) + QChar(0xFF09) + ext;
}

bool renameNoReplace(const QString& from, const QString& to) {
    const QByteArray src = QFile::encodeName(from);
    const QByteArray dst = QFile::encodeName(to);
    if (::renameat2(AT_FDCWD, src.constData(), AT_FDCWD, dst.constData(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // Filesystems without the no-replace flag: link() refuses an existing target as well.
    if (::link(src.constData(), dst.constData()) != 0) return false;
    ::unlink(src.constData());
    return true;
}

NameReservation::NameReservation(QString path, QString stem, int number, int fd)
    : path_(std::move(path)), stem_(std::move(stem)), number_(number), fd_(fd) {}

NameReservation::~NameReservation() {
    release();
}

NameReservation::NameReservation(NameReservation&& other) noexcept
    : path_(std::move(other.path_)),
      stem_(std::move(other.stem_)),
      number_(other.number_),
      fd_(std::exchange(other.fd_, -1)) {}

NameReservation& NameReservation::operator=(NameReservation&& other) noexcept {
    if (this != &other) {
        release();
        path_ = std::move(other.path_);
        stem_ = std::move(other.stem_);
        number_ = other.number_;
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void NameReservation::removeFile() {
    // Unlinked while still locked: nobody can take the name over in between.
    if (fd_ >= 0) ::unlink(QFile::encodeName(path_).constData());
    release();
}

void NameReservation::release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

namespace {

bool present(const QByteArray& path) {
    struct stat st;
    return ::lstat(path.constData(), &st) == 0;
}

// The leftover of an ended run: a regular file that nobody holds locked and that is still the
// file at path once the lock is ours (a holder renames its file before letting go of the lock,
// so a lock won on a file that has been renamed away is worth nothing). It is emptied, unless the
// downloader's control record beside it says how far it got: then the download continues in it
// (the downloader checks the address and the server's answer, and starts over itself otherwise).
int takeOverLeftover(const QByteArray& path, const QByteArray& claim) {
    if (claim.isEmpty()) return -1;
    // Looked at before it is opened for writing: opening a FIFO would block, and a device is not
    // ours to write.
    struct stat before;
    if (::lstat(path.constData(), &before) != 0 || !S_ISREG(before.st_mode) ||
        before.st_nlink != 1 || before.st_uid != ::geteuid())
        return -1;
    const int fd = ::open(path.constData(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return -1;
    struct stat held, named;
    // One link only: a hard link planted at the name would have its other name's file emptied.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) &&
        held.st_nlink == 1 && held.st_uid == ::geteuid() && core::claimOf(fd) == claim &&
        ::lstat(path.constData(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
        const std::string file = path.toStdString();
        if (controlRecordFits(file)) return fd;
        removeControlRecord(file);
        if (::ftruncate(fd, 0) == 0) return fd;
    }
    ::close(fd);
    return -1;
}

// Ten thousand taken names in a row mean something else is wrong.
constexpr int kMaxNumber = 10000;

}  // namespace

NameReservation reserveName(const QString& folder, const QString& stem, const QString& ending,
                            const QStringList& alsoFree, bool takeOver, int* error,
                            const QByteArray& claim) {
    for (int n = 0; n <= kMaxNumber; ++n) {
        const QString taken = n == 0 ? folder + stem : numberedName(folder + stem, n, QString());
        bool free = true;
        for (const QString& other : alsoFree)
            if (present(QFile::encodeName(taken + other))) free = false;
        if (!free) continue;
        const QString path = taken + ending;
        const QByteArray encoded = QFile::encodeName(path);
        int fd = ::open(encoded.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                        0644);
        if (fd >= 0) {
            // Another run may have taken the new file over before the lock was ours: it is theirs.
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                // Without user attributes on this file system the file stays unknown: it is
                // written all the same, but a later run will not take it for its own.
                if (!claim.isEmpty()) core::writeClaim(fd, claim);
                return NameReservation(path, taken, n, fd);
            }
            ::close(fd);
            continue;
        }
        if (errno != EEXIST) {
            if (error) *error = errno;
            return {};
        }
        if (takeOver && (fd = takeOverLeftover(encoded, claim)) >= 0)
            return NameReservation(path, taken, n, fd);
    }
    if (error) *error = EEXIST;
    return {};
}

QString takenBy(const QString& folder, const QString& stem, const QString& ending,
                const QString& finalEnding) {
    const QString final = folder + stem + finalEnding;
    return present(QFile::encodeName(final)) ? final : folder + stem + ending;
}

int writeFully(int fd, const QByteArray& bytes) {
    qsizetype written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + written, size_t(bytes.size() - written));
        if (n > 0)
            written += n;
        else if (n < 0 && errno != EINTR)
            return errno;
        else if (n == 0)
            return EIO;
    }
    return 0;
}

bool writeNewFile(const QString& path, const QByteArray& bytes, int* error) {
    // Created with the usual permissions less the umask, as any new file of the user's.
    QByteArray temp;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        temp = QFile::encodeName(path) + '.' +
               QByteArray::number(QRandomGenerator::global()->bounded(0x1000000), 16);
        fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        if (error) *error = errno;
        return false;
    }
    int failure = writeFully(fd, bytes);
    if (::close(fd) != 0 && !failure) failure = errno;
    if (!failure && !renameNoReplace(QFile::decodeName(temp), path)) failure = errno;
    if (failure) {
        ::unlink(temp.constData());
        if (error) *error = failure;
        return false;
    }
    return true;
}

}  // namespace kdl
