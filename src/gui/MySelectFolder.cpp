#include "gui/MySelectFolder.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>

namespace dialogs {

namespace {

QString qtFolderDialog(QWidget* owner, const QString& title, const QString& startFolder) {
    // A folder that no longer exists is not offered: the dialog then opens where Qt chooses.
    const QString start = QFileInfo(startFolder).isDir() ? startFolder : QString();
    return QFileDialog::getExistingDirectory(owner, title, start, QFileDialog::ShowDirsOnly);
}

FolderChooser& currentChooser() {
    static FolderChooser chooser;
    return chooser;
}

}  // namespace

void setFolderChooser(FolderChooser chooser) {
    currentChooser() = std::move(chooser);
}

QString chooseFolder(QWidget* owner, const QString& title, const QString& startFolder) {
    const FolderChooser& chooser = currentChooser();
    return chooser ? chooser(owner, title, startFolder) : qtFolderDialog(owner, title, startFolder);
}

QString withFolderDelimiter(const QString& path) {
    if (path.isEmpty() || path.endsWith(QLatin1Char('/'))) return path;
    return path + QLatin1Char('/');
}

QString SelectFolder(const QString& startFolder, QWidget* owner) {
    // No title of our own: the dialog keeps its standard one.
    return withFolderDelimiter(chooseFolder(owner, QString(), startFolder));
}

void btn2Click(QWidget* owner, QString& SaveFolder, QLineEdit* edt2) {
    const QString folder = SelectFolder(SaveFolder, owner);
    if (folder.isEmpty()) return;
    SaveFolder = folder;
    edt2->setText(SaveFolder);
}

}  // namespace dialogs
