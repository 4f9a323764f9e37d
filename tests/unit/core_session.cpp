// The session over scripted downloaders and hand-fired timers: a finished part goes to its join
// without a front end carrying it, every outcome comes as a typed event, and both shutdowns end
// on the downloaders' own completions.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <vector>

#include "FakeDownloader.h"
#include "core/Session.h"

namespace {

using core::ItemStatus::Failed;
using core::ItemStatus::Success;

core::PartRow part(const QString& number, const QString& name, const QStringList& urls,
                   const QString& cid = QStringLiteral("77")) {
    core::PartRow row;
    row.number = number;
    row.name = name;
    row.urls = urls;
    row.cid = cid;
    return row;
}

QStringList addresses(int count, const QString& ending = QStringLiteral(".flv")) {
    QStringList urls;
    for (int i = 1; i <= count; ++i)
        urls << QStringLiteral("http://h/v-%1%2?e=x").arg(i).arg(ending);
    return urls;
}

class SessionTest : public ::testing::Test {
protected:
    SessionTest() {
        core::SessionParts parts;
        auto videos = std::make_unique<fakes::FakeDownloader>();
        auto requests = std::make_unique<fakes::FakeDownloader>();
        auto comments = std::make_unique<fakes::FakeDownloader>();
        auto uploaderRequests = std::make_unique<fakes::FakeDownloader>();
        auto mergeDelay = std::make_unique<fakes::FakeTimer>();
        auto limitTimer = std::make_unique<fakes::FakeTimer>();
        videos_ = videos.get();
        comments_ = comments.get();
        uploaderRequests_ = uploaderRequests.get();
        mergeDelay_ = mergeDelay.get();
        parts.videos = std::move(videos);
        parts.requests = std::move(requests);
        parts.comments = std::move(comments);
        parts.uploaderRequests = std::move(uploaderRequests);
        parts.mergeDelay = std::move(mergeDelay);
        parts.limitTimer = std::move(limitTimer);
        core::SessionSettings settings;
        settings.maxTasks = 0;
        // No join is started by these tests; a joiner that is asked for anyway fails loudly.
        settings.joinerPath = [] { return QStringLiteral("/nonexistent/joiner"); };
        session_ = std::make_unique<core::Session>(settings, std::move(parts));

        options_.folder = dir_.path() + QLatin1Char('/');
        QObject::connect(session_.get(), &core::Session::taskFinished,
                         [this](const core::Task& task) { finished_ << task.finalFile(); });
        QObject::connect(session_.get(), &core::Session::taskFailed,
                         [this](const core::Task& task) { failed_.push_back(task); });
        QObject::connect(session_.get(), &core::Session::joinQueued,
                         [this](const core::MergeList::Job& job) { queued_.push_back(job); });
        QObject::connect(session_.get(), &core::Session::partNotJoinable,
                         [this](const core::SegmentedPart& p, core::NotJoinable why) {
                             declined_.push_back({p, why});
                         });
        QObject::connect(session_.get(), &core::Session::commentsFailed,
                         [this](const core::CommentJob& job) { commentFailures_.push_back(job); });
    }

    core::TaskId taskId(int index) const {
        return session_->tasks().tasks().at(std::size_t(index)).id;
    }
    core::ItemId item(int index) const { return session_->tasks().itemOf(taskId(index)); }
    void run(core::ItemId id) {
        videos_->report(id);
        videos_->write(id, "data");
    }
    void succeed(core::ItemId id) {
        run(id);
        videos_->finish(id, Success);
    }
    void shutDownDuringALookup(core::Session::Shutdown how);
    QStringList files() const { return QDir(dir_.path()).entryList(QDir::Files, QDir::Name); }
    QString path(const QString& name) const { return dir_.filePath(name); }

    QTemporaryDir dir_;
    fakes::FakeDownloader* videos_ = nullptr;
    fakes::FakeDownloader* comments_ = nullptr;
    fakes::FakeDownloader* uploaderRequests_ = nullptr;
    fakes::FakeTimer* mergeDelay_ = nullptr;
    std::unique_ptr<core::Session> session_;
    core::TaskOptions options_;

