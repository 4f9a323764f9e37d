// The real message boxes: caption, text and buttons, answered by clicking them.

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

#include <functional>

#include "gui/Messages.h"

namespace {

// Filled in by the timer callback of answerNextBox while a box is open, and read by the test once
// the box call has returned.
struct SeenBox {
    QString caption;
    QString text;
    QStringList buttons;
};

// Waits for the modal box, notes what it shows, then clicks the button captioned `answer`.
void answerNextBox(SeenBox& seen, const QString& answer) {
    // The box call blocks in its own event loop, so the timer has to be armed beforehand and fires
    // inside that loop. `answer` is copied into the callback, but `seen` is held by reference and
    // must outlive it.
    QTimer::singleShot(10, [&seen, answer] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        // With no message box up yet, the wait starts again for another 10 ms; there is no limit
        // on the number of tries.
        if (!box) {
            answerNextBox(seen, answer);
            return;
        }
        seen.caption = box->windowTitle();
        seen.text = box->text();
        for (QAbstractButton* button : box->buttons()) {
            // The ampersand marks the keyboard shortcut in a caption; without it "&OK" compares
            // equal to "OK".
            seen.buttons << button->text().remove(QLatin1Char('&'));
            // The click is put off to the next turn of the event loop, so the remaining buttons
            // are still noted before the box closes.
            if (seen.buttons.last() == answer)
                QTimer::singleShot(0, button, &QAbstractButton::click);
        }
    });
}

}  // namespace

class WindowMessagesTest : public QObject {
    Q_OBJECT

private slots:
    void title() { QCOMPARE(common::applicationTitle(), QStringLiteral("Kestrova视频下载工具")); }

    void question_data() {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("result");
        QTest::newRow("yes") << "是" << true;
        QTest::newRow("no") << "否" << false;
    }

    void question() {
        QFETCH(QString, answer);
        QFETCH(bool, result);
        common::BoxMessages messages;
        SeenBox seen;
        answerNextBox(seen, answer);
        const QString text =
            QStringLiteral("正在下载视频，真的要关闭吗？\r\n本工具不保存任何下载记录！！！");
        QCOMPARE(messages.question(nullptr, QStringLiteral("感谢使用"), text), result);
        QCOMPARE(seen.caption, QStringLiteral("感谢使用"));
        QCOMPARE(seen.text, text);
        // Button order depends on the platform's dialog layout, so both sides are compared sorted:
        // "否" (U+5426) comes before "是" (U+662F).
        seen.buttons.sort();
        QCOMPARE(seen.buttons, (QStringList{"否", "是"}));
    }

    void oneButtonBoxes_data() {
        QTest::addColumn<bool>("error");
        QTest::newRow("information") << false;
        QTest::newRow("error") << true;
    }

    void oneButtonBoxes() {
        QFETCH(bool, error);
        common::BoxMessages messages;
        SeenBox seen;
        answerNextBox(seen, QStringLiteral("OK"));
        const QString text = QStringLiteral("Flv合并程序释放失败，下载的分段视频将无法自动合并！");
        if (error)
            messages.error(nullptr, text);
        else
            messages.information(nullptr, text);
        QCOMPARE(seen.caption, common::applicationTitle());
        QCOMPARE(seen.text, text);
        QCOMPARE(seen.buttons, QStringList{"OK"});
    }
};

// Returns the number of failed tests, which main adds to its total.
int runWindowMessagesTests(int argc, char** argv) {
    WindowMessagesTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "window_messages.moc"
