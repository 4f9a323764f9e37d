#include <QAction>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QTest>

#include "comments_fixture.h"
#include "core/Subtitles.h"

using namespace commentstest;

namespace {

constexpr int kSlow = 30000;  // ms: generous on a loaded machine; QTRY returns as soon as it holds

// The leading newline ties the match to the start of a line, so a comment whose own text contains
// "Dialogue: " is not counted as an event.
int dialogueLines(const QString& path) {
    return int(readFile(path).count("\nDialogue: "));
}

QString assBeside(const QString& xmlPath) {
    return subtitles::assPathFor(xmlPath);
}

}  // namespace

class CommentSubtitlesTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY(site_.start()); }

    // With the box ticked each saved file gets its subtitles beside it; without, none.
    void savedFilesAlsoBecomeSubtitlesWhenTicked() {
        CommentWindow w(fromStd(site_.apiHost()));
        w.addNumberedRows({"7101", "7102", "7103"});
        w.form->chk5->setChecked(true);
        w.selectParseRows({0, 1});
        w.form->N9->trigger();
        // Both conditions are needed: the trigger returns before the answers arrive, and the rows
        // and files checked below exist once two downloads have finished.
        QTRY_VERIFY_WITH_TIMEOUT(w.settled() && w.finished() == 2, kSlow);
        QCOMPARE(w.column(w.form->lv5, comments::fcSubtitles),
                 QStringList(2, subtitles::stateText(subtitles::State::Written)));
        // Rows reach the finished list in the order their answers came.
        const QByteArray documents[] = {QByteArray::fromStdString(site::commentXml("7101")),
                                        QByteArray::fromStdString(site::commentXml("7102"))};
        for (int i = 0; i < 2; ++i) {
            const QString xml = w.form->lv5->topLevelItem(i)->text(comments::fcPath);
            const QByteArray saved = readFile(xml);
            QVERIFY(saved == documents[0] || saved == documents[1]);
            // Rules out an empty result first; otherwise the comparison below would also pass with
            // 0 events on both sides.
            QVERIFY(dialogueLines(assBeside(xml)) > 0);
            QCOMPARE(dialogueLines(assBeside(xml)),
                     subtitles::convert(saved, subtitles::Options()).result.events);
        }

        // The same window is reused, so this shows that unticking affects later saves and leaves
        // the two subtitle files already written.
        w.form->chk5->setChecked(false);
        w.selectParseRows({2});
        w.form->N9->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(w.settled() && w.finished() == 3, kSlow);
        const QString third = w.form->lv5->topLevelItem(2)->text(comments::fcPath);
        QVERIFY(QFile::exists(third));
        QVERIFY(!QFile::exists(assBeside(third)));
        QCOMPARE(w.form->lv5->topLevelItem(2)->text(comments::fcSubtitles), QString());
        QCOMPARE(w.savedFiles().filter(".ass").size(), 2);
        QVERIFY(w.messages.messages.isEmpty());
    }

    // The popup converts the selected finished file; a failure shows in its row and leaves the
    // XML as it was, and a later try that can write succeeds.
    void popupConvertsTheSelectedFileAndShowsFailures() {
        CommentWindow w(fromStd(site_.apiHost()));
        w.addNumberedRows({"7201", "7202"});
        w.form->XML1->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(w.settled() && w.finished() == 2, kSlow);
        // The box was left untouched, so saving alone must have produced no subtitles; whatever
        // appears later comes from the popup.
        QCOMPARE(w.savedFiles().filter(".ass"), QStringList());
        const QString first = w.form->lv5->topLevelItem(0)->text(comments::fcPath);
        const QString second = w.form->lv5->topLevelItem(1)->text(comments::fcPath);
        const QByteArray firstXml = readFile(first);

        // A folder in the way of the first file's subtitles; the second file cut short on disk.
        QVERIFY(QDir().mkdir(assBeside(first)));
        QByteArray cut = readFile(second);
        // "<d " is three characters, so +4 keeps one character of the last element's first
        // attribute. The elements before it stay whole, which is why a partial result with some
        // dialogue lines is expected.
        cut.truncate(cut.lastIndexOf("<d ") + 4);
        {
            // The enclosing block closes the file, so the shortened bytes are on disk before the
            // conversion reads them.
            QFile f(second);
            QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            QCOMPARE(f.write(cut), cut.size());
        }

        const auto convertRow = [&](int row) {
            // Clearing first leaves one selected row, so the action cannot pick up the row of an
            // earlier call.
            w.form->lv5->clearSelection();
            w.form->lv5->topLevelItem(row)->setSelected(true);
            w.form->N12->trigger();
        };
        const auto status = [&](int row) {
            return w.form->lv5->topLevelItem(row)->text(comments::fcSubtitles);
        };
        // The status is read straight after the trigger, without waiting: a popup conversion has
        // to finish within it.
        convertRow(0);
        QCOMPARE(status(0), subtitles::stateText(subtitles::State::Failed));
        QVERIFY(!w.form->lv5->topLevelItem(0)->toolTip(comments::fcSubtitles).isEmpty());
        QCOMPARE(status(1), QString());
        QCOMPARE(readFile(first), firstXml);

        convertRow(1);
        QCOMPARE(status(1), subtitles::stateText(subtitles::State::Partial));
        QVERIFY(dialogueLines(assBeside(second)) > 0);
        QCOMPARE(readFile(second), cut);

        // rmdir removes empty folders only, so this also shows that the failed attempt left
        // nothing inside.
        QVERIFY(QDir().rmdir(assBeside(first)));
        convertRow(0);
        QCOMPARE(status(0), subtitles::stateText(subtitles::State::Written));
        QVERIFY(dialogueLines(assBeside(first)) > 0);
        QCOMPARE(readFile(first), firstXml);
        // Converting updates existing rows; it must not add finished ones.
        QCOMPARE(w.finished(), 2);
    }

private:
    site::StandInSite site_;
};

int runCommentSubtitleTests(int argc, char** argv) {
    CommentSubtitlesTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "comments_subtitles.moc"
