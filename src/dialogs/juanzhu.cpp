/*
 * Sets up a fixed-size dialog window: title bar with a close button, caption and small font.
 */
#include "dialogs/juanzhu.h"

#include <QFont>

namespace dialogs {

TForm2::TForm2(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("Form2"));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint);
    setWindowTitle(QStringLiteral("ღ捐助（感谢您的支持）"));
    QFont font;
    // Qt tries the second family when Tahoma is not installed.
    font.setFamilies({QStringLiteral("Tahoma"), QStringLiteral("WenQuanYi Micro Hei")});
    font.setPointSize(8);
    setFont(font);
    setFixedSize(450, 300);
}

}  // namespace dialogs
