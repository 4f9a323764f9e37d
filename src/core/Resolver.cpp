/*
 * Turns a page address into a list of parts, then requests play URLs for the parts. resolve()
 * fetches the page, pageArrived() cuts it into rows, queueRequests() adds a download per row, and
 * answerArrived() writes each result back into its row. Callbacks to the front end may start
 * another resolution, so work carries the resolution_ number it began with and checks it again
 * after them. requests_ owns the buffers the downloader fills, so an entry outlives its resolution
 * while its transfer is still busy.
 */
#include "core/Resolver.h"
#include "core/Provenance.h"

#include "core/Endpoints.h"
#include "core/PlayInfo.h"

namespace resolve {

void configurePageClient(kdl::HttpClient& client, const SiteSettings& site) {
    client.setUserAgent(mobileUserAgent());
    client.setHeaders(requestHeaders(site));
}

}  // namespace resolve

namespace core {

EngineSettings playRequestSettings() {
    return siteEngineSettings(10, 5, 2000);
}

Resolver::Resolver(kdl::HttpClient& pages, Downloader& requests, const resolve::SiteSettings& site,
                   const HeaderLines* headers)
    : pages_(pages), downloader_(requests), site_(site), headers_(headers) {
    resolve::configurePageClient(pages_, site_);
    downloader_.onStatus = [this](ItemId id, core::ItemStatus status) {
        // The answer's buffer is attached when the transfer starts, before any byte of it.
        if (status != core::ItemStatus::Running) return;
        const auto it = requests_.find(id);
        // A repeated Running status keeps the first buffer, so bytes already received are not
        // lost.
        if (it == requests_.end() || it->second.answer) return;
        it->second.answer = std::make_unique<core::MemoryBody>();
        downloader_.setBody(id, it->second.answer.get());
    };
    downloader_.onError = [this](ItemId id, const std::string& error, int code) {
        const auto it = requests_.find(id);
        // Only noted here; answerArrived() moves it to the row once the completion comes.
        if (it != requests_.end()) it->second.failure = transferFailure(error, code);
    };
    downloader_.onCompleted = [this](ItemId id) { requestCompleted(id); };
}

Resolver::~Resolver() {
    // The page callback captures this, so it must not fire after destruction.
    pages_.cancel(page_);
}

void Resolver::setState(State state) {
    if (state_ == state) return;
    state_ = state;
    if (onStateChanged) onStateChanged(state);
}

// Entries that are still busy keep their old resolution number, so answerArrived() later discards
// them without counting them. That is why outstanding_ can go to 0 while requests_ still holds
// entries.
void Resolver::dropRequests() {
    for (auto it = requests_.begin(); it != requests_.end();) {
        const ItemId id = it->first;
        downloader_.stop(id);
        if (downloader_.isBusy(id)) {
            // Its completion still comes; the buffer stays until then.
            ++it;
            continue;
        }
        // The downloader must let go of the buffer before erasing the entry frees it.
        downloader_.setBody(id, nullptr);
        downloader_.remove(id);
        it = requests_.erase(it);
    }
    outstanding_ = 0;
    settleIfDone();
}

void Resolver::abandon() {
    // Raised first, so that whatever the cancelling below sets off already counts as outdated.
    ++resolution_;
    pages_.cancel(page_);
    page_ = 0;
    dropRequests();
    setState(State::Idle);
}

void Resolver::adopt(QList<PartRow> rows) {
    // Ends the running resolution before the rows are swapped, or a late answer could land in an
    // adopted row with the same index.
    abandon();
    for (int i = 0; i < rows.size(); ++i) rows[i].index = i;
    rows_ = std::move(rows);
}

void Resolver::stop(StopCause cause, const Failure& failure) {
    const int resolution = resolution_;
    // Set before onStopped, so the reason is in place when the handler runs.
    stopReason_ = {cause, failure};
    if (onStopped) onStopped();
    // The front end's message may have been open long enough for another resolution to begin.
    if (current(resolution)) setState(State::Idle);
}

void Resolver::resolve(const QString& address, int qualityIndex, bool numbersOnly) {
    const int resolution = ++resolution_;
    pages_.cancel(page_);
    page_ = 0;
    dropRequests();
    rows_.clear();

    if (address.isEmpty()) {
        stop(StopCause::EmptyAddress);
        return;
    }
    if (!address.contains(QStringLiteral(".kestrova."))) {
        stop(StopCause::NotSiteAddress);
        return;
    }

    numbersOnly_ = numbersOnly;
    video_ = videoOf(address);
    qn_ = resolve::qualityNumber(qualityIndex);
    setState(State::Fetching);
    if (!current(resolution)) return;

    pages_.Close();
    // The host settings may have changed since the last fetch.
    resolve::configurePageClient(pages_, site_);
    page_ = pages_.get(address, [this, resolution](const QByteArray& body, int) {
        page_ = 0;
        pageArrived(resolution, body, pages_.failure());
    });
}

void Resolver::pageArrived(int resolution, const QByteArray& body, const Failure& failure) {
    if (!current(resolution)) return;
    const QString page = QString::fromUtf8(body);
    if (page.isEmpty()) {
        // An empty page without a transfer error is reported as Failure::Kind::Empty.
        stop(StopCause::PageNotFetched,
             failure ? failure : Failure{Failure::Kind::Empty, 0, {}});
        return;
    }

    mode_ = resolve::rmNone;
    const QString title = resolve::pageTitle(page);
    const resolve::ListCut list = resolve::cutList(page);
    mode_ = list.mode;
    if (mode_ == resolve::rmNone) {
        stop(StopCause::NoVideoInfo);
        return;
    }

    setState(State::Listing);
    if (!current(resolution)) return;
    const QList<resolve::RowData> found =
        mode_ == resolve::rmPageList ? resolve::pageRows(list.text, title)
                                     : resolve::episodeRows(list.text, title, numbersOnly_);
    if (found.isEmpty()) {
        stop(StopCause::NoParts);
        return;
    }

    const int count = static_cast<int>(found.size());
    rows_.reserve(count);
    for (int i = 0; i < count; ++i) {
        PartRow row;
        row.index = i;
        row.number = resolve::rowCaption(i + 1, count);
        // A lone part takes the page title unless that is empty; several parts keep their own
        // names. numbersOnly_ overrides both with the caption.
        row.name = count == 1 && !title.isEmpty() ? title : found[i].name;
        if (numbersOnly_) row.name = row.number;
        row.cid = found[i].cid;
        row.video = video_;
        rows_.append(row);
    }
    if (onListed) onListed();
    if (!current(resolution)) return;
    queueRequests(resolution);
}

void Resolver::queueRequests(int resolution) {
    setState(State::Requesting);
    if (!current(resolution)) return;
    for (const PartRow& row : std::as_const(rows_)) {
        ItemSpec request;
        request.url = (mode_ == resolve::rmPageList ? resolve::legacyPlayUrl(site_, row.cid, qn_)
                                                    : resolve::seriesPlayUrl(site_, row.cid, qn_))
                          .toStdString();
        request.threads = 1;
        request.headers = headers_;
        const ItemId id = downloader_.add(request);
        // Entered before start(), because the status callback looks the id up here to attach the
        // buffer.
        requests_[id] = Request{resolution, row.index, nullptr, {}};
        try {
            downloader_.start(id);
        } catch (const core::DownloaderError& error) {
            requests_.erase(id);
            downloader_.remove(id);
            if (onError) onError(QString::fromStdString(error.what()));
            if (!current(resolution)) return;
            break;
        }
        ++outstanding_;
    }
    // Needed when nothing is outstanding, as when the very first start throws: no answer would
    // come to end the Requesting state.
    finishIfDone(resolution);
}

void Resolver::whenSettled(std::function<void()> done) {
    // Tests requests_ rather than outstanding_, so dropped transfers that are still ending are
    // waited for too.
    if (requests_.empty()) {
        done();
        return;
    }
    whenSettled_.push_back(std::move(done));
}

void Resolver::requestCompleted(ItemId id) {
    answerArrived(id);
    settleIfDone();
}

void Resolver::settleIfDone() {
    if (!requests_.empty() || whenSettled_.empty()) return;
    std::vector<std::function<void()>> done;
    // Swapped into a local list, so a callback may call whenSettled() again without disturbing
    // this loop.
    done.swap(whenSettled_);
    for (auto& run : done) run();
}

void Resolver::answerArrived(ItemId id) {
    const auto it = requests_.find(id);
    if (it == requests_.end()) return;
    // Moved out before the entry is erased, which keeps the buffer alive until the downloader has
    // let go of it and the answer is read.
    const Request request = std::move(it->second);
    requests_.erase(it);
    // Read before remove() takes the item away.
    const bool success = downloader_.lastStatus(id) == core::ItemStatus::Success;
    downloader_.setBody(id, nullptr);
    downloader_.remove(id);
    if (!current(request.resolution) || request.row >= rows_.size()) return;

    --outstanding_;
    // A failed transfer keeps this starting value, so its row still goes through the changed
    // branch below.
    resolve::PlayAnswer answer{true, {}};
    if (success && request.answer)
        answer = resolve::readPlayAnswer(QByteArray::fromStdString(request.answer->data()), mode_);
    if (answer.changed) {
        PartRow& row = rows_[request.row];
        if (answer.info.failed()) {
            row.failed = true;
            if (!success) row.playFailure = request.failure;
        } else {
            // One answer may carry several addresses: "a|b" becomes two entries.
            row.urls = answer.info.url.split(QLatin1Char('|'));
            row.quality = answer.info.quality;
        }
        if (onRowChanged) onRowChanged(request.row);
        if (!current(request.resolution)) return;
    }
    finishIfDone(request.resolution);
}

void Resolver::finishIfDone(int resolution) {
    // Stays quiet outside Requesting, so onIdle follows a finished round of requests and not a
    // stop() or abandon().
    if (outstanding_ > 0 || state_ != State::Requesting) return;
    setState(State::Idle);
    if (current(resolution) && onIdle) onIdle();
}

}  // namespace core
