/*
 * Runs the HTTP client against real servers on the loopback address and checks what it sends, what
 * it returns and which typed failure it reports. A test registers its handlers on a LocalServer,
 * starts it and then asks the client for an address on the port the system picked. Handlers run on
 * the server's threads, so tests that need a slow answer hold the handler at a Gate and open it
 * when they are done. The blocking Get() is checked directly, while answers to the asynchronous
 * get() arrive through the event loop, which waitFor() gives time to run.
 */
#include "core/HttpClient.h"
#include "core/Endpoints.h"
#include "core/Resolver.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <zlib.h>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <functional>
#include <thread>

#include "EventWait.h"
#include "SelfSigned.h"

namespace {

// A small loopback server whose handlers each test sets up.
class LocalServer {
public:
    // The port is bound here and not in start(), so the number is known before the server listens.
    // The system picks a free one, which keeps tests that run side by side from colliding.
    LocalServer() { port_ = server.bind_to_any_port("127.0.0.1"); }
    // Stops first and joins second, since the thread returns only once listening ends. A server
    // that was never started has no thread to join.
    ~LocalServer() {
        server.stop();
        if (thread_.joinable()) thread_.join();
    }
    // Call it after the handlers are registered, because requests can arrive as soon as it
    // returns.
    void start() {
        thread_ = std::thread([this] { server.listen_after_bind(); });
        // stop() only reaches a server that is already listening.
        while (!server.is_running()) std::this_thread::yield();
    }
    QString url(const std::string& path) const {
        return QString::fromStdString("http://127.0.0.1:" + std::to_string(port_) + path);
    }
    httplib::Server server;

private:
    int port_ = 0;
    std::thread thread_;
};

// A gate a handler waits at until the test opens it (or a generous limit passes).
class Gate {
public:
    // The gate stays open once opened, so a wait() that begins later returns at once.
    void open() {
        std::lock_guard lock(m_);
        open_ = true;
        cv_.notify_all();
    }
    // Returns true if the gate was opened and false if 20 seconds passed first. The limit lets the
    // handler finish, and with it the server's shutdown, even when a failed assertion leaves the
    // test before open().
    bool wait() {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, std::chrono::seconds(20), [this] { return open_; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Compresses the data in a single call, which works because the output buffer is sized for the
// worst case beforehand.
std::string gzip(const std::string& data) {
    z_stream z{};
    // Adding 16 to the window bits of 15 makes zlib write a gzip header and trailer in place of
    // the zlib ones.
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    // compressBound() assumes the smaller zlib wrapper, so 64 bytes are added for the gzip one.
    std::string out(compressBound(data.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    // Cuts the buffer down to the bytes actually written; the rest is still zero padding.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

TEST(HttpClient, SendsTheAgentAndHeaderSetOfTheSite) {
    LocalServer local;
    httplib::Headers seen;
    std::string version;
    local.server.Get("/page", [&](const httplib::Request& req, httplib::Response& res) {
        seen = req.headers;
        version = req.version;
        res.set_content("页面", "text/html; charset=utf-8");
    });
    local.start();

    // WebHost differs from the default, so the Referer below can only match if it was taken from
    // these settings.
    resolve::SiteSettings site;
    site.WebHost = QStringLiteral("https://www.other.example");
    kdl::HttpClient client;
    resolve::configurePageClient(client, site);
    EXPECT_EQ(QString::fromUtf8(client.Get(local.url("/page"))), QStringLiteral("页面"));
    EXPECT_EQ(client.StatusCode(), 200);

    const auto header = [&](const char* name) {
        const auto it = seen.find(name);
        return it == seen.end() ? std::string("<none>") : it->second;
    };
    EXPECT_EQ(header("User-Agent"), "Mozilla/5.0 (iPhone; CPU iPhone OS 9_1 like Mac OS X)");
    EXPECT_EQ(header("Accept"), "*/*");
    EXPECT_EQ(header("Referer"), "https://www.other.example");
    EXPECT_NE(header("Accept-Encoding"), "<none>");
    // libcurl sends an Accept header of its own unless it is given one, so the count shows that
    // the configured header replaced it and was not added beside it.
    EXPECT_EQ(seen.count("Accept"), 1u);
    EXPECT_EQ(version, "HTTP/1.1");
}

using Kind = core::Failure::Kind;

TEST(HttpClient, ErrorStatusGivesEmptyTextAndStaysReadable) {
    LocalServer local;
    // The address chooses the status: /status/412 answers 412 with the text "body of 412". The
    // client therefore has a body to discard on failure.
    local.server.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        res.status = std::stoi(req.matches[1]);
        res.set_content("body of " + std::string(req.matches[1]), "text/plain");
    });
    local.start();
    kdl::HttpClient client;
    // 299 and 400 are the nearest tested values on either side of the change: up to 299 the body
    // is returned, from 400 it is empty.
    const struct {
        int status;
        const char* body;
    } cases[] = {
        {200, "body of 200"}, {299, "body of 299"}, {400, ""}, {404, ""}, {412, ""}, {500, ""}};
    for (const auto& c : cases) {
        EXPECT_EQ(client.Get(local.url("/status/" + std::to_string(c.status))), c.body) << c.status;
        EXPECT_EQ(client.StatusCode(), c.status);
        // The typed cause: the status of a failed answer, nothing for a good one.
        const core::Failure expected =
            c.status >= 400 ? core::Failure{Kind::HttpStatus, c.status, {}} : core::Failure{};
        // Compares the whole failure and not just its kind: 412 must give HttpStatus with code
        // 412, and 299 must give an empty Failure.
        EXPECT_TRUE(client.failure() == expected) << c.status;
    }
    // Nobody listening: empty, and no status.
    QString gone;
    {
        // Binding a port and then letting the server go gives an address where nothing listens any
        // more.
        LocalServer closed;
        // Without this the destructor's stop() would not reach the server, and the bound port
        // would stay open.
        closed.start();
        gone = closed.url("/");
    }
    EXPECT_TRUE(client.Get(gone).isEmpty());
    EXPECT_EQ(client.StatusCode(), 0);
    EXPECT_EQ(client.failure().kind, Kind::ConnectionRefused)
        << client.failure().detail.toStdString();
    EXPECT_FALSE(client.failure().detail.isEmpty());
    // The next good answer clears it.
    EXPECT_EQ(client.Get(local.url("/status/200")), "body of 200");
    // A Failure converts to false when it holds no cause.
    EXPECT_FALSE(client.failure());
}

TEST(HttpClient, FollowsAtMostFifteenRedirects) {
    LocalServer local;
    // The number in the path is the count of redirects still to come, so /hop/2 leads to /hop/1,
    // then /hop/0, which answers.
    local.server.Get(R"(/hop/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
        const int left = std::stoi(req.matches[1]);
        if (left == 0)
            res.set_content("arrived", "text/plain");
        else
            res.set_redirect("/hop/" + std::to_string(left - 1));
    });
    local.start();
    kdl::HttpClient client;
    // Fifteen redirects lead from /hop/15 to /hop/0, so this is the longest chain that still
    // arrives; /hop/16 needs one more.
    EXPECT_EQ(client.Get(local.url("/hop/15")), "arrived");
    EXPECT_TRUE(client.Get(local.url("/hop/16")).isEmpty());
}

TEST(HttpClient, RefusesSchemesOtherThanHttp) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string file = dir.filePath("secret.txt").toStdString();
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // client is asked for it. The file must exist, or an empty answer would prove nothing about
    // the scheme.
    std::ofstream(file) << "local file";
    const std::string fileUrl = "file://" + file;

    LocalServer local;
    local.server.Get("/away", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(fileUrl);
    });
    local.start();
    kdl::HttpClient client;
    // The scheme is refused in two places: here as the target of a redirect, and below as the
    // address asked for.
    EXPECT_TRUE(client.Get(local.url("/away")).isEmpty());
    EXPECT_TRUE(client.Get(QString::fromStdString(fileUrl)).isEmpty());
}

TEST(HttpClient, DecodesCompressedAnswers) {
    const std::string text(5000, 'k');
    LocalServer local;
    local.server.Get("/gz", [&](const httplib::Request&, httplib::Response& res) {
        // The handler compresses the body itself and only declares it here, so the text matches
        // only if the client undoes the gzip.
        res.set_header("Content-Encoding", "gzip");
        res.set_content(gzip(text), "application/octet-stream");
    });
    local.start();
    kdl::HttpClient client;
    EXPECT_EQ(client.Get(local.url("/gz")).toStdString(), text);
}

// The answer is held in memory only up to a limit, whether the server states its length or not.
TEST(HttpClient, AnswerBeyondTheLimitGivesEmptyText) {
    // The field chunked tells whether the length is left unstated, and taken whether the client
    // should return the body. The sizes sit exactly at the limit and one byte above it.
    struct Case {
        const char* path;
        qsizetype size;
        bool chunked;
        bool taken;
    };
    const Case cases[] = {{"/at-limit", kdl::kMaxPageBody, true, true},
                          {"/beyond-chunked", kdl::kMaxPageBody + 1, true, false},
                          {"/beyond-stated", kdl::kMaxPageBody + 1, false, false}};
    LocalServer local;
    for (const Case& c : cases) {
        local.server.Get(c.path, [c](const httplib::Request&, httplib::Response& res) {
            // The server calls this after the handler has returned, so it holds its own copy of c.
            const auto provide = [c](size_t offset, httplib::DataSink& sink) {
                static const std::string piece(1 << 20, 'p');
                // offset counts the bytes already sent. The body goes out in pieces of at most 1
                // MiB, the last one shortened to what remains, until n is 0 at offset c.size.
                const size_t n = std::min(piece.size(), size_t(c.size) - offset);
                if (n == 0) {
                    // A chunked body states no length, so this call is what tells the client that
                    // it is complete.
                    sink.done();
                    return true;
                }
                return sink.write(piece.data(), n);
            };
            // A type the server does not compress on its own: 128 MB of brotli took seconds.
            const char* type = "application/octet-stream";
            if (c.chunked) {
                res.set_chunked_content_provider(type, provide);
            } else {
                // The overload with a stated length also passes how many bytes remain, which
                // provide works out for itself, so the wrapper drops that argument.
                res.set_content_provider(size_t(c.size), type,
                                         [provide](size_t offset, size_t, httplib::DataSink& sink) {
                                             return provide(offset, sink);
                                         });
            }
        });
    }
    local.start();
    kdl::HttpClient client;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(client.Get(local.url(c.path)).size(), c.taken ? c.size : 0);
        // The code of a TooLarge failure is the limit, not the size of the answer that went over
        // it.
        const core::Failure tooLarge{Kind::TooLarge, kdl::kMaxPageBody, {}};
        EXPECT_TRUE(client.failure() == (c.taken ? core::Failure{} : tooLarge))
            << int(client.failure().kind);
    }
}

TEST(HttpClient, KeepsCookiesAndTheConnectionUntilClosed) {
    LocalServer local;
    local.server.Get("/set", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("Set-Cookie", "visitor=42; Path=/");
        res.set_content("set", "text/plain");
    });
    // Answers with the cookie and the client's port, as in "visitor=42|50312". A new connection
    // comes from another port, so equal ports mean that the connection was reused.
    local.server.Get("/who", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(req.get_header_value("Cookie") + "|" + std::to_string(req.remote_port),
                        "text/plain");
    });
    local.start();
    kdl::HttpClient client;
    ASSERT_EQ(client.Get(local.url("/set")), "set");
    const QList<QByteArray> first = client.Get(local.url("/who")).split('|');
    const QList<QByteArray> again = client.Get(local.url("/who")).split('|');
    // Ends the connection but not the cookies: the request after it comes from a new port and
    // still carries visitor=42.
    client.Close();
    const QList<QByteArray> fresh = client.Get(local.url("/who")).split('|');
    ASSERT_EQ(first.size(), 2);
    ASSERT_EQ(again.size(), 2);
    ASSERT_EQ(fresh.size(), 2);
    EXPECT_EQ(first[0], "visitor=42");
    EXPECT_EQ(fresh[0], "visitor=42");
    EXPECT_EQ(first[1], again[1]);  // same connection
    EXPECT_NE(first[1], fresh[1]);  // a new one after Close
}

