// kestrova-cli: the downloader without a window.

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <sys/ioctl.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>

#include "cli/InputFile.h"
#include "cli/Options.h"
#include "cli/Reporter.h"
#include "cli/Run.h"
#include "cli/StopSignal.h"
#include "core/SiteSettings.h"

namespace {

int terminalWidth() {
    winsize size = {};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

// A stream on its descriptor, not through stdio, which holds a pipe's output back in blocks: each
// line is one write of its own, there for a reader at once and never lost to a kill.
void openStream(QFile& file, int fd) {
    file.open(fd, QIODevice::WriteOnly | QIODevice::Unbuffered);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kestrova-cli"));

    const cli::ParsedCommandLine command =
        cli::parseCommandLine(QCoreApplication::arguments(), QDir::currentPath());
    switch (command.status) {
        case cli::ParsedCommandLine::Help:
        case cli::ParsedCommandLine::Version:
            std::fputs(qPrintable(command.message + u'\n'), stdout);
            return cli::kExitOk;
        case cli::ParsedCommandLine::Error:
            std::fprintf(stderr, "kestrova-cli: %s\nTry kestrova-cli --help.\n",
                         qPrintable(command.message));
            return cli::kExitUsage;
        case cli::ParsedCommandLine::Run:
            break;
    }

    QStringList refused;
    const resolve::SiteSettings site =
        resolve::loadSiteSettings(resolve::siteSettingsFile(), &refused);
    for (const QString& line : refused)
        std::fprintf(stderr, "kestrova-cli: %s\n", qPrintable(line));

    // From here on a stop is heard, also while a batch file or the archive is being waited for;
    // the run tells it once it has begun.
    cli::StopSignal stopSignal;
    cli::Options options = command.options;
    if (!options.batchFile.isEmpty()) {
        const cli::InputFile batch =
            cli::readInputFile(options.batchFile, cli::kInputFileLimit, stopSignal.pendingFd());
        if (batch.status == cli::InputFile::Stopped) return 128 + stopSignal.take();
        if (batch.status != cli::InputFile::Read) {
            std::fprintf(stderr, "kestrova-cli: --batch-file: %s\n",
                         qPrintable(cli::inputFileError(options.batchFile, batch)));
            return cli::kExitUsage;
        }
        options.addresses << cli::readAddressList(batch.data);
    }
    QByteArray archive;
    if (!options.archive.isEmpty()) {
        cli::InputFile read =
            cli::readInputFile(options.archive, cli::kInputFileLimit, stopSignal.pendingFd());
        if (read.status == cli::InputFile::Stopped) return 128 + stopSignal.take();
        // None yet: the run begins it.
        if (read.status == cli::InputFile::Failed && read.error == ENOENT) read = {};
        if (read.status != cli::InputFile::Read) {
            std::fprintf(stderr, "kestrova-cli: --archive: %s\n",
                         qPrintable(cli::inputFileError(options.archive, read)));
            return cli::kExitFailed;
        }
        archive = read.data;
    }

    // The save folder is made, as wget's -P and yt-dlp's -P make theirs, before anything is
    // fetched; a listing writes nothing.
    if (!options.listOnly && !QFileInfo(options.folder).isDir()) {
        QString error;
        if (!cli::makeFolder(options.folder, &error)) {
            std::fprintf(stderr, "kestrova-cli: --output: %s\n", qPrintable(error));
            return cli::kExitFailed;
        }
    }

    QFile out;
    QFile err;
    openStream(out, STDOUT_FILENO);
    openStream(err, STDERR_FILENO);
    const bool terminal = ::isatty(STDOUT_FILENO) == 1;
    std::unique_ptr<cli::Reporter> reporter =
        options.json
            ? cli::makeJsonReporter(&out, options.verbosity)
            : cli::makeTextReporter({&out, &err, terminal, terminalWidth(), options.verbosity});
    // Bars fitted to the terminal's width whenever it changes.
    std::unique_ptr<cli::ResizeSignal> resize;
    if (terminal && !options.json) {
        resize = std::make_unique<cli::ResizeSignal>();
        resize->onSignal = [&reporter](int) { reporter->resized(terminalWidth()); };
    }

    cli::Run run(options, site, *reporter);
    run.setArchive(archive);
    stopSignal.onSignal = [&run](int signo) { run.interrupt(signo); };
    run.onFinished = [](int code) { QCoreApplication::exit(code); };
    run.start();
    return app.exec();
}
