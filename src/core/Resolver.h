#pragma once
// Resolution of a video page address into its parts: the page is fetched without blocking, its
// list cut into rows, and one play-address request per row asked of a downloader; each answer
// completes its row. A newer resolution drops an older one at once: its fetch is cancelled and
// its requests stopped, and nothing of them reaches the newer rows.

#include "core/Downloader.h"
#include "core/Failure.h"
#include "core/HttpClient.h"
#include "core/PageCutting.h"
#include "core/Parts.h"
#include "core/SiteSettings.h"

#include <QList>
#include <QString>

#include <functional>
#include <map>
#include <vector>
#include <memory>

namespace resolve {
// Gives the page client its agent and header set; the Referer follows the host settings.
void configurePageClient(kdl::HttpClient& client, const SiteSettings& site);
}  // namespace resolve

namespace core {

// How the play-address requests are run: ten at once, five tries two seconds apart, the desktop
// agent.
EngineSettings playRequestSettings();

class Resolver {
public:
    enum class State {
        Idle,        // nothing under way (also after a stop with a message)
        Fetching,    // the page is on its way
        Listing,     // the rows are being made; callbacks of this state may start another one
        Requesting,  // rows listed, play answers outstanding
    };

    // pages and requests outlive the resolver; headers (shared, may be null) go with every
    // play-address request. Requests still running write into buffers the resolver owns: the
    // downloader is destroyed (or idle) before the resolver is.
    Resolver(kdl::HttpClient& pages, Downloader& requests, const resolve::SiteSettings& site,
             const HeaderLines* headers = nullptr);
    ~Resolver();
    Resolver(const Resolver&) = delete;
    Resolver& operator=(const Resolver&) = delete;

    // Why a resolution ended early.
    enum class StopCause {
        None,
        EmptyAddress,    // nothing to resolve
        NotSiteAddress,  // the address is not one of the site's
        PageNotFetched,  // no page came (failure says why)
        NoVideoInfo,     // the page holds neither list of parts
        NoParts,         // a list was found but no part could be read from it
    };
    struct StopReason {
        StopCause cause = StopCause::None;
        Failure failure;
    };

    // Starts a resolution of the address with the quality of a quality box index (0 = 1080p …
    // 3 = 360p); numbersOnly names every row after its number. The rows are cleared at once; the
    // rest is told through the callbacks, never inside this call except an early stop.
    void resolve(const QString& address, int qualityIndex, bool numbersOnly);
    // Drops the resolution under way without another word (the program is closing).
    void abandon();
    // Runs done once no request of any resolution is left on the downloader (at once when none
    // is): dropped requests end with their completions.
    void whenSettled(std::function<void()> done);
    // Drops the resolution under way and takes rows made elsewhere (by a test, or a front end
    // that resolved them itself) as its own; their indexes are renumbered in order.
    void adopt(QList<PartRow> rows);

    State state() const { return state_; }
    bool idle() const { return state_ == State::Idle; }
    const QList<PartRow>& rows() const { return rows_; }
    resolve::ResolveMode resolveMode() const { return mode_; }
    // The quality number asked for by the last resolution that got that far.
    QString qualityNumber() const { return qn_; }
    // Play-address requests still on the downloader, the dropped ones that have yet to end
    // included.
    int requestsOnDownloader() const { return static_cast<int>(requests_.size()); }
    // Why the last early stop happened; kept until the next one.
    const StopReason& stopReason() const { return stopReason_; }

    // Every change of state, before the callbacks below that go with it.
    std::function<void(State)> onStateChanged;
    // The rows are listed and numbered; their play addresses are still to come.
    std::function<void()> onListed;
    // A row got its play answer (completed, or failed).
    std::function<void(int index)> onRowChanged;
    // The resolution ended early; stopReason() says why (the front end words it). The state is
    // Idle after it.
    std::function<void()> onStopped;
    // The downloader refused a request; the rest of the resolution goes on without it.
    std::function<void(const QString& error)> onError;
    // The last play answer of the resolution is in (not after an early stop).
    std::function<void()> onIdle;

private:
    struct Request {
        int resolution = 0;
        int row = 0;
        std::unique_ptr<core::MemoryBody> answer;
        Failure failure;  // the request's, once it failed
    };

    void dropRequests();
    void setState(State state);
    void stop(StopCause cause, const Failure& failure = {});
    void pageArrived(int resolution, const QByteArray& body, const Failure& failure);
    void queueRequests(int resolution);
    void requestCompleted(ItemId id);
    void answerArrived(ItemId id);
    void settleIfDone();
    void finishIfDone(int resolution);
    bool current(int resolution) const { return resolution == resolution_; }

    kdl::HttpClient& pages_;
    Downloader& downloader_;
    const resolve::SiteSettings& site_;
    const HeaderLines* headers_;

    State state_ = State::Idle;
    QList<PartRow> rows_;
    resolve::ResolveMode mode_ = resolve::rmNone;
    QString qn_;
    QString video_;  // the page's path: the video every row belongs to
    bool numbersOnly_ = false;
    // Counts resolutions; each request keeps the number of the one that asked it.
    int resolution_ = 0;
    kdl::HttpClient::RequestId page_ = 0;
    std::map<ItemId, Request> requests_;
    int outstanding_ = 0;  // requests of the current resolution not yet ended
    StopReason stopReason_;
    std::vector<std::function<void()>> whenSettled_;
};

}  // namespace core
