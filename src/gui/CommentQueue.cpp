#include "gui/CommentQueue.h"

#include <QAction>
#include <QBuffer>
#include <QCheckBox>
#include <QPushButton>
#include <QSaveFile>
#include <QTimer>
#include <QTreeWidget>

#include <array>
#include <new>

#include "core/Inflate.h"
#include "gui/Messages.h"
#include "core/Naming.h"
#include "core/Endpoints.h"
#include "gui/ParseTab.h"

namespace comments {

namespace {

const QString kFailedRow = QStringLiteral("×");

// Replaces an existing file only once the whole document is written.
bool writeWhole(const QString& path, const QByteArray& bytes) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return false;
    if (file.write(bytes) != bytes.size()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

// The controls that could start the same work again, disabled for the length of a wait. A wait
// nested in another (the limit stop inside "全部停止下载") gives back what it found, so they stay
// disabled until the outer wait is over as well.
class DisabledDuringWait {
public:
    explicit DisabledDuringWait(const CommentWidgets& w) : w_(w) {
        buttonsWere_ = {enabled(w_.btn3), enabled(w_.btn4), enabled(w_.btn5)};
        actionsWere_ = {enabled(w_.N9), enabled(w_.XML1)};
        set({false, false, false}, {false, false});
    }
    ~DisabledDuringWait() { set(buttonsWere_, actionsWere_); }
    DisabledDuringWait(const DisabledDuringWait&) = delete;
    DisabledDuringWait& operator=(const DisabledDuringWait&) = delete;

private:
    // The button's own setting, whatever its parents say.
    static bool enabled(const QPushButton* button) {
        return !button || !button->testAttribute(Qt::WA_ForceDisabled);
    }
    static bool enabled(const QAction* action) { return !action || action->isEnabled(); }
    void set(const std::array<bool, 3>& buttons, const std::array<bool, 2>& actions) {
        const std::array<QPushButton*, 3> b{w_.btn3, w_.btn4, w_.btn5};
        for (size_t i = 0; i < b.size(); ++i)
            if (b[i]) b[i]->setEnabled(buttons[i]);
        const std::array<QAction*, 2> a{w_.N9, w_.XML1};
        for (size_t i = 0; i < a.size(); ++i)
            if (a[i]) a[i]->setEnabled(actions[i]);
    }
    const CommentWidgets& w_;
    std::array<bool, 3> buttonsWere_{};
    std::array<bool, 2> actionsWere_{};
};

}  // namespace

QString FormatRowNumber(int count, int index) {
    return QString::number(index + 1).rightJustified(QString::number(count).size(),
                                                     QLatin1Char('0'));
}

CommentQueue::CommentQueue(const CommentWidgets& widgets, const QString& saveFolder,
                           kdl::TclHttpRequest* request, const resolve::SiteSettings& site,
                           common::Messages& messages, QObject* parent)
    : QObject(parent),
      w_(widgets),
      saveFolder_(saveFolder),
      request_(request),
      site_(site),
      messages_(messages),
      clMdloader3(std::make_unique<kdl::TclMultiDownLoader>(dispatcher_)) {
    clMdloader3->setInternetAgent(resolve::desktopUserAgent().toStdString());
    clMdloader3->setMaxStartedItems(10);
    clMdloader3->setTryCount(5);
    clMdloader3->setReconnectAfter(2000);
    clMdloader3->setTimeOut(5000);
    clMdloader3->setBatchSize(8192);
    clMdloader3->OnStatusChanged = [this](auto* sender, auto* item, kdl::TclProcessStatus status) {
        clMdloader3StatusChanged(sender, item, status);
    };
    clMdloader3->OnError = [this](auto* sender, auto* item, const std::string& error, int code) {
        clMdloader3Error(sender, item, error, code);
    };
    clMdloader3->OnProcessCompleted = [this](auto* sender, auto* item) {
        clMdloader3ProcessCompleted(sender, item);
    };
}

CommentQueue::~CommentQueue() {
    // Stopping the items below delivers window events; no command may reach this object then.
    for (QObject* sender :
         std::initializer_list<QObject*>{w_.tmr3, w_.btn3, w_.btn4, w_.btn5, w_.N9, w_.XML1})
        if (sender) QObject::disconnect(sender, nullptr, this, nullptr);
    if (w_.tmr3) w_.tmr3->stop();
    // Items still running end without reaching the lists.
    clMdloader3->OnStatusChanged = nullptr;
    clMdloader3->OnError = nullptr;
    clMdloader3->OnProcessCompleted = nullptr;
    clMdloader3.reset();
}

void CommentQueue::N9Click() {
    queueRows(true);
}

void CommentQueue::XML1Click() {
    queueRows(false);
}

void CommentQueue::queueRows(bool selectedOnly) {
    const int count = w_.lv2->topLevelItemCount();
    if (count == 0) return;
    for (int i = 0; i < count; ++i) {
        const QTreeWidgetItem* row = w_.lv2->topLevelItem(i);
        if (selectedOnly && !row->isSelected()) continue;
        QString prefix;
        if (w_.chk1->isChecked()) {
            QString number = row->text(resolve::pcNumber);
            // A row whose play address failed lost its number; comments need only the cid.
            if (number == kFailedRow) number = FormatRowNumber(count, i);
            prefix = number + QLatin1Char(' ');
        }
        // Cut as the part's video names cut it, so the two files keep the same name.
        const QString name =
            prefix +
            kdl::fitTitle(kdl::CleanFileName(row->text(resolve::pcName)), kdl::utf8Bytes(prefix)) +
            QStringLiteral(".xml");
        auto* commentRow = new QTreeWidgetItem(w_.lv4);
        commentRow->setText(qcName, name);
        commentRow->setText(qcStatus, kWaiting);

        kdl::TclDownLoadItem* item = clMdloader3->Add();
        item->setThreadCount(1);
        item->setLocalFile((saveFolder_ + name).toStdString());
        item->setURL(resolve::commentUrl(site_, row->text(resolve::pcCid)).toStdString());
        item->setHttpRequest(request_);
    }
    for (int i = 0; i < w_.lv4->topLevelItemCount(); ++i)
        w_.lv4->topLevelItem(i)->setText(qcNumber, QString::number(i + 1));
    StoppedAfterLimit = false;
    if (clMdloader3->Count() > 0) startIdleItems();
}

void CommentQueue::startIdleItems() {
    // Starting the whole list would hit items that are still fetching, which the downloader
    // refuses; those are running already, which is all a start asks for.
    for (int i = 0; i < clMdloader3->Count(); ++i) {
        kdl::TclDownLoadItem* item = clMdloader3->Item(i);
        if (!item || item->IsBusy()) continue;
        try {
            item->Start(true);
        } catch (const kdl::DownloaderError& error) {
            // Taken from the queue by a finishing item in the meantime.
            if (item->IsBusy()) continue;
            showStartError(error);
            return;
        }
    }
}

void CommentQueue::showStartError(const kdl::DownloaderError& error) {
    messages_.error(w_.window, QString::fromStdString(error.what()));
}

void CommentQueue::btn4Click() {
    const int rows = w_.lv4->topLevelItemCount();
    if (rows == 0) return;
    StoppedAfterLimit = false;
    try {
        if (clMdloader3->IsBusy()) {
            for (int i = 0; i < rows; ++i) {
                QTreeWidgetItem* row = w_.lv4->topLevelItem(i);
                if (!row) break;
                const QString status = row->text(qcStatus);
                if (status == kWaiting || status == kFetching) continue;
                row->setText(qcStatus, kWaiting);
                if (kdl::TclDownLoadItem* item = clMdloader3->Item(i)) item->Start(true);
            }
        } else {
            for (int i = 0; i < rows; ++i) w_.lv4->topLevelItem(i)->setText(qcStatus, kWaiting);
            clMdloader3->Start();
        }
    } catch (const kdl::DownloaderError& error) {
        showStartError(error);
    }
}

void CommentQueue::btn5Click() {
    if (w_.lv4->topLevelItemCount() == 0) return;
    stopAndWait();
    stopWaitingAndFetchingRows();
}

void CommentQueue::btn3Click() {
    stopAndWait();
    clMdloader3->Clear(true);
    streams_.clear();
    w_.lv4->clear();
    w_.lv5->clear();
}

void CommentQueue::tmr3Timer() {
    w_.tmr3->stop();
    StoppedAfterLimit = true;
    stopAndWait();
    stopWaitingAndFetchingRows();
}

void CommentQueue::N11Click() {
    w_.lv5->clear();
}

void CommentQueue::stopAndWait() {
    if (!clMdloader3->IsBusy()) return;
    DisabledDuringWait disabled(w_);
    clMdloader3->Stop();
    clMdloader3->waitIdle();
}

void CommentQueue::stopWaitingAndFetchingRows() {
    for (int i = 0; i < w_.lv4->topLevelItemCount(); ++i) {
        QTreeWidgetItem* row = w_.lv4->topLevelItem(i);
        const QString status = row->text(qcStatus);
        if (status == kWaiting || status == kFetching) row->setText(qcStatus, kStopped);
    }
}

void CommentQueue::clMdloader3StatusChanged(kdl::TclMultiDownLoader*, kdl::TclDownLoadItem* Item,
                                            kdl::TclProcessStatus Status) {
    QTreeWidgetItem* row = w_.lv4->topLevelItem(Item->Index());
    if (!row) return;
    switch (Status) {
        case kdl::psUnknown:
            row->setText(qcStatus, kWaiting);
            break;
        case kdl::psSuccess:
            row->setText(qcStatus, kDone);
            break;
        case kdl::psFailed:
            break;  // the error event has said why
        case kdl::psErrors:
            row->setText(qcStatus, kErrors);
            break;
        case kdl::psProcess:
            if (!Item->DataStream()) {
                try {
                    auto stream = std::make_unique<kdl::MemoryStream>();
                    Item->setDataStream(stream.get());
                    streams_[Item] = std::move(stream);
                } catch (const std::bad_alloc&) {
                    w_.window->setWindowTitle(QStringLiteral("这里出问题！！！"));
                }
            }
            row->setText(qcStatus, kFetching);
            break;
        case kdl::psTerminated:
            row->setText(qcStatus, kStopped);
            break;
    }
}

void CommentQueue::clMdloader3Error(kdl::TclMultiDownLoader*, kdl::TclDownLoadItem* Item,
                                    const std::string&, int ErrorCode) {
    QTreeWidgetItem* row = w_.lv4->topLevelItem(Item->Index());
    if (!row) return;
    if (ErrorCode != 412) {
        row->setText(qcStatus, kFailed);
        return;
    }
    row->setText(qcStatus, kLimited);
    // Armed once: a running timer is not restarted by further refusals.
    if (w_.chk2->isChecked() && !StoppedAfterLimit && !w_.tmr3->isActive()) w_.tmr3->start();
}

void CommentQueue::clMdloader3ProcessCompleted(kdl::TclMultiDownLoader*,
                                               kdl::TclDownLoadItem* Item) {
    std::unique_ptr<kdl::MemoryStream> stream;
    if (auto it = streams_.find(Item); it != streams_.end()) {
        stream = std::move(it->second);
        streams_.erase(it);
    }
    Item->setDataStream(nullptr);
    // The next start gets a fresh, empty buffer, so the answer is fetched again from its first
    // byte; the row keeps what the other events said.
    if (Item->ResourceState().LastStatus != kdl::psSuccess) return;

    const int index = Item->Index();
    QTreeWidgetItem* row = w_.lv4->topLevelItem(index);
    if (!row) return;

    QByteArray compressed;
    if (stream) {
        const std::string body = stream->data();
        stream.reset();
        compressed.reserve(qsizetype(sizeof kZlibHeader + body.size()));
        compressed.append(kZlibHeader, sizeof kZlibHeader);
        compressed.append(body.data(), qsizetype(body.size()));
    }
    QByteArray plain;
    bool saved = false;
    {
        QBuffer source(&compressed);
        QBuffer destination(&plain);
        source.open(QIODevice::ReadOnly);
        destination.open(QIODevice::WriteOnly);
        const QString localFile = QString::fromStdString(Item->LocalFile());
        // An answer that does not inflate, or inflates to nothing, is not a saved file: the row
        // stays so that "全部开始下载" fetches it again.
        saved = InflateToStream(source, destination) && !plain.isEmpty() &&
                writeWhole(localFile, plain);
        if (saved) {
            auto* finished = new QTreeWidgetItem(w_.lv5);
            finished->setText(fcName, row->text(qcName));
            finished->setText(fcPath, localFile);
        }
    }
    if (!saved) {
        row->setText(qcStatus, kNotSaved);
        return;
    }
    delete row;
    clMdloader3->Delete(Item);
}

}  // namespace comments
