// The merge list over a hand-fired timer, with the built joiner or small stand-in scripts.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <unistd.h>
#include <vector>

#include "FakeDownloader.h"
#include "Flv.h"
#include "core/MergeList.h"

namespace {

using core::MergeList;
using Outcome = core::MergeList::Outcome;

QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(const QString& path, const QByteArray& data) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

bool writeScript(const QString& path, const QByteArray& body) {
    return writeFile(path, "#!/bin/sh\n" + body) &&
           QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::ExeOwner);
}

// Handles events until done() holds; the deadline only keeps a broken build from hanging.
template <typename Done>
bool settle(Done done) {
    QDeadlineTimer deadline(30000);
    while (!done() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

bool processGone(int pid) {
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

struct Finished {
    MergeList::Job job;
    Outcome outcome;
};

struct MergeFixture : ::testing::Test {
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        folder = dir.path() + '/';
        list.onFinished = [this](const MergeList::Job& job, Outcome outcome) {
            finished.push_back({job, outcome});
        };
    }

    // Writes the segments of a part; returns their bytes in order.
    std::vector<QByteArray> writeSegments(const QString& base, int n) {
        std::vector<QByteArray> written;
        for (int k = 1; k <= n; ++k) {
            written.push_back(QByteArray::fromStdString(site::flvSegment(k, n)));
            EXPECT_TRUE(writeFile(segment(base, n, k), written.back()));
        }
        return written;
    }
    QString segment(const QString& base, int n, int k) const {
        return folder + QStringLiteral("%1 %2-%3.flv").arg(base).arg(n).arg(k);
    }
    core::SegmentedPart part(const QString& base, int n) const { return {base, folder, n, {}, {}, {}}; }
    QStringList states() const {
        QStringList out;
        for (const MergeList::Job& job : list.jobs())
            out << job.base + (job.state == MergeList::State::Merging ? ":M" : ":W");
        return out;
    }

    QTemporaryDir dir;
    QTemporaryDir programDir;
    QString folder;
    QString joiner = QStringLiteral(JOINER_BUILD_DIR "/FlvBind.exe");
    fakes::FakeTimer timer;
    MergeList list{timer, [this] { return joiner; }};
    std::vector<Finished> finished;
};

// Jobs go in the order they came, one joiner at a time, each after the timer's pause; adding a
// job while the pause runs leaves it alone.
TEST_F(MergeFixture, OneAtATimeInOrderAfterThePause) {
    // Records each run and holds it until the test removes the gate.
    const QString log = programDir.path() + "/log";
    const QString gate = programDir.path() + "/gate";
    joiner = programDir.path() + "/join.sh";
    QByteArray script = "echo \"$1\" >> '" + log.toUtf8() + "'\n";
    script += "while [ -e '" + gate.toUtf8() + "' ]; do sleep 0.05; done\n";
    script += "printf FLV > \"$1\"\n";
    ASSERT_TRUE(writeScript(joiner, script));
    ASSERT_TRUE(writeFile(gate, {}));
    writeSegments("1 A", 2);
    writeSegments("2 B", 3);
    int changes = 0;
    list.onChanged = [&] { ++changes; };

    const MergeList::JobId a = list.add(part("1 A", 2));
    EXPECT_TRUE(timer.isActive());
    const MergeList::JobId b = list.add(part("2 B", 3));
    EXPECT_NE(a, b);
    EXPECT_EQ(timer.starts, 1);
    EXPECT_EQ(changes, 2);
    EXPECT_FALSE(list.isMerging());
    EXPECT_EQ(states(), (QStringList{"1 A:W", "2 B:W"}));

    timer.fire(true);
    EXPECT_TRUE(list.isMerging());
    EXPECT_EQ(states(), (QStringList{"1 A:M", "2 B:W"}));
    // A fire while a merge runs starts nothing more.
    timer.fire(true);
    EXPECT_EQ(states(), (QStringList{"1 A:M", "2 B:W"}));
    ASSERT_TRUE(settle([&] { return readFile(log).endsWith('\n'); }));
    // The joiner writes under a work name of the part's own, never straight to the final name.
    EXPECT_EQ(readFile(log), folder.toUtf8() + "1 A.flv.zoq\n");

    ASSERT_TRUE(QFile::remove(gate));
    ASSERT_TRUE(settle([&] { return !list.isMerging(); }));
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0].job.id, a);
    EXPECT_EQ(finished[0].outcome, Outcome::Joined);
    EXPECT_EQ(states(), QStringList{"2 B:W"});
    // The next one waits for the pause again.
    EXPECT_TRUE(timer.isActive());
    EXPECT_EQ(timer.starts, 2);
    EXPECT_FALSE(list.isMerging());

    timer.fire(true);
    EXPECT_EQ(states(), QStringList{"2 B:M"});
    ASSERT_TRUE(settle([&] { return !list.isMerging(); }));
    ASSERT_EQ(finished.size(), 2u);
    EXPECT_EQ(finished[1].job.id, b);
    EXPECT_EQ(finished[1].job.count, 3);
    EXPECT_TRUE(list.jobs().isEmpty());
    EXPECT_EQ(readFile(log),
              folder.toUtf8() + "1 A.flv.zoq\n" + folder.toUtf8() + "2 B.flv.zoq\n");
    EXPECT_EQ(finished[1].job.joined, folder + "2 B.flv");
    EXPECT_EQ(QDir(folder).entryList(QDir::Files), (QStringList{"1 A.flv", "2 B.flv"}));
}

