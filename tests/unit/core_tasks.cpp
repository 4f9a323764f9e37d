// The video task list over the scripted downloader: the order of events is chosen here, so the
// races of a running report, a stop and a completion are forced rather than hoped for.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cerrno>

#include "FakeDownloader.h"
#include "core/TaskList.h"

namespace {

using core::TaskState;
using core::ItemStatus::Errors;
using core::ItemStatus::Failed;
using core::ItemStatus::Success;
using core::ItemStatus::Stopped;

core::PartRow part(const QString& number, const QString& name, const QStringList& urls) {
    core::PartRow row;
    row.number = number;
    row.name = name;
    row.urls = urls;
    row.video = QStringLiteral("/video/av1");
    row.cid = QStringLiteral("c") + number;
    row.quality = QStringLiteral("80");
    return row;
}

QStringList flvs(int count) {
    QStringList urls;
    for (int i = 1; i <= count; ++i) urls << QStringLiteral("http://h/v-%1.flv?e=x").arg(i);
    return urls;
}

class TaskListTest : public ::testing::Test {
protected:
    TaskListTest() {
        options.folder = dir.path() + QLatin1Char('/');
        list.onRemaining = [this](const core::RemainingNote& note) {
            using Kind = core::RemainingNote::Kind;
            lines << (note.kind == Kind::Left    ? QStringLiteral("left %1").arg(note.count)
                      : note.kind == Kind::Ended ? QStringLiteral("ended")
                                                 : QString());
        };
        list.onPartReady = [this](const core::SegmentedPart& ready) { parts.push_back(ready); };
        list.onBusyChanged = [this](bool busy) { busyChanges.push_back(busy); };
    }

    // Adds one single-address part per name, numbered from 1.
    void addSingles(const QStringList& names) {
        QList<core::PartRow> rows;
        for (int i = 0; i < names.size(); ++i)
            rows << part(QString::number(i + 1), names[i],
                         {QStringLiteral("http://h/x%1.flv").arg(i)});
        list.addParts(rows, options);
    }
    core::TaskId id(int index) const { return list.tasks().at(std::size_t(index)).id; }
    core::ItemId item(int index) const { return list.itemOf(id(index)); }
    std::vector<TaskState> states() const {
        std::vector<TaskState> out;
        for (const core::Task& task : list.tasks()) out.push_back(task.state);
        return out;
    }
    QStringList names() const {
        QStringList out;
        for (const core::Task& task : list.tasks()) out << task.name;
        return out;
    }
    QString path(const QString& name) const { return dir.filePath(name); }
    QStringList files() const { return QDir(dir.path()).entryList(QDir::Files, QDir::Name); }
    static void touch(const QString& file, const QByteArray& bytes = "x") {
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(bytes);
    }
    // A file an earlier run saved as segment k of n of the part: it carries the attributes.
    static void saved(const QString& file, const core::PartRow& row, int k, int n,
                      const QByteArray& bytes) {
        touch(file, bytes);
        const core::Provenance p{core::FileKind::Download, row.identity().segmentOf(k, n), "flv",
                                 {}, bytes.size()};
        ASSERT_EQ(core::writeProvenance(file, p), 0);
    }
    // Puts the claim of segment k of n of the part on a work file.
    static void claimed(const QString& file, const core::PartRow& row, int k, int n) {
        const core::Provenance p{core::FileKind::Download, row.identity().segmentOf(k, n), "flv",
                                 {}, -1};
        ASSERT_EQ(core::writeProvenance(file, p), 0);
    }
    // Runs an item to success, writing its file.
    void succeed(core::ItemId id) {
        fake.report(id);
        fake.write(id, "data");
        fake.finish(id, Success);
    }
    std::size_t starts(core::ItemId id) const {
        return std::size_t(
            std::count(fake.calls.begin(), fake.calls.end(), "start " + std::to_string(id)));
    }

