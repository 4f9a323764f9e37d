// The main window's "浏览": the chosen folder ends with one "/", cancelling changes nothing, the
// chooser starts at the save folder.

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTranslator>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include "RecordingMessages.h"
#include "app/Application.h"
#include "gui/Bl.h"
#include "gui/MySelectFolder.h"
#include "gui/MySelectFolderOld.h"

namespace {

// What the substituted chooser was last asked, and how many times.
struct Asked {
    QWidget* owner = nullptr;
    QString title;
    QString start;
    int times = 0;
};

// Runs `inspect` on the first modal file dialog that opens, then cancels it.
void cancelFileDialogWhenShown(std::function<void(QFileDialog*)> inspect) {
    // The dialog opens later, inside a call that blocks, so a timer has to look for it. The timer
    // has no parent and deletes itself after handling one dialog. `inspect` may refer to the
    // caller's locals, so the caller must open the dialog before it returns.
    auto* poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, poll, [poll, inspect] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        // With no modal widget, or one of another type, the cast gives null and the next tick
        // looks again.
        if (!dialog || !dialog->isVisible()) return;
        poll->stop();
        poll->deleteLater();
        inspect(dialog);
        // Rejecting ends the dialog's event loop, so the blocked click returns as if the user had
        // cancelled.
        dialog->reject();
    });
    poll->start(0);
}

}  // namespace

class DialogsPickerTest : public QObject {
    Q_OBJECT

private slots:
    // QTest calls this before each test function and each data row, so every case starts with a
    // new window. Folder and edit box are set together because the tests compare both.
    void init() {
        form_ = std::make_unique<app::TForm1>(app::TForm1Setup{{}, programDir_.path(), messages_});
        form_->SaveFolder = QStringLiteral("/start/here/");
        form_->edt2->setText(form_->SaveFolder);
    }
    void cleanup() {
        // The chooser set by chosenFolder captures that test's locals by reference and must not
        // outlive it. The tests with Qt's own dialog also rely on none being set.
        dialogs::setFolderChooser({});
        form_.reset();
    }

    void chosenFolder_data() {
        QTest::addColumn<QString>("chosen");
        QTest::addColumn<QString>("saveFolder");
        QTest::newRow("folder gets one delimiter") << "/media/videos"
                                                   << "/media/videos/";
        QTest::newRow("root stays as it is") << "/"
                                             << "/";
        QTest::newRow("trailing delimiter kept single") << "/media/videos/"
                                                        << "/media/videos/";
        QTest::newRow("blanks kept") << "/media/my videos "
                                     << "/media/my videos /";
        QTest::newRow("cancel changes nothing") << ""
                                                << "/start/here/";
    }
    void chosenFolder() {
        QFETCH(QString, chosen);
        QFETCH(QString, saveFolder);
        Asked asked;
        dialogs::setFolderChooser([&](QWidget* owner, const QString& title, const QString& start) {
            // The right side is built before the assignment, so the old count is read and raised
            // by one.
            asked = {owner, title, start, asked.times + 1};
            return chosen;
        });
        form_->btn2->click();
        QCOMPARE(asked.times, 1);
        QCOMPARE(asked.owner, form_.get());
        QCOMPARE(asked.start, QStringLiteral("/start/here/"));
        QCOMPARE(form_->SaveFolder, saveFolder);
        QCOMPARE(form_->edt2->text(), saveFolder);

        // The legacy picker asks the same chooser with its title and follows the same rule.
        asked = {};
        // Unlike the button, the legacy picker hands its result back. On cancel it returns an
        // empty string, whereas the window keeps "/start/here/".
        const QString legacy =
            dialogs::SelectFolderOld(form_.get(), QStringLiteral("选择文件夹"), saveFolder);
        QCOMPARE(asked.times, 1);
        QCOMPARE(asked.title, QStringLiteral("选择文件夹"));
        QCOMPARE(asked.start, saveFolder);
        QCOMPARE(legacy, chosen.isEmpty() ? QString() : saveFolder);
    }

    // Qt's own folder dialog: opens in the save folder when it exists; cancelling it keeps the
    // save folder.
    void realChooserStartsAtSaveFolder_data() {
        QTest::addColumn<bool>("exists");
        QTest::newRow("existing save folder") << true;
        QTest::newRow("save folder gone") << false;
    }
    void realChooserStartsAtSaveFolder() {
        QFETCH(bool, exists);
        QTemporaryDir saveDir;
        const QString folder =
            exists ? saveDir.path() + QLatin1Char('/') : saveDir.path() + QStringLiteral("/gone/");
        form_->SaveFolder = folder;
        form_->edt2->setText(folder);
        QString shownAt;
        bool modal = false;
        // Must be armed before the click, which does not return until the dialog has closed.
        cancelFileDialogWhenShown([&](QFileDialog* dialog) {
            shownAt = QDir(dialog->directory()).absolutePath();
            modal = dialog->isModal();
        });
        form_->btn2->click();
        QVERIFY(modal);
        // Checks both ways: an existing folder must be the one shown, and for a missing one the
        // dialog must not open in its parent, saveDir.
        QCOMPARE(shownAt == QDir(saveDir.path()).absolutePath(), exists);
        QCOMPARE(form_->SaveFolder, folder);
        QCOMPARE(form_->edt2->text(), folder);
    }

    // Qt's own dialogs speak the window's language once Qt's translations are installed.
    void qtTextsInChinese() {
        QTranslator* translator = app::installQtTranslations();
        if (!translator) QSKIP("Qt's Chinese translations are not installed (qt6-translations-l10n)");
        // Runs on every way out, including a failed check, which returns early. Otherwise the
        // Chinese texts would remain installed and qtTranslationsMissing would not find "OK".
        const auto restore = qScopeGuard([translator] {
            QCoreApplication::removeTranslator(translator);
            delete translator;
        });
        // A Latin letter on a button betrays a text that was left untranslated.
        const QRegularExpression latin(QStringLiteral("[A-Za-z]"));
        QStringList buttons;
        cancelFileDialogWhenShown([&](QFileDialog* dialog) {
            for (const QPushButton* button : dialog->findChildren<QPushButton*>())
                if (button->isVisible()) buttons << button->text();
        });
        form_->btn2->click();
        // Without this the loop below would pass even if no button had been seen.
        QVERIFY(!buttons.isEmpty());
        for (const QString& text : buttons) QVERIFY2(!text.contains(latin), qPrintable(text));

        QMessageBox box(QMessageBox::Information, QStringLiteral("Kestrova视频下载工具"),
                        QStringLiteral("x"), QMessageBox::Ok);
        QCOMPARE(box.button(QMessageBox::Ok)->text(), QStringLiteral("确定"));
    }

    // Without the translation files the program keeps Qt's English and starts as usual.
    void qtTranslationsMissing() {
        QTemporaryDir empty;
        // A null result means nothing was installed, so there is no translator to remove here.
        QCOMPARE(app::installQtTranslations(empty.path()), nullptr);
        QMessageBox box(QMessageBox::Information, QStringLiteral("t"), QStringLiteral("x"),
                        QMessageBox::Ok);
        QCOMPARE(box.button(QMessageBox::Ok)->text(), QStringLiteral("OK"));
    }

private:
    QTemporaryDir programDir_;
    testsupport::RecordingMessages messages_;
    // Declared last so that it is destroyed first, before the folder and the message recorder it
    // was built with.
    std::unique_ptr<app::TForm1> form_;
};

int runDialogsPickerTests(int argc, char** argv) {
    DialogsPickerTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "dialogs_picker.moc"
