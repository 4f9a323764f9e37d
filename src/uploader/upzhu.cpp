/*
 * Sets up the frame of the uploader window: object name, title bar, font and size.
 */
#include "uploader/upzhu.h"

#include <QFont>

namespace uploader {

TForm3::TForm3(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("Form3"));
    // Fixed dialog border: no minimise or maximise button.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint);
    setWindowTitle(QStringLiteral("Up主视频/专辑列表"));
    QFont font;
    // Families are tried in order, so the second serves where Tahoma is missing.
    font.setFamilies({QStringLiteral("Tahoma"), QStringLiteral("WenQuanYi Micro Hei")});
    font.setPointSize(8);
    setFont(font);
    setFixedSize(294, 452);
}

}  // namespace uploader
