#pragma once
// The command line of kestrova-cli.

#include <QString>
#include <QStringList>

#include "cli/PartSelection.h"
#include "core/Remux.h"

namespace cli {

// How much a run tells: failures and warnings only; results and progress as well; and with them
// the requests made and the downloader's own words.
enum class Verbosity { Quiet, Normal, Verbose };

struct Options {
    // The video pages, in the order given; with a batch file or an uploader, those come after.
    QStringList addresses;
    QString batchFile;       // one address a line; "-" for standard input; empty: none
    QString uploader;        // every video of this uploader (space ID), newest first
    PartSelection videos;    // which of the uploader's videos, by place
    QString archive;         // the finished parts' record: listed parts are skipped
    bool force = false;      // download parts whose files are already there, under new names
    PartSelection parts;
    int quality = 0;              // index of the quality list: 0 = 1080p … 3 = 360p
    QString folder;               // absolute, ends with "/"; made (with its parents) when missing
    int tasks = 3;                // tasks at once
    int connections = 5;          // connections per task
    int retryPauseMs = -1;        // before a failed download is tried again; -1 = the window's
    int retries = 4;              // tries after the first of a failed transfer, as the window
    qint64 rateLimit = 0;         // bytes per second for all downloads together; 0 = no limit
    bool addNumber = true;        // names start with the part's number
    bool numbersAsNames = false;  // the number alone is the name
    bool merge = true;
    remux::Format format = remux::Format::Flv;  // what complete parts are kept as
    bool comments = false;
    bool ass = false;  // each saved comment file also as "<name>.ass"
    bool json = false;
    bool listOnly = false;
    Verbosity verbosity = Verbosity::Normal;
};

struct ParsedCommandLine {
    enum Status { Run, Help, Version, Error } status = Error;
    Options options;
    QString message;  // the help text, or what was wrong
};

// A download rate as --limit-rate takes it: bytes per second, with an optional suffix K or M
// (either case) multiplying by 1024 or 1024 * 1024, and a fraction allowed ("1.5M"); "0" is no
// limit. False for anything else, and for a rate that is not 0 but under one byte per second.
bool parseRate(const QString& text, qint64* bytesPerSecond);

// The addresses of a batch file: one a line, blank lines and lines starting with "#" skipped,
// spaces around an address dropped.
QStringList readAddressList(const QByteArray& text);

// arguments: as QCoreApplication::arguments() gives them, the program name first. currentFolder
// is the default save folder.
ParsedCommandLine parseCommandLine(const QStringList& arguments, const QString& currentFolder);

// Makes the save folder and every missing folder above it. False, with the folder that could not
// be made and why in *error, when the file system refuses.
bool makeFolder(const QString& folder, QString* error);

}  // namespace cli
