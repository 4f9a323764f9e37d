#pragma once
// The files a run reads before it begins (a batch file, the archive): read in pieces up to a
// bound, so that an endless file (/dev/zero, a pipe that never ends) costs neither all the memory
// nor all the time, and a stop signal ends the waiting for a pipe, a FIFO or a terminal.

#include <QByteArray>
#include <QString>

namespace cli {

// More than any list of addresses or archive needs: 64 MiB is over a million lines.
inline constexpr qint64 kInputFileLimit = qint64(64) * 1024 * 1024;

struct InputFile {
    enum Status {
        Read,      // data holds the whole file
        TooLarge,  // larger than the bound (a regular file is not read at all then)
        Failed,    // error: the errno of the open or the read (ENOENT: there is none)
        Stopped,   // a stop arrived while it was read
    };
    Status status = Read;
    QByteArray data;
    int error = 0;
};

// path "-" is standard input. wakeFd: a descriptor that becomes readable once a stop has arrived
// (the stop signal's pipe; nothing is read from it), -1 for none.
InputFile readInputFile(const QString& path, qint64 limit, int wakeFd);

// Why the file was not read: "/srv/list.txt is larger than 64 MiB", "cannot read
// \"/srv/list.txt\": permission denied (EACCES)".
QString inputFileError(const QString& path, const InputFile& file, qint64 limit = kInputFileLimit);

}  // namespace cli
