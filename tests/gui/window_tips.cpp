// What the main window tells without being asked twice: the words for a failed task, the full
// text of a cut cell, and Enter in the address field.

#include <QCoreApplication>
#include <QHelpEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QToolTip>
#include <QTreeWidget>

#include <cerrno>
#include <memory>

#include "RecordingMessages.h"
#include "core/Formatters.h"
#include "core/TaskList.h"
#include "gui/Bl.h"
#include "gui/CellTips.h"
#include "gui/CommentQueue.h"
#include "gui/FailureText.h"
#include "gui/MergeQueue.h"
#include "gui/ParseTab.h"

// Lets the enums travel through QVariant, which is how QTest stores the cells of a data table for
// QFETCH.
Q_DECLARE_METATYPE(core::TaskFailure)
Q_DECLARE_METATYPE(core::Failure::Kind)

namespace {

// The tooltip a list shows when the pointer rests on a cell, through the list's own event path.
QString tipAt(QTreeWidget* list, int row, int column) {
    // visualRect answers in viewport coordinates, so the event goes to the viewport and not to the
    // list itself. The cell must be laid out and on screen, which is why callers first bring its
    // tab to the front.
    const QModelIndex index = list->model()->index(row, column);
    const QPoint at = list->visualRect(index).center();
    QHelpEvent event(QEvent::ToolTip, at, list->viewport()->mapToGlobal(at));
    QCoreApplication::sendEvent(list->viewport(), &event);
    // QToolTip is shared by the whole application; an empty string here means that no tooltip is
    // up after the event.
    return QToolTip::isVisible() ? QToolTip::text() : QString();
}

}  // namespace

class WindowTipsTest : public QObject {
    Q_OBJECT

private:
    // The folder lasts for the whole run, while the window is rebuilt for each test. Members are
    // destroyed in reverse order, so the form goes before the folder and the message recorder it
    // was given.
    QTemporaryDir folder;
    testsupport::RecordingMessages messages;
    std::unique_ptr<app::TForm1> form;

private slots:
    // QTest calls this before each test function and again for each data row, so no row sees the
    // widgets or messages of the one before. The window is shown because the tests check
    // visibility and cell geometry.
    void init() {
        messages.messages.clear();
        form = std::make_unique<app::TForm1>(
            app::TForm1Setup{resolve::SiteSettings{}, folder.path(), messages});
        form->show();
    }
    void cleanup() { form.reset(); }

