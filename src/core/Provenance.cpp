/*
 * Stores in a saved file's extended attributes which part it belongs to, and finds the file again
 * by them. encodePart turns the identity into text that is written beside the origin and the size;
 * readProvenance decodes it and accepts the file only when the stored size equals the real one.
 * The size therefore has to be written last, once the file is whole. FolderFiles runs
 * readProvenance over a folder once, and find searches that snapshot without going back to the
 * disk.
 */
#include "core/Provenance.h"

#include <QFile>
#include <QUrl>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace core {

namespace {

constexpr char kOrigin[] = "user.xdg.origin.url";
constexpr char kPart[] = "user.kestrova.part";
constexpr char kSize[] = "user.kestrova.size";
// A claim longer than this is nobody's: titles are not in it, only IDs.
constexpr int kMaxAttribute = 4096;

const char* kindName(FileKind kind) {
    switch (kind) {
        case FileKind::Download: return "download";
        case FileKind::Joined: return "joined";
        case FileKind::Remuxed: return "remuxed";
        case FileKind::Comments: return "comments";
        case FileKind::Subtitles: return "subtitles";
    }
    return "";
}

std::optional<FileKind> kindNamed(const QString& name) {
    // A kind left out of this list would still be written by encodePart, but decodePart would
    // reject its claim.
    for (FileKind kind : {FileKind::Download, FileKind::Joined, FileKind::Remuxed,
                          FileKind::Comments, FileKind::Subtitles})
        if (name == QLatin1String(kindName(kind))) return kind;
    return std::nullopt;
}

// The order of the pairs is fixed, so equal identities give equal bytes. An "flv" segment 2 of 3
// with cid 42 and quality 80 ends in "cid=42&quality=80&segment=2&count=3&format=flv".
QByteArray encodePart(const Provenance& p) {
    // Percent-encoded pairs: any ID the site gives, however odd, reads back as it was.
    const std::pair<const char*, QString> pairs[] = {
        {"kind", QString::fromLatin1(kindName(p.kind))},
        {"video", p.part.video},
        {"cid", p.part.cid},
        {"quality", p.part.quality},
        {"segment", QString::number(p.part.segment)},
        {"count", QString::number(p.part.count)},
        {"format", p.format},
    };
    QByteArray out;
    for (const auto& [key, value] : pairs) {
        if (!out.isEmpty()) out += '&';
        out += QByteArray(key) + '=' + QUrl::toPercentEncoding(value);
    }
    return out;
}

std::optional<Provenance> decodePart(const QByteArray& text) {
    Provenance p;
    // The defaults of segment (0) and count (1) are valid values, so only these flags tell a
    // missing key from a given one.
    bool haveKind = false, haveSegment = false, haveCount = false;
    for (const QByteArray& pair : text.split('&')) {
        const qsizetype eq = pair.indexOf('=');
        // A missing attribute arrives as empty text, which splits into one empty piece without "="
        // and ends here.
        if (eq < 0) return std::nullopt;
        const QByteArray key = pair.left(eq);
        const QString value = QString::fromUtf8(QByteArray::fromPercentEncoding(pair.mid(eq + 1)));
        bool ok = true;
        if (key == "kind") {
            const auto kind = kindNamed(value);
            if (!kind) return std::nullopt;
            p.kind = *kind;
            haveKind = true;
        } else if (key == "video") {
            p.part.video = value;
        } else if (key == "cid") {
            p.part.cid = value;
        } else if (key == "quality") {
            p.part.quality = value;
        } else if (key == "segment") {
            p.part.segment = value.toInt(&ok);
            haveSegment = ok;
        } else if (key == "count") {
            p.part.count = value.toInt(&ok);
            haveCount = ok;
        } else if (key == "format") {
            p.format = value;
        }
        if (!ok) return std::nullopt;
    }
    if (!haveKind || !haveSegment || !haveCount || p.part.cid.isEmpty()) return std::nullopt;
    return p;
}

int result(int r) {
    return r == 0 ? 0 : errno;
}

QByteArray readAttribute(int fd, const char* name) {
    char buffer[kMaxAttribute];
    // A value longer than the buffer makes the call fail, so it reads like a missing one. The
    // bytes have no closing zero, hence the length n below.
    const ssize_t n = ::fgetxattr(fd, name, buffer, sizeof buffer);
    return n > 0 ? QByteArray(buffer, n) : QByteArray();
}

}  // namespace

QByteArray Provenance::claim() const {
    return encodePart(*this);
}

std::optional<Provenance> parseClaim(const QByteArray& claim) {
    return decodePart(claim);
}

