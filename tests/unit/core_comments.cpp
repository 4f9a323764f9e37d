// The comment list over the scripted downloader and timer: every event order a test needs is
// chosen, not hoped for.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "FakeDownloader.h"
#include "core/CommentList.h"
#include "core/Endpoints.h"
#include "core/Inflate.h"

// Readable failures for names and paths.
inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}

using core::CommentList;
using core::CommentState;
using core::Failure;
using core::PartRow;

namespace core {
inline void PrintTo(const Failure& f, std::ostream* os) {
    *os << "{kind " << int(f.kind) << ", code " << f.code << ", \"" << f.detail.toStdString()
        << "\"}";
}
}  // namespace core

namespace {

const QByteArray kXml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><i><d p=\"1.5\">弹幕</d></i>";

// windowBits -15: raw deflate as the site sends it; 15: a whole zlib stream.
std::string deflated(const QByteArray& plain, int windowBits = -15) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY),
              Z_OK);
    std::string out(deflateBound(&z, uLong(plain.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    z.avail_in = uInt(plain.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Raw deflate of `size` zero bytes, made a piece at a time: about a thousandth of its size.
std::string deflatedZeros(qint64 size) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    const std::string zeros(1 << 20, '\0');
    std::string out;
    char piece[1 << 16];
    for (qint64 left = size; left >= 0;) {
        const uInt n = uInt(std::min<qint64>(left, qint64(zeros.size())));
        left -= n;
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
        z.avail_in = n;
        const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        int rc = Z_OK;
        do {
            z.next_out = reinterpret_cast<Bytef*>(piece);
            z.avail_out = sizeof piece;
            rc = deflate(&z, flush);
            out.append(piece, sizeof piece - z.avail_out);
        } while (z.avail_out == 0);
        if (flush == Z_FINISH) {
            EXPECT_EQ(rc, Z_STREAM_END);
            break;
        }
    }
    deflateEnd(&z);
    return out;
}

QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Rows numbered as a resolution numbers them.
QList<PartRow> partRows(int count) {
    QList<PartRow> rows;
    for (int i = 0; i < count; ++i) {
        PartRow row;
        row.index = i;
        row.number = comments::FormatRowNumber(count, i);
        row.name = QStringLiteral("Clip %1").arg(i + 1);
        row.cid = QString::number(5001 + i);
        rows.append(row);
    }
    return rows;
}

class CommentListTest : public testing::Test {
protected:
    CommentListTest() {
        site.ApiHost = QStringLiteral("http://api.test");
        list.onChanged = [this] { ++changes; };
        list.onSaved = [this](const QString& path) {
            // Told once the file is whole and its job has left the queue.
            EXPECT_EQ(readFile(path), kXml);
            for (const core::CommentJob& job : list.jobs()) EXPECT_NE(job.path, path);
            saved << path;
        };
    }

    core::CommentOptions options(bool addNumber = true, int rowCount = 0) const {
        return {dir.path() + QLatin1Char('/'), addNumber, rowCount};
    }
    // Queues count rows and hands back their items in job order.
    std::vector<core::ItemId> queue(int count) {
        EXPECT_TRUE(list.queueParts(partRows(count), options(true, count)));
        return items();
    }
    std::vector<core::ItemId> items() const {
        std::vector<core::ItemId> out;
        for (core::ItemId id : dl.ids())
            if (dl.item(id).spec.body) out.push_back(id);
        return out;
    }
    std::vector<CommentState> states() const {
        std::vector<CommentState> out;
        for (const core::CommentJob& job : list.jobs()) out.push_back(job.state);
        return out;
    }
    QStringList names() const {
        QStringList out;
        for (const core::CommentJob& job : list.jobs()) out << job.name;
        return out;
    }
    QStringList numbers() const {
        QStringList out;
        for (const core::CommentJob& job : list.jobs()) out << job.number;
        return out;
    }
    // A fetch that gets body through to the given end.
    void fetch(core::ItemId id, const std::string& body,
               core::ItemStatus end = core::ItemStatus::Success) {
        dl.report(id);
        dl.write(id, body);
        dl.finish(id, end);
    }

    QTemporaryDir dir;
    resolve::SiteSettings site;
    fakes::FakeDownloader dl;
    fakes::FakeTimer timer;
    CommentList list{dl, timer, site};
    QStringList saved;
    int changes = 0;
};

using W = CommentState;

TEST_F(CommentListTest, NamesNumbersAndItems) {
    QList<PartRow> rows = partRows(12);
    rows[2].failed = true;  // its play answer failed: "×" in the list, its number comes back
    rows[2].number.clear();
    rows[4].name = QStringLiteral("a/b:c|d?*\"<>\\e\t");
    rows[6].name = QStringLiteral("?*/\x1b");  // nothing left once cleaned
    const struct {
        bool addNumber;
        QString first, third, fifth, seventh;
    } cases[] = {
        {true, "01 Clip 1.xml", "03 Clip 3.xml", "05 abcde.xml", "07 .xml"},
        {false, "Clip 1.xml", "Clip 3.xml", "abcde.xml", "_.xml"},  // never a hidden file
    };
    for (const auto& c : cases) {
        fakes::FakeDownloader downloader;
        fakes::FakeTimer limit;
        CommentList comments(downloader, limit, site);
        ASSERT_TRUE(comments.queueParts(rows, options(c.addNumber, 12)));
        ASSERT_EQ(comments.count(), 12);
        EXPECT_EQ(comments.job(0).name, c.first);
        EXPECT_EQ(comments.job(2).name, c.third);
        EXPECT_EQ(comments.job(4).name, c.fifth);
        EXPECT_EQ(comments.job(6).name, c.seventh);
        EXPECT_EQ(comments.job(11).number, QStringLiteral("12"));
        for (int i = 0; i < 12; ++i) {
            const core::CommentJob& job = comments.job(i);
            EXPECT_EQ(job.state, W::Waiting);
            EXPECT_EQ(job.path, dir.path() + "/" + job.name);
            EXPECT_EQ(job.cid, rows[i].cid);
        }
        // One item each, started in list order, fetched into memory over one connection.
        const std::vector<core::ItemId> ids = downloader.ids();
        ASSERT_EQ(ids.size(), 12u);
        for (int i = 0; i < 12; ++i) {
            const fakes::FakeItem& item = downloader.item(ids[size_t(i)]);
            EXPECT_EQ(item.spec.url, resolve::commentUrl(site, rows[i].cid).toStdString());
            EXPECT_EQ(item.spec.localFile, comments.job(i).path.toStdString());
            EXPECT_EQ(item.spec.threads, 1);
            EXPECT_NE(item.spec.body, nullptr);
            EXPECT_EQ(item.starts, 1);
            EXPECT_EQ(downloader.calls[size_t(12 + i)], "start " + std::to_string(ids[size_t(i)]));
        }
    }
}

// Rows leave by success only; the numbers keep their gaps until the next queueing renumbers, and
// a queueing that adds nothing still starts the jobs that ended.
TEST_F(CommentListTest, RenumberingAndQueueingTwice) {
    const auto ids = queue(3);
    fetch(ids[0], deflated(kXml));
    fetch(ids[1], "", core::ItemStatus::Errors);
    EXPECT_EQ(numbers(), (QStringList{"2", "3"}));

    EXPECT_TRUE(list.queueParts({}, options()));
    EXPECT_EQ(numbers(), (QStringList{"1", "2"}));
    EXPECT_EQ(dl.item(ids[1]).starts, 2);  // ended: started again
    EXPECT_EQ(dl.item(ids[2]).starts, 1);  // still running: left alone
    EXPECT_EQ(states(), (std::vector<W>{W::Errors, W::Waiting}));

    // The same part again: another job and item for the same file.
    EXPECT_TRUE(list.queueParts(partRows(3).mid(2, 1), options(true, 3)));
    EXPECT_EQ(names(), (QStringList{"2 Clip 2.xml", "3 Clip 3.xml", "3 Clip 3.xml"}));
    EXPECT_EQ(numbers(), (QStringList{"1", "2", "3"}));
    EXPECT_EQ(items().size(), 3u);
    EXPECT_NE(list.job(1).id, list.job(2).id);
}

TEST_F(CommentListTest, StatesThroughEveryEvent) {
    const std::string refused = "Failed to connect to api.test port 80: Connection refused";
    const Failure none;
    const struct {
        const char* name;
        std::function<void(fakes::FakeDownloader&, core::ItemId)> events;
        W state;
        Failure failure;  // the cause the job carries
    } cases[] = {
        {"running", [](auto& d, auto id) { d.report(id); }, W::Fetching, none},
        {"refused",
         [](auto& d, auto id) { d.report(id), d.error(id, "", 412); },
         W::Limited,
         {Failure::Kind::HttpStatus, 412, ""}},
        {"refused, ended",
         [](auto& d, auto id) { d.report(id), d.error(id, "", 412), d.finish(id, core::ItemStatus::Failed); },
         W::Limited,
         {Failure::Kind::HttpStatus, 412, ""}},
        {"other failure, ended",
         [](auto& d, auto id) {
             d.report(id), d.error(id, "HTTP error 404", 404), d.finish(id, core::ItemStatus::Failed);
         },
         W::Failed,
         {Failure::Kind::HttpStatus, 404, "HTTP error 404"}},
        {"no connection, ended",
         [&](auto& d, auto id) {
             d.report(id), d.error(id, refused, 0), d.finish(id, core::ItemStatus::Failed);
         },
         W::Failed,
         {Failure::Kind::Network, 0, QString::fromStdString(refused)}},
        {"errors after a failed connection",
         [&](auto& d, auto id) {
             d.report(id), d.error(id, refused, 0), d.finish(id, core::ItemStatus::Errors);
         },
         W::Errors,
         {Failure::Kind::Network, 0, QString::fromStdString(refused)}},
        {"errors", [](auto& d, auto id) { d.report(id), d.finish(id, core::ItemStatus::Errors); }, W::Errors,
         none},
        {"stopped", [](auto& d, auto id) { d.report(id), d.finish(id, core::ItemStatus::Stopped); },
         W::Stopped, none},
        {"fetched, not yet saved",
         [](auto& d, auto id) { d.report(id), d.onStatus(id, core::ItemStatus::Success); }, W::Done, none},
        {"failed, then running again",
         [](auto& d, auto id) {
             d.report(id), d.error(id, "", 404), d.finish(id, core::ItemStatus::Failed);
             d.start(id), d.report(id);
         },
         W::Fetching, none},
    };
    for (const auto& c : cases) {
        fakes::FakeDownloader downloader;
        fakes::FakeTimer limit;
        CommentList comments(downloader, limit, site);
        comments.setStopOnLimit(false);
        comments.queueParts(partRows(1), options());
        c.events(downloader, downloader.ids().front());
        ASSERT_EQ(comments.count(), 1) << c.name;
        EXPECT_EQ(comments.job(0).state, c.state) << c.name;
        EXPECT_EQ(comments.job(0).failure, c.failure) << c.name;
    }
}

// An answer is fetched into memory, inflated behind the added header and saved whole. A file of
// that name stays as it is: the comments take the next number, and the finished list and the
// saved call name the file written.
TEST_F(CommentListTest, SavedAnswerLeavesTheQueue) {
    const auto ids = queue(2);
    const QString queued = list.job(0).path;
    QFile inTheWay(queued);
    ASSERT_TRUE(inTheWay.open(QIODevice::WriteOnly));
    inTheWay.write(QByteArray(5000, 'z'));
    inTheWay.close();
    const QString first = dir.path() + QStringLiteral("/1 Clip 1（1）.xml");

    fetch(ids[0], deflated(kXml));
    EXPECT_EQ(readFile(queued), QByteArray(5000, 'z'));
    EXPECT_EQ(readFile(first), kXml);
    EXPECT_EQ(saved, QStringList{first});
    ASSERT_EQ(list.finished().size(), 1);
    EXPECT_EQ(list.finished()[0].name, QStringLiteral("1 Clip 1（1）.xml"));
    EXPECT_EQ(list.finished()[0].path, first);
    EXPECT_FALSE(dl.exists(ids[0]));
    ASSERT_EQ(list.count(), 1);
    EXPECT_EQ(list.job(0).name,
              QStringLiteral("2 Clip 2.xml"));  // the other job keeps its own item
    EXPECT_EQ(list.job(0).number, QStringLiteral("2"));

    list.clearFinished();
    EXPECT_TRUE(list.finished().isEmpty());
    EXPECT_EQ(list.count(), 1);
    EXPECT_EQ(readFile(first), kXml);
}

// What cannot be saved is no comment file: the job shows "转存失败", nothing is written, and the
// next start fetches the whole answer again and saves it.
TEST_F(CommentListTest, UnsavableAnswerIsFetchedAgain) {
    const std::string whole = deflated(kXml);
    const struct {
        const char* name;
        std::string body;
        Failure::Kind kind;
        long long code = 0;
        bool removeFolder = false;
    } cases[] = {
        {"whole zlib stream", deflated(kXml, 15), Failure::Kind::NotDeflate},
        {"empty body", "", Failure::Kind::Empty},
        {"plain xml", kXml.toStdString(), Failure::Kind::NotDeflate},
        {"raw deflate of nothing", deflated(QByteArray()), Failure::Kind::Empty},
        {"deflate stream cut short", whole.substr(0, whole.size() - 1), Failure::Kind::CutShort},
        // Inflates far beyond what is held in memory.
        {"deflate bomb", deflatedZeros(comments::kMaxCommentDocument + 1), Failure::Kind::TooLarge,
         comments::kMaxCommentDocument},
        {"folder gone", whole, Failure::Kind::WriteFailed, ENOENT, true},
    };
    for (const auto& c : cases) {
        QTemporaryDir folder;
        fakes::FakeDownloader downloader;
        fakes::FakeTimer limit;
        CommentList comments(downloader, limit, site);
        QStringList told;
        comments.onSaved = [&](const QString& path) { told << path; };
        const QString sub = folder.path() + "/sub/";
        ASSERT_TRUE(QDir().mkpath(sub));
        comments.queueParts(partRows(1), {sub, false, 1});
        const core::ItemId id = downloader.ids().front();
        if (c.removeFolder) {
            ASSERT_TRUE(QDir(sub).removeRecursively());
        }
        downloader.report(id);
        downloader.write(id, c.body);
        downloader.finish(id, core::ItemStatus::Success);

        ASSERT_EQ(comments.count(), 1) << c.name;
        EXPECT_EQ(comments.job(0).state, W::NotSaved) << c.name;
        EXPECT_EQ(comments.job(0).failure.kind, c.kind) << c.name;
        EXPECT_EQ(comments.job(0).failure.code, c.code) << c.name;
        EXPECT_TRUE(comments.finished().isEmpty()) << c.name;
        EXPECT_TRUE(told.isEmpty()) << c.name;
        EXPECT_FALSE(QFile::exists(comments.job(0).path)) << c.name;
        EXPECT_TRUE(QDir(sub).entryList(QDir::Files | QDir::Hidden).isEmpty()) << c.name;

        ASSERT_TRUE(QDir().mkpath(sub));
        ASSERT_TRUE(comments.startAll());
        EXPECT_EQ(comments.job(0).state, W::Waiting) << c.name;
        EXPECT_FALSE(comments.job(0).failure) << c.name;
        EXPECT_EQ(downloader.item(id).starts, 2) << c.name;
        // Only the new answer is in the buffer.
        downloader.report(id);
        downloader.write(id, deflated(kXml));
        downloader.finish(id, core::ItemStatus::Success);
        EXPECT_EQ(comments.count(), 0) << c.name;
        EXPECT_EQ(told, QStringList{sub + "Clip 1.xml"}) << c.name;
        EXPECT_EQ(readFile(sub + "Clip 1.xml"), kXml) << c.name;
    }
}

// A comment file never replaces a file: it takes the first number free for its ".xml" and for the
// ".ass" that its subtitles are written as later. The leftover of an ended run's save is taken
// over.
TEST_F(CommentListTest, NumberedOnACollisionWithOneNumberForDocumentAndSubtitles) {
    const struct {
        const char* name;
        QStringList present;
        QString written;
    } cases[] = {
        {"free", {}, "Clip 1.xml"},
        {"document there", {"Clip 1.xml"}, "Clip 1（1）.xml"},
        {"subtitles there", {"Clip 1.ass"}, "Clip 1（1）.xml"},
        {"first number half taken", {"Clip 1.xml", "Clip 1（1）.ass"}, "Clip 1（2）.xml"},
        {"leftover of an ended save", {"Clip 1.xml.zoq"}, "Clip 1.xml"},
        {"leftover beside a document", {"Clip 1.xml", "Clip 1（1）.xml.zoq"}, "Clip 1（1）.xml"},
        // Without this part's claim on it, a leftover is someone else's: left as it is.
        {"someone else's leftover", {"Clip 1.xml.zoq!"}, "Clip 1（1）.xml"},
    };
    for (const auto& c : cases) {
        QTemporaryDir folder;
        QStringList expected{c.written};
        for (QString name : c.present) {
            // "!": a leftover that is not ours.
            const bool foreign = name.endsWith('!');
            if (foreign) name.chop(1);
            QFile file(folder.filePath(name));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(name.toUtf8());
            if (!name.endsWith(".zoq") || foreign) expected << name;
            if (name.endsWith(".zoq") && !foreign) {
                const PartRow row = partRows(1)[0];
                const core::Provenance work{core::FileKind::Comments,
                                            {row.video, row.cid, {}, 0, 1}, "xml", {}, -1};
                ASSERT_EQ(core::writeClaim(file.handle(), work.claim()), 0);
            }
        }
        fakes::FakeDownloader downloader;
        fakes::FakeTimer limit;
        CommentList comments(downloader, limit, site);
        QStringList told;
        comments.onSaved = [&](const QString& path) { told << path; };
        comments.queueParts(partRows(1), {folder.path() + "/", false, 1});
        const core::ItemId id = downloader.ids().front();
        downloader.report(id);
        downloader.write(id, deflated(kXml));
        downloader.finish(id, core::ItemStatus::Success);

        const QString path = folder.filePath(c.written);
        EXPECT_EQ(comments.count(), 0) << c.name;
        ASSERT_EQ(comments.finished().size(), 1) << c.name;
        EXPECT_EQ(comments.finished()[0].name, c.written) << c.name;
        EXPECT_EQ(comments.finished()[0].path, path) << c.name;
        EXPECT_EQ(told, QStringList{path}) << c.name;
        EXPECT_EQ(readFile(path), kXml) << c.name;
        for (QString name : c.present) {
            if (name.endsWith('!')) name.chop(1);
            if (!name.endsWith(".zoq") || c.present.contains(name + '!')) {
                EXPECT_EQ(readFile(folder.filePath(name)), name.toUtf8()) << c.name;
            }
        }
        expected.sort();
        EXPECT_EQ(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden, QDir::Name), expected)
            << c.name;
    }
}

// Two parts of the same title: each keeps its own comments, one number apart.
TEST_F(CommentListTest, PartsOfTheSameNameKeepTheirOwnFiles) {
    QList<PartRow> rows = partRows(2);
    rows[1].name = rows[0].name;
    list.onSaved = [this](const QString& path) { saved << path; };
    ASSERT_TRUE(list.queueParts(rows, options(false, 2)));
    EXPECT_EQ(names(), (QStringList{"Clip 1.xml", "Clip 1.xml"}));
    const QByteArray second = "<?xml version=\"1.0\"?><i><d p=\"2.5\">second part</d></i>";
    const auto ids = items();
    fetch(ids[1], deflated(second));
    fetch(ids[0], deflated(kXml));

    const QString first = dir.path() + "/Clip 1.xml";
    const QString other = dir.path() + QStringLiteral("/Clip 1（1）.xml");
    EXPECT_EQ(saved, (QStringList{first, other}));
    EXPECT_EQ(readFile(first), second);
    EXPECT_EQ(readFile(other), kXml);
    ASSERT_EQ(list.finished().size(), 2);
    EXPECT_EQ(list.finished()[1].name, QStringLiteral("Clip 1（1）.xml"));
    EXPECT_EQ(list.finished()[1].path, other);
}

// A failed start throws its buffer away: the next start does not append to a part of an answer.
TEST_F(CommentListTest, FailedFetchStartsOverFromNothing) {
    const auto ids = queue(1);
    const std::string body = deflated(kXml);
    fetch(ids[0], body.substr(0, body.size() / 2), core::ItemStatus::Errors);
    ASSERT_TRUE(list.startAll());
    fetch(ids[0], body);
    EXPECT_EQ(list.count(), 0);
    EXPECT_EQ(readFile(dir.path() + "/1 Clip 1.xml"), kXml);
}

// "全部开始下载" restarts only the jobs the downloader has given back, whatever they show; the
// ones running or queued go on (the downloader would refuse them).
TEST_F(CommentListTest, StartAllRestartsOnlyEndedJobs) {
    dl.setMaxStarted(2);
    const auto ids = queue(4);  // two run, two queued
    dl.report(ids[0]);
    dl.error(ids[0], "", 404);  // shown before its completion
    dl.report(ids[1]);
    dl.finish(ids[1], core::ItemStatus::Errors);  // gives its place to the third
    ASSERT_EQ(dl.queuedIds(), std::vector<core::ItemId>{ids[3]});
    dl.calls.clear();

    ASSERT_TRUE(list.startAll());
    EXPECT_EQ(dl.calls, std::vector<std::string>{"start " + std::to_string(ids[1])});
    EXPECT_EQ(states(), (std::vector<W>{W::Failed, W::Waiting, W::Waiting, W::Waiting}));

    dl.finish(ids[0], core::ItemStatus::Failed);
    ASSERT_TRUE(list.startAll());
    EXPECT_EQ(dl.item(ids[0]).starts, 2);
    EXPECT_EQ(list.job(0).state, W::Waiting);
}

// A stop ends when the downloader has given back every job; a success crossing it is saved, a
// queued job leaves at once, and starts are refused meanwhile.
TEST_F(CommentListTest, StopCrossingACompletion) {
    dl.setMaxStarted(2);
    const auto ids = queue(3);
    dl.report(ids[0]);
    dl.report(ids[1]);
    dl.write(ids[0], deflated(kXml));
    int stopped = 0;
    list.stopAll([&] { ++stopped; });
    EXPECT_TRUE(list.stopping());
    EXPECT_EQ(stopped, 0);
    EXPECT_TRUE(dl.queuedIds().empty());

    dl.calls.clear();
    EXPECT_FALSE(list.startAll());
    EXPECT_FALSE(list.queueParts(partRows(1), options()));
    EXPECT_TRUE(dl.calls.empty());
    EXPECT_EQ(list.count(), 3);

    dl.finish(ids[0], core::ItemStatus::Success);  // got its answer before the stop reached it
    EXPECT_EQ(saved.size(), 1);
    EXPECT_TRUE(list.stopping());
    dl.finishStopped();
    EXPECT_FALSE(list.stopping());
    EXPECT_EQ(stopped, 1);
    EXPECT_EQ(states(), (std::vector<W>{W::Stopped, W::Stopped}));
    EXPECT_FALSE(list.busy());

    ASSERT_TRUE(list.startAll());
    EXPECT_EQ(states(), (std::vector<W>{W::Waiting, W::Waiting}));
}

// Only waiting and fetching jobs become "停止"; with nothing running a stop is over at once.
TEST_F(CommentListTest, StopLeavesEndedJobsAlone) {
    const auto ids = queue(4);
    fetch(ids[0], "", core::ItemStatus::Errors);
    dl.report(ids[1]);
    dl.error(ids[1], "", 412);
    dl.finish(ids[1], core::ItemStatus::Failed);
    fetch(ids[2], "not deflate");
    int stopped = 0;
    list.stopAll([&] { ++stopped; });
    dl.finishStopped();
    EXPECT_EQ(stopped, 1);
    EXPECT_EQ(states(), (std::vector<W>{W::Errors, W::Limited, W::NotSaved, W::Stopped}));

    list.stopAll([&] { ++stopped; });
    EXPECT_EQ(stopped, 2);
    EXPECT_FALSE(list.stopping());
    EXPECT_FALSE(list.stoppedAfterLimit());
}

// The site's refusal arms the limit stop once; when it has run, refusals arm nothing until a
// start clears it. Without the option the other jobs go on.
TEST_F(CommentListTest, LimitStopArmedOnce) {
    const auto ids = queue(4);
    for (core::ItemId id : ids) dl.report(id);
    dl.error(ids[0], "", 412);
    dl.finish(ids[0], core::ItemStatus::Failed);
    EXPECT_TRUE(timer.active);
    dl.error(ids[1], "", 412);
    EXPECT_EQ(timer.starts, 1);  // not pushed back

    timer.fire(true);
    EXPECT_TRUE(list.stoppedAfterLimit());
    EXPECT_TRUE(list.stopping());
    dl.error(ids[2], "", 412);  // refused while stopping
    EXPECT_FALSE(timer.active);
    dl.finishStopped();
    EXPECT_FALSE(list.stopping());
    EXPECT_EQ(states(), (std::vector<W>{W::Limited, W::Stopped, W::Stopped, W::Stopped}));
    dl.error(ids[3], "", 412);
    EXPECT_EQ(timer.starts, 1);

    // A queueing clears it, even one that adds nothing; so does "全部开始下载".
    ASSERT_TRUE(list.queueParts({}, options()));
    EXPECT_FALSE(list.stoppedAfterLimit());
    dl.report(ids[0]);
    dl.error(ids[0], "", 412);
    EXPECT_EQ(timer.starts, 2);
    timer.fire(true);
    dl.finishStopped();
    EXPECT_TRUE(list.stoppedAfterLimit());
    ASSERT_TRUE(list.startAll());
    EXPECT_FALSE(list.stoppedAfterLimit());
}

TEST_F(CommentListTest, LimitWithoutStopLetsTheOthersGoOn) {
    list.setStopOnLimit(false);
    const auto ids = queue(2);
    dl.report(ids[0]);
    dl.report(ids[1]);
    dl.error(ids[0], "", 412);
    dl.finish(ids[0], core::ItemStatus::Failed);
    EXPECT_FALSE(timer.active);
    dl.write(ids[1], deflated(kXml));
    dl.finish(ids[1], core::ItemStatus::Success);
    EXPECT_EQ(states(), std::vector<W>{W::Limited});
    EXPECT_EQ(saved.size(), 1);
}

// The limit stop running out during the user's stop joins it: one stop, both told.
TEST_F(CommentListTest, LimitStopDuringAStopJoinsIt) {
    const auto ids = queue(2);
    dl.report(ids[0]);
    dl.report(ids[1]);
    dl.error(ids[0], "", 412);
    int stopped = 0;
    list.stopAll([&] { ++stopped; });
    timer.fire(true);
    EXPECT_TRUE(list.stopping());
    EXPECT_TRUE(list.stoppedAfterLimit());
    dl.finishStopped();
    EXPECT_EQ(stopped, 1);
    EXPECT_FALSE(list.stopping());
    EXPECT_EQ(std::count(dl.calls.begin(), dl.calls.end(), "stop " + std::to_string(ids[1])), 1);
}

// Emptying waits for the stop: no running item is removed, the lists empty when it is over, and
// saved files stay.
TEST_F(CommentListTest, ClearDuringAStop) {
    const auto ids = queue(3);
    fetch(ids[0], deflated(kXml));
    dl.report(ids[1]);
    dl.report(ids[2]);
    list.stopAll();
    int cleared = 0;
    list.clear([&] { ++cleared; });  // throws in the fake if a busy item were removed
    EXPECT_EQ(list.count(), 2);
    EXPECT_EQ(cleared, 0);

    dl.finish(ids[1], core::ItemStatus::Stopped);
    EXPECT_EQ(list.count(), 2);
    dl.finish(ids[2], core::ItemStatus::Stopped);
    EXPECT_EQ(cleared, 1);
    EXPECT_EQ(list.count(), 0);
    EXPECT_TRUE(list.finished().isEmpty());
    EXPECT_TRUE(dl.ids().empty());
    EXPECT_FALSE(list.stopping());
    EXPECT_EQ(readFile(saved.value(0)), kXml);

    // Nothing running: at once, and the list takes new jobs.
    list.clear([&] { ++cleared; });
    EXPECT_EQ(cleared, 2);
    EXPECT_TRUE(list.queueParts(partRows(1), options()));
    EXPECT_EQ(list.job(0).number, QStringLiteral("1"));
}

// The view hears of every change it has to paint, including the start and end of a stop.
TEST_F(CommentListTest, ChangesAreTold) {
    const auto ids = queue(1);
    const struct {
        const char* name;
        std::function<void()> step;
    } steps[] = {
        {"running", [&] { dl.report(ids[0]); }},
        {"stop asked", [&] { list.stopAll(); }},
        {"stopped", [&] { dl.finishStopped(); }},
        {"started", [&] { list.startAll(); }},
        {"saved", [&] { fetch(ids[0], deflated(kXml)); }},
        {"finished list emptied", [&] { list.clearFinished(); }},
    };
    for (const auto& s : steps) {
        const int before = changes;
        s.step();
        EXPECT_GT(changes, before) << s.name;
    }
}

}  // namespace
