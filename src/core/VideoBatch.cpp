#include "core/VideoBatch.h"

#include <algorithm>
#include <utility>

#include "core/Session.h"

namespace core {

VideoBatch::VideoBatch(Session& session, Downloader& requests) : session_(session) {
    resolver_ =
        std::make_unique<Resolver>(session.pages(), requests, session.site(), session.headers());
    resolver_->onListed = [this] { listed(); };
    resolver_->onIdle = [this] { resolved(); };
    resolver_->onStopped = [this] { notResolved(); };
    // A play request the downloader refused leaves its part without an address; the part is
    // counted with the others that have none.
    resolver_->onError = nullptr;
}

VideoBatch::~VideoBatch() {
    onProgress = nullptr;
    onFailed = nullptr;
    onFinished = nullptr;
    resolver_->onListed = nullptr;
    resolver_->onIdle = nullptr;
    resolver_->onStopped = nullptr;
    // The downloader of the requests may be gone already: the resolver's own end only lets go of
    // its page.
}

void VideoBatch::add(const QStringList& addresses, Kind kind, const Options& options) {
    if (addresses.isEmpty()) return;
    if (!running_) {
        running_ = true;
        stopped_ = false;
        position_ = -1;
        done_ = 0;
        total_ = 0;
        failures_.clear();
    }
    for (const QString& address : addresses) pending_.push_back(Entry{address, kind, options});
    total_ += int(addresses.size());
    if (onProgress) onProgress();
    next();
}

void VideoBatch::stop() {
    if (!running_) return;
    running_ = false;
    stopped_ = true;
    busy_ = false;
    pending_.clear();
    // Its requests still running end as stopped; nothing of them is queued.
    resolver_->abandon();
    if (onFinished) onFinished();
}

void VideoBatch::next() {
    // A video that ends inside resolve() (an address that is not the site's) asks for the next
    // one from within this loop; it is taken here rather than one call deeper.
    if (advancing_) {
        again_ = true;
        return;
    }
    advancing_ = true;
    do {
        again_ = false;
        startEntry();
    } while (again_);
    advancing_ = false;
}

void VideoBatch::startEntry() {
    if (!running_ || busy_) return;
    if (pending_.empty()) {
        running_ = false;
        if (onFinished) onFinished();
        return;
    }
    current_ = std::move(pending_.front());
    pending_.pop_front();
    ++position_;
    busy_ = true;
    resolver_->resolve(current_.address, current_.options.qualityIndex,
                       current_.options.numbersOnly);
}

void VideoBatch::listed() {
    if (!busy_ || current_.kind != Kind::Comments) return;
    // Comments need the parts' cids only: the play addresses are not asked for.
    const QList<PartRow> rows = resolver_->rows();
    resolver_->abandon();
    queueParts(rows);
    videoDone();
}

void VideoBatch::resolved() {
    if (!busy_ || current_.kind != Kind::Videos) return;
    queueParts(resolver_->rows());
    videoDone();
}

void VideoBatch::notResolved() {
    if (!busy_) return;
    VideoFailure failure;
    failure.cause = FailureCause::NotResolved;
    failure.stop = resolver_->stopReason();
    fail(std::move(failure));
    videoDone();
}

void VideoBatch::queueParts(const QList<PartRow>& rows) {
    VideoFailure refused;
    refused.cause = FailureCause::NotQueued;
    if (current_.kind == Kind::Comments) {
        CommentOptions options = current_.options.comments;
        // As for the parse list's rows: a number is as wide as the video's last one.
        options.rowCount = int(rows.size());
        try {
            if (!session_.queueComments(rows, options)) fail(refused);
        } catch (const core::DownloaderError& error) {
            refused.detail = QString::fromUtf8(error.what());
            fail(refused);
        }
        return;
    }

    const int without = int(std::count_if(rows.begin(), rows.end(),
                                          [](const PartRow& row) { return row.urls.isEmpty(); }));
    if (without < rows.size()) {
        const TaskList& tasks = session_.tasks();
        // The list takes nothing while a stop or a close is under way.
        if (tasks.isClosing() || tasks.isWaiting()) {
            fail(refused);
        } else {
            try {
                session_.addParts(rows, current_.options.tasks);
            } catch (const core::DownloaderError& error) {
                refused.detail = QString::fromUtf8(error.what());
                fail(refused);
            }
        }
    }
    if (without > 0) {
        VideoFailure failure;
        failure.cause = FailureCause::NoPlayAddress;
        failure.partsWithout = without;
        failure.parts = int(rows.size());
        fail(std::move(failure));
    }
}

void VideoBatch::fail(VideoFailure failure) {
    failure.position = position_;
    failure.address = current_.address;
    failures_.append(failure);
    if (onFailed) onFailed(failure);
}

void VideoBatch::videoDone() {
    if (!busy_) return;
    busy_ = false;
    ++done_;
    if (onProgress) onProgress();
    next();
}

}  // namespace core