    QTemporaryDir dir;
    fakes::FakeDownloader fake;
    core::TaskList list{fake};
    core::TaskOptions options;
    QStringList lines;
    std::vector<core::SegmentedPart> parts;
    std::vector<bool> busyChanges;
};

// ---- Creation and naming

TEST_F(TaskListTest, PartsBecomeOneTaskPerAddressInOrder) {
    fake.setMaxStarted(2);
    list.addParts({part("1", "one", {"http://h/a.mp4?x=1.2"}), part("2", "none", {}),
                   part("3", "T/i:t", flvs(3))},
                  options);
    EXPECT_EQ(names(), (QStringList{"1 one", "3 Tit 3-1", "3 Tit 3-2", "3 Tit 3-3"}));
    const core::Task& first = list.tasks()[0];
    EXPECT_EQ(first.tempFile, options.folder + "1 one.mp4.zoq");
    EXPECT_EQ(first.group, 0);
    EXPECT_EQ(first.finalFile(), options.folder + "1 one.mp4");
    const core::Task& segment = list.tasks()[2];
    EXPECT_EQ(segment.base, "3 Tit");
    EXPECT_EQ(segment.segment, 2);
    EXPECT_EQ(segment.count, 3);
    EXPECT_NE(segment.group, 0);
    EXPECT_EQ(segment.group, list.tasks()[1].group);
    // Started in list order: two at once, the rest queued behind them.
    EXPECT_EQ(fake.busyIds(), (std::vector<core::ItemId>{item(0), item(1)}));
    EXPECT_EQ(fake.queuedIds(), (std::vector<core::ItemId>{item(2), item(3)}));
    for (const core::Task& task : list.tasks()) EXPECT_EQ(task.state, TaskState::Waiting);
    // The item carries what the options said, and nothing rides in a name field.
    EXPECT_EQ(fake.item(item(0)).spec.threads, 5);
    EXPECT_EQ(fake.item(item(0)).spec.url, "http://h/a.mp4?x=1.2");
}

TEST_F(TaskListTest, NameOptions) {
    struct Case {
        bool numbersAsNames, addNumber;
        QString name;
    };
    for (const Case& c : {Case{false, true, "7 t"}, Case{false, false, "t"}, Case{true, true, "7"},
                          Case{true, false, "7"}}) {
        fakes::FakeDownloader downloader;
        core::TaskList tasks(downloader);
        options.numbersAsNames = c.numbersAsNames;
        options.addNumber = c.addNumber;
        tasks.addParts({part("7", "t", {"http://h/v.flv"})}, options);
        EXPECT_EQ(tasks.tasks().at(0).name, c.name) << c.numbersAsNames << c.addNumber;
    }
}

TEST_F(TaskListTest, CollisionsTakeTheFirstFreeNumberedName) {
    touch(path("1 a.flv"));
    touch(path("1 a（1）.flv"));
    touch(path("2 b.flv.zoq"), "earlier run");  // left by a run that has ended
    claimed(path("2 b.flv.zoq"), part("2", "b", {"http://h/x1.flv"}), 1, 1);
    addSingles({"a", "b"});
    list.addParts({part("2", "b", {"http://h/again.flv"})}, options);
    for (int i = 0; i < 3; ++i) fake.report(item(i));
    // The ended run's temporary file is taken over; the twin finds the name held by the first.
    EXPECT_EQ(names(), (QStringList{"1 a（2）", "2 b", "2 b（1）"}));
    EXPECT_EQ(fake.localFile(item(0)), path("1 a（2）.flv.zoq").toStdString());
    EXPECT_EQ(list.tasks()[2].tempFile, path("2 b（1）.flv.zoq"));
    EXPECT_TRUE(list.tasks()[0].changes & core::tcNameChanged);
    // Each name is taken the moment its task begins, so no other run can take it in between.
    EXPECT_EQ(files(), (QStringList{"1 a.flv", "1 a（1）.flv", "1 a（2）.flv.zoq", "2 b.flv.zoq",
                                    "2 b（1）.flv.zoq"}));
}

// A second run into the same folder (here a second list) never shares a file with the first.
TEST_F(TaskListTest, TwoRunsIntoOneFolderTakeTheirOwnNames) {
    fakes::FakeDownloader otherDownloader;
    core::TaskList other(otherDownloader);
    addSingles({"a"});
    other.addParts({part("1", "a", {"http://h/x0.flv"})}, options);
    fake.report(item(0));
    const core::ItemId otherItem = other.itemOf(other.tasks().at(0).id);
    otherDownloader.report(otherItem);
    EXPECT_EQ(other.tasks().at(0).name, "1 a（1）");
    fake.write(item(0), "mine");
    otherDownloader.write(otherItem, "theirs");
    otherDownloader.finish(otherItem, Success);
    fake.finish(item(0), Success);
    EXPECT_EQ(files(), (QStringList{"1 a.flv", "1 a（1）.flv"}));
    QFile mine(path("1 a.flv"));
    ASSERT_TRUE(mine.open(QIODevice::ReadOnly));
    EXPECT_EQ(mine.readAll(), "mine");
}

// The folder cannot take the file: the task fails with the reason, and the item is never given a
// file of anyone's to write.
TEST_F(TaskListTest, AFolderThatRefusesTheFileFailsTheTask) {
    options.folder = path("gone/");
    addSingles({"a"});
    fake.report(item(0));
    const core::Task& task = list.tasks().at(0);
    EXPECT_EQ(task.state, TaskState::Failed);
    EXPECT_EQ(task.failure, core::TaskFailure::NoFile);
    EXPECT_EQ(task.failureCode, ENOENT);
    EXPECT_EQ(fake.localFile(item(0)), options.folder.toStdString());
    fake.error(item(0), "Cannot create file", 0);
    fake.finish(item(0), Failed);
    EXPECT_EQ(list.tasks().at(0).failure, core::TaskFailure::NoFile);
}

TEST_F(TaskListTest, AResumingTaskKeepsItsName) {
    addSingles({"a"});
    fake.report(item(0));
    fake.progress(item(0), 100, 10, 10);
    list.pause({id(0)});
    fake.finish(item(0), Stopped);
    touch(path("1 a.flv.zoq"));
    list.start({id(0)});
    fake.report(item(0));
    EXPECT_EQ(names(), QStringList{"1 a"});
}

// ---- Progress and completion

TEST_F(TaskListTest, ProgressSizeSpeedAndTheRemainingLine) {
    addSingles({"a", "b"});
    fake.report(item(0));
    fake.report(item(1));
    EXPECT_EQ(list.runningCount(), 2);
    EXPECT_EQ(busyChanges, std::vector<bool>{true});
    fake.progress(item(0), 4000, 1000, 1000, 500.0);
    fake.progress(item(1), 0, 300, 300);
    fake.progress(item(0), 4000, 2000, 1000, 700.0);
    const core::Task& a = list.tasks()[0];
    EXPECT_EQ(a.state, TaskState::Running);
    EXPECT_EQ(a.size, 4000);
    EXPECT_EQ(a.done, 2000);
    EXPECT_EQ(a.speed, 700.0);
    EXPECT_TRUE(list.tasks()[1].sizeKnown);  // a size of 0 is still the size the server gave
    EXPECT_EQ(list.tick(), 2300);
    EXPECT_EQ(list.tick(), 0);

    fake.error(item(1), "refused", 404);
    fake.finish(item(1), Failed);
    EXPECT_EQ(states(), (std::vector<TaskState>{TaskState::Running, TaskState::Failed}));
    EXPECT_EQ(list.tasks()[1].error, "refused");
    EXPECT_EQ(lines.last(), "left 2");
    fake.write(item(0), "data");
    fake.finish(item(0), Success);
    EXPECT_EQ(names(), QStringList{"2 b"});
    EXPECT_EQ(list.runningCount(), 0);
    EXPECT_EQ(lines.last(), "left 1");
    EXPECT_EQ(busyChanges, (std::vector<bool>{true, false}));
    EXPECT_EQ(files(), (QStringList{"1 a.flv", "2 b.flv.zoq"}));
}

// A file of the final name that appears during the download, or a folder removed meanwhile: the
// task fails with the reason, never counts as saved, and nothing is replaced.
TEST_F(TaskListTest, SuccessThatCannotTakeItsNameIsAFailure) {
    std::vector<QString> saved;
    list.onSaved = [&](const core::Task& task) { saved.push_back(task.finalFile()); };
    addSingles({"a"});
    fake.report(item(0));
    fake.write(item(0), "new");
    touch(path("1 a.flv"), "someone else's");  // appeared after the start
    fake.finish(item(0), Success);
    ASSERT_EQ(list.tasks().size(), 1u);
    EXPECT_EQ(list.tasks()[0].state, TaskState::Failed);
    EXPECT_EQ(list.tasks()[0].failure, core::TaskFailure::NameTaken);
    EXPECT_EQ(files(), (QStringList{"1 a.flv", "1 a.flv.zoq"}));
    QFile kept(path("1 a.flv"));
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), "someone else's");
    QFile data(path("1 a.flv.zoq"));
    ASSERT_TRUE(data.open(QIODevice::ReadOnly));
    EXPECT_EQ(data.readAll(), "new");
    // Started again, it downloads under a free name and lets the old one go.
    list.start({id(0)});
    fake.report(item(0));
    EXPECT_EQ(list.tasks()[0].name, "1 a（1）");
    EXPECT_EQ(list.tasks()[0].failure, core::TaskFailure::None);
    succeed(item(0));
    EXPECT_EQ(files(), (QStringList{"1 a.flv", "1 a（1）.flv"}));
    EXPECT_EQ(saved, std::vector<QString>{path("1 a（1）.flv")});

    QTemporaryDir gone;
    options.folder = gone.path() + QLatin1Char('/');
    addSingles({"b"});
    fake.report(item(0));
    fake.write(item(0), "b");
    ASSERT_TRUE(gone.remove());
    fake.finish(item(0), Success);
    EXPECT_EQ(list.tasks().at(0).failure, core::TaskFailure::NotRenamed);
    EXPECT_EQ(list.tasks().at(0).failureCode, ENOENT);
    EXPECT_EQ(saved.size(), 1u);
}

