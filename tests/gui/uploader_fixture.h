#pragma once
// The main window and the uploader window wired as the application wires them, pointed at a
// site; and a scripted listing server for what the stand-in cannot steer per page (the order in
// which further pages complete, one page failing, pages held open while the window closes).

#include <httplib.h>

#include <QLineEdit>
#include <QPushButton>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTreeWidget>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "RecordingMessages.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include "gui/Bl.h"
#include "engine/MultiDownLoader.h"
#include "core/SiteSettings.h"
#include "gui/upzhu.h"

namespace uploadertest {

inline QString q(const std::string& text) {
    return QString::fromStdString(text);
}

// Handles events as they come until `done` holds or the time is up; true when it holds. Unlike
// QTRY_*, which sleeps between rounds of events, this lets a lookup of many requests (each a few
// events apart) run at the pace of its answers.
template <typename Done>
bool waitFor(Done done, int timeoutMs) {
    QElapsedTimer clock;
    clock.start();
    // Wakes the wait when a condition changes on another thread without an event for this one.
    QTimer recheck;
    recheck.start(20);
    while (!done()) {
        if (clock.elapsed() >= timeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

struct Windows {
    explicit Windows(const resolve::SiteSettings& settings) {
        form1 = std::make_unique<app::TForm1>(app::TForm1Setup{settings, folder.path(), messages});
        form1->SaveFolder = folder.path() + QLatin1Char('/');
        form3 = std::make_unique<uploader::TForm3>(form1->uploaderLinks(), form1.get());
        form1->Form3 = form3.get();
    }
    // Runs "Go" for an ID with a sort choice; returns once its first listing page is in and
    // handled (the further pages asked for, none of them answered yet).
    void go(const QString& id, int order = 0) {
        form3->edt1->setText(id);
        form3->setRg1ItemIndex(order);
        form3->btn1Click();
        waitFor([this] { return !form3->fetchingFirstPage(); }, 30000);
    }
    // The lookup is over and every request of the window has been released.
    bool settled() const { return form3->btn1->isEnabled() && form3->clMdloader1->Count() == 0; }
    // The window's requests still on its downloader, named by their tags: "-1", "-2", "-3" for
    // the statistics, page − 2 for a further listing page.
    QStringList tags() const {
        QStringList list;
        for (const core::UploaderLookup::Request& request : form3->lookup().requests())
            list << tagOf(request);
        return list;
    }
    static QString tagOf(const core::UploaderLookup::Request& request) {
        using Kind = core::UploaderLookup::RequestKind;
        switch (request.kind) {
            case Kind::Relation:
                return QStringLiteral("-1");
            case Kind::UpStat:
                return QStringLiteral("-2");
            case Kind::Account:
                return QStringLiteral("-3");
            case Kind::ListingPage:
                break;
        }
        return QString::number(request.page - 2);
    }
    QStringList column(int index) const {
        QStringList texts;
        for (int i = 0; i < form3->lv1->topLevelItemCount(); ++i)
            texts << form3->lv1->topLevelItem(i)->text(index);
        return texts;
    }

    QTemporaryDir folder;
    testsupport::RecordingMessages messages;
    std::unique_ptr<app::TForm1> form1;
    std::unique_ptr<uploader::TForm3> form3;
};

// Answers both listings for one uploader of `count` videos; video i of page p has aid
// p * 1000 + i and title "p<p>-<i>". Pages can be held until released, or fail with status 500;
// held page kStatistics holds the three statistics requests.
class ScriptedListing {
public:
    static constexpr int kStatistics = 0;

    ScriptedListing(int count, std::set<int> held, std::set<int> failing)
        : count_(count), held_(std::move(held)), failing_(std::move(failing)) {
        server_.new_task_queue = [] { return new httplib::ThreadPool(32); };
        server_.set_keep_alive_max_count(1);
        auto statistics = [this](const httplib::Request&, httplib::Response& res) {
            hold(kStatistics);
            res.set_content(R"({"code":0,"data":{}})", "application/json");
        };
        server_.Get("/x/relation/stat", statistics);
        server_.Get("/x/space/upstat", statistics);
        server_.Get("/x/space/acc/info", statistics);
        server_.Get("/x/space/arc/search", [this](const httplib::Request& req,
                                                  httplib::Response& res) { answer(req, res); });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::yield();
    }
    ~ScriptedListing() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        cv_.notify_all();
        server_.stop();
        thread_.join();
    }
    QString host() const { return QStringLiteral("http://127.0.0.1:%1").arg(port_); }
    void release(int page) {
        {
            std::lock_guard lock(mutex_);
            released_.insert(page);
        }
        cv_.notify_all();
    }
    // Requests of held pages now waiting for their release.
    int waiting() const {
        std::lock_guard lock(mutex_);
        return waiting_;
    }
    // The rows page p lists, as "title" and "aid" texts.
    QStringList titles(int page) const { return rows(page, false); }
    QStringList aids(int page) const { return rows(page, true); }

private:
    QStringList rows(int page, bool aid) const {
        QStringList list;
        for (int i = 0; i < 100 && (page - 1) * 100 + i < count_; ++i)
            list << (aid ? QString::number(page * 1000 + i)
                         : QStringLiteral("p%1-%2").arg(page).arg(i));
        return list;
    }
    void hold(int page) {
        if (!held_.count(page)) return;
        std::unique_lock lock(mutex_);
        ++waiting_;
        cv_.wait(lock, [&] { return stopping_ || released_.count(page) > 0; });
        --waiting_;
    }
    void answer(const httplib::Request& req, httplib::Response& res) {
        const int page = std::stoi(req.get_param_value("pn"));
        if (failing_.count(page)) {
            res.status = 500;
            return;
        }
        hold(page);
        std::string list;
        const QStringList titleList = titles(page), aidList = aids(page);
        for (int i = 0; i < titleList.size(); ++i)
            list += (i ? "," : "") + std::string(R"({"title":")") + titleList[i].toStdString() +
                    R"(","aid":)" + aidList[i].toStdString() + "}";
        res.set_content(R"({"code":0,"data":{"list":{"vlist":[)" + list + R"(]},"page":{"count":)" +
                            std::to_string(count_) + "}}}",
                        "application/json");
    }

    const int count_;
    const std::set<int> held_, failing_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::set<int> released_;
    int waiting_ = 0;
    bool stopping_ = false;
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

}  // namespace uploadertest
