/*
 * Connects a resolver to the widgets of the parse tab. btn1Click clears the list and starts a
 * resolution; after that the resolver's callbacks drive the tab: they lock and unlock the
 * controls, build the rows, fill in single rows and show messages. The resolver holds the rows and
 * lv2 just mirrors them, so the position of an item in lv2 must equal the index of its part.
 */
#include "gui/ParseTab.h"

#include "gui/FailureText.h"
#include "gui/Messages.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <QTreeWidgetItem>

namespace resolve {

QString stopMessage(core::Resolver::StopCause cause) {
    using Cause = core::Resolver::StopCause;
    switch (cause) {
        case Cause::EmptyAddress:
            return QStringLiteral("视频地址不能为空！");
        case Cause::NotSiteAddress:
            return QStringLiteral("播放地址可能不正确！");
        case Cause::PageNotFetched:
            return QStringLiteral("暂时无法获取数据！");
        case Cause::NoVideoInfo:
            return QStringLiteral("未能获取视频信息！");
        case Cause::NoParts:
            return QStringLiteral("取不到任何信息，可能网站已经改版，您可以稍候再试试！");
        case Cause::None:
            break;
    }
    // Reached for None; the empty text tells the onStopped handler to open no box.
    return {};
}

ParseTab::ParseTab(const ParseTabWidgets& widgets, core::Resolver& resolver,
                   core::Downloader& requests, common::Messages& messages, QObject* parent)
    : QObject(parent),
      w_(widgets),
      messages_(messages),
      clMdloader2(&requests),
      resolver_(&resolver) {
    resolver.onStateChanged = [this](core::Resolver::State state) {
        // btn1 and lv2 stay disabled from the page fetch until the last play answer.
        if (state == core::Resolver::State::Fetching) setIdle(false);
        if (state == core::Resolver::State::Idle) setIdle(true);
    };
    resolver.onListed = [this] { paintRows(); };
    resolver.onRowChanged = [this](int index) { paintRow(index); };
    resolver.onStopped = [this] {
        const QString message = stopMessage(resolver_->stopReason().cause);
        if (!message.isEmpty()) messages_.information(w_.window, message);
    };
    resolver.onError = [this](const QString& error) { messages_.error(w_.window, error); };
}

ParseTab::~ParseTab() {
    // The resolver belongs to the session and may outlive the tab: it tells nobody any more.
    resolver_->onStateChanged = nullptr;
    resolver_->onListed = nullptr;
    resolver_->onRowChanged = nullptr;
    resolver_->onStopped = nullptr;
    resolver_->onError = nullptr;
}

QList<core::PartRow> ParseTab::parts(bool selectedOnly) const {
    QList<core::PartRow> chosen;
    for (const core::PartRow& row : resolver_->rows()) {
        // Finds the item by the part's index. A part without an item, as after btn1Click has
        // cleared the list, counts as not selected.
        const QTreeWidgetItem* item = w_.lv2->topLevelItem(row.index);
        if (!selectedOnly || (item && item->isSelected())) chosen.append(row);
    }
    return chosen;
}

void ParseTab::showParts(const QList<core::PartRow>& rows) {
    // Must come first: both paint methods read the resolver's rows, not the argument.
    resolver_->adopt(rows);
    paintRows();
    // paintRows sets just number, name and cid; this second pass adds the tooltip, addresses,
    // quality and count.
    for (int i = 0; i < rows.size(); ++i) paintRow(i);
}

void ParseTab::paintRows() {
    QList<QTreeWidgetItem*> items;
    for (const core::PartRow& row : resolver_->rows()) {
        auto* item = new QTreeWidgetItem;
        item->setText(pcNumber, row.caption());
        item->setText(pcName, row.name);
        item->setText(pcCid, row.cid);
        items.append(item);
    }
    // clear() deletes the old items and the tree takes ownership of the new ones, so a pointer to
    // an item must not be kept across a repaint.
    w_.lv2->clear();
    w_.lv2->addTopLevelItems(items);
}

void ParseTab::paintRow(int index) {
    QTreeWidgetItem* item = w_.lv2->topLevelItem(index);
    // topLevelItem gives null for an index outside the list, for instance when lv2 has been
    // cleared meanwhile.
    if (!item || index >= resolver_->rows().size()) return;
    const core::PartRow& row = resolver_->rows().at(index);
    item->setText(pcNumber, row.caption());
    // Set on each paint: the text is empty for a row that has not failed, which removes an earlier
    // tooltip.
    item->setToolTip(pcNumber, kdl::playFailureText(row));
    // Without addresses the remaining columns keep what they show.
    if (row.urls.isEmpty()) return;
    // Two addresses a and b give "a|b" here and 2 in the count column.
    item->setText(pcUrl, row.urls.join(QLatin1Char('|')));
    item->setText(pcQuality, row.quality);
    item->setText(pcCount, QString::number(row.urls.size()));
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
    // Comes after the focus has been moved away and before it is given back, because a disabled
    // widget cannot take the focus.
    w_.btn1->setEnabled(idle);
    w_.lv2->setEnabled(idle);
    // focusBack_ is a QPointer and reads as null if its widget has been destroyed since.
    if (idle && focusBack_) {
        // Unless the user has moved on to something else meanwhile.
        QWidget* focused = top->focusWidget();
        if (!focused || focused == w_.edt1) focusBack_->setFocus(Qt::OtherFocusReason);
        // Forgotten even when the focus was not given back, so that a later unlock does not use an
        // old target.
        focusBack_.clear();
    }
}

void ParseTab::abandon() {
    resolver_->abandon();
}

void ParseTab::btn1Click() {
    // Emptied before the resolver starts, so rows of the previous address are not on show during
    // the new resolution.
    w_.lv2->clear();
    w_.edt3->hide();
    resolver_->resolve(w_.edt1->text(), w_.cbb4->currentIndex(), w_.chk4->isChecked());
}

}  // namespace resolve
