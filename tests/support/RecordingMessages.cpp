/*
 * Every call appends to one list in call order, whatever its kind, and the parent widget is
 * ignored. Information and error messages take the application title as caption; a question keeps
 * its own.
 */
#include "RecordingMessages.h"

namespace testsupport {

void RecordingMessages::information(QWidget*, const QString& text) {
    messages.append({Kind::Information, common::applicationTitle(), text});
}

void RecordingMessages::error(QWidget*, const QString& text) {
    messages.append({Kind::Error, common::applicationTitle(), text});
}

bool RecordingMessages::question(QWidget*, const QString& caption, const QString& text) {
    messages.append({Kind::Question, caption, text});
    // The emptiness check comes first because takeFirst needs an element.
    return answers.isEmpty() ? defaultAnswer : answers.takeFirst();
}

QStringList RecordingMessages::texts(Kind kind) const {
    QStringList result;
    for (const Message& message : messages)
        if (message.kind == kind) result << message.text;
    return result;
}

}  // namespace testsupport
