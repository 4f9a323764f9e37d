/*
 * Builds file names from row text and addresses and takes paths apart again; all but the last
 * function work on strings alone, and that one renames on disk. A base name comes from the caption
 * or the cleaned title, then goes into display names, segment names and tags, and parseSegmentTag
 * reverses segmentTag. The path helpers lean on lastIndexOf giving -1 when there is no "/", so a
 * bare file name works too.
 */
#include "download/Naming.h"

#include <QFile>

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>

namespace kdl {

// Dropping both slashes keeps a title from naming a folder: "A/B: C" gives "AB C". A title of
// forbidden characters alone gives an empty string.
QString CleanFileName(const QString& title) {
    static const QString forbidden = QStringLiteral("\\/:*?\"<>|");
    QString result;
    result.reserve(title.size());
    for (const QChar unit : title) {
        if (!forbidden.contains(unit)) result.append(unit);
    }
    return result;
}

QString baseName(const QString& caption, const QString& title, bool numbersAsNames,
                 bool addNumber) {
    // The caption is returned as it is, and addNumber has no effect here.
    if (numbersAsNames) return caption;
    const QString cleaned = CleanFileName(title);
    return addNumber ? caption + QLatin1Char(' ') + cleaned : cleaned;
}

QStringList splitAddresses(const QString& urlCell) {
    if (!urlCell.contains(QLatin1Char('|'))) return {urlCell};
    return urlCell.split(QLatin1Char('|'));
}

QString extensionOf(const QString& address) {
    // The query goes first, or the last dot of "b.flv?v=1.2" would give ".2".
    const qsizetype query = address.indexOf(QLatin1Char('?'));
    const QString path = query < 0 ? address : address.left(query);
    const qsizetype dot = path.lastIndexOf(QLatin1Char('.'));
    if (dot < 0) return {};
    const QString ext = path.mid(dot);
    for (const QChar c : ext) {
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c == QLatin1Char(':')) return {};
    }
    return ext;
}

QString segmentName(const QString& base, int count, int index) {
    // Joined, not arg()-formatted: a title may itself hold "%1".
    return base + QLatin1Char(' ') + QString::number(count) + QLatin1Char('-') +
           QString::number(index);
}

QString displayName(const QString& base, int count, int index) {
    return count == 1 ? base : segmentName(base, count, index);
}

QString segmentTag(int count, const QString& base) {
    return QString::number(count) + QLatin1Char('|') + base;
}

bool parseSegmentTag(const QString& tag, int* count, QString* base) {
    const qsizetype bar = tag.indexOf(QLatin1Char('|'));
    // Rejects a missing bar (-1) and an empty count (0). The first bar splits, so "2|a|b" gives 2
    // and "a|b".
    if (bar <= 0) return false;
    bool ok = false;
    const int n = tag.left(bar).toInt(&ok);
    if (!ok || n <= 0) return false;
    *count = n;
    *base = tag.mid(bar + 1);
    return true;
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
    // In "/a.b/file" the last dot lies before the slash, so the result is empty.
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
    // Other errors, an existing target among them, are final.
    if (errno != EINVAL && errno != ENOSYS) return false;
    // Filesystems without the no-replace flag: link() refuses an existing target as well.
    if (::link(src.constData(), dst.constData()) != 0) return false;
    ::unlink(src.constData());
    return true;
}

}  // namespace kdl
