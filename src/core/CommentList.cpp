#include "core/CommentList.h"

#include <QBuffer>
#include <QByteArray>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>

#include "core/Endpoints.h"
#include "core/Inflate.h"
#include "core/Naming.h"
#include "engine/DataStream.h"

namespace comments {

QString FormatRowNumber(int count, int index) {
    return QString::number(index + 1).rightJustified(QString::number(count).size(),
                                                     QLatin1Char('0'));
}

}  // namespace comments

namespace core {

namespace {

const QString kXml = QStringLiteral(".xml");
// The subtitles made of a comment file later take its stem with this ending.
const QString kAss = QStringLiteral(".ass");

// A name taken by someone else between the reservation and the rename is tried again under the
// next free number; this many times in a row means something else is wrong.
constexpr int kNameAttempts = 100;

// Writes the whole document into the reserved file; 0, or the errno of the failure.
int writeAll(const QString& path, const QByteArray& bytes) {
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return errno;
    int failure = kdl::writeFully(fd, bytes);
    if (::close(fd) != 0 && !failure) failure = errno;
    return failure;
}

Failure inflateFailure(const comments::InflateOutcome& outcome) {
    switch (outcome.end) {
        case comments::InflateEnd::Complete:
            return {};
        case comments::InflateEnd::Cut:
            return {Failure::Kind::CutShort, 0, {}};
        case comments::InflateEnd::Corrupt:
            return {Failure::Kind::NotDeflate, 0, outcome.zlibMessage};
        case comments::InflateEnd::TooLarge:
            return {Failure::Kind::TooLarge, comments::kMaxCommentDocument, {}};
        case comments::InflateEnd::ReadFailed:
        case comments::InflateEnd::WriteFailed:
        case comments::InflateEnd::NoMemory:
            break;
    }
    // Only memory runs out between the in-memory buffers.
    return {Failure::Kind::WriteFailed, ENOMEM, {}};
}

}  // namespace

struct CommentList::Entry {
    CommentJob job;
    ItemId item = 0;
    // Started and not yet given back by the downloader (running, or queued behind its maximum).
    bool inDownloader = false;
    // The body of the current start; the downloader writes it, nobody else while it runs.
    core::MemoryBody buffer;
};

CommentList::CommentList(Downloader& downloader, Timer& limitTimer,
                         const resolve::SiteSettings& site, const HeaderLines* request)
    : downloader_(downloader), limitTimer_(limitTimer), site_(site), request_(request) {
    downloader_.onStatus = [this](ItemId item, core::ItemStatus status) {
        onStatus(item, status);
    };
    downloader_.onError = [this](ItemId item, const std::string& text, int code) {
        onError(item, text, code);
    };
    downloader_.onCompleted = [this](ItemId item) { onCompleted(item); };
    limitTimer_.onTimeout = [this] { stopAfterLimit(); };
}

CommentList::~CommentList() = default;

const CommentJob& CommentList::job(int index) const {
    return entries_.at(size_t(index))->job;
}

QList<CommentJob> CommentList::jobs() const {
    QList<CommentJob> out;
    out.reserve(qsizetype(entries_.size()));
    for (const auto& entry : entries_) out.append(entry->job);
    return out;
}

bool CommentList::busy() const {
    for (const auto& entry : entries_)
        if (entry->inDownloader) return true;
    return false;
}

int CommentList::indexOf(ItemId item) const {
    for (size_t i = 0; i < entries_.size(); ++i)
        if (entries_[i]->item == item) return int(i);
    return -1;
}

void CommentList::changed() {
    if (onChanged) onChanged();
}

QString CommentList::pathFor(const PartRow& row, const CommentOptions& options) {
    QString prefix;
    if (options.addNumber) {
        // A row whose play address failed shows "×"; comments need only its cid.
        const QString number =
            row.failed ? comments::FormatRowNumber(options.rowCount, row.index) : row.number;
        prefix = number + QLatin1Char(' ');
    }
    // Cut as the part's video names are cut, so that the two files keep the same name.
    QString stem = prefix + kdl::fitTitle(kdl::CleanFileName(row.name), kdl::utf8Bytes(prefix));
    // A title with nothing left would leave the ending alone, a hidden file.
    if (stem.isEmpty()) stem = QStringLiteral("_");
    return options.folder + stem + kXml;
}

QString CommentList::savedFile(const PartRow& row, const FolderFiles& folder, bool subtitles) {
    // Known by the part, whatever the names: the comments of two parts of one title take two
    // numbers in the order their answers came.
    const PartIdentity part = row.identity();
    return subtitles ? folder.find(FileKind::Subtitles, part, QStringLiteral("ass"))
                     : folder.find(FileKind::Comments, part, QStringLiteral("xml"));
}

bool CommentList::queueParts(const QList<PartRow>& rows, const CommentOptions& options) {
    if (stopping_) return false;
    for (const PartRow& row : rows) {
        const QString path = pathFor(row, options);
        auto entry = std::make_unique<Entry>();
        CommentJob job;
        job.id = ++lastId_;
        job.name = kdl::fileNamePart(path);
        job.cid = row.cid;
        // Comments are the part's whatever the quality: known by the video and content ID.
        job.identity = {row.video, row.cid, {}, 0, 1};
        job.path = path;
        entry->job = job;
        ItemSpec spec;
        spec.url = resolve::commentUrl(site_, row.cid).toStdString();
        spec.localFile = entry->job.path.toStdString();
        spec.threads = 1;
        spec.headers = request_;
        spec.body = &entry->buffer;
        entry->item = downloader_.add(spec);
        entries_.push_back(std::move(entry));
    }
    for (size_t i = 0; i < entries_.size(); ++i) entries_[i]->job.number = QString::number(i + 1);
    stoppedAfterLimit_ = false;
    // Jobs that ended are started again too, keeping the state they show until they run.
    startIdle(false);
    changed();
    return true;
}

bool CommentList::startAll() {
    if (stopping_) return false;
    if (entries_.empty()) return true;
    stoppedAfterLimit_ = false;
    startIdle(true);
    changed();
    return true;
}

void CommentList::startIdle(bool markWaiting) {
    // Jobs still in the downloader are running or queued already, which is all a start asks for;
    // the downloader would refuse them.
    for (const auto& entry : entries_) {
        if (entry->inDownloader) continue;
        if (markWaiting) {
            entry->job.state = CommentState::Waiting;
            entry->job.failure = {};
        }
        entry->buffer.clear();
        downloader_.start(entry->item);
        entry->inDownloader = true;
    }
}

void CommentList::stopAll(std::function<void()> whenStopped) {
    if (whenStopped) whenStopped_.push_back(std::move(whenStopped));
    if (stopping_) return;
    stopping_ = true;
    for (const auto& entry : entries_) {
        if (!entry->inDownloader) continue;
        downloader_.stop(entry->item);
        // A queued job leaves the queue at once, without a completion.
        if (!downloader_.isBusy(entry->item)) entry->inDownloader = false;
    }
    changed();
    finishStopIfIdle();
}

void CommentList::finishStopIfIdle() {
    if (!stopping_ || busy()) return;
    stopping_ = false;
    std::vector<CommentJob> stopped;
    for (const auto& entry : entries_) {
        CommentState& state = entry->job.state;
        if (state == CommentState::Waiting || state == CommentState::Fetching) {
            state = CommentState::Stopped;
            stopped.push_back(entry->job);
        }
    }
    changed();
    if (onEnded)
        for (const CommentJob& job : stopped) onEnded(job);
    const std::vector<std::function<void()>> callbacks = std::move(whenStopped_);
    whenStopped_.clear();
    for (const auto& callback : callbacks) callback();
}

void CommentList::clear(std::function<void()> whenCleared) {
    stopAll([this, whenCleared = std::move(whenCleared)] {
        for (const auto& entry : entries_) downloader_.remove(entry->item);
        entries_.clear();
        finished_.clear();
        changed();
        if (whenCleared) whenCleared();
    });
}

void CommentList::clearFinished() {
    finished_.clear();
    changed();
}

void CommentList::stopAfterLimit() {
    limitTimer_.stop();
    stoppedAfterLimit_ = true;
    stopAll();
}

void CommentList::onStatus(ItemId item, core::ItemStatus status) {
    const int index = indexOf(item);
    if (index < 0) return;
    CommentJob& job = entries_[size_t(index)]->job;
    CommentState& state = job.state;
    switch (status) {
        case core::ItemStatus::Unknown:
            state = CommentState::Waiting;
            break;
        case core::ItemStatus::Success:
            state = CommentState::Done;
            break;
        case core::ItemStatus::Failed:
            return;  // the error event has said why
        case core::ItemStatus::Errors:
            state = CommentState::Errors;
            break;
        case core::ItemStatus::Running:
            state = CommentState::Fetching;
            job.failure = {};
            break;
        case core::ItemStatus::Stopped:
            state = CommentState::Stopped;
            break;
    }
    changed();
}

void CommentList::onError(ItemId item, const std::string& text, int code) {
    const int index = indexOf(item);
    if (index < 0) return;
    CommentJob& job = entries_[size_t(index)]->job;
    CommentState& state = job.state;
    job.failure = {code >= 400 ? Failure::Kind::HttpStatus : Failure::Kind::Network, code,
                   QString::fromStdString(text)};
    if (code != 412) {
        state = CommentState::Failed;
        changed();
        return;
    }
    state = CommentState::Limited;
    // Armed once: a running timer is not pushed back by further refusals.
    if (stopOnLimit_ && !stoppedAfterLimit_ && !limitTimer_.isActive()) limitTimer_.start();
    changed();
}

void CommentList::onCompleted(ItemId item) {
    const int index = indexOf(item);
    if (index < 0) return;
    Entry& entry = *entries_[size_t(index)];
    entry.inDownloader = false;
    if (downloader_.lastStatus(item) != core::ItemStatus::Success) {
        // The job keeps what the other events said; its next start fetches the whole answer.
        entry.buffer.clear();
        const CommentJob ended = entry.job;
        changed();
        if (onEnded) onEnded(ended);
        finishStopIfIdle();
        return;
    }
    const Failure failure = save(entry);
    if (!failure) {
        const FinishedComment done{entry.job.name, entry.job.path};
        finished_.append(done);
        entries_.erase(entries_.begin() + index);
        downloader_.remove(item);
        changed();
        if (onSaved) onSaved(done.path);
    } else {
        entry.job.state = CommentState::NotSaved;
        entry.job.failure = failure;
        const CommentJob ended = entry.job;
        changed();
        if (onEnded) onEnded(ended);
    }
    finishStopIfIdle();
}

Failure CommentList::save(Entry& entry) {
    const std::string body = entry.buffer.data();
    entry.buffer.clear();
    // An answer that does not inflate to its end, or inflates to nothing, is no comment file:
    // nothing is written and the job stays for another start.
    if (body.empty()) return {Failure::Kind::Empty, 0, {}};
    QByteArray compressed;
    compressed.reserve(qsizetype(sizeof comments::kZlibHeader + body.size()));
    compressed.append(comments::kZlibHeader, sizeof comments::kZlibHeader);
    compressed.append(body.data(), qsizetype(body.size()));
    QByteArray plain;
    QBuffer source(&compressed);
    QBuffer destination(&plain);
    source.open(QIODevice::ReadOnly);
    destination.open(QIODevice::WriteOnly);
    comments::InflateOutcome outcome;
    if (!comments::InflateToStream(source, destination, comments::kMaxCommentDocument, &outcome))
        return inflateFailure(outcome);
    if (plain.isEmpty()) return {Failure::Kind::Empty, 0, {}};
    return writeFile(entry.job, plain);
}

// A file of the name is never replaced: it may hold the comments of another part that has the
// same title. The name is numbered on a collision as the video files are, with one number free
// for the document and for the subtitles that are made of it later.
Failure CommentList::writeFile(CommentJob& job, const QByteArray& document) {
    const QString folder = kdl::folderOf(job.path);
    const QString stem = kdl::withoutExtension(kdl::fileNamePart(job.path));
    const QString temporary = kXml + QLatin1String(kdl::kTempSuffix);
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        int error = 0;
        Provenance provenance{FileKind::Comments, job.identity, QStringLiteral("xml"),
                              originOf(resolve::commentUrl(site_, job.cid)), -1};
        kdl::NameReservation taken = kdl::reserveName(folder, stem, temporary, {kXml, kAss}, true,
                                                      &error, provenance.claim());
        if (!taken.valid()) {
            if (error == EEXIST) break;
            return {Failure::Kind::WriteFailed, error, {}};
        }
        if (const int failed = writeAll(taken.path(), document)) {
            taken.removeFile();
            return {Failure::Kind::WriteFailed, failed, {}};
        }
        provenance.size = document.size();
        writeProvenance(taken.fd(), provenance);
        const QString path = taken.stem() + kXml;
        if (kdl::renameNoReplace(taken.path(), path)) {
            taken.release();
            job.path = path;
            job.name = kdl::fileNamePart(path);
            return {};
        }
        const int failed = errno;
        taken.removeFile();
        // Taken since the reservation looked: the next reservation skips it.
        if (failed != EEXIST) return {Failure::Kind::WriteFailed, failed, {}};
    }
    return {Failure::Kind::NameTaken, 0, {}};
}

}  // namespace core