    QStringList finished_;
    std::vector<core::Task> failed_;
    std::vector<core::MergeList::Job> queued_;
    struct Declined {
        core::SegmentedPart part;
        core::NotJoinable why;
    };
    std::vector<Declined> declined_;
    std::vector<core::CommentJob> commentFailures_;
};

// The last segment to arrive hands its part to the merge list, with the files in segment order,
// however the segments finished; the merge countdown starts.
TEST_F(SessionTest, AFinishedPartGoesToItsJoin) {
    session_->addParts({part("1", "one", addresses(1)), part("2", "two", addresses(3))}, options_);
    ASSERT_EQ(session_->tasks().tasks().size(), 4u);
    const core::ItemId items[] = {item(0), item(1), item(2), item(3)};
    succeed(items[3]);
    succeed(items[0]);
    succeed(items[2]);
    EXPECT_TRUE(queued_.empty());
    succeed(items[1]);

    EXPECT_EQ(finished_, (QStringList{path("2 two 3-3.flv"), path("1 one.flv"),
                                      path("2 two 3-2.flv"), path("2 two 3-1.flv")}));
    ASSERT_EQ(queued_.size(), 1u);
    EXPECT_EQ(queued_[0].base, "2 two");
    EXPECT_EQ(queued_[0].segments,
              (QStringList{path("2 two 3-1.flv"), path("2 two 3-2.flv"), path("2 two 3-3.flv")}));
    ASSERT_EQ(session_->merges().jobs().size(), 1);
    EXPECT_EQ(session_->merges().jobs()[0].id, queued_[0].id);
    EXPECT_TRUE(mergeDelay_->active);
    EXPECT_TRUE(declined_.empty());
    EXPECT_TRUE(session_->tasks().tasks().empty());
}

// Kept as MP4, a one-segment FLV part goes to its remux once saved and a segment does not; kept
// as FLV, nothing is remuxed. The fake's bytes are no video: the remux fails and keeps the file.
TEST_F(SessionTest, ASavedOneSegmentPartGoesToItsRemux) {
    std::vector<core::RemuxList::Job> remuxQueued;
    std::vector<core::RemuxList::Outcome> remuxEnded;
    QObject listening;  // the connections end before the locals they write into
    QObject::connect(session_.get(), &core::Session::remuxQueued, &listening,
                     [&](const core::RemuxList::Job& job) { remuxQueued.push_back(job); });
    QObject::connect(session_.get(), &core::Session::remuxEnded, &listening,
                     [&](const core::RemuxList::Job& job, core::RemuxList::Outcome o) {
                         EXPECT_EQ(job.failure.kind, remux::RemuxFailure::Unreadable);
                         remuxEnded.push_back(o);
                     });
    session_->addParts({part("1", "one", addresses(1)), part("2", "two", addresses(2)),
                        part("3", "three", addresses(1))},
                       options_);
    succeed(item(0));  // "1 one", kept as FLV
    EXPECT_TRUE(remuxQueued.empty());

    session_->setFormat(remux::Format::Mp4);
    succeed(item(0));  // "2 two 2-1": a segment
    succeed(item(1));  // "3 three": a one-segment part
    succeed(item(0));  // "2 two 2-2": its part goes to its join, not to a remux
    ASSERT_EQ(remuxQueued.size(), 1u);
    EXPECT_EQ(remuxQueued[0].source, path("3 three.flv"));
    EXPECT_EQ(remuxQueued[0].format, remux::Format::Mp4);
    EXPECT_EQ(queued_.size(), 1u);
    EXPECT_FALSE(session_->settled());
    // Events are handled until the remux has ended; the deadline only keeps a broken build from
    // hanging.
    const QDeadlineTimer deadline(60000);
    while (remuxEnded.empty() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_EQ(remuxEnded, std::vector<core::RemuxList::Outcome>{core::RemuxList::Outcome::Failed});
    EXPECT_EQ(files(), (QStringList{"1 one.flv", "2 two 2-1.flv", "2 two 2-2.flv", "3 three.flv"}));
}

// A part whose segments were all saved but cannot be joined says why and queues nothing.
TEST_F(SessionTest, APartThatCannotBeJoinedSaysWhy) {
    struct Case {
        const char* name;
        bool merge;
        QString ending;
        bool deleteLast;  // the last segment is deleted after it was saved
        core::NotJoinable why;
    } cases[] = {
        {"merging off", false, ".flv", false, core::NotJoinable::MergeOff},
        {"not flv", true, ".mp4", false, core::NotJoinable::NotFlv},
        // The check of every segment's file must reach the last one.
        {"last segment deleted", true, ".flv", true, core::NotJoinable::SegmentMissing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        declined_.clear();
        queued_.clear();
        QDir(dir_.path()).removeRecursively();
        QDir().mkpath(dir_.path());
        session_->setAutoMerge(c.merge);
        session_->addParts({part("1", c.name, addresses(2, c.ending))}, options_);
        const auto tasks = session_->tasks().tasks();
        ASSERT_EQ(tasks.size(), 2u);
        const core::ItemId first = session_->tasks().itemOf(tasks[0].id);
        const core::ItemId second = session_->tasks().itemOf(tasks[1].id);
        succeed(second);
        if (c.deleteLast) {
            ASSERT_TRUE(QFile::remove(tasks[1].finalFile()));
        }
        succeed(first);
        EXPECT_TRUE(queued_.empty());
        EXPECT_TRUE(session_->merges().jobs().isEmpty());
        ASSERT_EQ(declined_.size(), 1u);
        EXPECT_EQ(declined_[0].why, c.why);
        EXPECT_EQ(declined_[0].part.count, 2);
    }
}

// A failed task comes as an event with its typed cause and the downloader's words, and stays
// listed.
TEST_F(SessionTest, AFailedTaskIsToldWithItsCause) {
    using Kind = core::Failure::Kind;
    const struct {
        std::string text;
        int code;
        Kind kind;
    } cases[] = {
        {"HTTP error 404", 404, Kind::HttpStatus},
        {"Time-out: no answer for 5000 ms", 0, Kind::TimedOut},
        {"Failed to connect to 127.0.0.1 port 9 after 0 ms: Connection refused", 0,
         Kind::ConnectionRefused},
        {"Could not resolve host: nowhere.invalid", 0, Kind::HostNotFound},
        {"SSL certificate problem: self-signed certificate", 0, Kind::TlsVerification},
        {"Cannot write the data: No space left on device", 0, Kind::WriteFailed},
        {"The connection closed before all data arrived", 0, Kind::Network},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        failed_.clear();
        session_->addParts({part("1", "one", addresses(1))}, options_);
        const core::TaskId id = session_->tasks().tasks().back().id;
        const core::ItemId itemId = session_->tasks().itemOf(id);
        run(itemId);
        videos_->error(itemId, c.text, c.code);
        videos_->finish(itemId, Failed);
        ASSERT_EQ(failed_.size(), 1u);
        EXPECT_EQ(failed_[0].id, id);
        EXPECT_EQ(failed_[0].failure, core::TaskFailure::Transfer);
        EXPECT_EQ(failed_[0].transfer.kind, c.kind);
        EXPECT_EQ(failed_[0].transfer.code, c.code);
        EXPECT_EQ(failed_[0].error.toStdString(), c.text);
        ASSERT_NE(session_->tasks().find(id), nullptr);
        EXPECT_EQ(session_->tasks().find(id)->state, core::TaskState::Failed);
    }
    EXPECT_TRUE(finished_.isEmpty());
    EXPECT_TRUE(session_->settled());
}

// An interrupt stops like a pause: the partial file stays for a later run; the end comes once the
// running transfer has let go of it.
TEST_F(SessionTest, AnInterruptKeepsUnfinishedFiles) {
    session_->addParts({part("1", "one", addresses(1))}, options_);
    run(item(0));
    bool done = false, closing = false;
    QObject listening;  // the connection ends before the local it writes into
    QObject::connect(session_.get(), &core::Session::closing, &listening, [&] { closing = true; });
    session_->shutdown(core::Session::Shutdown::Interrupt, [&] { done = true; });
    EXPECT_TRUE(session_->shuttingDown());
    EXPECT_FALSE(done);
    videos_->finishStopped();
    EXPECT_TRUE(done);
    EXPECT_FALSE(closing);
    EXPECT_EQ(files(), QStringList{"1 one.flv.zoq"});
    EXPECT_FALSE(videos_->isBusy());
}

// A close deletes the unfinished download files, empties the comment lists without telling their
// stopped jobs as failures, and ends after the last completion.
TEST_F(SessionTest, ACloseTidiesAndEndsAfterTheLastCompletion) {
    session_->addParts({part("1", "one", addresses(1))}, options_);
    run(item(0));
    core::CommentOptions commentOptions;
    commentOptions.folder = options_.folder;
    ASSERT_TRUE(session_->queueComments({part("1", "one", {}, "5")}, commentOptions));
    ASSERT_EQ(comments_->busyIds().size(), 1u);
    comments_->report(comments_->busyIds()[0]);

    bool done = false, closing = false;
    QObject listening;  // the connection ends before the local it writes into
    QObject::connect(session_.get(), &core::Session::closing, &listening, [&] { closing = true; });
    session_->shutdown(core::Session::Shutdown::Close, [&] { done = true; });
    // A second ask while the first runs changes nothing.
    session_->shutdown(core::Session::Shutdown::Interrupt, [] { ADD_FAILURE(); });
    EXPECT_FALSE(closing);
    videos_->finishStopped();
    EXPECT_TRUE(closing);
    EXPECT_FALSE(done);
    EXPECT_TRUE(files().isEmpty());
    comments_->finishStopped();
    EXPECT_TRUE(done);
    EXPECT_EQ(session_->comments().count(), 0);
    EXPECT_TRUE(commentFailures_.empty());
}

// Either shutdown ends only once an uploader lookup's requests have ended too: afterwards no
// downloader of the session runs anything, so destroying it has nothing to wait for.
void SessionTest::shutDownDuringALookup(core::Session::Shutdown how) {
    session_->uploaders().lookUp(QStringLiteral("42"), core::UploaderLookup::Order::Time);
    ASSERT_FALSE(uploaderRequests_->busyIds().empty());
    bool done = false;
    session_->shutdown(how, [&] { done = true; });
    EXPECT_FALSE(done);
    uploaderRequests_->finishStopped();
    EXPECT_TRUE(done);
    EXPECT_FALSE(uploaderRequests_->isBusy());
}

TEST_F(SessionTest, ACloseEndsAfterTheUploaderRequests) {
    shutDownDuringALookup(core::Session::Shutdown::Close);
}

TEST_F(SessionTest, AnInterruptEndsAfterTheUploaderRequests) {
    shutDownDuringALookup(core::Session::Shutdown::Interrupt);
}

// A comment download refused by the site is told as a failure with its state and status.
TEST_F(SessionTest, ACommentFailureIsTold) {
    core::CommentOptions commentOptions;
    commentOptions.folder = options_.folder;
    ASSERT_TRUE(session_->queueComments({part("1", "one", {}, "5")}, commentOptions));
    const core::ItemId id = comments_->busyIds().at(0);
    comments_->report(id);
    comments_->error(id, "HTTP error 412", 412);
    comments_->finish(id, Failed);
    ASSERT_EQ(commentFailures_.size(), 1u);
    EXPECT_EQ(commentFailures_[0].state, core::CommentState::Limited);
    EXPECT_EQ(commentFailures_[0].failure.code, 412);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
