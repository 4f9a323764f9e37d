// The session's batch of videos: each page resolved in turn on the batch's own resolver (the
// parse list's rows and requests untouched), every part queued as tasks or comment files, a
// failing video told with its cause while the others go on, and a stop, by hand or by the
// session's shutdown, that ends it mid-way.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QSet>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "FakeDownloader.h"
#include "EventWait.h"
#include "core/Session.h"
#include "site/Answers.h"
#include "site/Catalogue.h"
#include "site/StandInSite.h"

namespace {

using Batch = core::VideoBatch;
using State = core::Resolver::State;

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

using testsupport::waitFor;

int segmentsOf(std::int64_t aid) {
    int count = 0;
    for (const site::ExpectedRow& row : site::expectedRows(*site::findCatalogueEntry(aid)))
        count += row.segments;
    return count;
}

class BatchTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        site_ = new site::StandInSite;
        ASSERT_TRUE(site_->start());
    }
    static void TearDownTestSuite() {
        delete site_;
        site_ = nullptr;
    }

    BatchTest() {
        site_->clearFaults();
        site_->resetCounters();
        core::SessionParts parts;
        auto make = [](fakes::FakeDownloader*& kept) {
            auto fake = std::make_unique<fakes::FakeDownloader>();
            kept = fake.get();
            return fake;
        };
        parts.videos = make(videos_);
        parts.requests = make(parseRequests_);
        parts.comments = make(comments_);
        parts.uploaderRequests = make(uploaderRequests_);
        parts.batchRequests = make(requests_);
        parts.mergeDelay = std::make_unique<fakes::FakeTimer>();
        parts.limitTimer = std::make_unique<fakes::FakeTimer>();
        core::SessionSettings settings;
        settings.site.WebHost = q(site_->webHost());
        settings.site.ApiHost = q(site_->apiHost());
        settings.site.InterfaceHost = q(site_->interfaceHost());
        settings.site.SpaceHost = q(site_->spaceHost());
        settings.maxTasks = 0;
        settings.joinerPath = [] { return QStringLiteral("/nonexistent/joiner"); };
        session_ = std::make_unique<core::Session>(settings, std::move(parts));

        options_.qualityIndex = 1;  // 720p
        options_.tasks.folder = dir_.path() + QLatin1Char('/');
        options_.tasks.threads = 4;
        options_.comments.folder = options_.tasks.folder;
        options_.comments.addNumber = true;

        Batch& batch = session_->batch();
        batch.onProgress = [this] {
            progress_.push_back({session_->batch().done(), session_->batch().total()});
        };
        batch.onFailed = [this](const Batch::VideoFailure& failure) {
            failures_.push_back(failure);
        };
        batch.onFinished = [this] { ++finished_; };
    }

    QString address(std::int64_t aid) const {
        return q(site_->webHost()) + QStringLiteral("/video/av%1").arg(aid);
    }
    Batch& batch() { return session_->batch(); }
    // The current video's page is in and its play requests are out.
    bool requesting() { return batch().resolver().state() == State::Requesting; }
    // Answers the current video's play requests in order; the row numbered `failing` (from 0)
    // fails instead.
    void answerPlay(int failing = -1) {
        const QList<core::PartRow> rows = batch().resolver().rows();
        const std::vector<core::ItemId> ids = requests_->busyIds();
        ASSERT_EQ(int(ids.size()), rows.size());
        for (int i = 0; i < rows.size(); ++i) {
            requests_->report(ids[i]);
            if (i == failing) {
                requests_->finish(ids[i], core::ItemStatus::Failed);
                continue;
            }
            requests_->write(ids[i],
                             site::playInfo(rows[i].cid.toStdString(), 64, "http://seg.example"));
            requests_->finish(ids[i], core::ItemStatus::Success);
        }
    }
    QSet<QString> taskCids() const {
        QSet<QString> cids;
        for (const core::Task& task : session_->tasks().tasks()) cids.insert(task.cid);
        return cids;
    }

    static site::StandInSite* site_;
    QTemporaryDir dir_;
    fakes::FakeDownloader* videos_ = nullptr;
    fakes::FakeDownloader* parseRequests_ = nullptr;
    fakes::FakeDownloader* comments_ = nullptr;
    fakes::FakeDownloader* uploaderRequests_ = nullptr;
    fakes::FakeDownloader* requests_ = nullptr;
    std::unique_ptr<core::Session> session_;
    Batch::Options options_;

    std::vector<std::pair<int, int>> progress_;
    std::vector<Batch::VideoFailure> failures_;
    int finished_ = 0;
};

