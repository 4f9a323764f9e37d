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
// The same for segments saved under names of their own, joined into output.
QStringList joinerArguments(const QString& output, const QStringList& segments);
// The segment files of a part: the given ones, or the names the joiner looks for.
QStringList segmentPaths(const QString& folder, const QString& base, int count,
                         const QStringList& saved);
// The ending of the file a join writes before it is renamed to its final name: a join that fails
// or is ended never leaves a file under a name that passes for the part.
inline constexpr char kJoinWorkEnding[] = ".flv.zoq";

// Writes the resource at source to target when target does not exist yet; an existing file is
// never replaced. A partly written file is removed again so that it does not pass for the real
// one. True when target is a file afterwards.
bool placeFile(const QString& source, const QString& target, bool executable);

// The joiner's file names, placed side by side (the program loads its library from its folder).
inline constexpr char kJoinerProgram[] = "FlvBind.exe";
inline constexpr char kJoinerLibrary[] = "FLVLib.dll";
// Where the joiner is: beside the running program, as the package and the build lay it out; else
// where the window places it when its own folder cannot be written (the user's data folder).
QString findJoiner();

}  // namespace merge
