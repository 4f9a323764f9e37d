/*
 * Shows the real modal boxes: each call builds a QMessageBox on the stack and blocks in exec()
 * until the user has closed it.
 */
#include "gui/Messages.h"

#include <QMessageBox>
#include <QPushButton>

namespace common {

QString applicationTitle() {
    return QStringLiteral("Kestrova视频下载工具");
}

void BoxMessages::information(QWidget* parent, const QString& text) {
    QMessageBox box(QMessageBox::Information, applicationTitle(), text, QMessageBox::Ok, parent);
    box.exec();
}

void BoxMessages::error(QWidget* parent, const QString& text) {
    QMessageBox box(QMessageBox::Critical, applicationTitle(), text, QMessageBox::Ok, parent);
    box.exec();
}

bool BoxMessages::question(QWidget* parent, const QString& caption, const QString& text) {
    QMessageBox box(QMessageBox::Question, caption, text, QMessageBox::NoButton, parent);
    QPushButton* yes = box.addButton(QStringLiteral("是"), QMessageBox::YesRole);
    QPushButton* no = box.addButton(QStringLiteral("否"), QMessageBox::NoRole);
    // Enter answers "是"; Escape or closing the window counts as "否".
    box.setDefaultButton(yes);
    box.setEscapeButton(no);
    box.exec();
    // Compared by pointer, since both buttons are custom ones and the result of exec() does not
    // name them.
    return box.clickedButton() == yes;
}

}  // namespace common
