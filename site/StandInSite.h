#pragma once
// The stand-in Kestrova site: an HTTP server on loopback that answers every endpoint the program
// uses, with fault knobs and byte counters for tests. Start it in-process on a free port.
//
// All four host names reach the same server: libcurl resolves *.localhost to loopback by itself,
// and the server routes by path alone.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Answers.h"

namespace site {

struct SiteOptions {
    // Must match the program's settings; a request signed with another secret is refused.
    std::string appKey = "5c1e8a09b2f4d736";
    std::string appSecret = "8d0f3b61e27a4c95a1f06d4e9b3c72a8";
    // Comment requests answered before every further one gets HTTP 412; -1 = never.
    int commentLimit = -1;
    // Paces the body of every file transfer (segments, synthetic files) to this many bytes per
    // second and connection, so a demo shows progress, speed and pausing; 0 = as fast as possible.
    std::int64_t bytesPerSecond = 0;
    // How pages and play answers are written.
    AnswerShape shape = AnswerShape::Plain;
};

class StandInSite {
public:
    explicit StandInSite(SiteOptions options = {});
    ~StandInSite();
    StandInSite(const StandInSite&) = delete;
    StandInSite& operator=(const StandInSite&) = delete;

    // port 0 picks a free port. Returns false when the port cannot be bound.
    bool start(int port = 0);
    void stop();
    int port() const;

    // "http://www.kestrova.localhost:PORT" and the other three hosts, without trailing "/".
    std::string webHost() const;
    std::string apiHost() const;
    std::string interfaceHost() const;
    std::string spaceHost() const;
    const SiteOptions& options() const;

    // A few video page addresses worth pasting (one per line in the executable's output).
    std::vector<std::string> exampleAddresses() const;

    // Pages and play answers from now on are written in this shape.
    void setShape(AnswerShape shape);
    AnswerShape shape() const;

    // Segment k (1-based) of a cid at a quality: its path (as knobs and counters take it) and the
    // full address the play answers give for it in the current shape. A segment address with a
    // signature ("sig") is served only when the signature is the one the answers give.
    static std::string segmentPath(const std::string& cid, int quality, int k);
    std::string segmentUrl(const std::string& cid, int quality, int k) const;
    // Paths of the other endpoints, for knobs and counters.
    static constexpr const char* kCommentPath = "/x/v1/dm/list.so";
    static constexpr const char* kSearchListingPath = "/x/space/arc/search";
    static constexpr const char* kSubmissionListingPath = "/ajax/member/getSubmitVideos";

    // Synthetic resources of any size with deterministic bytes: "/synthetic/<size>.bin".
    static std::string syntheticPath(std::int64_t size);
    // The byte the synthetic resources hold at a given offset.
    static unsigned char syntheticByte(std::int64_t offset);

    // Fault knobs. A path is matched exactly, without the query (e.g. "/synthetic/8193.bin"). A
    // key holding a query is matched against the full target instead (e.g. one listing page,
    // "/x/space/arc/search?pn=3&ps=100&order=click&keyword=&mid=100250"); for a request that has
    // knobs under both, those of its full target apply.
    // failNext and redirect apply to any request; cuts and stalls only to GETs (a HEAD has no body
    // and does not use them up). A malformed Range header is refused with 416 by the HTTP layer
    // before the site sees the request: it is neither counted nor logged.
    void failNext(const std::string& path, int count, int status);  // next `count` requests
    void cutBodyAfter(const std::string& path, std::int64_t bytes, int count = 1);
    // GETs get only the first `bytes` of the body, told as the whole answer (a Content-Length of
    // `bytes`): an answer cut at its source, whose transfer itself succeeds; -1 = whole again.
    void shortenBody(const std::string& path, std::int64_t bytes);
    // GETs get the answer followed by `bytes` blanks, which JSON reads as nothing: a true answer
    // grown to any size; 0 = as it is.
    void padBody(const std::string& path, std::int64_t bytes);
    static constexpr const char* kPlayPath = "/v2/playurl";
    void stall(const std::string& path, int milliseconds, int count = 1);  // before the body
    // Every GET of the path waits before its body until release(path): a test decides when a
    // transfer may go on instead of guessing a stall long enough for a loaded machine.
    void hold(const std::string& path);
    // Like hold, but each GET of the path sends the first `bytes` bytes of its answer's body
    // before it waits for release(path): a transfer stands still at a known byte. With
    // rangeFrom, only GETs whose Range starts at that byte are held: one connection of several.
    void holdAfter(const std::string& path, std::int64_t bytes, std::int64_t rangeFrom = -1);
    void release(const std::string& path);    // also ends the holding of later GETs
    int held(const std::string& path) const;  // GETs of the path waiting now
    void setNoRange(const std::string& path, bool on = true);  // ignore Range, no Accept-Ranges
    void setNoContentLength(const std::string& path, bool on = true);  // chunked body
    void refuseHead(const std::string& path, int status = 405);  // every HEAD; 0 = answer again
    // Every HEAD states this Content-Length, whatever the GETs send; -1 = the truth again.
    void lieInHead(const std::string& path, std::int64_t length);
    // Synthetic resources only: every GET after the first serves `extra` more bytes, as if the
    // resource had changed after the first request; 0 = a steady size again.
    void varyLength(const std::string& path, std::int64_t extra);
    // GETs are answered 200 with this Content-Length, then the true body, then the connection is
    // closed; -1 = the truth again.
    void stateLength(const std::string& path, std::int64_t length);
    void redirect(const std::string& path, const std::string& location, int status = 302);
    // The files of the path as another version of themselves: every byte XORed with the low byte
    // of `version` (0 = the usual bytes), and every answer carries the version's validators, an
    // ETag "\"v<version>\"" with kETag and a Last-Modified of its own with kLastModified.
    static constexpr int kETag = 1;
    static constexpr int kLastModified = 2;
    void setVersion(const std::string& path, int version, int validators = kETag);
    // A GET with If-Range is answered as if it had none: a part of the file, whatever its version.
    // (By default, as HTTP says, it gets the part only while the validator names the version
    // being served, and the whole file otherwise.)
    void ignoreIfRange(const std::string& path, bool on = true);
    // Only the first GET with a Range gets its part; every later one gets the whole file (200),
    // as servers do that serve parts to a first connection only.
    void serveRangesOnce(const std::string& path, bool on = true);
    // GETs are sent elsewhere (a 307 to a listener of the site's own) and answered slowly: a
    // header line every `milliseconds`, without ever ending the header, or with body a complete
    // header and then one body byte every `milliseconds`; 0 = answered at once again.
    void trickle(const std::string& path, int milliseconds, bool body = false);
    void setCommentLimit(int requests);         // -1 = never refuse
    void setSearchListingRefused(bool on);      // search listing answers 412
    void setSubmissionListingRefused(bool on);  // submission listing answers 412
    void stateVideoCount(std::int64_t count);   // listings state this count; 0 = the true one
    void clearFaults();

    // Counters per path: body bytes sent and requests seen (HEAD and GET alike).
    std::int64_t bytesServed(const std::string& path) const;
    int requestCount(const std::string& path) const;
    // Full request targets (path + query) seen so far, in arrival order.
    std::vector<std::string> requestLog() const;
    void resetCounters();

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

}  // namespace site
