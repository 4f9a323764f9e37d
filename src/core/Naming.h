#pragma once
// How parse rows become file names: title cleaning, base and display names, extensions taken
// from addresses, the segment tag kept in an item's UserName, numbered names after a collision.

#include <QString>
#include <QByteArray>
#include <QStringList>

namespace kdl {

// The temporary suffix of a file still being downloaded.
inline constexpr char kTempSuffix[] = ".zoq";
// What the downloader's control record adds to a temporary file's name while it writes the
// record (".ctl.tmp", see engine/ControlRecord.h).
inline constexpr int kControlRecordBytes = 8;

// Linux refuses a file name longer than 255 bytes. Names are written in UTF-8, where a Chinese
// character takes 3 bytes, so an 85-character title alone is already too long.
inline constexpr int kMaxNameBytes = 255;

// The longest extension taken from an address, dot included. Media extensions are a few letters;
// a longer one would leave no room for the title.
inline constexpr int kMaxExtensionBytes = 12;

// Room kept after the title in every name made from it, so that a part's video files and its
// comment file cut the title alike:
//   " C-I", the segment count and number, up to four digits each      10
//   "（n）" after a collision: two 3-byte brackets, n up to ten digits  16
//   the extension from the address                                    12
//   ".zoq" while downloading, and the downloader's control record
//   beside it, ".zoq.ctl", written as ".zoq.ctl.tmp"                  12
// Every other ending is no longer: a join's work file ".flv.zoq.$$$" (12), a remux's work file
// ".mp4.zoq" or ".mkv.zoq" (8), a comment file's
// temporary name ".xml.zoq" (8), the subtitles' ".ass" with writeNewFile's random suffix (".ass."
// and up to six hex digits, 11). A part of more segments asks for more room through fitTitle's
// suffixBytes.
inline constexpr int kNameReserve = 10 + 16 + kMaxExtensionBytes + 12;

// The title without the nine characters Windows forbids in file names and without control
// characters (U+0000 to U+001F, U+007F): a NUL would end the path early, and the check for an
// existing file would look at another name than the one written. A leading "." becomes "_": a
// title never makes a hidden file or a dotfile.
QString CleanFileName(const QString& title);

// Bytes of the text in UTF-8; a lone surrogate counts as the 3 bytes of its replacement.
int utf8Bytes(const QString& text);
// The longest start of the text that takes at most maxBytes in UTF-8. Cut between characters:
// never inside a surrogate pair.
QString cutToBytes(const QString& text, int maxBytes);
// The title cut so that a name of prefixBytes, the title and the longest ending made from it
// fits in kMaxNameBytes. suffixBytes: that ending when it may exceed kNameReserve.
QString fitTitle(const QString& title, int prefixBytes, int suffixBytes = 0);

// numbersAsNames: the "文件名用序号代替" box; addNumber: the "下载时添加序号" box. The title is
// cleaned and cut to fit (suffixBytes as for fitTitle).
QString baseName(const QString& caption, const QString& title, bool numbersAsNames, bool addNumber,
                 int suffixBytes = 0);
// The longest ending a task's names add after its base name: the segment suffix when the part
// has several addresses, a collision number, the extension and ".zoq" with the control record's
// ".ctl.tmp".
int taskSuffixBytes(int count, const QString& extension);

// ".flv" for ".../b-1-80.flv?e=x". Empty when the address has no dot, or when the text after the
// dot holds "/", "\" or ":": an address from the network must never put a path into a file name.
// Empty too when that text holds a control character or is longer than kMaxExtensionBytes.
QString extensionOf(const QString& address);

// "3 Title 2-1": address 1 of 2, whatever the count.
QString segmentName(const QString& base, int count, int index);
// "3 Title" for a one-address part, "3 Title 2-1" for address 1 of 2.
QString displayName(const QString& base, int count, int index);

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
// fails otherwise (errno tells why: EEXIST for a taken name); the source then stays as it was.
bool renameNoReplace(const QString& from, const QString& to);

// A name taken in a folder: a file created there exclusively and held under an advisory lock
// (flock) for as long as the reservation lives, so that another task, or another run of the
// program into the same folder, sees that the name is in use. Moving it hands the lock on;
// destroying it releases the lock and leaves the file where it is.
class NameReservation {
public:
    NameReservation() = default;
    NameReservation(QString path, QString stem, int number, int fd);
    ~NameReservation();
    NameReservation(NameReservation&& other) noexcept;
    NameReservation& operator=(NameReservation&& other) noexcept;
    NameReservation(const NameReservation&) = delete;
    NameReservation& operator=(const NameReservation&) = delete;

    bool valid() const { return fd_ >= 0; }
    // The file held open, for its attributes.
    int fd() const { return fd_; }
    // The file created: folder, stem, ending.
    const QString& path() const { return path_; }
    // Folder and stem as taken: the stem asked for, or its numbered form "（n）".
    const QString& stem() const { return stem_; }
    // 0 when the stem was free, else n of "（n）".
    int number() const { return number_; }
    // Deletes the file and lets the name go.
    void removeFile();
    // Lets the name go; the file stays.
    void release();

private:
    QString path_;
    QString stem_;
    int number_ = 0;
    int fd_ = -1;
};

// Takes folder + stem + ending, or folder + stem + "（n）" + ending for the first n from 1 that
// is free, creating that file exclusively, empty. A name counts as free only when the files of
// the same stem with each of alsoFree are absent too: a part's temporary and final files, or its
// comment file and its subtitles, share one number. With takeOver, a file of that name that no
// running task holds (an interrupted run's leftover) is taken over and emptied rather than
// skipped; only temporary files are ever taken over, and only when the leftover carries the same
// claim (the identity of the job that made it, in its extended attributes), is a plain file of
// one link and belongs to this user: a leftover of another part, another program's file or a link
// planted at the name is never opened for writing. A new file gets the claim at once. Invalid,
// with errno in *error, when the folder cannot take the file at all (missing, not writable, name
// too long).
NameReservation reserveName(const QString& folder, const QString& stem, const QString& ending,
                            const QStringList& alsoFree, bool takeOver, int* error,
                            const QByteArray& claim = {});

// The file that made a reservation of stem + ending take a number: the final file (stem +
// finalEnding) when there is one, else the work file (stem + ending) that another job holds.
QString takenBy(const QString& folder, const QString& stem, const QString& ending,
                const QString& finalEnding);

// Writes all of bytes to fd, going on after interruptions; 0, or the errno of the failure.
int writeFully(int fd, const QByteArray& bytes);

// Writes bytes as a new file at path, whole or not at all, never replacing a file: written under
// a temporary name beside it first, then renamed without replacing. False with errno in *error
// (EEXIST when path was taken meanwhile).
bool writeNewFile(const QString& path, const QByteArray& bytes, int* error);

}  // namespace kdl
