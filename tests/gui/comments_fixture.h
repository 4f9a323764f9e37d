#pragma once
// The main window on temporary folders with parse rows filled in, pointed either at the stand-in
// site or at a small answer server whose comment bodies a test chooses by cid.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeWidget>

#include <httplib.h>
#include <zlib.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "RecordingMessages.h"
#include "core/EngineDownloader.h"
#include "engine/MultiDownLoader.h"
#include "gui/Bl.h"
#include "gui/CommentQueue.h"
#include "gui/ParseTab.h"
#include "site/Catalogue.h"
#include "site/Comments.h"
#include "site/StandInSite.h"

namespace commentstest {

inline QString fromStd(const std::string& text) {
    return QString::fromStdString(text);
}

inline QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Answers the comment path by cid: "zlib" a whole zlib stream, "empty" nothing, "plain" the XML
// uncompressed, "refuse" 412, "gone" 404, "hold" a raw deflate body sent only once released;
// any other cid the stand-in site's body.
class AnswerServer {
public:
    AnswerServer() {
        port_ = server_.bind_to_any_port("127.0.0.1");
        server_.Get(
            site::StandInSite::kCommentPath,
            [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::yield();
    }
    ~AnswerServer() {
        release();
        server_.stop();
        thread_.join();
    }
    QString host() const { return QStringLiteral("http://127.0.0.1:%1").arg(port_); }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        cv_.notify_all();
    }
    int requests(const std::string& cid) const {
        std::lock_guard lock(mutex_);
        const auto it = requests_.find(cid);
        return it == requests_.end() ? 0 : it->second;
    }
    // A header of the latest request for cid; "<none>" when it was not sent.
    std::string header(const std::string& cid, const char* name) const {
        std::lock_guard lock(mutex_);
        const auto it = headers_.find(cid);
        if (it == headers_.end()) return "<none>";
        const auto value = it->second.find(name);
        return value == it->second.end() ? "<none>" : value->second;
    }

private:
    void answer(const httplib::Request& req, httplib::Response& res) {
        const std::string cid = req.get_param_value("oid");
        {
            std::lock_guard lock(mutex_);
            ++requests_[cid];
            headers_[cid] = req.headers;
        }
        const std::string xml = site::commentXml(cid);
        if (cid == "refuse") {
            res.status = 412;
        } else if (cid == "gone") {
            res.status = 404;
        } else if (cid == "empty") {
            res.set_content("", "text/xml");
        } else if (cid == "plain") {
            res.set_content(xml, "text/xml");
        } else if (cid == "zlib") {
            uLongf size = compressBound(uLong(xml.size()));
            std::string body(size, '\0');
            compress2(reinterpret_cast<Bytef*>(body.data()), &size,
                      reinterpret_cast<const Bytef*>(xml.data()), uLong(xml.size()), 9);
            body.resize(size);
            res.set_content(body, "text/xml");
        } else {
            if (cid == "hold" && req.method == "GET") {
                std::unique_lock lock(mutex_);
                cv_.wait_for(lock, std::chrono::seconds(20), [this] { return released_; });
            }
            res.set_content(site::commentBody(cid), "text/xml");
        }
    }

    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool released_ = false;
    std::map<std::string, int> requests_;
    std::map<std::string, httplib::Headers> headers_;
};

struct ParseRow {
    QString caption;
    QString title;
    QString cid;
};

inline resolve::SiteSettings commentSettings(const QString& apiHost) {
    resolve::SiteSettings settings;
    settings.ApiHost = apiHost;
    return settings;
}

// Every host at the stand-in site.
inline resolve::SiteSettings siteSettings(const site::StandInSite& site) {
    resolve::SiteSettings settings;
    settings.WebHost = fromStd(site.webHost());
    settings.ApiHost = fromStd(site.apiHost());
    settings.InterfaceHost = fromStd(site.interfaceHost());
    settings.SpaceHost = fromStd(site.spaceHost());
    return settings;
}

struct CommentWindow {
    explicit CommentWindow(const QString& apiHost) : CommentWindow(commentSettings(apiHost)) {}
    explicit CommentWindow(const resolve::SiteSettings& settings) {
        form =
            std::make_unique<app::TForm1>(app::TForm1Setup{settings, programDir.path(), messages});
        form->SaveFolder = saveDir.path() + QLatin1Char('/');
        // Refusals and missing answers are retried; the product's two seconds only slow tests.
        loader().setReconnectAfter(5);
    }

    // Rows as a resolution leaves them, after those already listed.
    void addParseRows(const QList<ParseRow>& rows) {
        QList<core::PartRow> parts = form->parts(false);
        const int count = int(parts.size() + rows.size());
        for (const ParseRow& row : rows) {
            core::PartRow part;
            part.failed = row.caption == QStringLiteral("×");
            part.number =
                part.failed ? comments::FormatRowNumber(count, int(parts.size())) : row.caption;
            part.name = row.title;
            part.cid = row.cid;
            parts.append(part);
        }
        form->parseTab->showParts(parts);
    }
    // Rows numbered as the parse action numbers them, one per cid.
    void addNumberedRows(const QStringList& cids) {
        QList<ParseRow> rows;
        for (int i = 0; i < cids.size(); ++i)
            rows.append({comments::FormatRowNumber(int(cids.size()), i),
                         QStringLiteral("Clip %1").arg(i + 1), cids[i]});
        addParseRows(rows);
    }
    void selectParseRows(std::initializer_list<int> rows) {
        form->lv2->clearSelection();
        for (int row : rows) form->lv2->topLevelItem(row)->setSelected(true);
    }

    QStringList column(QTreeWidget* list, int c) const {
        QStringList texts;
        for (int i = 0; i < list->topLevelItemCount(); ++i) texts << list->topLevelItem(i)->text(c);
        return texts;
    }
    QStringList statuses() const { return column(form->lv4, comments::qcStatus); }
    QStringList names() const { return column(form->lv4, comments::qcName); }
    QStringList numbers() const { return column(form->lv4, comments::qcNumber); }
    // The commands a stop holds off, as the user sees them.
    QList<bool> commandsEnabled() const {
        return {form->btn3->isEnabled(), form->btn4->isEnabled(), form->btn5->isEnabled(),
                form->N9->isEnabled(), form->XML1->isEnabled()};
    }
    int finished() const { return form->lv5->topLevelItemCount(); }
    // No row waits or fetches and the downloader has nothing left to report.
    bool settled() const {
        return !queue().list().busy() && !statuses().contains(comments::kWaiting) &&
               !statuses().contains(comments::kFetching);
    }
    QStringList savedFiles() const {
        return QDir(form->SaveFolder).entryList(QDir::Files, QDir::Name);
    }

    // The engine behind the comment list, for its settings and items.
    kdl::TclMultiDownLoader& loader() const { return *core::engineOf(*form->clMdloader3); }
    comments::CommentQueue& queue() const { return *form->commentQueue; }

    QTemporaryDir programDir;
    QTemporaryDir saveDir;
    testsupport::RecordingMessages messages;
    std::unique_ptr<app::TForm1> form;
};

}  // namespace commentstest
