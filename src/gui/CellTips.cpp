/*
 * Shows tooltips for list cells whose text is cut off, without measuring anything until a tooltip
 * is requested. showCutText puts a filter on the view's viewport; the filter turns the pointer
 * position into a cell and asks cellTip for its text. cellTip in turn relies on textCut, which
 * rebuilds the cell's layout through the view's style.
 */
#include "gui/CellTips.h"

#include <QAbstractItemView>
#include <QEvent>
#include <QFontMetrics>
#include <QHelpEvent>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QToolTip>
#include <QTreeView>

namespace common {

namespace {

class CellTipFilter : public QObject {
public:
    // The view is also the parent, so it owns the filter and view_ stays valid for the filter's
    // lifetime.
    CellTipFilter(QAbstractItemView* view) : QObject(view), view_(view) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::ToolTip || watched != view_->viewport()) return false;
        const auto* help = static_cast<QHelpEvent*>(event);
        const QModelIndex index = view_->indexAt(help->pos());
        const QString tip = index.isValid() ? cellTip(view_, index) : QString();
        if (tip.isEmpty()) {
            QToolTip::hideText();
            event->ignore();
        } else {
            // The rectangle ties the tip to its cell: Qt hides it once the pointer leaves that
            // area.
            QToolTip::showText(help->globalPos(), tip, view_->viewport(), view_->visualRect(index));
        }
        // Ends the event here, or the view would go on to show its own tooltip from ToolTipRole
        // alone.
        return true;
    }

private:
    QAbstractItemView* view_;
};

}  // namespace

bool textCut(const QAbstractItemView* view, const QModelIndex& index) {
    const QString text = index.data(Qt::DisplayRole).toString();
    if (text.isEmpty()) return false;
    // The cell as a styled delegate lays it out: the text's room after a check box or an icon,
    // less the style's margin on either side.
    QStyleOptionViewItem option;
    option.initFrom(view);
    option.rect = view->visualRect(index);
    const QVariant font = index.data(Qt::FontRole);
    option.font = font.isValid() ? font.value<QFont>() : view->font();
    option.fontMetrics = QFontMetrics(option.font);
    option.text = text;
    option.features = QStyleOptionViewItem::HasDisplay;
    if (index.data(Qt::CheckStateRole).isValid())
        option.features |= QStyleOptionViewItem::HasCheckIndicator;
    if (index.data(Qt::DecorationRole).isValid()) {
        option.features |= QStyleOptionViewItem::HasDecoration;
        // Without an icon size set on the view, 16 by 16 is assumed.
        option.decorationSize = view->iconSize().isValid() ? view->iconSize() : QSize(16, 16);
    }
    QStyle* style = view->style();
    const QRect room = style->subElementRect(QStyle::SE_ItemViewItemText, &option, view);
    const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, view) + 1;
    // With a margin of 3 and a room of 100, text wider than 94 pixels counts as cut.
    return option.fontMetrics.horizontalAdvance(text) > room.width() - 2 * margin;
}

QString cellTip(const QAbstractItemView* view, const QModelIndex& index) {
    QStringList lines;
    if (textCut(view, index)) lines << index.data(Qt::DisplayRole).toString();
    const QString own = index.data(Qt::ToolTipRole).toString();
    // When the item's own tooltip equals the full text, it is shown once.
    if (!own.isEmpty() && !lines.contains(own)) lines << own;
    return lines.join(QLatin1Char('\n'));
}

void showCutText(QTreeView* view) {
    view->viewport()->installEventFilter(new CellTipFilter(view));
}

}  // namespace common
