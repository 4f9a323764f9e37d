// tasks-bench: downloads URLs through the main window's task list ("下载全部视频"), offscreen, and
// prints the wall time and the window thread's CPU time.
//   tasks-bench [-n connections] [-j tasks-at-once] -o folder URL...

#include <QApplication>
#include <QComboBox>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeWidget>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "core/Parts.h"
#include "gui/Bl.h"
#include "gui/ParseTab.h"
#include "gui/Messages.h"
#include "engine/MultiDownLoader.h"

namespace {

// Drives the main window without a user: options go into its widgets, the URLs become parts shown
// in the parse tab, and an action starts them. A local event loop then runs until the task list is
// empty, or until shortly after the downloader goes idle with rows left. The message class prints
// to stderr and says yes to questions, so no answer is waited for and stdout keeps the figures.
// The rows left at the end decide the exit status.
class PrintedMessages final : public common::Messages {
public:
    void information(QWidget*, const QString& text) override { print(text); }
    void error(QWidget*, const QString& text) override { print(text); }
    bool question(QWidget*, const QString&, const QString& text) override {
        print(text);
        return true;
    }

private:
    static void print(const QString& text) { std::fprintf(stderr, "%s\n", qPrintable(text)); }
};

// The clock covers the calling thread alone, so the difference of two calls from main leaves out
// the work of other threads.
double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
    int connections = 5, atOnce = 3;
    QString folder;
    int opt;
    while ((opt = getopt(argc, argv, "n:j:o:")) != -1) {
        switch (opt) {
            case 'n':
                connections = std::atoi(optarg);
                break;
            case 'j':
                atOnce = std::atoi(optarg);
                break;
            case 'o':
                folder = QString::fromLocal8Bit(optarg);
                break;
            default:
                return 2;
        }
    }
    if (optind >= argc || folder.isEmpty()) {
        std::fprintf(stderr, "usage: tasks-bench [-n connections] [-j at-once] -o folder URL...\n");
        return 2;
    }

    QApplication application(argc, argv);
    QTemporaryDir programFolder;
    PrintedMessages messages;
    app::TForm1 form({resolve::SiteSettings{}, programFolder.path(), messages});
    form.SaveFolder = folder + QLatin1Char('/');
    // This box is set by position, so 5 connections select index 4, while the tasks box below is
    // set by its text.
    form.cbb2->setCurrentIndex(connections - 1);
    form.cbb1->setCurrentText(QString::number(atOnce));
    QList<core::PartRow> parts;
    for (int i = optind; i < argc; ++i) {
        core::PartRow part;
        part.number = QString::number(i - optind + 1);
        part.name = QStringLiteral("bench");
        part.cid = QStringLiteral("0");
        part.urls = {QString::fromLocal8Bit(argv[i])};
        part.quality = QStringLiteral("1080p");
        parts.append(part);
    }
    form.parseTab->showParts(parts);

    QEventLoop loop;
    // The signal comes once the rows are gone, so the count read here is already the new one.
    QObject::connect(form.lv1->model(), &QAbstractItemModel::rowsRemoved, &loop, [&] {
        if (form.lv1->topLevelItemCount() == 0) loop.quit();
    });
    // Failed tasks stay in the list: stop once the downloader is idle with rows left.
    form.clMdloader1->OnIsBusyChanged =
        [&, inner = form.clMdloader1->OnIsBusyChanged](kdl::TclMultiDownLoader* sender) {
            // The form's own handler was copied into inner before being replaced. It must still
            // run, or the window would no longer learn of busy changes.
            inner(sender);
            // The last completion follows the idle notice at once; a row still there later failed.
            if (!sender->IsBusy()) QTimer::singleShot(500, &loop, [&] { loop.quit(); });
        };

    const double cpuBefore = threadCpuSeconds();
    const auto begin = std::chrono::steady_clock::now();
    form.N2->trigger();
    // With no row there is no removal to end the loop, so leave before entering it.
    if (form.lv1->topLevelItemCount() == 0) {
        std::fprintf(stderr, "no task was added\n");
        return 1;
    }
    loop.exec();
    // When a task fails, this time also holds the 500 ms wait after the idle notice.
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    const double cpu = threadCpuSeconds() - cpuBefore;
    const int left = form.lv1->topLevelItemCount();
    std::printf("%.3f %.3f %d\n", seconds, cpu, left);
    return left == 0 ? 0 : 1;
}
