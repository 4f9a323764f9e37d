#include "gui/ParseTab.h"

#include "gui/Messages.h"
#include "core/HttpClient.h"
#include "core/Endpoints.h"
#include "core/PlayInfo.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QTreeWidget>
#include <QTreeWidgetItem>

namespace resolve {

void configurePageClient(kdl::HttpClient& client, const SiteSettings& site) {
    client.setUserAgent(mobileUserAgent());
    client.setHeaders(requestHeaders(site));
}

ParseTab::ParseTab(const ParseTabWidgets& widgets, kdl::HttpClient& clhtp1,
                   const SiteSettings& site, common::Messages& messages,
                   kdl::TclHttpRequest* clhtprqst1, QObject* parent)
    : QObject(parent),
      w_(widgets),
      clhtp1_(clhtp1),
      site_(site),
      messages_(messages),
      clhtprqst1_(clhtprqst1),
      clMdloader2(std::make_unique<kdl::TclMultiDownLoader>(dispatcher_)) {
    configurePageClient(clhtp1_, site_);
    clMdloader2->setInternetAgent(desktopUserAgent().toStdString());
    clMdloader2->setMaxStartedItems(10);
    clMdloader2->setTryCount(5);
    clMdloader2->setReconnectAfter(2000);
    clMdloader2->setTimeOut(5000);
    clMdloader2->setBatchSize(8192);
    clMdloader2->OnIsBusyChanged = [this](auto* sender) { clMdloader2IsBusyChanged(sender); };
    clMdloader2->OnStatusChanged = [this](auto* sender, auto* item, kdl::TclProcessStatus status) {
        clMdloader2StatusChanged(sender, item, status);
    };
    clMdloader2->OnProcessCompleted = [this](auto* sender, auto* item) {
        clMdloader2ProcessCompleted(sender, item);
    };
}

ParseTab::~ParseTab() {
    // Requests still running end without reaching the list; their buffers outlive them.
    clMdloader2->OnIsBusyChanged = nullptr;
    clMdloader2->OnStatusChanged = nullptr;
    clMdloader2->OnProcessCompleted = nullptr;
    clMdloader2.reset();
    requests_.clear();
}

QString ParseTab::FetchPage(const QString& address) {
    // The host settings may have changed since the last fetch; the Referer follows them.
    configurePageClient(clhtp1_, site_);
    return QString::fromUtf8(clhtp1_.Get(address));
}

bool ParseTab::appendRows(const QList<RowData>& rows, int resolution) {
    for (const RowData& row : rows) {
        // Another window may start a newer resolution while messages are processed.
        if (!current(resolution)) return false;
        auto* item = new QTreeWidgetItem;
        item->setText(pcName, row.name);
        item->setText(pcCid, row.cid);
        w_.lv2->addTopLevelItem(item);
        QCoreApplication::processEvents();
    }
    return current(resolution);
}

void ParseTab::AddPageRows(const QString& text, const QString& title) {
    appendRows(pageRows(text, title), resolution_);
}

void ParseTab::AddEpisodeRows(const QString& text, const QString& title) {
    appendRows(episodeRows(text, title, w_.chk4->isChecked()), resolution_);
}

void ParseTab::setIdle(bool idle) {
    QWidget* top = w_.btn1->window();
    if (!idle) {
        // Disabling the focused button would pass the focus down the tab chain (and select the
        // text of the next line edit); the address line holds it meanwhile instead.
        QWidget* focused = top->focusWidget();
        if (focused == w_.btn1 || focused == w_.lv2) {
            focusBack_ = focused;
            w_.edt1->setFocus(Qt::OtherFocusReason);
        }
    }
    w_.btn1->setEnabled(idle);
    w_.lv2->setEnabled(idle);
    if (idle && focusBack_) {
        // Unless the user has moved on to something else meanwhile.
        QWidget* focused = top->focusWidget();
        if (!focused || focused == w_.edt1) focusBack_->setFocus(Qt::OtherFocusReason);
        focusBack_.clear();
    }
}

void ParseTab::stopWith(const QString& message) {
    messages_.information(w_.window, message);
    setIdle(true);
}

void ParseTab::abandon() {
    ++resolution_;
    clhtp1_.Abort();
}

void ParseTab::btn1Click() {
    // Answers still arriving for an earlier resolution are told apart by this number.
    const int resolution = ++resolution_;
    ++settingUp_;
    const auto done = qScopeGuard([this] {
        // The last requests may have ended before the set-up was over, or none was queued: the
        // newest resolution may have stopped early (an empty or foreign address handed over by
        // the uploader window while this one was listing rows) and has nothing to hand the tab
        // back once it is done.
        if (--settingUp_ == 0 && !clMdloader2->IsBusy()) setIdle(true);
    });

    w_.lv2->clear();
    w_.edt3->hide();

    const QString address = w_.edt1->text();
    if (address.isEmpty()) {
        messages_.information(w_.window, QStringLiteral("视频地址不能为空！"));
        return;
    }
    if (!address.contains(QStringLiteral(".kestrova."))) {
        messages_.information(w_.window, QStringLiteral("播放地址可能不正确！"));
        return;
    }

    setIdle(false);
    qn_ = resolve::qualityNumber(w_.cbb4->currentIndex());

    clhtp1_.Close();
    const QString page = FetchPage(address);
    if (!current(resolution)) return;
    if (page.isEmpty()) {
        stopWith(QStringLiteral("暂时无法获取数据！"));
        return;
    }

    ResolveMode_ = rmNone;
    const QString title = pageTitle(page);
    const ListCut list = cutList(page);
    ResolveMode_ = list.mode;
    if (ResolveMode_ == rmNone) {
        stopWith(QStringLiteral("未能获取视频信息！"));
        return;
    }

    const bool listed =
        ResolveMode_ == rmPageList
            ? appendRows(pageRows(list.text, title), resolution)
            : appendRows(episodeRows(list.text, title, w_.chk4->isChecked()), resolution);
    if (!listed) return;

    const int count = w_.lv2->topLevelItemCount();
    if (count == 0) {
        stopWith(QStringLiteral("取不到任何信息，可能网站已经改版，您可以稍候再试试！"));
        return;
    }
    if (count == 1 && !title.isEmpty()) w_.lv2->topLevelItem(0)->setText(pcName, title);

    const bool numbersOnly = w_.chk4->isChecked();
    for (int i = 0; i < count; ++i) {
        // Messages are processed between rows; look the row up again each time.
        QTreeWidgetItem* item = w_.lv2->topLevelItem(i);
        if (!item) break;
        const QString caption = rowCaption(i + 1, count);
        item->setText(pcNumber, caption);
        if (numbersOnly) item->setText(pcName, caption);
        QCoreApplication::processEvents();
        if (!current(resolution)) return;
    }

    queuePlayRequests(resolution);
}

void ParseTab::queuePlayRequests(int resolution) {
    if (clMdloader2->IsBusy()) {
        // The earlier resolution's answers arrive during the wait and are dropped.
        clMdloader2->Stop();
        clMdloader2->waitIdle();
        if (!current(resolution)) return;
    }
    clMdloader2->Clear(true);
    requests_.clear();

    const int count = w_.lv2->topLevelItemCount();
    for (int i = 0; i < count; ++i) {
        const QString cid = w_.lv2->topLevelItem(i)->text(pcCid);
        const QString url = ResolveMode_ == rmPageList ? legacyPlayUrl(site_, cid, qn_)
                                                       : seriesPlayUrl(site_, cid, qn_);
        kdl::TclDownLoadItem* item = clMdloader2->Add();  // its ID is the row index
        item->setThreadCount(1);
        item->setURL(url.toStdString());
        item->setHttpRequest(clhtprqst1_);
        requests_[item].resolution = resolution;
        try {
            item->Start(true);
        } catch (const kdl::DownloaderError& error) {
            messages_.error(w_.window, QString::fromStdString(error.what()));
            break;
        }
    }
}

void ParseTab::clMdloader2IsBusyChanged(kdl::TclMultiDownLoader* Sender) {
    // A resolution being set up keeps the tab until its own requests are done.
    if (!Sender->IsBusy() && settingUp_ == 0) setIdle(true);
}

void ParseTab::clMdloader2StatusChanged(kdl::TclMultiDownLoader*, kdl::TclDownLoadItem* Item,
                                        kdl::TclProcessStatus Status) {
    if (Status != kdl::psProcess || Item->DataStream()) return;
    Request& request = requests_[Item];
    request.answer = std::make_unique<kdl::MemoryStream>();
    Item->setDataStream(request.answer.get());
}

void ParseTab::clMdloader2ProcessCompleted(kdl::TclMultiDownLoader* Sender,
                                           kdl::TclDownLoadItem* Item) {
    const auto it = requests_.find(Item);
    if (it != requests_.end() && current(it->second.resolution)) {
        QTreeWidgetItem* row = w_.lv2->topLevelItem(Item->ID());
        const bool success = Item->ResourceState().LastStatus == kdl::psSuccess;
        PlayAnswer answer{true, {}};
        if (success && it->second.answer)
            answer =
                readPlayAnswer(QByteArray::fromStdString(it->second.answer->data()), ResolveMode_);
        if (row && answer.changed) {
            if (answer.info.failed()) {
                row->setText(pcNumber, QStringLiteral("×"));
            } else {
                row->setText(pcUrl, answer.info.url);
                row->setText(pcQuality, answer.info.quality);
                row->setText(pcCount, QString::number(answer.info.count));
            }
        }
    }
    Item->setDataStream(nullptr);
    if (it != requests_.end()) requests_.erase(it);
    Sender->Delete(Item);
}

}  // namespace resolve