    void failureWording_data() {
        using Kind = core::Failure::Kind;
        // Each row must stream its values in the order of these columns. `failure` and `errnoCode`
        // describe what happened to the task's file, `kind`, `code` and `detail` make up the
        // transfer's typed cause, and `error` is the task's plain error text.
        QTest::addColumn<core::TaskFailure>("failure");
        QTest::addColumn<int>("errnoCode");
        QTest::addColumn<core::Failure::Kind>("kind");
        QTest::addColumn<qint64>("code");
        QTest::addColumn<QString>("detail");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("expected");
        const auto transfer = core::TaskFailure::Transfer;
        // The typed cause gives the first line, with the code worked into it, and the library's
        // detail follows after a line break.
        QTest::newRow("HTTP status")
            << transfer << 0 << Kind::HttpStatus << qint64(404) << "HTTP 404 Not Found"
            << ""
            << "服务器返回错误 HTTP 404\nHTTP 404 Not Found";
        QTest::newRow("refused") << transfer << 0 << Kind::ConnectionRefused << qint64(0)
                                 << "Failed to connect: Connection refused"
                                 << ""
                                 << "服务器拒绝连接\nFailed to connect: Connection refused";
        // For a time-out the code is a length in milliseconds: 5000 becomes 5 seconds in the text.
        // With code 0, as in the next row, the part in brackets is left out.
        QTest::newRow("time-out, length known")
            << transfer << 0 << Kind::TimedOut << qint64(5000) << ""
            << ""
            << "连接超时（5 秒无响应）";
        QTest::newRow("time-out") << transfer << 0 << Kind::TimedOut << qint64(0)
                                  << "Operation timed out"
                                  << ""
                                  << "连接超时\nOperation timed out";
        QTest::newRow("host not found") << transfer << 0 << Kind::HostNotFound << qint64(0) << ""
                                        << ""
                                        << "找不到服务器（域名无法解析）";
        QTest::newRow("certificate") << transfer << 0 << Kind::TlsVerification << qint64(0) << ""
                                     << ""
                                     << "服务器证书未通过验证";
        // For a failed write the code is an errno. The expected text spells out 28, the value of
        // ENOSPC on Linux, so this row is tied to that numbering, as are the rows with 13 and 2
        // below.
        QTest::newRow("disk full while writing")
            << transfer << 0 << Kind::WriteFailed << qint64(ENOSPC) << "Cannot write the data"
            << ""
            << "无法写入文件：磁盘已满（errno 28）\nCannot write the data";
        QTest::newRow("write, cause unknown")
            << transfer << 0 << Kind::WriteFailed << qint64(0) << ""
            << ""
            << "无法写入文件";
        // An errno without words of its own is shown as a bare number, taken from the macro here
        // so that both sides agree.
        QTest::newRow("other errno") << transfer << 0 << Kind::WriteFailed << qint64(EIO) << ""
                                     << "" << QString("无法写入文件：errno %1").arg(EIO);
        // With neither a kind nor a detail, the general words are used and the plain error text
        // follows, trimmed of its outer spaces.
        QTest::newRow("engine words only, untyped")
            << transfer << 0 << Kind::None << qint64(0) << ""
            << "  size changed  "
            << "下载失败\nsize changed";
        QTest::newRow("no file in the folder")
            << core::TaskFailure::NoFile << int(EACCES) << Kind::None << qint64(0) << ""
            << ""
            << "无法在保存文件夹中创建文件：没有写入权限（errno 13）";
        QTest::newRow("folder gone")
            << core::TaskFailure::NoFile << int(ENOENT) << Kind::None << qint64(0) << ""
            << ""
            << "无法在保存文件夹中创建文件：保存文件夹不存在（errno 2）";
        // EEXIST gets its own sentence here, without the folder wording or the number that EACCES
        // and ENOENT bring.
        QTest::newRow("no free name")
            << core::TaskFailure::NoFile << int(EEXIST) << Kind::None << qint64(0) << ""
            << ""
            << "找不到可用的文件名";
        // The transfer's words are not the file's cause: they are left out.
        QTest::newRow("name taken") << core::TaskFailure::NameTaken << int(EEXIST) << Kind::Network
                                    << qint64(0) << "ignored"
                                    << "ignored"
                                    << "下载期间出现了同名文件，数据保留在临时文件中";
        // EXDEV is what a rename between two file systems gives; it also falls back to the bare
        // number.
        QTest::newRow("not renamed")
            << core::TaskFailure::NotRenamed << int(EXDEV) << Kind::None << qint64(0) << ""
            << "" << QString("下载完成，但无法改为最终文件名：errno %1").arg(EXDEV);
    }

    // The reason of a failed task in the window's words, from its typed cause and the library's
    // own words.
    void failureWording() {
        QFETCH(core::TaskFailure, failure);
        QFETCH(int, errnoCode);
        QFETCH(core::Failure::Kind, kind);
        QFETCH(qint64, code);
        QFETCH(QString, detail);
        QFETCH(QString, error);
        QFETCH(QString, expected);
        core::Task task;
        task.state = core::TaskState::Failed;
        task.failure = failure;
        task.failureCode = errnoCode;
        task.transfer = core::Failure{kind, code, detail};
        task.error = error;
        // The same filled-in task is used for both checks, so the empty answer after the change to
        // Paused can come only from the state.
        QCOMPARE(kdl::failureText(task), expected);
        // Only a failed task has a reason.
        task.state = core::TaskState::Paused;
        QCOMPARE(kdl::failureText(task), QString());
    }

    // Why a part got "×": its play request's cause, a too large answer among them.
    void playFailureWording() {
        // The row is built up step by step: not failed gives no text, failed without a cause gives
        // the general words alone, and a typed cause is added after a colon.
        core::PartRow row;
        QCOMPARE(kdl::playFailureText(row), QString());
        row.failed = true;
        QCOMPARE(kdl::playFailureText(row), QStringLiteral("未取得播放地址"));
        // Here the code is the size limit in bytes: 64 << 20 is 67108864. The expected text runs
        // it through FormatSize too, so the test does not fix how sizes are written.
        row.playFailure = {core::Failure::Kind::TooLarge, qint64(64) << 20, {}};
        QCOMPARE(kdl::playFailureText(row),
                 QStringLiteral("未取得播放地址：服务器的应答过大（超过 %1）")
                     .arg(kdl::FormatSize(qint64(64) << 20)));
        row.playFailure = {core::Failure::Kind::HttpStatus, 503, {}};
        QCOMPARE(kdl::playFailureText(row),
                 QStringLiteral("未取得播放地址：服务器返回错误 HTTP 503"));
    }