QString videoOf(const QString& address) {
    // Repeated trailing slashes go too: "/video/av170001//" gives "/video/av170001", and a bare
    // "/" gives an empty path.
    QString path = QUrl(address).path();
    while (path.endsWith(u'/')) path.chop(1);
    return path;
}

QString originOf(const QString& address) {
    const QUrl url(address);
    if (!url.isValid() || url.host().isEmpty()) return {};
    return url.adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo)
        .toString(QUrl::FullyEncoded);
}

int writeProvenance(int fd, const Provenance& p) {
    // The identity first: a file with an identity but no size is a work file, never taken for a
    // saved one.
    const QByteArray part = encodePart(p);
    if (::fsetxattr(fd, kPart, part.constData(), size_t(part.size()), 0) != 0) return errno;
    if (!p.origin.isEmpty()) {
        const QByteArray origin = p.origin.toUtf8();
        if (::fsetxattr(fd, kOrigin, origin.constData(), size_t(origin.size()), 0) != 0)
            return errno;
    }
    // A size below 0 marks the file as unfinished, so a size left from an earlier save is removed.
    // The removal's result is ignored, as it also fails when there was none.
    if (p.size >= 0) return writeSize(fd, p.size);
    ::fremovexattr(fd, kSize);
    return 0;
}

int writeProvenance(const QString& path, const Provenance& p) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return errno;
    // The error is held in a variable before close, which may change errno.
    const int error = writeProvenance(fd, p);
    ::close(fd);
    return error;
}

int writeSize(int fd, qint64 size) {
    const QByteArray text = QByteArray::number(size);
    return result(::fsetxattr(fd, kSize, text.constData(), size_t(text.size()), 0));
}

int writeClaim(int fd, const QByteArray& claim) {
    return result(::fsetxattr(fd, kPart, claim.constData(), size_t(claim.size()), 0));
}

QByteArray claimOf(int fd) {
    return readAttribute(fd, kPart);
}

std::optional<Provenance> readProvenance(const QString& path) {
    // O_NONBLOCK keeps the open of a named pipe without a writer from hanging; the S_ISREG test
    // then turns it away.
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st;
    std::optional<Provenance> p;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        p = decodePart(readAttribute(fd, kPart));
        bool ok = false;
        // A missing size is empty text, which leaves ok false. With "1000" stored, a file of 999
        // or 1001 bytes is refused.
        const qint64 size = readAttribute(fd, kSize).toLongLong(&ok);
        // A file cut or grown since it was saved is no longer what was saved.
        if (p && ok && size == qint64(st.st_size)) {
            p->size = size;
            p->origin = QString::fromUtf8(readAttribute(fd, kOrigin));
        } else {
            p.reset();
        }
    }
    ::close(fd);
    return p;
}

FolderFiles::FolderFiles(const QString& folder) {
    DIR* dir = ::opendir(QFile::encodeName(folder).constData());
    if (!dir) return;
    while (const dirent* entry = ::readdir(dir)) {
        // Some file systems report no entry type; those entries pass here and readProvenance
        // settles it with fstat. Links are dropped here when the type is known, and otherwise by
        // O_NOFOLLOW.
        if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
        const QString name = QFile::decodeName(entry->d_name);
        if (name.endsWith(QStringLiteral(".zoq"))) continue;
        const QString path = folder + name;
        // Our files end in their format's extension; one that does not is a work file whose
        // write was cut short before it took its name (a subtitles file's random ending), and
        // is no saved file whatever it carries.
        if (auto p = readProvenance(path);
            p && name.endsWith(u'.' + p->format, Qt::CaseInsensitive))
            entries_.append({path, *p});
    }
    ::closedir(dir);
}

QString FolderFiles::find(FileKind kind, const PartIdentity& part, const QString& format) const {
    // The first match in the order the directory was read wins when several files fit.
    for (const Entry& e : entries_) {
        const Provenance& p = e.provenance;
        if (p.kind != kind || p.format != format) continue;
        switch (kind) {
            case FileKind::Download:
                // Segment and count must match too: segment 2 of 3 is not taken for segment 2 of
                // 4.
                if (p.part == part) return e.path;
                break;
            case FileKind::Joined:
            case FileKind::Remuxed:
                if (p.part.samePart(part)) return e.path;
                break;
            case FileKind::Comments:
            case FileKind::Subtitles:
                if (p.part.video == part.video && p.part.cid == part.cid) return e.path;
                break;
        }
    }
    return {};
}

}  // namespace core
