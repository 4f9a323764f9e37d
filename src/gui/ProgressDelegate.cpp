/*
 * Fills a bar whose length follows the cell's percentage, then lets the base class paint the text
 * over it.
 */
#include "gui/ProgressDelegate.h"

#include <QPainter>

#include <algorithm>

namespace kdl {

void ProgressDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                             const QModelIndex& index) const {
    const QVariant value = index.data(kProgressRole);
    // Cells without a percentage get no bar, and selected ones keep their plain highlight.
    if (value.isValid() && !(option.state & QStyle::State_Selected)) {
        // Clamped so that a value above 100 cannot draw past the cell.
        const double percent = std::clamp(value.toDouble(), 0.0, 100.0);
        QRect bar = option.rect.adjusted(1, 2, -2, -2);
        // Adding 0.5 rounds to the nearest pixel: a cell 100 wide leaves 97 for the bar, and 50 %
        // of that gives 49.
        bar.setWidth(int(bar.width() * percent / 100.0 + 0.5));
        if (bar.width() > 0) painter->fillRect(bar, QColor(0x9c, 0xd6, 0x8c));
    }
    QStyledItemDelegate::paint(painter, option, index);
}

}  // namespace kdl
