// The merge list worked off with the built joiner: success and failures, one part after the
// other, and a close while the joiner is still running.

#include <QAction>
#include <QFileInfo>
#include <QProcess>
#include <QTest>
#include <QTimer>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>

#include "core/Session.h"
#include "engine/MultiDownLoader.h"
#include "gui/ParseTab.h"
#include "gui/TaskManager.h"
#include "merge_fixture.h"

using mergetest::MergeWindow;
using mergetest::readFile;
using mergetest::segmentBytes;
using mergetest::writeFile;

namespace {

// What a test does to a part's segments (or the joiner) before the merge.
enum class Damage { None, NotFlv, Missing, NoJoiner, JoinerKilled };

QStringList segmentNames(const QString& base, int n) {
    QStringList names;
    for (int i = 1; i <= n; ++i) names << QStringLiteral("%1 %2-%3.flv").arg(base).arg(n).arg(i);
    return names;
}

// Writes the n segments of a part; returns their bytes by name.
QMap<QString, QByteArray> writeSegments(const QString& folder, const QString& base, int n) {
    QMap<QString, QByteArray> written;
    const QStringList names = segmentNames(base, n);
    for (int i = 0; i < n; ++i) {
        written[names[i]] = segmentBytes(i + 1, n);
        if (!writeFile(folder + names[i], written[names[i]])) written.remove(names[i]);
    }
    return written;
}

int readPid(const QString& path) {
    return readFile(path).trimmed().toInt();
}

bool processGone(int pid) {
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

}  // namespace

Q_DECLARE_METATYPE(Damage)

class MergeQueueTest : public QObject {
    Q_OBJECT

private slots:
    void mergeRow_data() {
        QTest::addColumn<QString>("subfolder");
        QTest::addColumn<QString>("base");
        QTest::addColumn<int>("count");
        QTest::addColumn<Damage>("damage");
        QTest::newRow("joined") << QString() << "01 Title" << 3 << Damage::None;
        QTest::newRow("blanks and Chinese") << "a b/下载 目录"
                                            << "02 标题 \"x\" $y" << 2 << Damage::None;
        QTest::newRow("segment not FLV") << QString() << "03 T" << 3 << Damage::NotFlv;
        QTest::newRow("segment missing") << QString() << "04 T" << 3 << Damage::Missing;
        QTest::newRow("joiner missing") << QString() << "05 T" << 2 << Damage::NoJoiner;
        // Ended from outside once its output exists: a signal is no exit code 0.
        QTest::newRow("joiner killed") << QString() << "06 T" << 2 << Damage::JoinerKilled;
    }
    // The row always goes; the segments go only when the joiner has joined them all.
    void mergeRow() {
        QFETCH(QString, subfolder);
        QFETCH(QString, base);
        QFETCH(int, count);
        QFETCH(Damage, damage);
        MergeWindow w;
        w.open();
        QString folder = w.saveFolder();
        if (!subfolder.isEmpty()) {
            QVERIFY(QDir(folder).mkpath(subfolder));
            folder += subfolder + '/';
        }
        QMap<QString, QByteArray> segments = writeSegments(folder, base, count);
        QCOMPARE(segments.size(), count);
        const QStringList names = segmentNames(base, count);
        if (damage == Damage::NotFlv) {
            segments[names[1]] = "not a video";
            QVERIFY(writeFile(folder + names[1], segments[names[1]]));
        } else if (damage == Damage::Missing) {
            QVERIFY(QFile::remove(folder + names[2]));
            segments.remove(names[2]);
        } else if (damage == Damage::NoJoiner) {
            QVERIFY(QFile::remove(w.programFolder() + merge::kJoinerExe));
        } else if (damage == Damage::JoinerKilled) {
            const QString exe = w.programFolder() + merge::kJoinerExe;
            QVERIFY(QFile::remove(exe));
            QVERIFY(writeFile(exe, "#!/bin/sh\nprintf joined > \"$1\"\nkill -KILL $$\n"));
            QVERIFY(QFile::setPermissions(exe, QFile::permissions(exe) | QFileDevice::ExeOwner));
        }

        w.addMergeRow(folder, base, count);
        QTRY_VERIFY_WITH_TIMEOUT(w.mergesDone(), 30000);
        const QString row = base + ':';
        QCOMPARE(w.history,
                 (QList<QStringList>{{row + merge::kMergeWaiting}, {row + merge::kMerging}, {}}));
        QCOMPARE(w.messages.messages.size(), 0);
        QVERIFY(!QFileInfo::exists(folder + base + ".flv.$$$"));

        const QString output = folder + base + ".flv";
        if (damage == Damage::None) {
            for (const QString& name : names)
                QVERIFY2(!QFileInfo::exists(folder + name), qPrintable(name));
            int sourceTags = 0;
            for (const QByteArray& bytes : segments)
                sourceTags += mergetest::summarise(bytes).avTags;
            const mergetest::FlvSummary joined = mergetest::summarise(readFile(output));
            QVERIFY(joined.valid);
            QCOMPARE(joined.avTags, sourceTags);
            QCOMPARE(joined.scriptTagIndexes, std::vector<int>{0});
        } else {
            for (auto it = segments.cbegin(); it != segments.cend(); ++it)
                QCOMPARE(readFile(folder + it.key()), it.value());
        }
    }

