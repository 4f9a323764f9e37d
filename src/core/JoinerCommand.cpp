/*
 * Builds a merge's file names and the joiner's arguments by plain concatenation, and puts the
 * joiner's files in place and finds them. Names come from segmentPath and outputPath alone, so the
 * segments looked for match those passed to the joiner. Only placeFile writes to disk.
 */
#include "core/JoinerCommand.h"

#include <QCoreApplication>
#include <QStandardPaths>

#include <QFile>
#include <QFileInfo>

namespace merge {

// No separator is added, so folder must end with one: "/v/", "a", 3 and 1 give "/v/a 3-1.flv".
QString segmentPath(const QString& folder, const QString& base, int count, int index) {
    // Joined, not formatted: a title may itself hold "%3".
    return folder + base + QLatin1Char(' ') + QString::number(count) + QLatin1Char('-') +
           QString::number(index) + QStringLiteral(".flv");
}

QString outputPath(const QString& folder, const QString& base) {
    return folder + base + QStringLiteral(".flv");
}

QString workFilePath(const QString& folder, const QString& base) {
    return outputPath(folder, base) + QStringLiteral(".$$$");
}

QStringList joinerArguments(const QString& folder, const QString& base, int count) {
    QStringList arguments{outputPath(folder, base)};
    for (int i = 1; i <= count; ++i) arguments << segmentPath(folder, base, count, i);
    return arguments;
}

QStringList joinerArguments(const QString& output, const QStringList& segments) {
    return QStringList{output} + segments;
}

QStringList segmentPaths(const QString& folder, const QString& base, int count,
                         const QStringList& saved) {
    // Saved names replace the pattern whole; count is then ignored, even if it differs from the
    // list's length.
    if (!saved.isEmpty()) return saved;
    QStringList paths;
    for (int i = 1; i <= count; ++i) paths << segmentPath(folder, base, count, i);
    return paths;
}

bool placeFile(const QString& source, const QString& target, bool executable) {
    // Only a file counts as placed: a folder of that name can neither run nor be loaded.
    if (QFileInfo(target).isFile()) return true;
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly)) return false;
    const QByteArray bytes = in.readAll();
    QFile out(target);
    // NewOnly: a file that appears meanwhile is not ours to replace.
    if (!out.open(QIODevice::WriteOnly | QIODevice::NewOnly)) return QFileInfo(target).isFile();
    // The flush brings out a write error still held in the buffer before the file is made
    // executable.
    const bool written = out.write(bytes) == bytes.size() && out.flush();
    if (written && executable)
        out.setPermissions(out.permissions() | QFileDevice::ExeOwner | QFileDevice::ExeGroup |
                           QFileDevice::ExeOther);
    out.close();
    // Closing can fail too, so the error is read after it. NewOnly means this call created the
    // target, so removing it takes no one else's file.
    if (!written || out.error() != QFileDevice::NoError) {
        out.remove();
        return false;
    }
    return true;
}

QString findJoiner() {
    const QString beside =
        QCoreApplication::applicationDirPath() + QLatin1Char('/') + QLatin1String(kJoinerProgram);
    if (QFileInfo::exists(beside)) return beside;
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
                         QStringLiteral("/kestrova/") + QLatin1String(kJoinerProgram);
    // With neither present the path beside the program is returned, so the result may name no
    // existing file.
    return QFileInfo::exists(data) ? data : beside;
}

}  // namespace merge