TEST_F(TaskListTest, PartReadyOnlyWhenAllSegmentsExist) {
    list.addParts({part("1", "p", flvs(2)), part("2", "q", {"http://h/a.mp4", "http://h/b.mp4"})},
                  options);
    succeed(item(0));
    EXPECT_TRUE(parts.empty());  // the second segment is still running
    succeed(list.itemOf(id(0)));
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].base, "1 p");
    EXPECT_EQ(parts[0].folder, options.folder);
    EXPECT_EQ(parts[0].count, 2);
    EXPECT_EQ(parts[0].segments, (QStringList{path("1 p 2-1.flv"), path("1 p 2-2.flv")}));
    // Segments saved as another type never make a merge.
    succeed(item(0));
    succeed(item(0));
    EXPECT_EQ(parts.size(), 1u);
}

TEST_F(TaskListTest, NoPartReadyWithAutoMergeOffOrASegmentMissing) {
    list.setAutoMerge(false);
    list.addParts({part("1", "p", flvs(2))}, options);
    succeed(item(0));
    succeed(item(0));
    EXPECT_TRUE(parts.empty());

    list.setAutoMerge(true);
    list.addParts({part("2", "p", flvs(2))}, options);
    succeed(item(0));
    ASSERT_TRUE(QFile::remove(path("2 p 2-1.flv")));
    succeed(item(0));
    EXPECT_TRUE(parts.empty());
}

