#pragma once
// The page client of the main window (clhtp1). get() runs the transfer on a worker thread and
// hands the answer to the thread that made the client, through its event loop; Get() is the
// blocking form for callers without one.

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <thread>

#include "core/Failure.h"

class QObject;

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

    // body: empty on any failure (no connection, time-out, status 400 or more, too many
    // redirects, a scheme other than http/https, a body beyond kMaxPageBody). status: that of the
    // answer, also of a failed one; 0 when none arrived.
    using Done = std::function<void(const QByteArray& body, int status)>;
    using RequestId = quint64;

    // Asks for the address and returns at once; done runs later on the client's thread, never
    // inside this call. One transfer runs at a time: a request asked for meanwhile waits its turn.
    // The agent, headers and time-out are those set when it is asked for.
    RequestId get(const QString& url, Done done);
    // Its done will not run; a transfer in flight is given up at once.
    void cancel(RequestId id);
    bool isBusy() const { return busy_; }

    // Blocking form for a caller without an event loop; refused (empty) while get() transfers.
    QByteArray Get(const QString& url);
    // Status of the last answer, also of a failed one; 0 when none arrived.
    int StatusCode() const { return status_; }
    // Why the last request failed (None when it did not), for get() already when its done runs.
    const core::Failure& failure() const { return failure_; }
    // Drops the open connection; the next request starts on a new one. Cookies stay.
    void Close();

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
        core::Failure failure;
        std::array<char, 256> error{};  // libcurl's words for a failure (CURL_ERROR_SIZE)
    };
    struct Request {
        RequestId id = 0;
        std::shared_ptr<Transfer> transfer;
        Done done;
    };
    Transfer prepare(const QString& url) const;
    void* ensureHandle();
    void perform(void* easy, Transfer& transfer);
    void startNext();
    void finished();

    void* multi_ = nullptr;  // CURLM*, holds the open connection between requests
    void* easy_ = nullptr;   // CURL*, kept between requests with its settings
    void* share_ = nullptr;  // CURLSH*, holds the cookies across Close()
    QByteArray agent_;
    HeaderList headers_;
    std::chrono::milliseconds timeout_{60000};
    int status_ = 0;
    core::Failure failure_;
    bool busy_ = false;
    std::atomic<bool> abort_{false};
    // Answers reach the client's thread through this object's event queue.
    QObject* context_ = nullptr;
    std::deque<Request> queue_;
    Request running_;
    std::thread worker_;
    RequestId lastId_ = 0;
};

}  // namespace kdl
