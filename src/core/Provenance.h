#pragma once
// Where a saved file came from, kept on the file itself in extended attributes: the address it was
// fetched from (`user.xdg.origin.url`, as wget and curl write it, without the signed query) and
// the part it belongs to with the size it was saved at (`user.kestrova.*`). A file is a part's
// only when its attributes say so; its name proves nothing, since anyone may have put a file of
// that name there. A file without them (another program's, a copy that lost them, a file system
// without user attributes) is unknown.

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

namespace core {

// A part is known by its video, its content ID and its quality; a segment also by its number and
// the count of its part's segments.
struct PartIdentity {
    QString video;    // the video page's path ("/video/av170001"), host and query left out
    QString cid;
    QString quality;  // the quality number of the play answer
    int segment = 0;  // from 1 for a segment; 0 for the whole part
    int count = 1;    // segments of the part

    // The same part (segment and count left out).
    bool samePart(const PartIdentity& other) const {
        return video == other.video && cid == other.cid && quality == other.quality;
    }
    PartIdentity whole() const { return {video, cid, quality, 0, count}; }
    PartIdentity segmentOf(int index, int total) const { return {video, cid, quality, index, total}; }
    bool operator==(const PartIdentity&) const = default;
};

// What a file of the program holds.
enum class FileKind {
    Download,   // a file as the site served it, still in its ".zoq" or saved: a segment or a
                // one-segment part
    Joined,     // a part joined from its segments
    Remuxed,    // a part copied into another container
    Comments,   // a part's comment XML
    Subtitles,  // subtitles made from a part's comments
};

struct Provenance {
    FileKind kind = FileKind::Download;
    PartIdentity part;
    QString format;  // the container or document: "flv", "mp4", "mkv", "xml", "ass", or the
                     // address's extension without its dot
    QString origin;  // the address without its query; may be empty
    qint64 size = -1;  // the size it was saved at; -1 while it is still being written

    // The identity alone, as the reservation of a work file carries it: a leftover is taken over
    // only by the job that claims the same.
    QByteArray claim() const;
};

// Reads a claim (the text of `user.kestrova.part`); none when it is not one of ours. Size and
// origin are left unset.
std::optional<Provenance> parseClaim(const QByteArray& claim);

// The video a page address names: its path without a trailing "/" ("/video/av170001"); host,
// query and fragment left out, so that the same video reached otherwise is the same.
QString videoOf(const QString& address);

// The address as recorded: scheme, host and path, without query, fragment or user information.
QString originOf(const QString& address);

// Writes the attributes on an open file. 0, or the errno of the failure; ENOTSUP (EOPNOTSUPP)
// when the file system keeps no user attributes: the file is saved all the same, as unknown.
int writeProvenance(int fd, const Provenance& provenance);
// The same on a path (a file that another program wrote, such as the joiner's output).
int writeProvenance(const QString& path, const Provenance& provenance);
// Sets only the size, once the file is whole.
int writeSize(int fd, qint64 size);
// Puts a claim on a work file just created; reads the claim a file carries (empty: none).
int writeClaim(int fd, const QByteArray& claim);
QByteArray claimOf(int fd);

// The file's attributes when it is a regular file (no link followed) that carries all of them and
// still has the size they give; none otherwise. Work files (size not yet set) have none.
std::optional<Provenance> readProvenance(const QString& path);

// The program's own files of one folder, read once: a rerun finds what it saved whatever names
// the files got, and never takes another file for its own.
class FolderFiles {
public:
    struct Entry {
        QString path;
        Provenance provenance;
    };

    FolderFiles() = default;
    // Reads every regular file directly in the folder (ends with "/"); ".zoq" work files and
    // files whose name does not end in their format's extension (work files of a write cut
    // short) are left out.
    explicit FolderFiles(const QString& folder);

    const QList<Entry>& entries() const { return entries_; }
    // A saved file of that kind and format for the part: for Download the segment given by
    // part.segment and part.count; for the others the part as a whole (comments and subtitles
    // by video and content ID alone, as they do not depend on the quality). Empty when none.
    QString find(FileKind kind, const PartIdentity& part, const QString& format) const;

private:
    QList<Entry> entries_;
};

}  // namespace core
