#pragma once
// How parse rows become file names: title cleaning, base and display names, extensions taken
// from addresses, the segment tag kept in an item's UserName, numbered names after a collision.

#include <QString>
#include <QStringList>

namespace kdl {

// The temporary suffix of a file still being downloaded.
inline constexpr char kTempSuffix[] = ".zoq";

// The title without the nine characters Windows forbids in file names; nothing else changes.
QString CleanFileName(const QString& title);

// numbersAsNames: the "文件名用序号代替" box; addNumber: the "下载时添加序号" box.
QString baseName(const QString& caption, const QString& title, bool numbersAsNames, bool addNumber);

// The addresses of a URL cell, split at every "|".
QStringList splitAddresses(const QString& urlCell);

// ".flv" for ".../b-1-80.flv?e=x". Empty when the address has no dot, or when the text after the
// dot holds "/", "\" or ":": an address from the network must never put a path into a file name.
QString extensionOf(const QString& address);

// "3 Title 2-1": address 1 of 2, whatever the count.
QString segmentName(const QString& base, int count, int index);
// "3 Title" for a one-address part, "3 Title 2-1" for address 1 of 2.
QString displayName(const QString& base, int count, int index);

// "2|3 Title": kept in the item's UserName to find the other segments of its part when one
// completes.
QString segmentTag(int count, const QString& base);
// False when the tag is not "<count>|<base>" with a positive count.
bool parseSegmentTag(const QString& tag, int* count, QString* base);

// The folder part of a path, up to and including its last "/".
QString folderOf(const QString& path);
// The path without its last extension (".../3 Title.flv.zoq" → ".../3 Title.flv"). The extension
// is looked for in the file name only.
QString withoutExtension(const QString& path);
// The last extension of the file name part, with its dot; empty when it has none.
QString fileExtension(const QString& path);
// The file name part of a path.
QString fileNamePart(const QString& path);

// base + "（n）" + ext, with full-width brackets.
QString numberedName(const QString& base, int n, const QString& ext);

// Renames without ever replacing an existing file. False when the target exists or the rename
// fails otherwise; the source then stays as it was.
bool renameNoReplace(const QString& from, const QString& to);

}  // namespace kdl
