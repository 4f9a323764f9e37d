/*
 * Builds a fixed-size donation dialog once, in its constructor: a picture with one line of text
 * below, both children that Qt deletes with the dialog.
 */
#include "gui/juanzhu.h"

#include <QFont>
#include <QLabel>
#include <QPixmap>

namespace dialogs {

TForm2::TForm2(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("Form2"));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint);
    setWindowTitle(QStringLiteral("ღ捐助（感谢您的支持）"));
    QFont font;
    font.setFamilies({QStringLiteral("Tahoma"), QStringLiteral("WenQuanYi Micro Hei")});
    font.setPointSize(8);
    setFont(font);
    // The children have absolute positions: the picture ends at y = 271 and the text spans 279 to
    // 292, so a smaller height would cut it off.
    setFixedSize(450, 300);

    img1 = new QLabel(this);
    img1->setObjectName(QStringLiteral("img1"));
    img1->setGeometry(0, 0, 450, 271);
    img1->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    img1->setPixmap(QPixmap(QStringLiteral(":/dialogs/donation.jpg")));

    lbl1 = new QLabel(
        QStringLiteral("捐助是自愿的，表示对本工具的支持；在捐助前需要知道软件可能不会一直更新。"),
        this);
    lbl1->setObjectName(QStringLiteral("lbl1"));
    lbl1->setGeometry(10, 279, 432, 13);
}

}  // namespace dialogs
