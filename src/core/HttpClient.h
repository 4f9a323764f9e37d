#pragma once
// The synchronous HTTP client of the main window (clhtp1). A GET blocks its caller but not the
// window: the transfer runs on a worker thread while the caller waits in a local event loop that
// keeps painting, timers and queued events going and holds user input back.

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <atomic>
#include <chrono>

namespace kdl {

using HeaderList = QList<QPair<QByteArray, QByteArray>>;

// Answers are held in memory: one stated or grown beyond this fails like any other failure. Pages
// and listings stay far below it.
constexpr qsizetype kMaxPageBody = qsizetype{64} << 20;

class HttpClient {
public:
    HttpClient();
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    void setUserAgent(const QByteArray& agent);
    QByteArray userAgent() const { return agent_; }
    // Sent with every request, in this order.
    void setHeaders(const HeaderList& headers);
    HeaderList headers() const { return headers_; }
    void setTimeout(std::chrono::milliseconds timeout);

    // The body of the answer; empty on any failure (no connection, time-out, status 400 or more,
    // too many redirects, a scheme other than http/https, a body beyond kMaxPageBody).
    QByteArray Get(const QString& url);
    // Status of the last answer, also of a failed one; 0 when none arrived.
    int StatusCode() const { return status_; }
    // Drops the open connection; the next request starts on a new one. Cookies stay.
    void Close();
    // Gives up the request in flight, if any: its Get returns empty within about a second.
    void Abort() { abort_ = true; }

private:
    // What one transfer needs, copied before it leaves for the worker: the settings may be
    // changed by the caller's thread while it waits.
    struct Transfer {
        QByteArray url;
        QByteArray agent;
        HeaderList headers;
        long timeoutMs = 0;
        QByteArray body;
        bool ok = false;
        long status = 0;
    };
    void* ensureHandle();
    void perform(void* easy, Transfer& transfer);

    void* easy_ = nullptr;   // CURL*, kept between requests for the persistent connection
    void* share_ = nullptr;  // CURLSH*, holds the cookies across Close()
    QByteArray agent_;
    HeaderList headers_;
    std::chrono::milliseconds timeout_{60000};
    int status_ = 0;
    bool busy_ = false;
    std::atomic<bool> abort_{false};
};

}  // namespace kdl