    void cutCellsShowFullText_data() {
        QTest::addColumn<QString>("list");
        QTest::addColumn<int>("column");
        QTest::newRow("parse list") << "lv2" << int(resolve::pcName);
        QTest::newRow("merge list") << "lv3" << int(merge::mcName);
        QTest::newRow("comment queue") << "lv4" << int(comments::qcName);
        QTest::newRow("saved comments") << "lv5" << int(comments::fcName);
    }

    // A name too long for its column shows in full as the tooltip; one that fits shows none.
    void cutCellsShowFullText() {
        QFETCH(QString, list);
        QFETCH(int, column);
        auto* view = form->findChild<QTreeWidget*>(list);
        QVERIFY(view);
        // Only the current tab's page is visible, and the tooltip is asked for at a position on
        // screen, so the page holding this list is brought to the front.
        for (QWidget* tab : {form->ts1, form->ts2, form->ts3})
            if (tab->isAncestorOf(view)) form->pgc1->setCurrentWidget(tab);
        // Sixty wide characters make the name overflow its column, and the ending after them would
        // be lost if the tooltip showed only the visible part.
        const QString longName =
            QStringLiteral("2 第二部分") + QString(60, QChar(0x957F)) + QStringLiteral(" 第 12 段");
        const QString shortName = QStringLiteral("1 短");
        // The parse list is filled from part rows through its tab, the others by adding items
        // directly. Either way row 0 holds the short name and row 1 the long one, which the checks
        // below rely on.
        if (list == "lv2") {
            QList<core::PartRow> rows(2);
            rows[0].number = "1";
            rows[0].name = shortName;
            rows[1].number = "2";
            rows[1].name = longName;
            form->parseTab->showParts(rows);
        } else {
            for (const QString& name : {shortName, longName}) {
                auto* row = new QTreeWidgetItem(view);
                row->setText(column, name);
            }
        }
        QCOMPARE(view->topLevelItem(1)->text(column), longName);
        QVERIFY(common::textCut(view, view->model()->index(1, column)));
        QVERIFY(!common::textCut(view, view->model()->index(0, column)));
        QCOMPARE(tipAt(view, 1, column), longName);
        // Asked of cellTip directly, because the tooltip raised for row 1 may still be on screen
        // and would be read by tipAt.
        QCOMPARE(common::cellTip(view, view->model()->index(0, column)), QString());

        // A row's own tooltip stays, below the full name.
        view->topLevelItem(1)->setToolTip(column, QStringLiteral("原因"));
        QCOMPARE(tipAt(view, 1, column), longName + QStringLiteral("\n原因"));
        // Widened so that it fits, the name needs no tooltip.
        view->setColumnWidth(column, view->fontMetrics().horizontalAdvance(longName) + 40);
        QCOMPARE(common::cellTip(view, view->model()->index(1, column)), QStringLiteral("原因"));
    }

    void enterParses_data() {
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<int>("key");
        // Qt reports the main key and the keypad key under different codes, so each needs its own
        // row.
        QTest::newRow("Return") << true << int(Qt::Key_Return);
        QTest::newRow("Enter on the keypad") << true << int(Qt::Key_Enter);
        QTest::newRow("button disabled") << false << int(Qt::Key_Return);
    }

    // Enter in the address field does what "解析" does, and nothing while the button is disabled.
    void enterParses() {
        QFETCH(bool, enabled);
        QFETCH(int, key);
        // isVisible is true only when every parent is visible too, so the hint line can be checked
        // only with its tab in front.
        form->pgc1->setCurrentWidget(form->ts1);
        form->edt1->setText(QStringLiteral("not an address"));
        form->btn1->setEnabled(enabled);
        QVERIFY(form->edt3->isVisible());
        QTest::keyClick(form->edt1, Qt::Key(key));
        // The first parse hides the hint line and answers a wrong address with a message.
        QCOMPARE(form->edt3->isVisible(), !enabled);
        QCOMPARE(messages.messages.isEmpty(), !enabled);
        // Emptied so that the count below covers the mouse click alone.
        messages.messages.clear();
        form->btn1->setEnabled(true);
        // In the disabled row the same text is now sent by a click on the enabled button. It hides
        // the hint and brings one message, which shows that the key press did nothing because of
        // the disabled button and not because of the text.
        if (!enabled) {
            QTest::mouseClick(form->btn1, Qt::LeftButton);
            QVERIFY(!form->edt3->isVisible());
            QCOMPARE(messages.messages.size(), 1);
        }
    }
};

// Returns the number of failed tests; any value above zero makes main exit with 1.
int runWindowTipsTests(int argc, char** argv) {
    WindowTipsTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "window_tips.moc"