// A rerun into the folder of an interrupted run: the segments it saved whole are joined as they
// are, whatever their names, the rest is downloaded, and the ended run's temporary file is taken
// over rather than left beside a numbered twin. A file that merely has a segment's name, or one of
// ours that changed since it was saved, is not that segment.
TEST_F(TaskListTest, ARerunCompletesThePartOfAnInterruptedRun) {
    QStringList found;
    list.onFoundSaved = [&](const QString& file) { found << file; };
    const core::PartRow row = part("1", "p", flvs(4));
    touch(path("1 p 4-1.flv"), "someone else's");
    saved(path("1 p 4-1（1）.flv"), row, 1, 4, "one");
    saved(path("1 p 4-3.flv"), row, 3, 4, "three");
    saved(path("1 p 4-4.flv"), row, 4, 4, "four");
    touch(path("1 p 4-4.flv"), "cut");  // changed since: its size is no longer the one saved
    touch(path("1 p 4-2.flv.zoq"), QByteArray(1000, '\0'));  // interrupted, full size
    claimed(path("1 p 4-2.flv.zoq"), row, 2, 4);
    list.addParts({row}, options);
    EXPECT_EQ(found, (QStringList{path("1 p 4-1（1）.flv"), path("1 p 4-3.flv")}));
    ASSERT_EQ(names(), (QStringList{"1 p 4-2", "1 p 4-4"}));
    succeed(item(0));
    succeed(item(0));
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].segments,
              (QStringList{path("1 p 4-1（1）.flv"), path("1 p 4-2.flv"), path("1 p 4-3.flv"),
                           path("1 p 4-4（1）.flv")}));
    EXPECT_EQ(files(), (QStringList{"1 p 4-1.flv", "1 p 4-1（1）.flv", "1 p 4-2.flv", "1 p 4-3.flv",
                                    "1 p 4-4.flv", "1 p 4-4（1）.flv"}));
    QFile foreign(path("1 p 4-1.flv"));
    ASSERT_TRUE(foreign.open(QIODevice::ReadOnly));
    EXPECT_EQ(foreign.readAll(), "someone else's");

    // Every segment there, those just saved too: the part is ready at once.
    parts.clear();
    list.addParts({row}, options);
    EXPECT_TRUE(list.tasks().empty());
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].segments.size(), 4);
}

