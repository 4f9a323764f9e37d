#pragma once
// Every message box of the program goes through this seam, so window tests can read the text
// instead of blocking on a modal box.

#include <QString>

class QWidget;

namespace common {

class Messages {
public:
    virtual ~Messages() = default;
    // A modal box with a single OK button, captioned with the application title.
    virtual void information(QWidget* parent, const QString& text) = 0;
    // The downloader's own errors ("Operation is in progress") in the default error box.
    virtual void error(QWidget* parent, const QString& text) = 0;
    // A Yes/No question with its own caption; true for Yes.
    virtual bool question(QWidget* parent, const QString& caption, const QString& text) = 0;
};

// Real message boxes.
class BoxMessages final : public Messages {
public:
    void information(QWidget* parent, const QString& text) override;
    void error(QWidget* parent, const QString& text) override;
    bool question(QWidget* parent, const QString& caption, const QString& text) override;
};

// The application title, caption of every message box.
QString applicationTitle();

}  // namespace common