using testsupport::waitFor;

// get() returns at once and answers through the event loop, never inside the call; requests
// asked for meanwhile run one after the other on the same connection, in the order asked; a
// cancelled one is never answered, whether it waited or ran; the blocking form is refused while
// a transfer runs.
TEST(HttpClient, AsynchronousRequestsTakeTurns) {
    // Declared before the server so that it is destroyed after it, when no handler can be waiting
    // on it any more.
    Gate gate;
    LocalServer local;
    local.server.Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(gate.wait() ? "released" : "stuck", "text/plain");
    });
    local.server.Get(R"(/quick/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content("quick " + std::string(req.matches[1]), "text/plain");
    });
    local.server.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
        res.status = 412;
        res.set_content("refused", "text/plain");
    });
    local.start();
    kdl::HttpClient client;
    std::vector<std::string> answers;
    std::vector<Kind> causes;
    // Builds a callback that records one answer as name:body:status and its cause at the same
    // index of causes.
    const auto keep = [&](const char* name) {
        return [&answers, &causes, &client, name](const QByteArray& body, int status) {
            answers.push_back(std::string(name) + ":" + body.toStdString() + ":" +
                              std::to_string(status));
            causes.push_back(client.failure().kind);  // already that of this answer
        };
    };
    // Occupies the connection until the gate opens, which keeps the requests below waiting in the
    // queue.
    client.get(local.url("/slow"), keep("slow"));
    const auto dropped = client.get(local.url("/quick/1"), keep("dropped"));
    client.get(local.url("/quick/2"), keep("second"));
    client.get(local.url("/missing"), keep("missing"));
    client.cancel(dropped);
    // Still empty after four calls to get(), which shows that none of them answered from inside
    // the call.
    EXPECT_TRUE(answers.empty());
    EXPECT_TRUE(client.isBusy());
    client.Close();  // leaves the transfer's handle alone
    // Refused because /slow is still running, so it returns empty text without waiting for a turn.
    EXPECT_TRUE(client.Get(local.url("/quick/3")).isEmpty());
    gate.open();
    // Four requests were queued and one was cancelled, which leaves three answers.
    ASSERT_TRUE(waitFor([&] { return answers.size() == 3; }));
    // The 412 answer has an empty body, hence the two colons in a row.
    EXPECT_EQ(answers, (std::vector<std::string>{"slow:released:200", "second:quick 2:200",
                                                 "missing::412"}));
    EXPECT_EQ(causes, (std::vector<Kind>{Kind::None, Kind::None, Kind::HttpStatus}));
    EXPECT_FALSE(client.isBusy());
    // The blocking form works again once the queue has run dry.
    EXPECT_EQ(client.Get(local.url("/quick/4")), "quick 4");
}

