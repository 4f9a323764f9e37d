/*
 * Passes owner, title and start folder to the shared chooser; a cancelled choice stays empty,
 * without a "/".
 */
#include "gui/MySelectFolderOld.h"

#include "gui/MySelectFolder.h"

namespace dialogs {

QString SelectFolderOld(QWidget* owner, const QString& title, const QString& startFolder) {
    return withFolderDelimiter(chooseFolder(owner, title, startFolder));
}

}  // namespace dialogs
