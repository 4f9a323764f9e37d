#include "core/Naming.h"

#include <QFile>

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>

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
    return prefix + fitTitle(CleanFileName(title), utf8Bytes(prefix), suffixBytes);
}

int taskSuffixBytes(int count, const QString& extension) {
    const int segment = count > 1 ? 2 + 2 * decimalDigits(count) : 0;
    const int number = 6 + decimalDigits(std::numeric_limits<int>::max());
    return segment + number + utf8Bytes(extension) + int(sizeof(kTempSuffix) - 1);
}

QStringList splitAddresses(const QString& urlCell) {
    if (!urlCell.contains(QLatin1Char('|'))) return {urlCell};
    return urlCell.split(QLatin1Char('|'));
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

QString segmentTag(int count, const QString& base) {
    return QString::number(count) + QLatin1Char('|') + base;
}

bool parseSegmentTag(const QString& tag, int* count, QString* base) {
    const qsizetype bar = tag.indexOf(QLatin1Char('|'));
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

}  // namespace kdl
