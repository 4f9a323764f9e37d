#pragma once
// The save-folder picker behind the main window's "浏览". On this platform one folder chooser,
// starting at the current save folder, serves both the current and the legacy picker.

#include <QString>

#include <functional>

class QLineEdit;
class QWidget;

namespace dialogs {

// Asks for a folder: the chosen path, or an empty text when the user cancelled.
using FolderChooser =
    std::function<QString(QWidget* owner, const QString& title, const QString& startFolder)>;

// Replaces the chooser (window tests); an empty function brings back Qt's folder dialog.
void setFolderChooser(FolderChooser chooser);
// The chooser in effect.
QString chooseFolder(QWidget* owner, const QString& title, const QString& startFolder);

// The path with one "/" at its end; a path that already ends with one (a root) is unchanged.
QString withFolderDelimiter(const QString& path);

// The chosen folder ending with "/", or an empty text when nothing was chosen. Starts at
// startFolder when it exists as a folder, elsewhere otherwise.
QString SelectFolder(const QString& startFolder, QWidget* owner = nullptr);

// The main window's "浏览": a chosen folder becomes the save folder and is shown in edt2;
// cancelling changes nothing.
void btn2Click(QWidget* owner, QString& SaveFolder, QLineEdit* edt2);

}  // namespace dialogs
