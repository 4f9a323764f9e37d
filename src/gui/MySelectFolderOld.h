#pragma once
// The legacy folder picker: an owner, a title shown above the folders, a start folder. Here it
// asks the same chooser as the current picker.

#include <QString>

class QWidget;

namespace dialogs {

// The chosen folder ending with "/", or an empty text when nothing was chosen.
QString SelectFolderOld(QWidget* owner, const QString& title, const QString& startFolder);

}  // namespace dialogs