// A segment whose name another run holds takes a numbered name and is joined under it; the other
// run's file is never taken over while it runs.
TEST_F(TaskListTest, ASegmentUnderANumberedNameIsStillJoined) {
    int error = 0;
    kdl::NameReservation held = kdl::reserveName(options.folder, "1 p 2-2", ".flv.zoq",
                                                 {".flv"}, true, &error);
    ASSERT_TRUE(held.valid());
    list.addParts({part("1", "p", flvs(2))}, options);
    succeed(item(0));
    succeed(item(0));
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].segments, (QStringList{path("1 p 2-1.flv"), path("1 p 2-2（1）.flv")}));
    EXPECT_TRUE(QFile::exists(path("1 p 2-2.flv.zoq")));
}

// ---- Commands

TEST_F(TaskListTest, StartRebuildsTheQueueInListOrderAndLeavesRunningTasks) {
    fake.setMaxStarted(1);
    addSingles({"a", "b", "c", "d"});
    fake.report(item(0));
    list.pause({id(1), id(2), id(3)});
    EXPECT_TRUE(fake.queuedIds().empty());
    list.start({id(3), id(0)});  // the running one is left alone
    list.start({id(1)});
    EXPECT_EQ(fake.queuedIds(), (std::vector<core::ItemId>{item(1), item(3)}));
    EXPECT_EQ(starts(item(0)), 1u);
    EXPECT_EQ(states(), (std::vector<TaskState>{TaskState::Running, TaskState::Waiting,
                                                TaskState::Paused, TaskState::Waiting}));
}

TEST_F(TaskListTest, StartingATaskStillStoppingFailsAndStopsTheCommand) {
    addSingles({"a", "b", "c"});
    for (int i = 0; i < 3; ++i) fake.report(item(i));
    list.pause({id(0), id(1), id(2)});
    fake.finish(item(2), Stopped);
    EXPECT_THROW(list.startAll(), core::DownloaderError);
    // The first row took "〓" before its start failed; the rest were not reached.
    EXPECT_EQ(states(),
              (std::vector<TaskState>{TaskState::Waiting, TaskState::Paused, TaskState::Paused}));
    // Its late completion leaves the caption as the command set it; the next restart takes it.
    fake.finishStopped();
    EXPECT_EQ(list.tasks()[0].state, TaskState::Waiting);
    list.restartWaiting();
    EXPECT_TRUE(fake.isBusy(item(0)));
}

