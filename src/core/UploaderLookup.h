#pragma once
// Looking an uploader up by space ID: the three statistics requests, page 1 of the video listing
// through the page client (asked of the older listing when the newer one answers 412), the
// further pages on a downloader, and the list of videos assembled in page order once the last
// request of the lookup has ended. A front end shows the state and the events in its own words.
//
// A newer lookup drops an older one: its page 1 is cancelled, its further pages are stopped, and
// no answer of it (a statistics answer still on its way included) reaches the newer lookup.

#include <QList>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "core/Answers.h"
#include "core/Downloader.h"
#include "core/Failure.h"
#include "core/HttpClient.h"
#include "core/SiteSettings.h"

namespace core {

// How the uploader requests run: ten at once, three tries a second apart, five seconds without
// progress, the desktop agent.
EngineSettings uploaderRequestSettings();

// One video of an uploader's listing.
struct UploaderVideo {
    QString aid;  // the video's numeric ID, as the listing writes it
    QString title;
    int page = 0;      // the listing page it is on, from 1
    int position = 0;  // its place on that page, from 0
    bool operator==(const UploaderVideo&) const = default;
};

// The videos of one listing answer, up to the first element that cannot be read.
QList<UploaderVideo> listedVideos(const QString& answer, uploader::ListingShape shape, int page);

// What the statistics answers told; a member stays empty while its answer is outstanding, and for
// good when it failed or could not be read.
struct UploaderStatistics {
    std::optional<uploader::RelationCounts> relation;
    std::optional<uploader::UpStatCounts> upStat;
    std::optional<QString> name;
};

class UploaderLookup {
public:
    enum class State {
        Idle,          // nothing under way (the statistics may still come in)
        FirstPage,     // page 1 of the listing is on its way
        FurtherPages,  // page 1 is listed; the further pages (and statistics) are outstanding
        Stopping,      // a stop waits for the requests it stopped to end
    };
    enum class Order { Popularity, Time };  // the site's "click" and "pubdate"

    enum class RequestKind { Relation, UpStat, Account, ListingPage };
    // A request of a lookup on the downloader.
    struct Request {
        ItemId id = 0;
        RequestKind kind = RequestKind::Relation;
        int page = 0;    // a listing page's number, from 2; 0 for the statistics
        int lookup = 0;  // the lookup number that asked it
        QString url;
    };

    enum class FailureCause {
        EmptyId,          // no space ID: nothing was asked
        Refused,          // page 1 was refused with 412 by both listings
        FirstPageFailed,  // page 1 did not come in another way
        RequestRefused,   // the downloader refused to start a request; the lookup goes on
    };
    struct LookupFailure {
        FailureCause cause = FailureCause::EmptyId;
        Failure failure;  // the page client's or the downloader's, where there was one
    };

    // pages and requests outlive the lookup; headers (shared, may be null) go with every request
    // on the downloader. Requests still running write into buffers the lookup owns: the
    // downloader is destroyed (or idle) before the lookup is. The downloader is the lookup's own:
    // it sets the downloader's callbacks.
    UploaderLookup(kdl::HttpClient& pages, Downloader& requests, const resolve::SiteSettings& site,
                   const HeaderLines* headers = nullptr);
    ~UploaderLookup();
    UploaderLookup(const UploaderLookup&) = delete;
    UploaderLookup& operator=(const UploaderLookup&) = delete;

    // Starts a lookup of the uploader with this space ID (digits, inserted into the addresses as
    // given). The videos and statistics are cleared at once; the rest is told through the
    // callbacks. Refused (nothing happens) while a stop is under way and after shutdown().
    void lookUp(const QString& mid, Order order);
    // Stops every request and page 1 without waiting. A lookup cut short in its further pages
    // ends with the pages that came, as if the stopped ones had failed; one cut short in page 1
    // ends without a list. whenStopped runs once the last stopped request has ended: at once when
    // none is outstanding, else from the downloader's event.
    void stop(std::function<void()> whenStopped = {});
    // stop(), and no lookup from here on: the owner may destroy the downloader and the lookup once
    // whenDone has run.
    void shutdown(std::function<void()> whenDone);

