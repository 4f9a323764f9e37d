// cli-bench: downloads URLs through kestrova-cli's run (the core's task list with the CLI's
// progress lines), and prints the wall time, the main thread's CPU time and the tasks left.
//   cli-bench [-n connections] [-j tasks-at-once] -o folder URL...

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "cli/Reporter.h"
#include "cli/Run.h"

namespace {

// Turns the command line into one run and measures it from outside. Every URL becomes a row, all
// rows go to the run in one call, and the event loop then turns until the run's finished callback
// ends it. Both clocks are read just before the download call and again after the loop, so option
// parsing and setup stay out of the figures.
double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
    cli::Options options;
    int opt;
    while ((opt = getopt(argc, argv, "n:j:o:")) != -1) {
        switch (opt) {
            case 'n':
                options.connections = std::atoi(optarg);
                break;
            case 'j':
                options.tasks = std::atoi(optarg);
                break;
            case 'o':
                // The folder is made absolute and given a closing slash: out, given in /tmp,
                // becomes /tmp/out/.
                options.folder = QDir(QString::fromLocal8Bit(optarg)).absolutePath() + u'/';
                break;
            default:
                return 2;
        }
    }
    if (optind >= argc || options.folder.isEmpty()) {
        std::fprintf(stderr, "usage: cli-bench [-n connections] [-j at-once] -o folder URL...\n");
        return 2;
    }

    QCoreApplication application(argc, argv);
    QFile sink(QStringLiteral("/dev/null"));
    sink.open(QIODevice::WriteOnly);
    // Progress lines go to /dev/null, so writing them costs no terminal time. The sink is declared
    // before the reporter that points to it and so outlives it.
    auto reporter = cli::makeTextReporter(&sink, false);
    cli::Run run(options, resolve::SiteSettings{}, *reporter, [] { return QString(); });
    QList<core::PartRow> rows;
    for (int i = optind; i < argc; ++i) {
        core::PartRow row;
        row.index = int(rows.size());
        row.number = QString::number(row.index + 1);
        row.name = QStringLiteral("bench");
        row.urls = {QString::fromLocal8Bit(argv[i])};
        rows.append(row);
    }
    // The code only ends the loop; exec's result is ignored and the exit status comes from
    // tasksLeft.
    run.onFinished = [](int code) { QCoreApplication::exit(code); };

    const double cpuBefore = threadCpuSeconds();
    const auto begin = std::chrono::steady_clock::now();
    run.download(rows, int(rows.size()));
    QCoreApplication::exec();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    const double cpu = threadCpuSeconds() - cpuBefore;
    std::printf("%.3f %.3f %d\n", seconds, cpu, run.tasksLeft());
    return run.tasksLeft() == 0 ? 0 : 1;
}