TEST_F(TaskListTest, PauseAllWaitsForTheLastCompletion) {
    addSingles({"a", "b", "c"});
    fake.report(item(0));
    fake.report(item(1));
    fake.finish(item(2), Failed);
    list.pauseAll();
    EXPECT_TRUE(list.isWaiting());
    EXPECT_TRUE(list.maximumHeld());
    EXPECT_EQ(fake.calls.back(), "stopAll");
    fake.finish(item(0), Stopped);
    EXPECT_EQ(list.tasks()[1].state, TaskState::Running);
    // Commands given meanwhile are not taken.
    list.remove({id(2)});
    list.startAll();
    EXPECT_EQ(list.tasks().size(), 3u);
    fake.finish(item(1), Stopped);
    EXPECT_FALSE(list.isWaiting());
    EXPECT_EQ(states(),
              (std::vector<TaskState>{TaskState::Paused, TaskState::Paused, TaskState::Failed}));
}

TEST_F(TaskListTest, PauseAllWhileIdleOnlyChangesStates) {
    addSingles({"a", "b", "c"});
    // Ended without a command's stop: the states stay as they were.
    fake.report(item(0));
    fake.finish(item(0), Stopped);
    fake.finish(item(1), Stopped);
    fake.finish(item(2), Failed);
    ASSERT_FALSE(fake.isBusy());
    ASSERT_EQ(states(),
              (std::vector<TaskState>{TaskState::Running, TaskState::Waiting, TaskState::Failed}));
    const std::size_t calls = fake.calls.size();
    list.pauseAll();
    EXPECT_EQ(fake.calls.size(), calls);
    EXPECT_FALSE(list.isWaiting());
    EXPECT_EQ(states(),
              (std::vector<TaskState>{TaskState::Paused, TaskState::Paused, TaskState::Failed}));
}

TEST_F(TaskListTest, DoubleClickPausesOrStarts) {
    addSingles({"a", "b"});
    fake.report(item(0));
    list.toggle(id(0));
    EXPECT_EQ(list.tasks()[0].state, TaskState::Paused);
    // Its running report was on its way: it must not show running again.
    fake.report(item(0));
    EXPECT_EQ(list.tasks()[0].state, TaskState::Paused);
    fake.finishStopped();
    fake.finish(item(1), Failed);
    list.toggle(id(1));
    EXPECT_EQ(list.tasks()[1].state, TaskState::Waiting);
    EXPECT_TRUE(fake.isBusy(item(1)));
}

TEST_F(TaskListTest, DeleteOfABusyTaskWaitsForItsCompletion) {
    addSingles({"a", "b", "c"});
    for (int i = 0; i < 3; ++i) fake.report(item(i));
    fake.write(item(0), "part");
    const core::ItemId a = item(0), b = item(1), c = item(2);
    const core::TaskId idA = id(0);
    list.remove({idA});
    EXPECT_EQ(list.tasks()[0].state, TaskState::Paused);
    EXPECT_TRUE(fake.exists(a));
    // Another task completes meanwhile and leaves; the deleted one is still awaited.
    fake.write(b, "whole");
    fake.finish(b, Success);
    ASSERT_NE(list.find(idA), nullptr);
    fake.finish(a, Stopped);
    EXPECT_EQ(list.find(idA), nullptr);
    EXPECT_FALSE(fake.exists(a));
    EXPECT_EQ(files(), (QStringList{"2 b.flv", "3 c.flv.zoq"}));
    EXPECT_EQ(lines.last(), "left 1");
    list.remove({list.tasks()[0].id});  // still busy
    fake.finish(c, Stopped);
    EXPECT_EQ(lines.last(), "ended");
}

