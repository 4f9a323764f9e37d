#include "core/HttpClient.h"

#include <curl/curl.h>
#include <QMetaObject>
#include <QObject>

#include <cerrno>
#include <mutex>
#include <thread>

namespace kdl {

namespace {

constexpr long kMaxRedirects = 15;

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Stops the transfer before the body grows beyond the limit.
size_t appendBody(char* data, size_t size, size_t count, void* target) {
    auto* body = static_cast<QByteArray*>(target);
    const size_t n = size * count;
    if (n > static_cast<size_t>(kMaxPageBody - body->size())) return 0;
    body->append(data, static_cast<qsizetype>(n));
    return n;
}

core::Failure failureOf(CURL* easy, CURLcode result, long status, long timeoutMs,
                        const char* text) {
    using Kind = core::Failure::Kind;
    if (status >= 400) return {Kind::HttpStatus, status, {}};
    if (result == CURLE_OK) return {};
    const QString detail = QString::fromUtf8(text[0] ? text : curl_easy_strerror(result));
    switch (result) {
        case CURLE_COULDNT_CONNECT: {
            long osErrno = 0;
            curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
            return {osErrno == ECONNREFUSED ? Kind::ConnectionRefused : Kind::Network, 0, detail};
        }
        case CURLE_COULDNT_RESOLVE_HOST:
            return {Kind::HostNotFound, 0, detail};
        case CURLE_PEER_FAILED_VERIFICATION:
            return {Kind::TlsVerification, 0, detail};
        case CURLE_OPERATION_TIMEDOUT:
            return {Kind::TimedOut, timeoutMs, detail};
        case CURLE_FILESIZE_EXCEEDED:
        case CURLE_WRITE_ERROR:  // the body's writer refuses only beyond the limit
            return {Kind::TooLarge, kMaxPageBody, {}};
        case CURLE_PARTIAL_FILE:
            return {Kind::CutShort, 0, detail};
        default:
            return {Kind::Network, 0, detail};
    }
}

}  // namespace

HttpClient::HttpClient() {
    globalInit();
    CURLSH* share = curl_share_init();
    if (share) curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    share_ = share;
    context_ = new QObject;
}

HttpClient::~HttpClient() {
    // The transfer in flight is woken and ends; its answer, queued to the context, goes with it.
    queue_.clear();
    abort_ = true;
    if (multi_) curl_multi_wakeup(static_cast<CURLM*>(multi_));
    if (worker_.joinable()) worker_.join();
    delete context_;
    busy_ = false;
    Close();
    if (share_) curl_share_cleanup(static_cast<CURLSH*>(share_));
}

void HttpClient::setUserAgent(const QByteArray& agent) {
    agent_ = agent;
}

void HttpClient::setHeaders(const HeaderList& headers) {
    headers_ = headers;
}

void HttpClient::setTimeout(std::chrono::milliseconds timeout) {
    timeout_ = timeout;
}

void HttpClient::Close() {
    // A request still running on the worker owns the handle and keeps it: a fetch asked for
    // meanwhile is refused anyway, and callers close again before their next fetch.
    if (busy_) return;
    // The connections are kept by the multi handle, not by the easy one.
    if (multi_) curl_multi_cleanup(static_cast<CURLM*>(multi_));
    multi_ = nullptr;
    if (easy_) curl_easy_cleanup(static_cast<CURL*>(easy_));
    easy_ = nullptr;
}

void* HttpClient::ensureHandle() {
    // Made on the client's thread, so cancel() can always wake the transfer through it.
    if (!multi_) multi_ = curl_multi_init();
    if (!multi_) return nullptr;
    if (easy_) return easy_;
    CURL* easy = curl_easy_init();
    if (!easy) return nullptr;
    // Set once per handle: each setting adds to the handle's list of cookie sources, which a
    // reset does not free, so the handle is never reset either.
    if (share_) curl_easy_setopt(easy, CURLOPT_SHARE, static_cast<CURLSH*>(share_));
    curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
    easy_ = easy;
    return easy_;
}

void HttpClient::perform(void* handle, Transfer& transfer) {
    CURL* easy = static_cast<CURL*>(handle);
    // Every option a request uses is set again here; the handle keeps its connection and cookies.

    curl_slist* list = nullptr;
    for (const auto& header : transfer.headers)
        list = curl_slist_append(list, (header.first + ": " + header.second).constData());

    curl_easy_setopt(easy, CURLOPT_URL, transfer.url.constData());
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_USERAGENT, transfer.agent.constData());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
    // Addresses come from the network: only web schemes, for the request and every redirect.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    // A stated length beyond the limit is refused before any of the body is read.
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxPageBody));
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, transfer.timeoutMs);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // Also asked by libcurl in the middle of a long read of the body.
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(
        easy, CURLOPT_XFERINFOFUNCTION,
        +[](void* abort, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
            return static_cast<std::atomic<bool>*>(abort)->load() ? 1 : 0;
        });
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &abort_);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer.body);
    static_assert(std::tuple_size_v<decltype(transfer.error)> == CURL_ERROR_SIZE);
    transfer.error[0] = '\0';
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.error.data());

    // Through the multi handle, so a cancel wakes the wait for data at once instead of at
    // libcurl's next progress check.
    CURLM* multi = static_cast<CURLM*>(multi_);
    CURLcode result = CURLE_OK;
    curl_multi_add_handle(multi, easy);
    for (;;) {
        int running = 0;
        curl_multi_perform(multi, &running);
        if (!running) break;
        if (abort_) {
            result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left))
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy && result == CURLE_OK)
            result = message->data.result;
    curl_multi_remove_handle(multi, easy);
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    transfer.failure = failureOf(easy, result, code, transfer.timeoutMs, transfer.error.data());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
    // The buffer goes with the transfer; the handle stays.
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
    curl_slist_free_all(list);

    transfer.status = code;
    transfer.ok = result == CURLE_OK && code < 400;
}

