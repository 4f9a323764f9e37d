/*
 * Runs a lookup as a chain of callbacks: lookUp() queues the statistics and asks for page 1,
 * firstPageArrived() reads the stated count and queues the further pages, and requestCompleted()
 * files each answer until finishIfDone() lets assemble() build the list. Downloader requests live
 * in requests_, keyed by their ID, and carry the number of the lookup that asked them. The front
 * end's callbacks may begin another lookup from within, so code that goes on after one first
 * compares its saved number with lookup_. Stopping uses the same completion path and ends in
 * finishStop().
 */
#include "core/UploaderLookup.h"

#include <algorithm>

#include "core/Endpoints.h"
#include "core/Resolver.h"

namespace core {

EngineSettings uploaderRequestSettings() {
    return siteEngineSettings(10, 3, 1000);
}

QList<UploaderVideo> listedVideos(const QString& answer, uploader::ListingShape shape, int page) {
    QList<UploaderVideo> videos;
    const QList<uploader::VideoRow> rows = uploader::readVideoRows(answer, shape);
    videos.reserve(rows.size());
    // The page is the caller's and the position is the row's index in the answer; neither is read
    // from the row itself.
    for (int i = 0; i < rows.size(); ++i) videos.append({rows[i].aid, rows[i].title, page, i});
    return videos;
}

UploaderLookup::UploaderLookup(kdl::HttpClient& pages, Downloader& requests,
                               const resolve::SiteSettings& site, const HeaderLines* headers)
    : pages_(pages), downloader_(requests), site_(site), headers_(headers) {
    downloader_.onStatus = [this](ItemId id, core::ItemStatus status) {
        // The answer's buffer is attached when the transfer starts, before any byte of it.
        if (status != core::ItemStatus::Running) return;
        const auto it = requests_.find(id);
        // A repeated Running status keeps the first buffer, because the downloader already holds a
        // pointer to it.
        if (it == requests_.end() || it->second.answer) return;
        it->second.answer = std::make_unique<core::MemoryBody>();
        downloader_.setBody(id, it->second.answer.get());
    };
    downloader_.onError = [this](ItemId id, const std::string& error, int code) {
        const auto it = requests_.find(id);
        if (it == requests_.end()) return;
        // The error is only stored here; requestCompleted() reports it if the request ends without
        // success. A code of 404 becomes HttpStatus, a code of 0 becomes Network.
        it->second.failure = {code >= 400 ? Failure::Kind::HttpStatus : Failure::Kind::Network,
                              code, QString::fromStdString(error)};
    };
    downloader_.onCompleted = [this](ItemId id) { requestCompleted(id); };
}

UploaderLookup::~UploaderLookup() {
    // The callback of page 1 captures this, so its request must not outlive the object.
    pages_.cancel(page_);
}

QList<UploaderLookup::Request> UploaderLookup::requests() const {
    QList<Request> list;
    for (const auto& entry : requests_) list.append(entry.second.request);
    return list;
}

void UploaderLookup::setState(State state) {
    if (state_ == state) return;
    state_ = state;
    if (onStateChanged) onStateChanged(state);
}

void UploaderLookup::fail(FailureCause cause, const Failure& failure) {
    if (onFailed) onFailed(LookupFailure{cause, failure});
}

// Built from shape_, order_ and mid_, which must be set first. After the change to the other
// listing the same call yields that listing's address.
QString UploaderLookup::listingUrl(int page) const {
    const QString number = QString::number(page);
    const QString order =
        order_ == Order::Time ? QStringLiteral("pubdate") : QStringLiteral("click");
    return shape_ == uploader::ListingShape::Search
               ? resolve::searchListingUrl(site_, number, order, mid_)
               : resolve::submissionListingUrl(site_, number, order, mid_);
}

void UploaderLookup::lookUp(const QString& mid, Order order) {
    if (closed_ || state_ == State::Stopping) return;
    // Raising the number first makes answers of earlier lookups stale before their pages are
    // stopped below.
    const int lookup = ++lookup_;
    pages_.cancel(page_);
    page_ = 0;
    dropPagesOfEarlierLookups();
    pagesPending_ = false;
    answers_.clear();
    videos_.clear();
    statistics_ = {};
    statedCount_ = 0;
    listingRead_ = false;
    pagesAsked_ = 0;
    if (onCleared) onCleared();
    if (!current(lookup)) return;

    // Checked after the clearing, so an empty ID still drops the earlier lookup and its results,
    // while mid_, order_ and shape_ keep their old values.
    if (mid.isEmpty()) {
        setState(State::Idle);
        if (current(lookup)) fail(FailureCause::EmptyId, {});
        return;
    }
    mid_ = mid;
    order_ = order;
    // Each lookup tries this listing first, even if the one before had to change to the other.
    shape_ = uploader::ListingShape::Search;
    setState(State::FirstPage);
    if (!current(lookup)) return;

    // The statistics go first and come in whenever they come, also after the list is complete.
    const std::pair<RequestKind, QString> statistics[] = {
        {RequestKind::Relation, resolve::relationStatUrl(site_, mid)},
        {RequestKind::UpStat, resolve::upStatUrl(site_, mid)},
        {RequestKind::Account, resolve::accountInfoUrl(site_, mid)},
    };
    // A refused statistics request does not end the lookup; the loop is left only if onFailed
    // began another one.
    for (const auto& [kind, url] : statistics)
        if (!queue(kind, 0, url) && !current(lookup)) return;

    pages_.Close();
    askFirstPage(lookup);
}

bool UploaderLookup::queue(RequestKind kind, int page, const QString& url) {
    ItemSpec spec;
    spec.url = url.toStdString();
    spec.threads = 1;
    spec.headers = headers_;
    const ItemId id = downloader_.add(spec);
    // Entered before start(), so that a status told from within start() finds the request and can
    // attach its buffer.
    Pending& pending = requests_[id];
    pending.request = Request{id, kind, page, lookup_, url};
    try {
        downloader_.start(id);
    } catch (const core::DownloaderError& error) {
        requests_.erase(id);
        downloader_.remove(id);
        fail(FailureCause::RequestRefused,
             {Failure::Kind::Network, 0, QString::fromStdString(error.what())});
        // onFailed has run by now and may have begun another lookup, so callers check current()
        // after a false result.
        return false;
    }
    return true;
}

void UploaderLookup::askFirstPage(int lookup) {
    // The host settings may have changed since the last fetch.
    resolve::configurePageClient(pages_, site_);
    page_ = pages_.get(listingUrl(1), [this, lookup](const QByteArray& body, int status) {
        // Reset before the answer is handled: a 412 may ask again and store a new ID in page_,
        // which a later reset would lose, leaving nothing to cancel.
        page_ = 0;
        firstPageArrived(lookup, body, status, pages_.failure());
    });
}

void UploaderLookup::firstPageArrived(int lookup, const QByteArray& body, int status,
                                      const Failure& failure) {
    if (!current(lookup)) return;
    // The change happens once per lookup: with shape_ now Submission, a second 412 falls through
    // to the refusal below. The state stays FirstPage meanwhile.
    if (status == 412 && shape_ == uploader::ListingShape::Search) {
        shape_ = uploader::ListingShape::Submission;
        askFirstPage(lookup);
        return;
    }
    if (status == 412) {
        setState(State::Idle);
        if (current(lookup)) fail(FailureCause::Refused, failure);
        return;
    }
    const QString answer = QString::fromUtf8(body);
    if (answer.isEmpty()) {
        setState(State::Idle);
        if (current(lookup))
            fail(FailureCause::FirstPageFailed,
                 failure ? failure : Failure{Failure::Kind::Empty, 0, {}});
        return;
    }

    statedCount_ = uploader::ReadVideoCount(answer, shape_);
    listingRead_ = uploader::StatesVideoCount(answer, shape_);
    videos_ = listedVideos(answer, shape_, 1);
    pagesAsked_ = 1;
    if (!videos_.isEmpty() && onVideosAdded) onVideosAdded(0);
    if (!current(lookup)) return;
    // One page holds everything, so the list is complete without waiting for the statistics. A
    // stated count of 0 ends here too.
    if (statedCount_ <= uploader::kListingPageSize) {
        setState(State::Idle);
        if (current(lookup) && onListed) onListed();
        return;
    }

    pagesAsked_ = std::min(uploader::pageCount(statedCount_), uploader::kMaxListingPages);
    // Page 1 is already in videos_, so 4 pages asked give 3 entries, for pages 2 to 4.
    answers_.assign(std::size_t(pagesAsked_ - 1), QString());
    pagesPending_ = true;
    setState(State::FurtherPages);
    if (!current(lookup)) return;
    for (int page = 2; page <= pagesAsked_; ++page) {
        if (queue(RequestKind::ListingPage, page, listingUrl(page))) continue;
        // The pages after a refused one are not asked for; those asked end the lookup.
        if (!current(lookup)) return;
        break;
    }
    // If page 2 was refused and the statistics have already ended, no completion is left to end
    // the lookup, so it is checked here.
    finishIfDone();
}

void UploaderLookup::release(ItemId id) {
    // The buffer belongs to the entry in requests_, so the downloader must let go of it before the
    // entry is erased.
    downloader_.setBody(id, nullptr);
    downloader_.remove(id);
    requests_.erase(id);
}

void UploaderLookup::dropPagesOfEarlierLookups() {
    // Their answers would be of no use. Statistics still on their way are left to end: a small
    // answer that is ignored when it comes.
    std::vector<ItemId> stopped;
    // IDs are collected first because releasing a request erases it from requests_, which would
    // invalidate this loop's iterator.
    for (auto& [id, pending] : requests_) {
        if (pending.request.kind != RequestKind::ListingPage) continue;
        pending.stopped = true;
        stopped.push_back(id);
    }
    for (ItemId id : stopped) {
        downloader_.stop(id);
        // A request waiting in the queue leaves it without a completion.
        if (!downloader_.isBusy(id)) release(id);
    }
}

// Statistics of the current lookup count as well, so the further pages are assembled only after
// those have ended too.
int UploaderLookup::outstanding() const {
    return int(std::count_if(requests_.begin(), requests_.end(), [this](const auto& entry) {
        return current(entry.second.request.lookup);
    }));
}

void UploaderLookup::requestCompleted(ItemId id) {
    const auto it = requests_.find(id);
    if (it == requests_.end()) return;
    const bool success = downloader_.lastStatus(id) == core::ItemStatus::Success;
    // Copied out because release() destroys the entry; the status above is likewise read before
    // the downloader forgets the request.
    const Request request = it->second.request;
    const bool stopped = it->second.stopped;
    const Failure failure = it->second.failure;
    QString text;
    if (success && it->second.answer) {
        const std::string bytes = it->second.answer->data();
        text = QString::fromUtf8(bytes.data(), qsizetype(bytes.size()));
    }
    release(id);

    if (current(request.lookup)) {
        if (!success && !stopped && onRequestFailed) {
            onRequestFailed(request,
                            failure ? failure : Failure{Failure::Kind::Network, 0, QString()});
        } else if (success && request.kind == RequestKind::ListingPage) {
            // Page 2 goes to entry 0, page 5 to entry 3. A failed page leaves its entry empty, so
            // later pages keep their places.
            const std::size_t entry = std::size_t(request.page - 2);
            if (entry < answers_.size()) answers_[entry] = text;
        } else if (success) {
            readStatistics(request.kind, text);
        }
    }
    finishIfDone();
}

void UploaderLookup::readStatistics(RequestKind kind, const QString& text) {
    bool read = false;
    if (kind == RequestKind::Relation) {
        statistics_.relation = uploader::readRelation(text);
        read = statistics_.relation.has_value();
    } else if (kind == RequestKind::UpStat) {
        statistics_.upStat = uploader::readUpStat(text);
        read = statistics_.upStat.has_value();
    } else if (kind == RequestKind::Account) {
        statistics_.name = uploader::readAccountName(text);
        read = statistics_.name.has_value();
    }
    // An answer that cannot be read raises no event and leaves its member empty.
    if (read && onStatistics) onStatistics(kind);
}

void UploaderLookup::finishIfDone() {
    // The list waits for the current lookup's requests only, whereas a stop waits for those of
    // earlier lookups as well.
    if (state_ == State::FurtherPages && outstanding() == 0)
        assemble();
    else if (state_ == State::Stopping && requests_.empty())
        finishStop();
}

// Pages in page order, whatever order their answers came in.
void UploaderLookup::assemble() {
    const int lookup = lookup_;
    // With 30 videos from page 1, the callback gets 30 as the index of the first new one.
    const int first = int(videos_.size());
    for (std::size_t k = 0; k < answers_.size(); ++k)
        videos_.append(listedVideos(answers_[k], shape_, int(k) + 2));
    answers_.clear();
    // Cleared before the callbacks, so that a stop() called from one does not assemble the pages
    // again.
    pagesPending_ = false;
    if (videos_.size() > first && onVideosAdded) onVideosAdded(first);
    if (!current(lookup)) return;
    setState(State::Idle);
    if (current(lookup) && onListed) onListed();
}

void UploaderLookup::stop(std::function<void()> whenStopped) {
    // Stored before the state check, so a second stop() during a stop still has its callback run
    // at the end.
    if (whenStopped) whenStopped_.push_back(std::move(whenStopped));
    if (state_ == State::Stopping) return;
    // Page 1 cut off ends the lookup without a list.
    pages_.cancel(page_);
    page_ = 0;
    std::vector<ItemId> ids;
    for (auto& [id, pending] : requests_) {
        // Set before stopping, so that requestCompleted() does not report these as failures.
        pending.stopped = true;
        ids.push_back(id);
    }
    for (ItemId id : ids) {
        downloader_.stop(id);
        // A request waiting in the queue leaves it without a completion: released here, so
        // that the stop still ends.
        if (!downloader_.isBusy(id)) release(id);
    }
    if (requests_.empty()) {
        finishStop();
        return;
    }
    setState(State::Stopping);
}

void UploaderLookup::finishStop() {
    if (pagesPending_)
        assemble();
    else
        setState(State::Idle);
    // Also when a callback of the assembly has begun another lookup: the stop itself is over.
    std::vector<std::function<void()>> done;
    // Swapped into a local list: a callback that calls stop() adds to a fresh whenStopped_ instead
    // of the list being walked, and the loop touches no member afterwards.
    done.swap(whenStopped_);
    for (auto& run : done) run();
}

void UploaderLookup::shutdown(std::function<void()> whenDone) {
    // Set before stop(), whose callbacks could otherwise begin a new lookup.
    closed_ = true;
    stop(std::move(whenDone));
}

}  // namespace core