// A transfer given up while it waits for its answer ends long before its time-out and is never
// answered; the next request goes through.
TEST(HttpClient, CancelledTransferEndsWithoutAnswer) {
    Gate gate;
    LocalServer local;
    // Both flags are set on a server thread and read on the test's thread, so they are atomic.
    std::atomic<bool> arrived{false};
    std::atomic<bool> stallEnded{false};
    local.server.Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
        arrived = true;
        gate.wait();
        stallEnded = true;
        res.set_content("late", "text/plain");
    });
    local.server.Get("/next", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("next", "text/plain");
    });
    local.start();
    kdl::HttpClient client;
    bool stalledAnswered = false;
    QByteArray next;
    const auto stalled = client.get(local.url("/stall"), [&](const QByteArray&, int) {
        stalledAnswered = true;
    });
    // Waits until the handler has the request, so that cancel() meets a running transfer and not a
    // queued one.
    ASSERT_TRUE(waitFor([&] { return arrived.load(); }));
    client.cancel(stalled);
    client.get(local.url("/next"), [&](const QByteArray& body, int) { next = body; });
    ASSERT_TRUE(waitFor([&] { return !next.isEmpty(); }));
    // If the handler had already passed the gate, /next might have been answered only because the
    // stalled request ended by itself.
    EXPECT_FALSE(stallEnded);  // the server was still holding its answer back
    EXPECT_FALSE(stalledAnswered);
    EXPECT_EQ(next, "next");
    // Lets the waiting handler finish now; otherwise the server's destructor would wait for the
    // gate's own limit.
    gate.open();
}