enum class Damage {
    None,
    NotFlv,
    NoJoiner,
    ExitsZeroWithoutOutput,
    Killed,
    FailsPartWay,
    DiskFull,
    NameTaken
};

struct OutcomeCase {
    const char* name;
    Damage damage;
    Outcome outcome;
    merge::JoinFailure::Kind failure;
};

class MergeOutcome : public MergeFixture, public ::testing::WithParamInterface<OutcomeCase> {};

// The job leaves the list whatever the end; the segments go only when every one is joined.
TEST_P(MergeOutcome, SegmentsGoOnlyWhenJoined) {
    const OutcomeCase& c = GetParam();
    std::vector<QByteArray> segments = writeSegments("01 标题 \"x\" $y", 3);
    const QString base = QStringLiteral("01 标题 \"x\" $y");
    if (c.damage == Damage::NotFlv) {
        segments[1] = "not a video";
        ASSERT_TRUE(writeFile(segment(base, 3, 2), segments[1]));
    } else if (c.damage == Damage::NoJoiner) {
        joiner = programDir.path() + "/missing.exe";
    } else if (c.damage == Damage::ExitsZeroWithoutOutput) {
        joiner = programDir.path() + "/join.sh";
        ASSERT_TRUE(writeScript(joiner, "exit 0\n"));
    } else if (c.damage == Damage::Killed) {
        joiner = programDir.path() + "/join.sh";
        ASSERT_TRUE(writeScript(joiner, "printf joined > \"$1\"\nkill -KILL $$\n"));
    } else if (c.damage == Damage::FailsPartWay) {
        // Part of the output written, then the joiner's own failure.
        joiner = programDir.path() + "/join.sh";
        ASSERT_TRUE(writeScript(joiner, "printf FLVpartial > \"$1\"\nexit 3\n"));
    } else if (c.damage == Damage::DiskFull) {
        // The real joiner, its output on a device where every write finds the disk full.
        if (!QFileInfo(QStringLiteral("/dev/full")).isWritable()) GTEST_SKIP() << "no /dev/full";
        const QString real = joiner;
        joiner = programDir.path() + "/join.sh";
        ASSERT_TRUE(writeScript(joiner, "shift\nexec '" + real.toUtf8() + "' /dev/full \"$@\"\n"));
    } else if (c.damage == Damage::NameTaken) {
        ASSERT_TRUE(writeFile(folder + base + ".flv", "someone else's"));
    }
    list.add(part(base, 3));
    timer.fire(true);
    ASSERT_TRUE(settle([&] { return !list.isMerging(); }));
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0].outcome, c.outcome);
    EXPECT_EQ(finished[0].job.base, base);
    EXPECT_TRUE(list.jobs().isEmpty());
    EXPECT_TRUE(timer.isActive());
    for (int k = 1; k <= 3; ++k) {
        if (c.outcome == Outcome::Joined)
            EXPECT_FALSE(QFileInfo::exists(segment(base, 3, k))) << k;
        else
            EXPECT_EQ(readFile(segment(base, 3, k)), segments[size_t(k - 1)]) << k;
    }
    EXPECT_EQ(finished[0].job.failure.kind, c.failure);
    // Nothing is ever left under the part's name, or its work name, but a whole join.
    const QString final = folder + base + (c.damage == Damage::NameTaken ? "（1）.flv" : ".flv");
    EXPECT_FALSE(QFileInfo::exists(folder + base + ".flv.zoq"));
    EXPECT_FALSE(QFileInfo::exists(folder + base + ".flv.zoq.$$$"));
    if (c.outcome == Outcome::Joined) {
        EXPECT_EQ(finished[0].job.joined, final);
        std::vector<site::FlvTag> tags;
        EXPECT_TRUE(site::parseFlv(readFile(final).toStdString(), &tags));
    } else {
        EXPECT_FALSE(QFileInfo::exists(final));
    }
    if (c.damage == Damage::NameTaken) {
        EXPECT_EQ(readFile(folder + base + ".flv"), "someone else's");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ends, MergeOutcome,
    ::testing::Values(
        OutcomeCase{"Joined", Damage::None, Outcome::Joined, merge::JoinFailure::None},
        OutcomeCase{"NotFlv", Damage::NotFlv, Outcome::Failed, merge::JoinFailure::JoinerExit},
        OutcomeCase{"NoJoiner", Damage::NoJoiner, Outcome::NotStarted,
                    merge::JoinFailure::NotStarted},
        OutcomeCase{"NoOutput", Damage::ExitsZeroWithoutOutput, Outcome::Failed,
                    merge::JoinFailure::Incomplete},
        OutcomeCase{"Killed", Damage::Killed, Outcome::Failed, merge::JoinFailure::JoinerSignal},
        OutcomeCase{"FailsPartWay", Damage::FailsPartWay, Outcome::Failed,
                    merge::JoinFailure::JoinerExit},
        OutcomeCase{"DiskFull", Damage::DiskFull, Outcome::Failed, merge::JoinFailure::DiskFull},
        OutcomeCase{"NameTaken", Damage::NameTaken, Outcome::Joined, merge::JoinFailure::None}),
    [](const ::testing::TestParamInfo<OutcomeCase>& p) { return p.param.name; });