    State state() const { return state_; }
    bool idle() const { return state_ == State::Idle; }
    // Counts lookups; the current one has the highest number.
    int lookupNumber() const { return lookup_; }
    QString mid() const { return mid_; }
    Order order() const { return order_; }
    // The listing that gave page 1 of the current lookup; its further pages come from it too.
    uploader::ListingShape shape() const { return shape_; }
    // The video count page 1 stated; 0 before it came or when it could not be read.
    int statedCount() const { return statedCount_; }
    // Page 1 came and stated a video count: false before it came and for an answer that is no
    // listing, which the window lists as no videos and another front end may call a failure.
    bool listingRead() const { return listingRead_; }
    // Listing pages the lookup asked for, page 1 included (at most uploader::kMaxListingPages).
    int pagesAsked() const { return pagesAsked_; }
    // Further pages asked for and not yet assembled into the list.
    bool pagesPending() const { return pagesPending_; }
    const QList<UploaderVideo>& videos() const { return videos_; }
    const UploaderStatistics& statistics() const { return statistics_; }
    // The requests on the downloader, in the order they were asked; those of earlier lookups
    // that have yet to end included.
    QList<Request> requests() const;
    Downloader& downloader() const { return downloader_; }

    // Every change of state, before the events below that go with it.
    std::function<void(State)> onStateChanged;
    // A lookup began: no videos and no statistics from here on until they come.
    std::function<void()> onCleared;
    // A statistics answer was read (kind Relation, UpStat or Account); statistics() holds it.
    std::function<void(RequestKind)> onStatistics;
    // Videos were appended to videos(), from index `first` to the end.
    std::function<void(int first)> onVideosAdded;
    // The list of the lookup is complete (the state is Idle already).
    std::function<void()> onListed;
    // The lookup ended early (the state is Idle already), or a request was refused.
    std::function<void(const LookupFailure&)> onFailed;
    // A statistics request or a further page of the current lookup ended without an answer (not
    // when it was stopped). A failed page adds no videos; the rest goes on.
    std::function<void(const Request&, const Failure&)> onRequestFailed;

private:
    struct Pending {
        Request request;
        std::unique_ptr<core::MemoryBody> answer;
        Failure failure;
        bool stopped = false;
    };

    bool current(int lookup) const { return lookup == lookup_; }
    void setState(State state);
    void fail(FailureCause cause, const Failure& failure);
    QString listingUrl(int page) const;
    bool queue(RequestKind kind, int page, const QString& url);
    void askFirstPage(int lookup);
    void firstPageArrived(int lookup, const QByteArray& body, int status, const Failure& failure);
    void requestCompleted(ItemId id);
    void readStatistics(RequestKind kind, const QString& text);
    void release(ItemId id);
    void dropPagesOfEarlierLookups();
    int outstanding() const;  // requests of the current lookup still on the downloader
    void finishIfDone();
    void assemble();
    void finishStop();

    kdl::HttpClient& pages_;
    Downloader& downloader_;
    const resolve::SiteSettings& site_;
    const HeaderLines* headers_;

    State state_ = State::Idle;
    bool closed_ = false;
    int lookup_ = 0;
    QString mid_;
    Order order_ = Order::Popularity;
    uploader::ListingShape shape_ = uploader::ListingShape::Search;
    kdl::HttpClient::RequestId page_ = 0;
    int statedCount_ = 0;
    bool listingRead_ = false;
    int pagesAsked_ = 0;
    bool pagesPending_ = false;
    // Answers of the further pages: entry k is page k + 2; empty when it failed or was stopped.
    std::vector<QString> answers_;
    QList<UploaderVideo> videos_;
    UploaderStatistics statistics_;
    std::map<ItemId, Pending> requests_;
    std::vector<std::function<void()>> whenStopped_;
};

}  // namespace core
