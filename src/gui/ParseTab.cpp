#include "gui/ParseTab.h"

#include "gui/Messages.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <QTreeWidgetItem>

namespace resolve {

ParseTab::ParseTab(const ParseTabWidgets& widgets, kdl::HttpClient& clhtp1,
                   const SiteSettings& site, common::Messages& messages,
                   kdl::TclHttpRequest* clhtprqst1, const core::EngineSettings& playRequests,
                   QObject* parent)
    : QObject(parent),
      w_(widgets),
      messages_(messages),
      clMdloader2(core::makeEngineDownloader(dispatcher_, playRequests)),
      resolver_(std::make_unique<core::Resolver>(clhtp1, *clMdloader2, site, clhtprqst1)) {
    core::Resolver& resolver = *resolver_;
    resolver.onStateChanged = [this](core::Resolver::State state) {
        // btn1 and lv2 stay disabled from the page fetch until the last play answer.
        if (state == core::Resolver::State::Fetching) setIdle(false);
        if (state == core::Resolver::State::Idle) setIdle(true);
    };
    resolver.onListed = [this] { paintRows(); };
    resolver.onRowChanged = [this](int index) { paintRow(index); };
    resolver.onStopped = [this](const QString& message) {
        messages_.information(w_.window, message);
    };
    resolver.onError = [this](const QString& error) { messages_.error(w_.window, error); };
}

ParseTab::~ParseTab() {
    // Requests still running end without reaching the resolver, before their buffers go.
    clMdloader2->onStatus = nullptr;
    clMdloader2->onCompleted = nullptr;
    clMdloader2.reset();
    resolver_.reset();
}

QList<core::PartRow> ParseTab::parts(bool selectedOnly) const {
    QList<core::PartRow> chosen;
    for (const core::PartRow& row : resolver_->rows()) {
        const QTreeWidgetItem* item = w_.lv2->topLevelItem(row.index);
        if (!selectedOnly || (item && item->isSelected())) chosen.append(row);
    }
    return chosen;
}

void ParseTab::showParts(const QList<core::PartRow>& rows) {
    resolver_->adopt(rows);
    paintRows();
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
    w_.lv2->clear();
    w_.lv2->addTopLevelItems(items);
}

void ParseTab::paintRow(int index) {
    QTreeWidgetItem* item = w_.lv2->topLevelItem(index);
    if (!item || index >= resolver_->rows().size()) return;
    const core::PartRow& row = resolver_->rows().at(index);
    item->setText(pcNumber, row.caption());
    if (row.urls.isEmpty()) return;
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
    w_.btn1->setEnabled(idle);
    w_.lv2->setEnabled(idle);
    if (idle && focusBack_) {
        // Unless the user has moved on to something else meanwhile.
        QWidget* focused = top->focusWidget();
        if (!focused || focused == w_.edt1) focusBack_->setFocus(Qt::OtherFocusReason);
        focusBack_.clear();
    }
}

void ParseTab::abandon() {
    resolver_->abandon();
}

void ParseTab::btn1Click() {
    w_.lv2->clear();
    w_.edt3->hide();
    resolver_->resolve(w_.edt1->text(), w_.cbb4->currentIndex(), w_.chk4->isChecked());
}

}  // namespace resolve