// A joiner that never ends by itself and leaves its pid beside it.
struct StuckJoiner : MergeFixture {
    void SetUp() override {
        MergeFixture::SetUp();
        joiner = programDir.path() + "/join.sh";
        pidFile = programDir.path() + "/joiner.pid";
        ASSERT_TRUE(writeScript(joiner, "echo $$ > '" + pidFile.toUtf8() + "'\nexec sleep 600\n"));
    }
    int startStuck() {
        timer.fire(true);
        int pid = 0;
        settle([&] { return (pid = readFile(pidFile).trimmed().toInt()) > 0; });
        return pid;
    }
    QString pidFile;
};

// The close ends our joiner, keeps the segments and the jobs as they were, starts nothing more,
// and reports idle only once the thread has ended.
TEST_F(StuckJoiner, ClosingEndsTheJoinerAndThenReportsIdle) {
    const std::vector<QByteArray> segments = writeSegments("1 A", 2);
    list.add(part("1 A", 2));
    list.add(part("2 B", 2));
    const int pid = startStuck();
    ASSERT_GT(pid, 0);

    int idle = 0;
    list.whenIdle([&] { ++idle; });
    EXPECT_EQ(idle, 0);
    list.setClosing();
    EXPECT_TRUE(list.isClosing());
    // The end is an event: nothing is reported from inside the call.
    EXPECT_EQ(idle, 0);
    ASSERT_TRUE(settle([&] { return idle > 0; }));
    EXPECT_EQ(idle, 1);
    EXPECT_FALSE(list.isMerging());
    EXPECT_TRUE(processGone(pid));
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0].outcome, Outcome::Closed);
    EXPECT_EQ(states(), (QStringList{"1 A:M", "2 B:W"}));
    for (int k = 1; k <= 2; ++k) EXPECT_EQ(readFile(segment("1 A", 2, k)), segments[size_t(k - 1)]);
    EXPECT_FALSE(QFileInfo::exists(folder + "1 A.flv.zoq"));
    EXPECT_FALSE(QFileInfo::exists(folder + "1 A.flv"));

    EXPECT_FALSE(timer.isActive());
    timer.fire(true);
    list.timeout();
    EXPECT_FALSE(list.isMerging());
    // Idle now: at once.
    list.whenIdle([&] { ++idle; });
    EXPECT_EQ(idle, 2);
}

