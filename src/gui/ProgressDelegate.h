#pragma once
// Draws a bar behind the text of the task list's progress column. The bar's length is read from
// kProgressRole (a percentage); the text is painted unchanged on top.

#include <QStyledItemDelegate>

namespace kdl {

inline constexpr int kProgressRole = Qt::UserRole + 1;

class ProgressDelegate : public QStyledItemDelegate {
    Q_OBJECT

public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
};

}  // namespace kdl
