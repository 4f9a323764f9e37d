/*
 * Works the window from a single function that clicks, waits and reads the lists back. Each wait
 * runs the event loop itself until a condition on the widgets holds or two minutes have passed,
 * since the downloads can only move on while events are handled. The stages depend on their order:
 * the rows listed by the parse stay as the measure that the saved files are counted against at the
 * end. A stage that times out ends the run with 1.
 */
#include "app/DemoWalkthrough.h"

#include "gui/ParseTab.h"

#include <QAction>
#include <QCheckBox>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QThread>
#include <QTreeWidget>

#include <cstdio>
#include <functional>

#include "core/Downloader.h"
#include "gui/Bl.h"
#include "engine/MultiDownLoader.h"
#include "gui/MergeQueue.h"

namespace app {

namespace {

void say(const QString& line) {
    std::printf("%s\n", qPrintable(line));
    // Output into a pipe or file is buffered in blocks; the flush makes each stage visible as it
    // happens.
    std::fflush(stdout);
}

// Keeps the window's events flowing until done() holds; every second tick() may report progress.
bool waitFor(const std::function<bool()>& done, int timeoutMs,
             const std::function<void()>& tick = {}) {
    QElapsedTimer clock, sinceTick;
    clock.start();
    sinceTick.start();
    // done() is asked before the clock, so a condition that already holds succeeds without any
    // waiting. The limit is looked at once a round and can be overrun by the length of one round.
    while (!done()) {
        if (clock.elapsed() > timeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        // processEvents returns at once when nothing is pending, the 50 ms being only its upper
        // bound; without the pause the loop would keep a core busy.
        QThread::msleep(10);
        if (tick && sinceTick.elapsed() >= 1000) {
            tick();
            sinceTick.restart();
        }
    }
    return true;
}

}  // namespace

int runWalkthrough(TForm1& form, const QString& address, const QString& shotsFolder) {
    constexpr int kStageTimeout = 120000;
    // Does nothing without a folder. A picture that cannot be saved is passed over and leaves the
    // exit code alone.
    const auto shoot = [&](const QString& name) {
        if (shotsFolder.isEmpty()) return;
        QDir().mkpath(shotsFolder);
        const QString path = QDir(shotsFolder).filePath(name);
        if (form.grab().save(path)) say(QStringLiteral("   picture: %1").arg(path));
    };

    say(QStringLiteral("1. 解析 %1").arg(address));
    form.pgc1->setCurrentIndex(0);
    form.edt1->setText(address);
    form.btn1->click();
    if (!waitFor([&] { return form.btn1->isEnabled() && form.parseTab->resolver().idle(); },
                 kStageTimeout)) {
        say(QStringLiteral("   the play addresses did not arrive"));
        return 1;
    }
    // The wait above also ends well when the parse found nothing, so an empty list has to be
    // caught here.
    if (form.lv2->topLevelItemCount() == 0) {
        say(QStringLiteral("   nothing listed"));
        return 1;
    }
    for (int i = 0; i < form.lv2->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* row = form.lv2->topLevelItem(i);
        say(QStringLiteral("   %1  %2  [%3, %4 segment(s)]")
                .arg(row->text(0), row->text(1), row->text(4), row->text(5)));
    }
    form.lv2->selectAll();
    shoot(QStringLiteral("walk-parse.png"));

    say(QStringLiteral("2. 下载全部视频 into %1").arg(form.SaveFolder));
    form.N2->trigger();
    form.pgc1->setCurrentIndex(1);
    // The picture of the tasks is taken once some task is well under way but not yet done.
    bool tasksShot = false;
    // Looks for a row whose text in column 3 is a percentage from 40 to 80: "47%" loses its sign
    // and reads as 47. Text without the sign is skipped, and an unreadable number reads as 0,
    // which is out of range.
    const auto midway = [&] {
        for (int i = 0; i < form.lv1->topLevelItemCount(); ++i) {
            QString text = form.lv1->topLevelItem(i)->text(3);
            if (!text.endsWith(QLatin1Char('%'))) continue;
            text.chop(1);
            const double percent = text.toDouble();
            if (percent >= 40 && percent <= 80) return true;
        }
        return false;
    };
    const bool downloaded = waitFor(
        [&] {
            // Sits in the condition because that is asked every round, while the report below runs
            // once a second and could miss a short download. The flag keeps it to one picture.
            if (!tasksShot && form.lv1->topLevelItemCount() > 0 && midway()) {
                tasksShot = true;
                shoot(QStringLiteral("walk-tasks.png"));
            }
            // Both lists must be empty and both workers idle. Watching the downloads alone would
            // let the run go on while merges are still waiting.
            return form.lv1->topLevelItemCount() == 0 && !form.clMdloader1->IsBusy() &&
                   form.lv3->topLevelItemCount() == 0 && !form.mergeQueue->isMerging();
        },
        kStageTimeout,
        [&] {
            QStringList merges;
            for (int i = 0; i < form.lv3->topLevelItemCount(); ++i)
                merges << form.lv3->topLevelItem(i)->text(0) + QLatin1Char(' ') +
                              form.lv3->topLevelItem(i)->text(3);
            say(QStringLiteral("   %1  %2  %3")
                    .arg(form.lbl3->text(), form.DownSpeed->text(),
                         merges.join(QStringLiteral(", "))));
        });
    if (!downloaded) {
        say(QStringLiteral("   the downloads did not finish"));
        return 1;
    }

    say(QStringLiteral("3. 下载全部视频的弹幕（XML）"));
    // Each saved comment file also becomes subtitles beside it.
    form.chk5->setChecked(true);
    form.pgc1->setCurrentIndex(0);
    form.XML1->trigger();
    form.pgc1->setCurrentIndex(2);
    if (!waitFor([&] { return !form.clMdloader3->isBusy(); }, kStageTimeout)) {
        say(QStringLiteral("   the comments did not finish"));
        return 1;
    }
    // Rows still in lv4 at this point count against the result below, so their texts are printed.
    for (int i = 0; i < form.lv4->topLevelItemCount(); ++i)
        say(QStringLiteral("   %1: %2")
                .arg(form.lv4->topLevelItem(i)->text(1), form.lv4->topLevelItem(i)->text(2)));

    shoot(QStringLiteral("walk-comments.png"));

    say(QStringLiteral("4. Saved in %1:").arg(form.SaveFolder));
    // Takes in whatever the folder holds, so the counts below match only if it held no such files
    // before the run.
    const QFileInfoList files = QDir(form.SaveFolder).entryInfoList(QDir::Files, QDir::Name);
    for (const QFileInfo& file : files)
        say(QStringLiteral("   %1  (%2 bytes)").arg(file.fileName()).arg(file.size()));
    // One joined FLV and one comment file per part: segments left over would show up as extra
    // FLV files.
    const int parts = form.lv2->topLevelItemCount();
    const int videos =
        QDir(form.SaveFolder).entryList({QStringLiteral("*.flv")}, QDir::Files).size();
    const int comments =
        QDir(form.SaveFolder).entryList({QStringLiteral("*.xml")}, QDir::Files).size();
    const int subtitles =
        QDir(form.SaveFolder).entryList({QStringLiteral("*.ass")}, QDir::Files).size();
    // With three parts, one of them in three segments, 3 FLV files are expected; had the segments
    // stayed apart there would be 2 + 3 = 5.
    const bool complete = form.lv4->topLevelItemCount() == 0 && videos == parts &&
                          comments == parts && subtitles == parts;
    say(complete ? QStringLiteral("Done.")
                 : QStringLiteral("Expected %1 FLV, %1 XML and %1 ASS files.").arg(parts));
    return complete ? 0 : 1;
}

}  // namespace app
