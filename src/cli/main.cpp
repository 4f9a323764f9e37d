// kestrova-cli: the downloader without a window.

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <sys/ioctl.h>
#include <unistd.h>
#include <cstdio>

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

    // On the descriptor, not on stdio's stdout, which holds a pipe's output back in blocks: each
    // line is one write of its own, there for a reader at once and never lost to a kill.
    QFile out;
    out.open(STDOUT_FILENO, QIODevice::WriteOnly | QIODevice::Unbuffered);
    const bool terminal = ::isatty(STDOUT_FILENO) == 1;
    std::unique_ptr<cli::Reporter> reporter =
        command.options.json ? cli::makeJsonReporter(&out)
                             : cli::makeTextReporter(&out, terminal, terminalWidth());

    cli::Options options = command.options;
    if (!options.batchFile.isEmpty()) {
        QFile batch;
        const bool opened = options.batchFile == QLatin1String("-")
                                ? batch.open(stdin, QIODevice::ReadOnly)
                                : (batch.setFileName(options.batchFile),
                                   batch.open(QIODevice::ReadOnly));
        if (!opened) {
            std::fprintf(stderr, "kestrova-cli: --batch-file: cannot read \"%s\": %s\n",
                         qPrintable(options.batchFile), qPrintable(batch.errorString()));
            return cli::kExitUsage;
        }
        options.addresses << cli::readAddressList(batch.readAll());
    }

    cli::Run run(options, site, *reporter);
    cli::StopSignal stopSignal;
    stopSignal.onSignal = [&run](int signo) { run.interrupt(signo); };
    run.onFinished = [](int code) { QCoreApplication::exit(code); };
    run.start();
    return app.exec();
}
