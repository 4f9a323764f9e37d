/*
 * Turns a video page address into numbered rows of the parse list. btn1Click fetches the page,
 * cuts the title and the list out of its text, appends a row per entry and then numbers the rows.
 * From the fetch on, the button and the list stay disabled; stopWith enables them again after a
 * failure, and after success that is left to the play request queue if one is set. Pending events
 * are processed between rows, so other handlers can run in the middle of a resolution.
 */
#include "resolve/ParseTab.h"

#include "common/Messages.h"
#include "download/HttpClient.h"
#include "resolve/Endpoints.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <QTreeWidgetItem>

namespace resolve {

void configurePageClient(kdl::HttpClient& client, const SiteSettings& site) {
    client.setUserAgent(mobileUserAgent());
    client.setHeaders(requestHeaders(site));
}

ParseTab::ParseTab(const ParseTabWidgets& widgets, kdl::HttpClient& clhtp1,
                   const SiteSettings& site, common::Messages& messages, QObject* parent)
    : QObject(parent), w_(widgets), clhtp1_(clhtp1), site_(site), messages_(messages) {
    configurePageClient(clhtp1_, site_);
}

QString ParseTab::FetchPage(const QString& address) {
    // The host settings may have changed since the last fetch; the Referer follows them.
    configurePageClient(clhtp1_, site_);
    return QString::fromUtf8(clhtp1_.Get(address));
}

void ParseTab::appendRows(const QList<RowData>& rows) {
    for (const RowData& row : rows) {
        auto* item = new QTreeWidgetItem;
        item->setText(pcName, row.name);
        item->setText(pcCid, row.cid);
        w_.lv2->addTopLevelItem(item);
        QCoreApplication::processEvents();
    }
}

void ParseTab::AddPageRows(const QString& text, const QString& title) {
    appendRows(pageRows(text, title));
}

void ParseTab::AddEpisodeRows(const QString& text, const QString& title) {
    // With chk4 checked the rows arrive with empty names and without the section filter; btn1Click
    // later writes the number in as the name.
    appendRows(episodeRows(text, title, w_.chk4->isChecked()));
}

void ParseTab::setIdle(bool idle) {
    w_.btn1->setEnabled(idle);
    w_.lv2->setEnabled(idle);
}

void ParseTab::stopWith(const QString& message) {
    messages_.information(w_.window, message);
    setIdle(true);
}

void ParseTab::btn1Click() {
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

    // From here on an early exit has to go through stopWith, or the button and the list stay
    // disabled.
    setIdle(false);
    qn_ = resolve::qualityNumber(w_.cbb4->currentIndex());

    clhtp1_.Close();
    const QString page = FetchPage(address);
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

    if (ResolveMode_ == rmPageList)
        AddPageRows(list.text, title);
    else
        AddEpisodeRows(list.text, title);

    const int count = w_.lv2->topLevelItemCount();
    // Also reached when cutList found the start of a list but no closing "}]": it then returns a
    // mode with empty text.
    if (count == 0) {
        stopWith(QStringLiteral("取不到任何信息，可能网站已经改版，您可以稍候再试试！"));
        return;
    }
    // A lone row takes the page title instead of its part name; with chk4 checked the loop below
    // replaces that with "1".
    if (count == 1 && !title.isEmpty()) w_.lv2->topLevelItem(0)->setText(pcName, title);

    const bool numbersOnly = w_.chk4->isChecked();
    for (int i = 0; i < count; ++i) {
        // Messages are processed between rows; look the row up again each time.
        QTreeWidgetItem* item = w_.lv2->topLevelItem(i);
        if (!item) break;
        // The count fixes the width: with 12 rows the captions run from "01" to "12".
        const QString caption = rowCaption(i + 1, count);
        item->setText(pcNumber, caption);
        if (numbersOnly) item->setText(pcName, caption);
        QCoreApplication::processEvents();
    }

    if (queuePlayRequests_)
        queuePlayRequests_();
    else
        setIdle(true);
}

}  // namespace resolve