// Ending the joiner from outside the close is a failed merge; the next one still follows.
TEST_F(StuckJoiner, TerminatedJoinerFailsAndTheNextFollows) {
    const std::vector<QByteArray> segments = writeSegments("1 A", 2);
    list.add(part("1 A", 2));
    list.add(part("2 B", 2));
    const int pid = startStuck();
    ASSERT_GT(pid, 0);
    list.terminateJoiner();
    ASSERT_TRUE(settle([&] { return !list.isMerging(); }));
    EXPECT_TRUE(processGone(pid));
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0].outcome, Outcome::Failed);
    EXPECT_EQ(states(), QStringList{"2 B:W"});
    EXPECT_TRUE(timer.isActive());
    for (int k = 1; k <= 2; ++k) EXPECT_EQ(readFile(segment("1 A", 2, k)), segments[size_t(k - 1)]);
}

// The joiner runs in a process group of its own: a Ctrl-C at the terminal reaches the program,
// which decides whether the join goes on.
TEST_F(StuckJoiner, TheJoinerIsOutOfTheTerminalsReach) {
    writeSegments("1 A", 2);
    list.add(part("1 A", 2));
    const int pid = startStuck();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(::getpgid(pid), pid);
    EXPECT_NE(::getpgid(pid), ::getpgrp());
    list.terminateJoiner();
    ASSERT_TRUE(settle([&] { return !list.isMerging(); }));
}

// Asked to stop starting, the list lets the running join finish and starts no other.
TEST_F(MergeFixture, StopStartingLetsTheRunningJoinFinish) {
    const QString gate = programDir.path() + "/gate";
    const QString started = programDir.path() + "/started";
    joiner = programDir.path() + "/join.sh";
    ASSERT_TRUE(writeScript(joiner, ": > '" + started.toUtf8() + "'\nwhile [ -e '" +
                                        gate.toUtf8() + "' ]; do sleep 0.05; done\n" +
                                        "printf FLV > \"$1\"\n"));
    ASSERT_TRUE(writeFile(gate, {}));
    writeSegments("1 A", 2);
    writeSegments("2 B", 2);
    list.add(part("1 A", 2));
    list.add(part("2 B", 2));
    timer.fire(true);
    ASSERT_TRUE(settle([&] { return QFileInfo::exists(started); }));
    list.stopStarting();
    int idle = 0;
    list.whenIdle([&] { ++idle; });
    ASSERT_TRUE(QFile::remove(gate));
    ASSERT_TRUE(settle([&] { return idle > 0; }));
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0].outcome, Outcome::Joined);
    EXPECT_EQ(readFile(folder + "1 A.flv"), "FLV");
    EXPECT_FALSE(timer.isActive());
    timer.fire(true);
    EXPECT_FALSE(list.isMerging());
    EXPECT_EQ(states(), QStringList{"2 B:W"});
}

// A list going away mid-merge takes its joiner along and calls nobody back.
TEST_F(StuckJoiner, DestroyedListEndsItsJoiner) {
    writeSegments("1 A", 2);
    auto own = std::make_unique<MergeList>(timer, [this] { return joiner; });
    bool called = false;
    own->onFinished = [&](const MergeList::Job&, Outcome) { called = true; };
    own->add(part("1 A", 2));
    timer.fire(true);
    int pid = 0;
    ASSERT_TRUE(settle([&] { return (pid = readFile(pidFile).trimmed().toInt()) > 0; }));
    own->whenIdle([&] { called = true; });
    own.reset();
    EXPECT_TRUE(processGone(pid));
    QCoreApplication::processEvents();
    EXPECT_FALSE(called);
    EXPECT_FALSE(timer.onTimeout);
    EXPECT_FALSE(QFileInfo::exists(folder + "1 A.flv.zoq"));
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
