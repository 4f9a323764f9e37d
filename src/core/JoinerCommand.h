#pragma once
// Names of a merge's files and the joiner's argument list, free of widgets and threads.

#include <QString>
#include <QStringList>

namespace merge {

// Segment i of n of a part named base in folder: "<folder><base> <n>-<i>.flv".
QString segmentPath(const QString& folder, const QString& base, int count, int index);
// The joined output "<folder><base>.flv".
QString outputPath(const QString& folder, const QString& base);
// The joiner's work file beside the output, present only during its metadata pass.
QString workFilePath(const QString& folder, const QString& base);
// The joiner's arguments: the output, then segments 1..n. Each name is one argument, so blanks
// and quotes in names need no quoting.
QStringList joinerArguments(const QString& folder, const QString& base, int count);

// Writes the resource at source to target when target does not exist yet; an existing file is
// never replaced. A partly written file is removed again so that it does not pass for the real
// one. True when target is a file afterwards.
bool placeFile(const QString& source, const QString& target, bool executable);

}  // namespace merge
