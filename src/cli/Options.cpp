/*
 * Turns the command line into checked options, and holds the helpers that read rates and address
 * lists and make folders. parseCommandLine declares the options, parses them, answers help and
 * version before it demands an address, and then checks the values in turn; the first wrong one
 * ends it with a message. The status becomes Run only at the very end, so the options count only
 * with that status. Parsing looks at the save folder but creates nothing; that is the work of
 * makeFolder.
 */
#include "cli/Options.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <cerrno>

#include "cli/Reasons.h"

namespace cli {

namespace {

// The position in this table is the number stored as the quality, so the order carries meaning.
// The loop in qualityIndex counts four entries and has to change along with the table.
constexpr const char* kQualities[] = {"1080p", "720p", "480p", "360p"};

// The quality list's index for "1080p", "720p", … (case and a missing "p" do not matter); -1 for
// anything else.
int qualityIndex(QString text) {
    // " 720P " becomes "720p" and gives 1, and "480" gains its "p" and gives 2. An empty text
    // turns into "p", matches nothing and gives -1.
    text = text.trimmed().toLower();
    if (!text.endsWith(u'p')) text += u'p';
    for (int i = 0; i < 4; ++i) {
        if (text == QLatin1String(kQualities[i])) return i;
    }
    return -1;
}

// Both bounds belong to the range. Empty text, "3.5" and numbers too large for an int fail in
// toInt. On failure *value is left alone, so callers can pass the option's own field.
bool numberIn(const QString& text, int low, int high, int* value) {
    bool ok = false;
    const int n = text.trimmed().toInt(&ok);
    if (!ok || n < low || n > high) return false;
    *value = n;
    return true;
}

}  // namespace

// Reads a rate such as "1.5M": the letter sets the unit to 1048576, 1.5 remains, and the result is
// 1572864. "500K" gives 512000, and a bare number is taken as bytes. *bytesPerSecond is written
// only on success.
bool parseRate(const QString& text, qint64* bytesPerSecond) {
    QString number = text.trimmed();
    double unit = 1;
    if (number.endsWith(u'k', Qt::CaseInsensitive)) {
        unit = 1024;
    } else if (number.endsWith(u'm', Qt::CaseInsensitive)) {
        unit = 1024.0 * 1024;
    }
    // The letter has to go before the digits are checked. A lone "K" leaves nothing and is
    // refused, and so is "2MB", whose last letter is no unit and fails the digit check.
    if (unit > 1) number.chop(1);
    // Digits and at most one point: no sign, exponent, "inf" or "nan" that toDouble would take.
    if (number.isEmpty() || number == QLatin1String(".") || number.count(u'.') > 1) return false;
    // Comparing with '0' and '9' admits only the ASCII digits; QChar::isDigit would also accept
    // those of other scripts.
    for (const QChar c : number) {
        if (c != u'.' && (c < u'0' || c > u'9')) return false;
    }
    const double bytes = number.toDouble() * unit;
    // Up to 1 TiB/s: far beyond any link, well inside the engine's arithmetic.
    if (bytes > 1024.0 * 1024 * 1024 * 1024) return false;
    // The upper bound is checked before this cast, because converting a double outside the range
    // of qint64 is undefined. Adding 0.5 rounds to the nearest whole byte.
    const auto rounded = qint64(bytes + 0.5);
    // A rate of 0 means no limit, so a tiny positive rate must not end up as 0: 0.4 becomes 0.9
    // and is cut to 0, hence refused, while 0.5 becomes 1 and passes.
    if (bytes > 0 && rounded == 0) return false;
    *bytesPerSecond = rounded;
    return true;
}

// The arguments must begin with the program name, as QCommandLineParser skips the first entry.
// currentFolder is the save folder when none is given, and the base for a relative one.
ParsedCommandLine parseCommandLine(const QStringList& arguments, const QString& currentFolder) {
    ParsedCommandLine result;
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Lists the parts of a Kestrova video, downloads the chosen ones into the save folder,\n"
        "joins parts served in several FLV segments and, on request, saves their comments.\n"
        "Exit status: 0 when every chosen part arrived, 1 when any failed (the reasons are\n"
        "printed on standard error) or the save folder cannot be made, 2 for a wrong command\n"
        "line, 128 + the signal after Ctrl-C or SIGTERM (unfinished \".zoq\" files are kept)."));
    parser.addPositionalArgument(QStringLiteral("ADDRESS"),
                                 QStringLiteral("The address of a video page; several may follow."),
                                 QStringLiteral("ADDRESS..."));
    // Help and version are ordinary options here: their text goes back in result.message with a
    // status of its own, and this function neither prints nor exits.
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Show this help and exit."));
    const QCommandLineOption version(QStringLiteral("version"),
                                     QStringLiteral("Show the version and exit."));
    // Letters as wget and yt-dlp use them where both agree; a letter that means something else
    // there (-c, -q, -l, -p) is not given a meaning of ours.
    const QCommandLineOption parts(
        {QStringLiteral("I"), QStringLiteral("parts")},
        QStringLiteral("The parts to download by their place in the listing, e.g. 1,3-5 "
                       "(default: all)."),
        QStringLiteral("LIST"));
    const QCommandLineOption quality(
        QStringLiteral("quality"),
        QStringLiteral("Preferred quality: 1080p, 720p, 480p or 360p (default: 1080p). The site "
                       "may answer with another."),
        QStringLiteral("QUALITY"), QStringLiteral("1080p"));
    const QCommandLineOption output(
        {QStringLiteral("o"), QStringLiteral("P"), QStringLiteral("output")},
        QStringLiteral("The save folder (default: the current folder); made, with the folders "
                       "above it, when missing."),
        QStringLiteral("FOLDER"));
    // The default is a string that passes through the same numberIn check as typed input, so it
    // has to lie within the range given there.
    const QCommandLineOption tasks({QStringLiteral("j"), QStringLiteral("tasks")},
                                   QStringLiteral("Downloads at once, 1 to 20 (default: 3)."),
                                   QStringLiteral("N"), QStringLiteral("3"));
    const QCommandLineOption connections(
        {QStringLiteral("n"), QStringLiteral("connections")},
        QStringLiteral("Connections per download, 1 to 10 (default: 5)."), QStringLiteral("N"),
        QStringLiteral("5"));
    // Has no default value, because the pause differs between videos and comment files. When it is
    // absent, retryPauseMs keeps its initial value.
    const QCommandLineOption retryPause(
        QStringLiteral("retry-pause"),
        QStringLiteral("Seconds to wait before a failed download is tried again, 0 to 600 "
                       "(default: 5 for videos, 2 for comment files)."),
        QStringLiteral("SECONDS"));
    const QCommandLineOption retries(
        QStringLiteral("retries"),
        QStringLiteral("How often a failed transfer is tried again before it counts as failed, "
                       "0 to 100 (default: 4, five tries in all)."),
        QStringLiteral("N"), QStringLiteral("4"));
    const QCommandLineOption quiet(
        {QStringLiteral("q"), QStringLiteral("quiet")},
        QStringLiteral("Print only failures and warnings (on standard error): no listing, no "
                       "bars, no lines of saved files. With --list the listing is still printed."));
    const QCommandLineOption verbose(
        {QStringLiteral("v"), QStringLiteral("verbose")},
        QStringLiteral("Also print on standard error each request (its address and file), the "
                       "settings in effect and the downloader's own words on a failure."));
    const QCommandLineOption limitRate(
        QStringLiteral("limit-rate"),
        QStringLiteral("Limit all downloads together to RATE bytes per second; K and M multiply "
                       "by 1024 and 1024*1024 (e.g. 500K, 2M, 1.5M); 0 means no limit "
                       "(default)."),
        QStringLiteral("RATE"));
    const QCommandLineOption numbering(
        QStringLiteral("numbering"),
        QStringLiteral("File names: \"prefix\" = number and title (default), \"none\" = title "
                       "only, \"only\" = the number alone."),
        QStringLiteral("MODE"), QStringLiteral("prefix"));
    const QCommandLineOption noMerge(QStringLiteral("no-merge"),
                                     QStringLiteral("Keep the segments of a part apart."));
    const QCommandLineOption format(
        QStringLiteral("format"),
        QStringLiteral("Keep complete parts as flv (default), mp4 or mkv: the streams are copied "
                       "into the new file, not re-encoded, and the FLV is replaced only once the "
                       "new file is checked. With mkv, the part's own subtitles go in as a "
                       "subtitle track when they are there."),
        QStringLiteral("FORMAT"), QStringLiteral("flv"));
    const QCommandLineOption comments(
        QStringLiteral("comments"),
        QStringLiteral("Also save the comments of the chosen parts (<name>.xml); a part whose "
                       "comment file an earlier run saved here is skipped."));
    const QCommandLineOption ass(
        QStringLiteral("ass"),
        QStringLiteral("With --comments: also write each comment file as ASS subtitles "
                       "(<name>.ass)."));
    const QCommandLineOption list(QStringLiteral("list"),
                                  QStringLiteral("List the parts and exit."));
    const QCommandLineOption json(
        QStringLiteral("json"),
        QStringLiteral("Print one JSON object per event and line, every event (errors included) "
                       "on standard output."));
    const QCommandLineOption batch(
        {QStringLiteral("a"), QStringLiteral("batch-file")},
        QStringLiteral("Also download the video pages listed in FILE, one a line (\"-\": standard "
                       "input; blank lines and lines starting with # are skipped)."),
        QStringLiteral("FILE"));
    const QCommandLineOption uploader(
        QStringLiteral("uploader"),
        QStringLiteral("Also download every video of the uploader with this space ID, newest "
                       "first."),
        QStringLiteral("ID"));
    const QCommandLineOption videos(
        QStringLiteral("videos"),
        QStringLiteral("With --uploader: the videos to take, by place in the list "
                       "(\"1,3-5\")."),
        QStringLiteral("LIST"));
    const QCommandLineOption archive(
        QStringLiteral("archive"),
        QStringLiteral("Record each finished part in FILE, and skip the parts recorded there."),
        QStringLiteral("FILE"));
    const QCommandLineOption force(
        QStringLiteral("force"),
        QStringLiteral("Download parts whose files (videos, comments) are already there again, "
                       "under numbered names."));
    // An option declared above but left out of this list would be refused on the command line as
    // unknown.
    for (const auto& option :
         {help,       version,   parts, quality, output,    tasks,   connections, retries,
          retryPause, limitRate, quiet, verbose, numbering, noMerge, format,      comments,
          ass,        list,      json,  batch,   uploader,  videos,  archive,     force}) {
        parser.addOption(option);
    }

    // Options read before the fault stay filled in the returned result; with the status Error they
    // mean nothing.
    auto fail = [&](const QString& message) {
        result.status = ParsedCommandLine::Error;
        result.message = message;
        return result;
    };
    // Parsing comes first, so an unknown option is reported even when --help stands beside it.
    if (!parser.parse(arguments)) return fail(parser.errorText());
    if (parser.isSet(help)) {
        result.status = ParsedCommandLine::Help;
        result.message = parser.helpText();
        return result;
    }
    if (parser.isSet(version)) {
        result.status = ParsedCommandLine::Version;
        result.message = QStringLiteral("kestrova-cli 3.0");
        return result;
    }

    Options& o = result.options;
    // Addresses are trimmed but not examined, so a malformed one passes this function.
    for (const QString& address : parser.positionalArguments()) o.addresses << address.trimmed();
    o.batchFile = parser.value(batch);
    o.uploader = parser.value(uploader).trimmed();
    // An ID given as blanks would otherwise look the same as no --uploader at all and be passed
    // over in silence.
    if (parser.isSet(uploader) && o.uploader.isEmpty())
        return fail(QStringLiteral("--uploader: the space ID is empty"));
    if (parser.isSet(videos)) {
        if (o.uploader.isEmpty()) return fail(QStringLiteral("--videos needs --uploader"));
        QString error;
        auto selection =
            PartSelection::parse(parser.value(videos), &error, PartSelection::Listing::Videos);
        if (!selection) return fail(error);
        o.videos = *selection;
    }
    // One source is enough. A batch file counts by its name alone, since it is not opened here, so
    // one without any address still passes.
    if (o.addresses.isEmpty() && o.batchFile.isEmpty() && o.uploader.isEmpty())
        return fail(QStringLiteral("the video page address is missing"));
    o.archive = parser.value(archive);
    o.force = parser.isSet(force);

    if (parser.isSet(parts)) {
        QString error;
        auto selection = PartSelection::parse(parser.value(parts), &error);
        if (!selection) return fail(error);
        o.parts = *selection;
    }
    // Runs on the default too when the option is absent, and "1080p" then gives 0. The -1 for an
    // unknown word is caught right below.
    o.quality = qualityIndex(parser.value(quality));
    if (o.quality < 0)
        return fail(QStringLiteral("--quality: \"%1\" is none of 1080p, 720p, 480p, 360p")
                        .arg(parser.value(quality)));
    if (!numberIn(parser.value(tasks), 1, 20, &o.tasks))
        return fail(QStringLiteral("--tasks: \"%1\" is not a number from 1 to 20")
                        .arg(parser.value(tasks)));
    if (!numberIn(parser.value(connections), 1, 10, &o.connections))
        return fail(QStringLiteral("--connections: \"%1\" is not a number from 1 to 10")
                        .arg(parser.value(connections)));
    if (parser.isSet(retryPause)) {
        int seconds = 0;
        if (!numberIn(parser.value(retryPause), 0, 600, &seconds))
            return fail(QStringLiteral("--retry-pause: \"%1\" is not a number from 0 to 600")
                            .arg(parser.value(retryPause)));
        // At most 600 * 1000 = 600000, well within an int.
        o.retryPauseMs = seconds * 1000;
    }
    if (!numberIn(parser.value(retries), 0, 100, &o.retries))
        return fail(QStringLiteral("--retries: \"%1\" is not a number from 0 to 100")
                        .arg(parser.value(retries)));
    if (parser.isSet(quiet) && parser.isSet(verbose))
        return fail(QStringLiteral("--quiet and --verbose exclude each other"));
    if (parser.isSet(quiet)) o.verbosity = Verbosity::Quiet;
    if (parser.isSet(verbose)) o.verbosity = Verbosity::Verbose;
    // parseRate runs only when the option was given, so without it rateLimit keeps its initial
    // value.
    if (parser.isSet(limitRate) && !parseRate(parser.value(limitRate), &o.rateLimit))
        return fail(QStringLiteral("--limit-rate: \"%1\" is not a rate such as 500K, 2M or 0")
                        .arg(parser.value(limitRate)));
    // Compared letter by letter, so "Prefix" is refused, whereas the quality and the format ignore
    // case. With "only", addNumber keeps its initial value and numbersAsNames is set.
    const QString mode = parser.value(numbering);
    if (mode == QLatin1String("prefix")) {
        o.addNumber = true;
    } else if (mode == QLatin1String("none")) {
        o.addNumber = false;
    } else if (mode == QLatin1String("only")) {
        o.numbersAsNames = true;
    } else {
        return fail(QStringLiteral("--numbering: \"%1\" is none of prefix, none, only").arg(mode));
    }

    // Asks whether the option was given, not whether it is empty: an empty folder name is reported
    // as an error and does not quietly become the current folder.
    const QString folder = parser.isSet(output) ? parser.value(output) : currentFolder;
    if (folder.isEmpty()) return fail(QStringLiteral("--output: the folder name is empty"));
    const QFileInfo info(QDir(currentFolder).absoluteFilePath(folder));
    // A missing folder is made when the downloads begin; a file of that name is a mistake.
    if (info.exists() && !info.isDir())
        return fail(QStringLiteral("--output: \"%1\" is not a folder").arg(folder));
    // From "/srv", the folder "../clips" becomes "/srv/../clips", is cleaned to "/clips" and ends
    // as "/clips/". Cleaning drops a trailing slash, so the slash is added afterwards; the root
    // already ends in one and stays "/".
    o.folder = QDir::cleanPath(info.absoluteFilePath());
    if (!o.folder.endsWith(u'/')) o.folder += u'/';

    const QString container = parser.value(format).trimmed().toLower();
    if (container == QLatin1String("flv")) {
        o.format = remux::Format::Flv;
    } else if (container == QLatin1String("mp4")) {
        o.format = remux::Format::Mp4;
    } else if (container == QLatin1String("mkv")) {
        o.format = remux::Format::Mkv;
    } else {
        return fail(
            QStringLiteral("--format: \"%1\" is none of flv, mp4, mkv").arg(parser.value(format)));
    }
    o.merge = !parser.isSet(noMerge);
    o.comments = parser.isSet(comments);
    o.ass = parser.isSet(ass);
    // Needs both flags read first. Subtitles are made from the comment files, so without those
    // there would be nothing to convert.
    if (o.ass && !o.comments) return fail(QStringLiteral("--ass needs --comments"));
    o.listOnly = parser.isSet(list);
    o.json = parser.isSet(json);
    result.status = ParsedCommandLine::Run;
    return result;
}