site::StandInSite* BatchTest::site_ = nullptr;

// Four videos in turn: every part with a play address becomes tasks with the command's settings;
// a page the site does not have and a part whose play answer failed are told with their causes,
// and the videos after them are queued all the same. The parse list keeps its rows, and none of
// its requests is used.
TEST_F(BatchTest, QueuesEveryPartOfEachVideoInTurnAndGoesOnAfterAFailure) {
    core::PartRow parsed;
    parsed.number = QStringLiteral("1");
    parsed.name = QStringLiteral("kept");
    parsed.cid = QStringLiteral("5");
    session_->resolver().adopt({parsed});

    batch().add({address(site::kAidThreeParts), address(site::kAidUnknown),
                 address(site::kAidOnePart), address(site::kAidEmptyPartName)},
                Batch::Kind::Videos, options_);
    EXPECT_TRUE(batch().running());
    EXPECT_EQ(progress_, (std::vector<std::pair<int, int>>{{0, 4}}));

    ASSERT_TRUE(waitFor([this] { return requesting(); }));
    for (core::ItemId id : requests_->busyIds())
        EXPECT_NE(requests_->item(id).spec.url.find("qn=64"), std::string::npos);
    answerPlay();
    EXPECT_EQ(int(session_->tasks().tasks().size()), segmentsOf(site::kAidThreeParts));

    // The unknown page fails; the one-part video after it is fetched without a word from us.
    ASSERT_TRUE(waitFor([this] { return batch().done() == 2 && requesting(); }));
    answerPlay();
    ASSERT_TRUE(waitFor([this] { return batch().done() == 3 && requesting(); }));
    answerPlay(1);

    EXPECT_FALSE(batch().running());
    EXPECT_FALSE(batch().stopped());
    EXPECT_EQ(finished_, 1);
    EXPECT_EQ(progress_,
              (std::vector<std::pair<int, int>>{{0, 4}, {1, 4}, {2, 4}, {3, 4}, {4, 4}}));

    ASSERT_EQ(failures_.size(), 2u);
    EXPECT_EQ(failures_[0].position, 1);
    EXPECT_EQ(failures_[0].address, address(site::kAidUnknown));
    EXPECT_EQ(failures_[0].cause, Batch::FailureCause::NotResolved);
    EXPECT_EQ(failures_[0].stop.cause, core::Resolver::StopCause::PageNotFetched);
    EXPECT_EQ(failures_[0].stop.failure.kind, core::Failure::Kind::HttpStatus);
    EXPECT_EQ(failures_[0].stop.failure.code, 404);
    EXPECT_EQ(failures_[1].position, 3);
    EXPECT_EQ(failures_[1].cause, Batch::FailureCause::NoPlayAddress);
    EXPECT_EQ(failures_[1].partsWithout, 1);
    EXPECT_EQ(failures_[1].parts, 2);
    EXPECT_EQ(batch().failures().size(), 2);

    // Every segment of every part that got its address, with the command's folder and
    // connections.
    const auto rows = [](std::int64_t aid) {
        return site::expectedRows(*site::findCatalogueEntry(aid));
    };
    QSet<QString> cids;
    for (std::int64_t aid : {site::kAidThreeParts, site::kAidOnePart})
        for (const site::ExpectedRow& row : rows(aid)) cids.insert(q(row.cid));
    cids.insert(q(rows(site::kAidEmptyPartName).at(0).cid));
    EXPECT_EQ(taskCids(), cids);
    EXPECT_EQ(int(session_->tasks().tasks().size()),
              segmentsOf(site::kAidThreeParts) + segmentsOf(site::kAidOnePart) + 1);
    for (const core::Task& task : session_->tasks().tasks()) {
        EXPECT_TRUE(task.tempFile.startsWith(options_.tasks.folder)) << task.tempFile.toStdString();
        EXPECT_EQ(videos_->item(session_->tasks().itemOf(task.id)).spec.threads, 4);
    }

    ASSERT_EQ(session_->resolver().rows().size(), 1);
    EXPECT_EQ(session_->resolver().rows()[0].name, "kept");
    EXPECT_TRUE(parseRequests_->calls.empty());
    EXPECT_TRUE(requests_->ids().empty());
}

