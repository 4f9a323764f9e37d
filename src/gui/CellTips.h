#pragma once
// Tooltips of report lists: a cell whose text does not fit its column (drawn cut with "…")
// shows its full text, above the tooltip the row already has (a failure reason, a status). The
// fit is measured only when a tooltip is asked for, never while the list repaints.

#include <QObject>
#include <QString>

class QAbstractItemView;
class QModelIndex;
class QTreeView;

namespace common {

// Whether the cell's text is wider than the room its column leaves it, with the view's font
// (or the item's own) and its style's margins.
bool textCut(const QAbstractItemView* view, const QModelIndex& index);

// The tooltip of a cell: its full text when cut, then the item's own tooltip, each once.
QString cellTip(const QAbstractItemView* view, const QModelIndex& index);

// Gives the list's cells the tooltips above; owned by the list.
void showCutText(QTreeView* view);

}  // namespace common