// Makes the folder and those above it, and returns true as well when they already exist. On
// failure *error names the folder that was refused, and the ones made before it remain.
bool makeFolder(const QString& folder, QString* error) {
    const QString path = QDir::cleanPath(folder);
    // From the top down: each folder that is missing is made in turn, so that the one refused is
    // the one named.
    qsizetype from = path.startsWith(u'/') ? 1 : 0;
    // For "/srv/a/b" the steps are "/srv", "/srv/a" and "/srv/a/b". The last finds no further
    // slash, so it takes the whole length of 8, and from becomes 9, which ends the loop.
    while (from <= path.size()) {
        qsizetype slash = path.indexOf(u'/', from);
        if (slash < 0) slash = path.size();
        const QString step = path.left(slash);
        from = slash + 1;
        if (step.isEmpty()) continue;
        const QByteArray name = QFile::encodeName(step);
        // Tries to create the folder without asking first whether it exists, so another process
        // making it at the same moment does no harm: that ends as EEXIST below. The umask narrows
        // the mode 0777.
        if (::mkdir(name.constData(), 0777) == 0) continue;
        // Copied at once, because the stat call below may overwrite errno.
        int failed = errno;
        if (failed == EEXIST) {
            struct stat st = {};
            // stat follows symbolic links, so a link to a folder is accepted. Anything else of
            // that name is reported as ENOTDIR, which tells the user more than "exists" would.
            if (::stat(name.constData(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
            failed = ENOTDIR;
        }
        *error =
            QStringLiteral("the folder %1 cannot be made: %2").arg(step, systemErrorText(failed));
        return false;
    }
    return true;
}

// Takes one address a line and keeps order and duplicates. Trimming also removes the carriage
// return of Windows line ends, and the empty piece after a final newline is skipped. A # marks a
// comment only as the first character after blanks; further along it belongs to the address.
QStringList readAddressList(const QByteArray& text) {
    QStringList addresses;
    for (const QByteArray& raw : text.split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.isEmpty() || line.startsWith(u'#')) continue;
        addresses << line;
    }
    return addresses;
}

}  // namespace cli