    // Kept as MKV ("保存格式" in lv1's menu): after its join the part shows as "转换中" until
    // its MKV has replaced the joined FLV.
    void keptAsMkv() {
        MergeWindow w;
        w.open();
        const QString folder = w.saveFolder();
        QCOMPARE(writeSegments(folder, "1 A", 2).size(), 2);
        w.form->N16->trigger();
        w.addMergeRow(folder, "1 A", 2);
        QTRY_VERIFY_WITH_TIMEOUT(w.mergesDone() && !w.form->session->remuxes().isRemuxing(), 30000);
        const QString a = QStringLiteral("1 A:");
        QCOMPARE(w.history, (QList<QStringList>{{a + merge::kMergeWaiting},
                                                {a + merge::kMerging},
                                                {},
                                                {a + merge::kRemuxing},
                                                {}}));
        QCOMPARE(QDir(folder).entryList(QDir::Files, QDir::Name), QStringList{"1 A.mkv"});
        QVERIFY(readFile(folder + "1 A.mkv").startsWith("\x1a\x45\xdf\xa3"));
        QCOMPARE(w.messages.messages.size(), 0);
    }

    // A remux that fails keeps the FLV, and its row stays as "转换失败".
    void failedRemuxStaysListed() {
        MergeWindow w;
        w.open();
        const QString folder = w.saveFolder();
        QVERIFY(writeFile(folder + "2 B.flv", "not a video"));
        w.form->session->remuxes().add(folder + "2 B.flv", remux::Format::Mp4,
                                       core::PartIdentity{"/video/av2", "2", "80", 0, 1});
        QTRY_VERIFY_WITH_TIMEOUT(!w.form->session->remuxes().isRemuxing(), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(w.history.last(),
                                  QStringList{QStringLiteral("2 B:") + merge::kRemuxFailed}, 30000);
        QCOMPARE(readFile(folder + "2 B.flv"), QByteArray("not a video"));
        QCOMPARE(QDir(folder).entryList(QDir::Files, QDir::Name), QStringList{"2 B.flv"});
    }

    // Two rows: the lower one starts only after the upper one has gone.
    void twoPartsInTurn() {
        MergeWindow w;
        w.open();
        const QString folder = w.saveFolder();
        QCOMPARE(writeSegments(folder, "1 A", 3).size(), 3);
        QCOMPARE(writeSegments(folder, "2 B", 2).size(), 2);
        w.addMergeRow(folder, "1 A", 3);
        w.addMergeRow(folder, "2 B", 2);
        QTRY_VERIFY_WITH_TIMEOUT(w.mergesDone(), 30000);
        const QString a = QStringLiteral("1 A:"), b = QStringLiteral("2 B:");
        QCOMPARE(w.history,
                 (QList<QStringList>{{a + merge::kMergeWaiting},
                                     {a + merge::kMergeWaiting, b + merge::kMergeWaiting},
                                     {a + merge::kMerging, b + merge::kMergeWaiting},
                                     {b + merge::kMergeWaiting},
                                     {b + merge::kMerging},
                                     {}}));
        QCOMPARE(QDir(folder).entryList(QDir::Files, QDir::Name),
                 (QStringList{"1 A.flv", "2 B.flv"}));
    }

    // A row added while a merge runs waits, even when the merge timer fires meanwhile; another
    // program's FlvBind.exe neither holds the merges up nor is ended by them.
    void rowAddedDuringAMerge() {
        MergeWindow w;
        // The first joiner waits at a gate until the test opens it, then runs the built one.
        const QString gate = w.programFolder() + "gate";
        QVERIFY(::mkfifo(QFile::encodeName(gate).constData(), 0600) == 0);
        const QString exe = w.programFolder() + merge::kJoinerExe;
        QVERIFY(writeFile(exe,
                          "#!/bin/sh\n"
                          "gate=\"$(dirname \"$0\")/gate\"\n"
                          "[ -p \"$gate\" ] && read x < \"$gate\"\n"
                          "exec \"" JOINER_BUILD_DIR "/FlvBind.exe\" \"$@\"\n"));
        QVERIFY(QFile::setPermissions(exe, QFile::permissions(exe) | QFileDevice::ExeOwner));
        QTemporaryDir otherFolder;
        QVERIFY(mergetest::writeStuckJoiner(otherFolder.path() + '/'));
        QProcess other;
        other.start(otherFolder.filePath(merge::kJoinerExe));
        QVERIFY(other.waitForStarted());

        w.open();
        const QString folder = w.saveFolder();
        QCOMPARE(writeSegments(folder, "1 A", 2).size(), 2);
        QCOMPARE(writeSegments(folder, "2 B", 3).size(), 3);
        w.addMergeRow(folder, "1 A", 2);
        QTRY_VERIFY_WITH_TIMEOUT(w.form->mergeQueue->isMerging(), 30000);
        w.addMergeRow(folder, "2 B", 3);
        QVERIFY(w.form->tmr2->isActive());
        QTRY_VERIFY_WITH_TIMEOUT(!w.form->tmr2->isActive(), 30000);
        QCOMPARE(w.history.last(),
                 (QStringList{"1 A:" + merge::kMerging, "2 B:" + merge::kMergeWaiting}));

        // Open the gate once the first joiner waits at it; later joiners find no gate.
        int fd = -1;
        QTRY_VERIFY_WITH_TIMEOUT(
            (fd = ::open(QFile::encodeName(gate).constData(), O_WRONLY | O_NONBLOCK)) >= 0, 30000);
        QCOMPARE(::write(fd, "\n", 1), ssize_t(1));
        ::close(fd);
        QVERIFY(QFile::remove(gate));

        QTRY_VERIFY_WITH_TIMEOUT(w.mergesDone(), 30000);
        const QString a = QStringLiteral("1 A:"), b = QStringLiteral("2 B:");
        QCOMPARE(w.history, (QList<QStringList>{{a + merge::kMergeWaiting},
                                                {a + merge::kMerging},
                                                {a + merge::kMerging, b + merge::kMergeWaiting},
                                                {b + merge::kMergeWaiting},
                                                {b + merge::kMerging},
                                                {}}));
        QCOMPARE(QDir(folder).entryList(QDir::Files, QDir::Name),
                 (QStringList{"1 A.flv", "2 B.flv"}));
        QCOMPARE(other.state(), QProcess::Running);
        other.kill();
        QVERIFY(other.waitForFinished());
    }

    // The close ends our joiner and no other process of that name, keeps every segment and
    // starts no waiting row; the window goes once the merge thread has ended.
    void closeDuringMerge() {
        MergeWindow w;
        QVERIFY(mergetest::writeStuckJoiner(w.programFolder()));
        QVERIFY(writeFile(w.programFolder() + merge::kJoinerLib, "stand-in"));
        // Another program's process with the same name.
        QTemporaryDir otherFolder;
        QVERIFY(mergetest::writeStuckJoiner(otherFolder.path() + '/'));
        QProcess other;
        other.start(otherFolder.filePath(merge::kJoinerExe));
        QVERIFY(other.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(readPid(otherFolder.filePath("joiner.pid")) > 0, 30000);

        w.open();
        const QString folder = w.saveFolder();
        const QMap<QString, QByteArray> segments = writeSegments(folder, "1 A", 3);
        QCOMPARE(writeSegments(folder, "2 B", 2).size(), 2);
        w.addMergeRow(folder, "1 A", 3);
        w.addMergeRow(folder, "2 B", 2);
        const QString pidFile = w.programFolder() + "joiner.pid";
        QTRY_VERIFY_WITH_TIMEOUT(readPid(pidFile) > 0, 30000);
        const int pid = readPid(pidFile);
        QVERIFY(w.form->mergeQueue->isMerging());

        QVERIFY(!w.form->close());
        QVERIFY(w.form->isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(!w.form->isVisible(), 30000);
        QVERIFY(!w.form->mergeQueue->isMerging());
        QVERIFY(processGone(pid));
        QCOMPARE(other.state(), QProcess::Running);
        for (auto it = segments.cbegin(); it != segments.cend(); ++it)
            QCOMPARE(readFile(folder + it.key()), it.value());
        QCOMPARE(QDir(folder).entryList(QDir::Files).size(), 5);
        // The rows stay as they were; the waiting one is never started.
        QCOMPARE(w.history.last(),
                 (QStringList{"1 A:" + merge::kMerging, "2 B:" + merge::kMergeWaiting}));
        w.form->mergeQueue->tmr2Timer();
        QVERIFY(!w.form->mergeQueue->isMerging());

        other.kill();
        QVERIFY(other.waitForFinished());
    }

    // While the close waits for the merge thread the window is still there; a download command
    // given then must start nothing, or its temporary file would outlive the close.
    void closeStartsNoDownloadWhileWaitingForMerge_data() {
        QTest::addColumn<QString>("command");
        QTest::newRow("下载全部视频") << "N2";
        QTest::newRow("全部开始") << "N5";
        QTest::newRow("开始") << "N3";
        QTest::newRow("double-click") << "dblclick";
    }
    void closeStartsNoDownloadWhileWaitingForMerge() {
        QFETCH(QString, command);
        MergeWindow w;
        QVERIFY(mergetest::writeStuckJoiner(w.programFolder()));
        QVERIFY(writeFile(w.programFolder() + merge::kJoinerLib, "stand-in"));
        w.open();
        const QString folder = w.saveFolder();
        QCOMPARE(writeSegments(folder, "1 A", 2).size(), 2);
        w.addMergeRow(folder, "1 A", 2);
        QTRY_VERIFY_WITH_TIMEOUT(readPid(w.programFolder() + "joiner.pid") > 0, 30000);

        // Nothing listens there, so a started task would stay busy retrying.
        const QString address = QStringLiteral("http://127.0.0.1:9/x.bin");
        core::PartRow part;
        part.number = QStringLiteral("1");
        part.name = QStringLiteral("t");
        part.cid = QStringLiteral("0");
        part.urls = QStringList{address};
        part.quality = QStringLiteral("1080P");
        w.form->parseTab->showParts({part});
        // One task paused before the close, for the commands that start listed tasks.
        w.form->N2->trigger();
        QCOMPARE(w.form->lv1->topLevelItemCount(), 1);
        w.form->N6->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(!w.form->clMdloader1->IsBusy(), 30000);
        QCOMPARE(w.form->lv1->topLevelItem(0)->text(kdl::tcState), kdl::kPaused);

        bool canClose = true;
        w.form->FormCloseQuery(canClose);
        QVERIFY(!canClose);
        // The thread's end arrives as an event, so the merge still counts as running here.
        QVERIFY(w.form->mergeQueue->isMerging());
        w.form->lv1->topLevelItem(0)->setSelected(true);
        if (command == "N2") w.form->N2->trigger();
        if (command == "N5") w.form->N5->trigger();
        if (command == "N3") w.form->N3->trigger();
        if (command == "dblclick")
            emit w.form->lv1->itemDoubleClicked(w.form->lv1->topLevelItem(0), kdl::tcName);
        // A second close meanwhile neither asks again nor closes early.
        w.form->FormCloseQuery(canClose);
        QVERIFY(!canClose);
        QTRY_VERIFY_WITH_TIMEOUT(!w.form->isVisible(), 30000);
        QCOMPARE(w.form->lv1->topLevelItemCount(), 1);
        QCOMPARE(w.form->lv1->topLevelItem(0)->text(kdl::tcState), kdl::kPaused);
        QVERIFY(!w.form->clMdloader1->IsBusy());
    }
};

int runMergeQueueTests(int argc, char** argv) {
    MergeQueueTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "merge_queue.moc"