TEST(HttpClient, TimeOutGivesEmptyText) {
    Gate gate;
    LocalServer local;
    local.server.Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
        gate.wait();
        res.set_content("late", "text/plain");
    });
    local.start();
    kdl::HttpClient client;
    // Far below the 20 seconds the gate may hold, so the client gives up first.
    client.setTimeout(std::chrono::milliseconds(200));
    EXPECT_TRUE(client.Get(local.url("/stall")).isEmpty());
    EXPECT_EQ(client.failure().kind, Kind::TimedOut);
    // For a time-out the code is the limit in milliseconds as set above, not an HTTP status.
    EXPECT_EQ(client.failure().code, 200);
    gate.open();
}

// A libcurl write callback. It has to return the number of bytes it was given, because libcurl
// treats a different count as an error and aborts the transfer.
size_t keepBody(char* data, size_t size, size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

TEST(HttpClient, RefusesAnUnverifiedCertificate) {
    SelfSigned identity;
    httplib::SSLServer server(identity.cert, identity.key);
    ASSERT_TRUE(server.is_valid());
    server.Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("secret", "text/plain");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    // This server is not a LocalServer, so the test stops and joins it by hand. After this line
    // the checks are EXPECT and not ASSERT: an early return would destroy a joinable thread, which
    // terminates the program.
    std::thread thread([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::yield();
    const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/";

    // The server does answer a client that skips the check...
    std::string unchecked;
    // This request is the control: it shows that the server and its handler work, so the empty
    // text further down comes from the certificate check.
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, keepBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &unchecked);
    curl_easy_perform(easy);
    curl_easy_cleanup(easy);
    EXPECT_EQ(unchecked, "secret");

    // ...but not ours.
    kdl::HttpClient client;
    EXPECT_TRUE(client.Get(QString::fromStdString(url)).isEmpty());
    EXPECT_EQ(client.failure().kind, Kind::TlsVerification);
    // libcurl's words name what was wrong with the certificate.
    EXPECT_TRUE(client.failure().detail.startsWith("SSL certificate problem"))
        << client.failure().detail.toStdString();

    // Has to come before join(), since the thread stays in listen_after_bind() until the server
    // stops.
    server.stop();
    thread.join();
}

}  // namespace