TEST_F(TaskListTest, PauseOrDeleteCrossingASuccessKeepsTheFile) {
    addSingles({"a", "b"});
    fake.report(item(0));
    fake.report(item(1));
    const core::ItemId a = item(0), b = item(1);
    list.pause({id(0)});
    list.remove({id(1)});
    fake.write(a, "a");
    fake.finish(a, Success);
    fake.write(b, "b");
    fake.finish(b, Success);
    EXPECT_TRUE(list.tasks().empty());
    EXPECT_EQ(files(), (QStringList{"1 a.flv", "2 b.flv"}));
}

TEST_F(TaskListTest, DeleteRemovesTemporaryFilesOfBegunTasksOnly) {
    touch(path("1 a.flv.zoq"), "earlier run");
    fake.setMaxStarted(1);
    addSingles({"b", "a"});
    list.pause({id(1)});  // leaves the queue before its turn
    // The second task ("2 a") never began; a file of its name is not its own.
    touch(path("2 a.flv.zoq"), "someone else's");
    fake.report(item(0));
    fake.write(item(0), "part");
    fake.finish(item(0), Failed);
    list.remove({id(0), id(1)});
    EXPECT_TRUE(list.tasks().empty());
    EXPECT_EQ(files(), (QStringList{"1 a.flv.zoq", "2 a.flv.zoq"}));
    EXPECT_EQ(lines.last(), "ended");
}

TEST_F(TaskListTest, ClearStopsEverythingThenDeletes) {
    addSingles({"a", "b", "c"});
    fake.report(item(0));
    fake.write(item(0), "part");
    fake.report(item(1));
    fake.write(item(1), "part");
    fake.finish(item(1), Failed);
    // The downloader's control records go with their files.
    touch(path("1 a.flv.zoq.ctl"), "record");
    touch(path("2 b.flv.zoq.ctl"), "record");
    touch(path("3 c.flv.zoq"), "not begun");
    list.clear();
    EXPECT_EQ(list.tasks().size(), 3u);
    fake.finishStopped();
    EXPECT_TRUE(list.tasks().empty());
    EXPECT_TRUE(fake.ids().empty());
    EXPECT_EQ(files(), QStringList{"3 c.flv.zoq"});
    EXPECT_EQ(lines.last(), QString());
    // New tasks after the clear get new IDs.
    addSingles({"d"});
    EXPECT_GT(id(0), 3);
}

// ---- The maximum

TEST_F(TaskListTest, RaisingTheMaximumStartsWaitingTasksAtOnce) {
    fake.setMaxStarted(3);
    addSingles({"a", "b", "c", "d", "e"});
    for (int i = 0; i < 3; ++i) fake.report(item(i));
    list.setMaxRunning(5);
    EXPECT_EQ(fake.busyIds().size(), 5u);
    EXPECT_FALSE(list.maximumHeld());
}

TEST_F(TaskListTest, LoweringWithARunningReportStillOnItsWay) {
    fake.setMaxStarted(3);
    addSingles({"a", "b", "c", "d", "e"});
    fake.report(item(0));
    fake.report(item(1));  // the third has started but not reported yet
    const core::ItemId c = item(2);
    list.setMaxRunning(1);
    EXPECT_EQ(fake.maxStarted(), 1);
    EXPECT_TRUE(list.maximumHeld());
    EXPECT_TRUE(fake.queuedIds().empty());
    EXPECT_EQ(states(),
              (std::vector<TaskState>{TaskState::Running, TaskState::Waiting, TaskState::Waiting,
                                      TaskState::Waiting, TaskState::Waiting}));
    fake.report(c);  // late: it was sent back to wait
    EXPECT_EQ(list.tasks()[2].state, TaskState::Waiting);
    // Commands meanwhile act on the tasks as they are.
    list.pause({id(3)});
    list.setMaxRunning(4);  // held: not taken
    EXPECT_EQ(fake.maxStarted(), 1);
    fake.finish(item(1), Stopped);
    EXPECT_TRUE(list.maximumHeld());
    EXPECT_TRUE(fake.queuedIds().empty());
    fake.finish(c, Stopped);
    // Exactly the demoted ones have stopped: the waiting ones queue in list order.
    EXPECT_FALSE(list.maximumHeld());
    EXPECT_EQ(fake.busyIds(), std::vector<core::ItemId>{item(0)});
    EXPECT_EQ(fake.queuedIds(), (std::vector<core::ItemId>{item(1), item(2), item(4)}));
    EXPECT_EQ(list.tasks()[3].state, TaskState::Paused);
}

