#pragma once
// The donation dialog, shown modally from the main window's "捐助" label.

#include <QDialog>

class QLabel;

namespace dialogs {

class TForm2 : public QDialog {
    Q_OBJECT

public:
    explicit TForm2(QWidget* parent = nullptr);

    QLabel* img1 = nullptr;
    QLabel* lbl1 = nullptr;
};

}  // namespace dialogs
