// The uploader window's batch against the stand-in site: the videos selected with Ctrl and Shift
// are resolved in turn and all their parts saved as "下载全部视频" (or their comment files as
// "下载全部视频的弹幕（XML）") would save them, with the main window's settings; the parse tab
// keeps its list; the count line shows the lookups' progress; a video without parts is marked.

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFontMetrics>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>
#include <algorithm>

#include "core/Endpoints.h"
#include "core/PageCutting.h"
#include "core/Session.h"
#include "gui/ParseTab.h"
#include "site/Catalogue.h"
#include "site/StandInSite.h"
#include "uploader_fixture.h"

using uploadertest::q;
using uploadertest::Windows;

namespace {

constexpr int kTimeout = 30000;

QStringList columnTexts(const QTreeWidget* list, int column) {
    QStringList texts;
    for (int i = 0; i < list->topLevelItemCount(); ++i)
        texts << list->topLevelItem(i)->text(column);
    return texts;
}

// What the save folder holds of a video's parts, named with their numbers in front: a file per
// segment (joins are off), or a comment file per part.
QStringList expectedFiles(std::int64_t aid, bool comments) {
    const auto rows = site::expectedRows(*site::findCatalogueEntry(aid));
    const int count = int(rows.size());
    QStringList files;
    for (int i = 0; i < count; ++i) {
        const QString base = resolve::rowCaption(i + 1, count) + QLatin1Char(' ') + q(rows[i].name);
        if (comments)
            files << base + QStringLiteral(".xml");
        else if (rows[i].segments == 1)
            files << base + QStringLiteral(".flv");
        else
            for (int k = 1; k <= rows[i].segments; ++k)
                files << QStringLiteral("%1 %2-%3.flv").arg(base).arg(rows[i].segments).arg(k);
    }
    return files;
}

}  // namespace

class UploaderBatchTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QVERIFY(site_.start());
        settings_.WebHost = q(site_.webHost());
        settings_.ApiHost = q(site_.apiHost());
        settings_.InterfaceHost = q(site_.interfaceHost());
        settings_.SpaceHost = q(site_.spaceHost());
    }
    void init() {
        site_.clearFaults();
        site_.resetCounters();
        w_ = std::make_unique<Windows>(settings_);
        w_->go(QString::number(site::kMidCatalogue));
        QTRY_VERIFY_WITH_TIMEOUT(w_->settled(), kTimeout);
        w_->form3->show();
    }
    void cleanup() { w_.reset(); }

    // A click with Ctrl or Shift held only selects; a plain click still parses its one video and
    // leaves it the only one selected.
    void ctrlAndShiftClicksOnlySelect() {
        QTreeWidget* lv1 = w_->form3->lv1;
        QVERIFY(lv1->topLevelItemCount() >= 4);
        const auto click = [lv1](int row, Qt::KeyboardModifiers modifiers) {
            QTest::mouseClick(lv1->viewport(), Qt::LeftButton, modifiers,
                              lv1->visualItemRect(lv1->topLevelItem(row)).center());
        };
        const auto selectedRows = [lv1] {
            QList<int> rows;
            for (int i = 0; i < lv1->topLevelItemCount(); ++i)
                if (lv1->topLevelItem(i)->isSelected()) rows << i;
            return rows;
        };
        const QStringList aids = w_->column(1);
        QLineEdit* address = w_->form1->edt1;

        click(0, Qt::NoModifier);
        QCOMPARE(address->text(), resolve::videoPageUrl(settings_, aids[0]));
        QTRY_VERIFY_WITH_TIMEOUT(w_->form1->parseTab->resolver().idle(), kTimeout);
        address->setText(QStringLiteral("kept"));
        click(1, Qt::ControlModifier);
        QCOMPARE(selectedRows(), (QList<int>{0, 1}));
        // Shift extends the selection from the row clicked last.
        click(3, Qt::ShiftModifier);
        QCOMPARE(selectedRows(), (QList<int>{0, 1, 2, 3}));
        click(2, Qt::ControlModifier);
        QCOMPARE(selectedRows(), (QList<int>{0, 1, 3}));
        QCOMPARE(address->text(), QStringLiteral("kept"));

        click(2, Qt::NoModifier);
        QCOMPARE(selectedRows(), QList<int>{2});
        QCOMPARE(address->text(), resolve::videoPageUrl(settings_, aids[2]));
        QTRY_VERIFY_WITH_TIMEOUT(w_->form1->parseTab->resolver().idle(), kTimeout);
        // Only the two plain clicks asked for a page.
        QStringList pages;
        for (const std::string& target : site_.requestLog())
            if (target.rfind("/video/av", 0) == 0) pages << q(target);
        QCOMPARE(pages, (QStringList{QStringLiteral("/video/av") + aids[0],
                                     QStringLiteral("/video/av") + aids[2]}));
    }

    void selectedVideosQueuedWhole_data() {
        QTest::addColumn<bool>("comments");
        QTest::newRow("下载选中的视频") << false;
        QTest::newRow("下载选中视频的弹幕（XML）") << true;
    }
    // Two videos and a page without parts, selected with Ctrl: each is looked up in turn while
    // the count line counts, every part of the good ones arrives in the save folder named after
    // the main window's boxes, the third is marked with its cause, and the parse tab's list, its
    // address and its resolver stay as they were.
    void selectedVideosQueuedWhole() {
        QFETCH(bool, comments);
        app::TForm1& form1 = *w_->form1;
        uploader::TForm3& form3 = *w_->form3;
        // The parse tab holds a video of its own.
        form1.edt1->setText(resolve::videoPageUrl(settings_, QString::number(site::kAidOnePart)));
        form1.btn1->click();
        QTRY_VERIFY_WITH_TIMEOUT(
            form1.parseTab->resolver().idle() && form1.lv2->topLevelItemCount() == 1, kTimeout);
        site_.resetCounters();
        const QString parseAddress = form1.edt1->text();
        const QStringList parseRows = columnTexts(form1.lv2, resolve::pcUrl);
        // The main window's settings: 480p, numbers before the names, segments left unjoined, a
        // save folder of its own.
        form1.cbb4->setCurrentIndex(2);
        form1.chk1->setChecked(true);
        form1.chk4->setChecked(false);
        form1.chk3->setChecked(false);
        QTemporaryDir saveFolder;
        form1.SaveFolder = saveFolder.path() + QLatin1Char('/');

        const QList<std::int64_t> chosen = {site::kAidThreeParts, site::kAidNoList,
                                            site::kAidTwelveParts};
        const QStringList aids = w_->column(1);
        QList<int> rows;
        for (std::int64_t aid : chosen) rows << aids.indexOf(QString::number(aid));
        QVERIFY(!rows.contains(-1));
        std::sort(rows.begin(), rows.end());
        form3.lv1->clearSelection();
        for (int row : rows)
            QTest::mouseClick(form3.lv1->viewport(), Qt::LeftButton, Qt::ControlModifier,
                              form3.lv1->visualItemRect(form3.lv1->topLevelItem(row)).center());
        QCOMPARE(form3.lv1->selectedItems().size(), 3);

        const QString countLine = QStringLiteral("共:%1 个视频/专辑").arg(aids.size());
        QCOMPARE(form3.lbl2->text(), countLine);
        (comments ? form3.N3 : form3.N2)->trigger();
        const core::VideoBatch& batch = form1.session->batch();
        QVERIFY(batch.running());
        // The progress follows the words where it fits beside them, else it takes their place.
        const auto lineAt = [&](int done) {
            const QString progress = QStringLiteral("%1/3").arg(done);
            const QString full = countLine + QLatin1Char(' ') + progress;
            return form3.lbl2->fontMetrics().horizontalAdvance(full) <= form3.lbl2->width()
                       ? full
                       : QStringLiteral("共:%1 ").arg(aids.size()) + progress;
        };
        QCOMPARE(form3.lbl2->text(), lineAt(0));
        // Every state the count line passes through says how far the lookups are.
        QList<int> seen;
        QString wrong;
        QVERIFY(uploadertest::waitFor(
            [&] {
                if (!batch.running()) return true;
                if (form3.lbl2->text() != lineAt(batch.done())) wrong = form3.lbl2->text();
                if (!seen.contains(batch.done())) seen << batch.done();
                return !wrong.isEmpty();
            },
            kTimeout));
        QCOMPARE(wrong, QString());
        QVERIFY(!batch.running());
        QCOMPARE(form3.lbl2->text(), countLine);
        QVERIFY(!seen.isEmpty());

        QStringList expected = expectedFiles(site::kAidThreeParts, comments) +
                               expectedFiles(site::kAidTwelveParts, comments);
        expected.sort();
        const QStringList filter{comments ? QStringLiteral("*.xml") : QStringLiteral("*.flv")};
        QVERIFY(uploadertest::waitFor(
            [&] {
                return QDir(saveFolder.path()).entryList(filter, QDir::Files, QDir::Name) ==
                       expected;
            },
            kTimeout));
        QCOMPARE(QDir(saveFolder.path()).entryList(filter, QDir::Files, QDir::Name), expected);
        // Every video at the main window's quality.
        if (!comments) {
            for (const std::string& target : site_.requestLog())
                if (target.find("/playurl?") != std::string::npos)
                    QVERIFY2(target.find("qn=32") != std::string::npos, target.c_str());
        }

        // The page without parts is marked with the parse tab's words for it; the others not.
        for (int row : rows) {
            QTreeWidgetItem* item = form3.lv1->topLevelItem(row);
            const bool failed = aids[row] == QString::number(site::kAidNoList);
            QCOMPARE(item->toolTip(0), failed ? QStringLiteral("未能获取视频信息！") : QString());
            QCOMPARE(item->foreground(0).color() == QColor(Qt::red), failed);
        }

        QCOMPARE(form1.edt1->text(), parseAddress);
        QCOMPARE(columnTexts(form1.lv2, resolve::pcUrl), parseRows);
        QCOMPARE(form1.parseTab->resolver().rows().size(), 1);
        QVERIFY(w_->messages.messages.isEmpty());
    }

    // Closing the main window stops a batch that is still looking up: the videos after the one
    // under way are never asked for.
    void closeStopsTheBatch() {
        uploader::TForm3& form3 = *w_->form3;
        site_.hold("/video/av" + std::to_string(site::kAidThreeParts));
        const QStringList aids = w_->column(1);
        form3.lv1->clearSelection();
        for (std::int64_t aid : {site::kAidThreeParts, site::kAidTwelveParts})
            form3.lv1->topLevelItem(aids.indexOf(QString::number(aid)))->setSelected(true);
        form3.N2Click();
        const core::VideoBatch& batch = w_->form1->session->batch();
        QTRY_COMPARE_WITH_TIMEOUT(site_.held("/video/av" + std::to_string(site::kAidThreeParts)), 1,
                                  kTimeout);
        // The count line with the lookups' progress, in a label wide enough and in a narrow one.
        const QFontMetrics metrics = form3.lbl2->fontMetrics();
        QCOMPARE(form3.countLine(metrics, 1000),
                 QStringLiteral("共:%1 个视频/专辑 0/2").arg(aids.size()));
        QCOMPARE(form3.countLine(metrics, 60), QStringLiteral("共:%1 0/2").arg(aids.size()));
        bool canClose = true;
        w_->form1->FormCloseQuery(canClose);
        QVERIFY(!batch.running());
        QVERIFY(batch.stopped());
        site_.release("/video/av" + std::to_string(site::kAidThreeParts));
        QTRY_VERIFY_WITH_TIMEOUT(w_->form1->closeDone(), kTimeout);
        QCOMPARE(form3.lbl2->text(), QStringLiteral("共:%1 个视频/专辑").arg(aids.size()));
        QCOMPARE(site_.requestCount("/video/av" + std::to_string(site::kAidTwelveParts)), 0);
        QVERIFY(w_->form1->session->tasks().tasks().empty());
    }

private:
    site::StandInSite site_;
    resolve::SiteSettings settings_;
    std::unique_ptr<Windows> w_;
};

int runUploaderBatchTests(int argc, char** argv) {
    UploaderBatchTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "uploader_batch.moc"