HttpClient::Transfer HttpClient::prepare(const QString& url) const {
    Transfer transfer;
    transfer.url = url.toUtf8();
    transfer.agent = agent_;
    transfer.headers = headers_;
    transfer.timeoutMs = static_cast<long>(timeout_.count());
    return transfer;
}

HttpClient::RequestId HttpClient::get(const QString& url, Done done) {
    Request request{++lastId_, std::make_shared<Transfer>(prepare(url)), std::move(done)};
    queue_.push_back(std::move(request));
    startNext();
    return lastId_;
}

void HttpClient::cancel(RequestId id) {
    if (id == 0) return;
    if (busy_ && running_.id == id) {
        running_.done = nullptr;
        abort_ = true;
        if (multi_) curl_multi_wakeup(static_cast<CURLM*>(multi_));
        return;
    }
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        if (it->id == id) {
            queue_.erase(it);
            return;
        }
    }
}

void HttpClient::startNext() {
    if (busy_ || queue_.empty()) return;
    running_ = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    abort_ = false;
    void* easy = ensureHandle();
    std::shared_ptr<Transfer> transfer = running_.transfer;
    worker_ = std::thread([this, easy, transfer] {
        if (easy) perform(easy, *transfer);
        QMetaObject::invokeMethod(
            context_, [this] { finished(); }, Qt::QueuedConnection);
    });
}

void HttpClient::finished() {
    worker_.join();
    busy_ = false;
    Request ended = std::move(running_);
    running_ = Request{};
    status_ = static_cast<int>(ended.transfer->status);
    failure_ = ended.transfer->failure;
    // The caller may ask again from its callback (and close first); the queue moves on after.
    if (ended.done) ended.done(ended.transfer->ok ? ended.transfer->body : QByteArray(), status_);
    startNext();
}

QByteArray HttpClient::Get(const QString& url) {
    status_ = 0;
    failure_ = {};
    if (busy_) return {};
    void* easy = ensureHandle();
    if (!easy) return {};
    Transfer transfer = prepare(url);
    abort_ = false;
    perform(easy, transfer);
    status_ = static_cast<int>(transfer.status);
    failure_ = transfer.failure;
    if (!transfer.ok) return {};
    return transfer.body;
}

}  // namespace kdl