TEST_F(TaskListTest, LoweringEndsWhenADemotedTaskSucceedsInstead) {
    fake.setMaxStarted(2);
    addSingles({"a", "b", "c"});
    fake.report(item(0));
    fake.report(item(1));
    list.setMaxRunning(1);
    succeed(item(1));
    EXPECT_FALSE(list.maximumHeld());
    EXPECT_EQ(names(), (QStringList{"1 a", "3 c"}));
    EXPECT_EQ(fake.queuedIds(), std::vector<core::ItemId>{item(1)});
}

TEST_F(TaskListTest, ChangingTheMaximumWhileIdleOnlySetsIt) {
    addSingles({"a"});
    fake.finish(item(0), Failed);
    list.setMaxRunning(2);
    EXPECT_EQ(fake.maxStarted(), 2);
    EXPECT_FALSE(fake.isBusy());
}

TEST_F(TaskListTest, ThreadsAndPriorityChangeOnlyTasksThatMayTakeThem) {
    fake.setMaxStarted(1);
    addSingles({"a", "b", "c"});
    fake.report(item(0));
    fake.progress(item(0), 10, 1, 1);
    list.pause({id(0), id(1)});
    fake.finishStopped();
    fake.progress(item(0), 10, 1, 0);  // keeps its plan
    list.setThreads(7);
    list.setPriority(core::Priority::Higher);
    EXPECT_EQ(fake.item(item(0)).spec.threads, 5);
    EXPECT_EQ(fake.item(item(1)).spec.threads, 7);
    EXPECT_EQ(fake.item(item(0)).spec.priority, core::Priority::Higher);
}

// ---- Closing

TEST_F(TaskListTest, CloseWhileRunningFinishesAtTheLastCompletion) {
    fake.setMaxStarted(2);
    addSingles({"a", "b", "c"});
    fake.report(item(0));
    fake.write(item(0), "part");
    touch(path("1 a.flv.zoq.ctl"), "record");
    int stopped = 0;
    list.stopAll([&] { ++stopped; });
    EXPECT_TRUE(list.isClosing());
    fake.finish(item(0), Stopped);
    EXPECT_EQ(stopped, 0);
    // Nothing starts any more, whatever is asked.
    list.startAll();
    list.toggle(id(2));
    list.addParts({part("9", "z", flvs(1))}, options);
    fake.finishStopped();
    EXPECT_EQ(stopped, 1);
    EXPECT_FALSE(fake.isBusy());
    EXPECT_EQ(starts(item(2)), 1u);
    EXPECT_EQ(list.tasks().size(), 3u);
    list.deleteUnfinishedFiles();
    EXPECT_TRUE(files().isEmpty());
}

TEST_F(TaskListTest, CloseWhenIdleAnswersAtOnceAndEndsALowering) {
    int stopped = 0;
    list.stopAll([&] { ++stopped; });
    EXPECT_EQ(stopped, 1);

    fakes::FakeDownloader downloader;
    core::TaskList tasks(downloader);
    downloader.setMaxStarted(2);
    tasks.addParts({part("1", "a", flvs(1)), part("2", "b", flvs(1)), part("3", "c", flvs(1))},
                   options);
    downloader.report(1);
    downloader.report(2);
    tasks.setMaxRunning(1);
    tasks.stopAll([&] { ++stopped; });
    downloader.finishStopped();
    EXPECT_EQ(stopped, 2);
    EXPECT_FALSE(downloader.isBusy());
    EXPECT_TRUE(downloader.queuedIds().empty());
}

}  // namespace