// Comments need no play address: each video's parts become comment files as soon as its page is
// read, numbered as wide as that video's own list, and no play request is made. Videos added
// while the batch runs come after the ones it has.
TEST_F(BatchTest, QueuesCommentFilesWithoutAskingForPlayAddresses) {
    batch().add({address(site::kAidThreeParts), address(site::kAidNoList)}, Batch::Kind::Comments,
                options_);
    batch().add({address(site::kAidTwelveParts)}, Batch::Kind::Comments, options_);
    EXPECT_EQ(progress_, (std::vector<std::pair<int, int>>{{0, 2}, {0, 3}}));
    ASSERT_TRUE(waitFor([this] { return !batch().running(); }));

    EXPECT_TRUE(requests_->ids().empty());
    EXPECT_TRUE(requests_->calls.empty());
    const QList<core::CommentJob>& jobs = session_->comments().jobs();
    ASSERT_EQ(jobs.size(), 3 + 12);
    EXPECT_TRUE(jobs[0].name.startsWith(QStringLiteral("1 ")));
    EXPECT_TRUE(jobs[2].name.startsWith(QStringLiteral("3 ")));
    EXPECT_TRUE(jobs[3].name.startsWith(QStringLiteral("01 ")));
    EXPECT_TRUE(jobs[14].name.startsWith(QStringLiteral("12 ")));
    for (const core::CommentJob& job : jobs) {
        EXPECT_TRUE(job.path.startsWith(options_.comments.folder));
        EXPECT_TRUE(job.name.endsWith(QStringLiteral(".xml")));
    }
    ASSERT_EQ(failures_.size(), 1u);
    EXPECT_EQ(failures_[0].position, 1);
    EXPECT_EQ(failures_[0].stop.cause, core::Resolver::StopCause::NoVideoInfo);
    EXPECT_EQ(finished_, 1);
    EXPECT_EQ(progress_.back(), (std::pair<int, int>{3, 3}));
}

// Stopped while its second video waits for its play answers (by hand, or by the session's
// shutdown), or while its page is on its way: that video's requests are stopped and nothing of
// it is queued, the third page is never asked for, and a new batch begins afresh.
TEST_F(BatchTest, AStopEndsTheBatchMidWay) {
    enum class How { ByHand, ByShutdown, WhileFetching };
    // The shutdown comes last: it leaves the session closed.
    for (How how : {How::ByHand, How::WhileFetching, How::ByShutdown}) {
        SCOPED_TRACE(int(how));
        site_->resetCounters();
        progress_.clear();
        failures_.clear();
        finished_ = 0;
        const int tasksBefore = int(session_->tasks().tasks().size());

        batch().add({address(site::kAidOnePart), address(site::kAidThreeParts),
                     address(site::kAidTwelveParts)},
                    Batch::Kind::Videos, options_);
        ASSERT_TRUE(waitFor([this] { return requesting(); }));
        answerPlay();
        const int queued = tasksBefore + segmentsOf(site::kAidOnePart);
        ASSERT_EQ(int(session_->tasks().tasks().size()), queued);

        bool shutDown = false;
        if (how == How::WhileFetching) {
            batch().stop();
            ASSERT_TRUE(waitFor([this] { return !session_->pages().isBusy(); }));
        } else {
            ASSERT_TRUE(waitFor([this] { return requesting(); }));
            const std::vector<core::ItemId> outstanding = requests_->busyIds();
            ASSERT_EQ(outstanding.size(), 3u);
            if (how == How::ByHand)
                batch().stop();
            else
                session_->shutdown(core::Session::Shutdown::Interrupt,
                                   [&shutDown] { shutDown = true; });
            for (core::ItemId id : outstanding) EXPECT_TRUE(requests_->item(id).stopAsked);
            requests_->finishStopped();
        }

        EXPECT_FALSE(batch().running());
        EXPECT_TRUE(batch().stopped());
        EXPECT_EQ(finished_, 1);
        EXPECT_EQ(batch().done(), 1);
        EXPECT_EQ(batch().total(), 3);
        EXPECT_TRUE(failures_.empty());
        EXPECT_TRUE(requests_->ids().empty());
        EXPECT_EQ(int(session_->tasks().tasks().size()), queued);
        EXPECT_EQ(site_->requestCount("/video/av" + std::to_string(site::kAidTwelveParts)), 0);

        if (how == How::ByShutdown) {
            videos_->finishStopped();
            comments_->finishStopped();
            EXPECT_TRUE(shutDown);
            continue;
        }
        // The next batch starts from nothing.
        batch().add({address(site::kAidOnePart)}, Batch::Kind::Comments, options_);
        EXPECT_EQ(progress_.back(), (std::pair<int, int>{0, 1}));
        EXPECT_FALSE(batch().stopped());
        ASSERT_TRUE(waitFor([this] { return !batch().running(); }));
        EXPECT_EQ(batch().done(), 1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
