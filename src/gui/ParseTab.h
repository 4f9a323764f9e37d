#pragma once
// The parse tab: "解析" hands the address to the session's resolver and paints its rows into the
// parse list.

#include "core/Downloader.h"
#include "core/Parts.h"
#include "core/Resolver.h"
#include "core/SiteSettings.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QTreeWidget;
class QWidget;

namespace common {
class Messages;
}

namespace resolve {

// The message box's text for a resolution that ended early; empty for none.
QString stopMessage(core::Resolver::StopCause cause);

// Columns of the parse list: the row caption ("№") and its sub-items.
enum ParseColumn { pcNumber = 0, pcName, pcCid, pcUrl, pcQuality, pcCount };

struct ParseTabWidgets {
    QWidget* window = nullptr;  // owner of the message boxes
    QLineEdit* edt1 = nullptr;
    QPushButton* btn1 = nullptr;
    QTreeWidget* lv2 = nullptr;
    QComboBox* cbb4 = nullptr;
    QCheckBox* chk4 = nullptr;
    QLineEdit* edt3 = nullptr;
};

class ParseTab : public QObject {
    Q_OBJECT

public:
    // resolver and requests (the downloader of its play-address requests) outlive the tab.
    ParseTab(const ParseTabWidgets& widgets, core::Resolver& resolver, core::Downloader& requests,
             common::Messages& messages, QObject* parent = nullptr);
    ~ParseTab() override;

    // The "解析" action; also run directly by other windows, even while btn1 is disabled.
    void btn1Click();
    // The window is closing: a resolution under way ends without another word, and a page
    // fetch in flight is given up.
    void abandon();

    const core::Resolver& resolver() const { return *resolver_; }
    ResolveMode resolveMode() const { return resolver_->resolveMode(); }
    // The quality number of the last resolution.
    QString qualityNumber() const { return resolver_->qualityNumber(); }
    // The listed parts, or those whose row is selected in the parse list.
    QList<core::PartRow> parts(bool selectedOnly) const;
    // Shows rows made elsewhere as if they had been resolved here.
    void showParts(const QList<core::PartRow>& rows);

private:
    void paintRows();
    void paintRow(int index);
    void setIdle(bool idle);

    ParseTabWidgets w_;
    common::Messages& messages_;
    // Where the keyboard focus goes back to once the tab is idle again.
    QPointer<QWidget> focusBack_;

public:
    // Play-address requests into memory, one connection each.
    core::Downloader* clMdloader2 = nullptr;

private:
    core::Resolver* resolver_ = nullptr;
};

}  // namespace resolve
