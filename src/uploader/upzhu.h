#pragma once
// The uploader window: lists the videos of one uploader and hands them to the parse tab.

#include <QWidget>

namespace uploader {

class TForm3 : public QWidget {
    Q_OBJECT

public:
    explicit TForm3(QWidget* parent = nullptr);
};

}  // namespace uploader
