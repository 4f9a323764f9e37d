#pragma once
// Records every message instead of showing a modal box; questions take queued answers.

#include <QList>
#include <QString>

#include "gui/Messages.h"

namespace testsupport {

class RecordingMessages final : public common::Messages {
public:
    enum class Kind { Information, Error, Question };
    struct Message {
        Kind kind;
        QString caption;  // the application title unless a question gives its own
        QString text;
    };

    void information(QWidget* parent, const QString& text) override;
    void error(QWidget* parent, const QString& text) override;
    bool question(QWidget* parent, const QString& caption, const QString& text) override;

    // Answers for the next questions, in order; once used up, defaultAnswer.
    QList<bool> answers;
    bool defaultAnswer = true;

    QList<Message> messages;
    // The texts of all messages of one kind, in order.
    QStringList texts(Kind kind) const;
};

}  // namespace testsupport
