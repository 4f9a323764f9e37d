// The uploader window's pure rules (count format, reading listing answers) and its layout.

#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTreeWidget>

#include "core/Endpoints.h"
#include "uploader_fixture.h"

using uploader::ListingShape;
using uploadertest::Windows;

// Checks the uploader window's number and answer handling with tables of rows, then the built
// window itself. A slot ending in _data fills a table, and Qt Test runs the slot of the same name
// once per row, fetching the columns by name. The enum is registered as a metatype because two of
// those tables carry it in a column. Counts, video totals and page numbers are checked through
// plain function calls, while listing rows, layout and typing build a fresh Windows fixture per
// run, so no window state passes between them.
Q_DECLARE_METATYPE(uploader::ListingShape)

class UploaderReadingTest : public QObject {
    Q_OBJECT

private slots:
    void formatCount_data() {
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("shown");
        QTest::newRow("zero") << 0 << "C"
                              << "0";
        QTest::newRow("below ten thousand") << 9999 << "C"
                                            << "9999";
        // The threshold is on the value, not its magnitude: -20000 is below 10000 and so is not
        // shortened.
        QTest::newRow("negative stays plain") << -20000 << "C"
                                              << "-20000";
        QTest::newRow("ten thousand") << 10000 << "C"
                                      << "1.0W";
        QTest::newRow("rounds down") << 12345 << "C"
                                     << "1.2W";
        // 10500 is 1.05 units of ten thousand; the tie at the second decimal goes up to 1.1.
        QTest::newRow("half rounds up") << 10500 << "C"
                                        << "1.1W";
        // 11500 / 10000 is 1.15, whose nearest double lies just under 1.15, so formatting that
        // quotient with one decimal would give 1.1. The expected 1.2 needs the rounding done on
        // whole numbers or an equivalent correction.
        QTest::newRow("half up where binary fractions fall short") << 11500 << "C"
                                                                   << "1.2W";
        // 9.9999 rounds up past the unit, and the result keeps its decimal: 10.0W, not 10W.
        QTest::newRow("carries into the units") << 99999 << "C"
                                                << "10.0W";
        QTest::newRow("large") << 1234567 << "C"
                               << "123.5W";
        // 214748.3647 rounds to 214748.4. Adding a rounding term to this count in 32-bit
        // arithmetic would overflow, so the row also guards the width of the calculation.
        QTest::newRow("largest, no grouping") << 2147483647 << "C"
                                              << "214748.4W";
        QTest::newRow("locale's separator") << 1234567 << "de_DE"
                                            << "123,5W";
        // German number formatting would group this as 9.999; below the threshold the digits must
        // come out bare in any locale.
        QTest::newRow("locale leaves small counts") << 9999 << "de_DE"
                                                    << "9999";
    }
    void formatCount() {
        QFETCH(int, count);
        QFETCH(QString, locale);
        QFETCH(QString, shown);
        QLocale::setDefault(QLocale(locale));
        const QString text = uploader::FormatCount(count);
        // The default locale belongs to the whole process. It is put back before the comparison
        // because a failing QCOMPARE returns at once and would leave the German locale to the
        // tests that follow.
        QLocale::setDefault(QLocale::c());
        QCOMPARE(text, shown);
    }

    void readVideoCount_data() {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<ListingShape>("shape");
        QTest::addColumn<int>("count");
        // The two shapes keep the same facts at different depths: a search answer has
        // data.list.vlist and data.page.count, a submission answer has data.vlist and data.count.
        // The %1 is replaced by raw JSON text, so a row can insert a number, a quoted string or a
        // fraction.
        const QString search = R"({"code":0,"data":{"list":{"vlist":[]},"page":{"count":%1}}})";
        const QString submission = R"({"status":true,"data":{"vlist":[],"count":%1}})";
        QTest::newRow("search") << search.arg(250) << ListingShape::Search << 250;
        QTest::newRow("submission") << submission.arg(37) << ListingShape::Submission << 37;
        // The argument carries its own quotes, so the answer holds "count":"12"; a count given as
        // a string of digits is still read as 12.
        QTest::newRow("count as text") << search.arg("\"12\"") << ListingShape::Search << 12;
        // Read with the wrong shape, the count is not at the expected path, and the result is 0
        // rather than a value found elsewhere in the answer.
        QTest::newRow("search answer read as submission")
            << search.arg(250) << ListingShape::Submission << 0;
        QTest::newRow("submission answer read as search")
            << submission.arg(37) << ListingShape::Search << 0;
        // A fractional count is refused as a whole and gives 0; it is not cut down to 12.
        QTest::newRow("fraction") << search.arg("12.5") << ListingShape::Search << 0;
        // Cut to 32 bits, 5000000000 would turn into the believable 705032704. The expected 0
        // demands a range check before narrowing.
        QTest::newRow("beyond 32 bits") << search.arg("5000000000") << ListingShape::Search << 0;
        QTest::newRow("not JSON") << "<html>busy</html>" << ListingShape::Search << 0;
        QTest::newRow("empty") << "" << ListingShape::Submission << 0;
        QTest::newRow("no data") << R"({"code":-400})" << ListingShape::Search << 0;
    }
    void readVideoCount() {
        QFETCH(QString, answer);
        QFETCH(ListingShape, shape);
        QFETCH(int, count);
        QCOMPARE(uploader::ReadVideoCount(answer, shape), count);
    }

    void pageCount_data() {
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("pages");
        QTest::newRow("one video") << 1 << 1;
        QTest::newRow("a full page") << 100 << 1;
        QTest::newRow("one more") << 101 << 2;
        QTest::newRow("two full pages") << 200 << 2;
        QTest::newRow("250") << 250 << 3;
        // This count is 21474835 full pages and 49 videos more, so 21474836 pages. The usual
        // (count + 99) / 100 would reach 2147483648, one past the largest int.
        QTest::newRow("rounding up would pass the 32-bit limit") << 2147483549 << 21474836;
        QTest::newRow("largest count") << 2147483647 << 21474837;
    }
    void pageCount() {
        QFETCH(int, count);
        QFETCH(int, pages);
        QCOMPARE(uploader::pageCount(count), pages);
    }

    void addVideoRows_data() {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<ListingShape>("shape");
        QTest::addColumn<QStringList>("titles");
        QTest::addColumn<QStringList>("aids");
        const QString search = R"({"data":{"list":{"vlist":[%1]},"page":{"count":9}}})";
        const QString submission = R"({"data":{"vlist":[%1],"count":9}})";
        const QString two =
            R"({"title":"甲","aid":11,"play":5},{"title":"乙\u4e2d","aid":7000000001})";
        QTest::newRow("search") << search.arg(two) << ListingShape::Search
                                << QStringList{"甲", "乙中"} << QStringList{"11", "7000000001"};
        QTest::newRow("submission") << submission.arg(two) << ListingShape::Submission
                                    << QStringList{"甲", "乙中"} << QStringList{"11", "7000000001"};
        QTest::newRow("other shape lists nothing")
            << search.arg(two) << ListingShape::Submission << QStringList{} << QStringList{};
        // The bare 3 ends the reading. The two rows before it stay listed, and 丙 after it is not
        // reached although it is well formed.
        QTest::newRow("stops at an element that is not an object")
            << search.arg(two + R"(,3,{"title":"丙","aid":13})") << ListingShape::Search
            << QStringList{"甲", "乙中"} << QStringList{"11", "7000000001"};
        // The second element has a title but no aid, so it gets no row, and the complete third
        // element is not listed either.
        QTest::newRow("stops at a missing member")
            << search.arg(R"({"title":"甲","aid":11},{"title":"无号"},{"title":"丙","aid":13})")
            << ListingShape::Search << QStringList{"甲"} << QStringList{"11"};
        QTest::newRow("not JSON") << "<html>" << ListingShape::Search << QStringList{}
                                  << QStringList{};
        QTest::newRow("array missing") << R"({"data":{"count":3}})" << ListingShape::Submission
                                       << QStringList{} << QStringList{};
    }
    void addVideoRows() {
        QFETCH(QString, answer);
        QFETCH(ListingShape, shape);
        QFETCH(QStringList, titles);
        QFETCH(QStringList, aids);
        Windows w{resolve::SiteSettings{}};
        // Rows are appended after those already listed.
        w.form3->AddVideoRows(
            R"({"data":{"list":{"vlist":[{"title":"先","aid":1}]},"page":{"count":1}}})",
            ListingShape::Search);
        w.form3->AddVideoRows(answer, shape);
        // For answers that list nothing the expected column is just the seeded row, so an
        // unreadable answer must also leave the earlier rows alone.
        QCOMPARE(w.column(0), QStringList{"先"} + titles);
        QCOMPARE(w.column(1), QStringList{"1"} + aids);
    }

    void layout() {
        Windows w{resolve::SiteSettings{}};
        uploader::TForm3* form = w.form3.get();
        QCOMPARE(form->windowTitle(), QStringLiteral("Up主视频/专辑列表"));
        QCOMPARE(form->size(), QSize(294, 452));
        // Equal minimum and maximum sizes are what keep the user from resizing the window.
        QCOMPARE(form->minimumSize(), form->maximumSize());
        QVERIFY(!(form->windowFlags() & Qt::WindowMinimizeButtonHint));
        QVERIFY(!(form->windowFlags() & Qt::WindowMaximizeButtonHint));
        // Geometry is read after show() because Qt may put off laying out child widgets until
        // their window is shown. The two parts then fill the height exactly: 110 + 342 = 452.
        form->show();
        QCOMPARE(form->pnl1->geometry(), QRect(0, 0, 294, 110));
        QCOMPARE(form->lv1->geometry(), QRect(0, 110, 294, 342));

        // A width of -1 means that the widget picks its own size, and then just its position is
        // compared.
        const struct {
            QWidget* widget;
            QRect geometry;
            QString text;
        } controls[] = {
            {form->lbl1, QRect(8, 16, -1, -1), QStringLiteral("Up主ID（空间号）:")},
            {form->edt1, QRect(114, 13, 109, 21), QString()},
            {form->btn1, QRect(229, 11, 51, 25), QStringLiteral("Go")},
            {form->rg1, QRect(8, 35, 110, 44), QStringLiteral("排序")},
            {form->lbl2, QRect(9, 85, 110, 13), QString()},
            {form->lbl3, QRect(128, 42, 166, 13), QString()},
            {form->lbl4, QRect(128, 61, 166, 13), QString()},
            {form->lbl5, QRect(128, 85, 166, 13), QString()},
        };
        for (const auto& control : controls) {
            QCOMPARE(control.widget->parentWidget(), form->pnl1);
            QCOMPARE(control.widget->pos(), control.geometry.topLeft());
            if (control.geometry.width() > 0)
                QCOMPARE(control.widget->size(), control.geometry.size());
            // The casts choose how the caption is read. edt1 matches none of the three, so its
            // empty table text is not compared; its starting content is tested further down.
            if (auto* label = qobject_cast<QLabel*>(control.widget))
                QCOMPARE(label->text(), control.text);
            if (auto* button = qobject_cast<QPushButton*>(control.widget))
                QCOMPARE(button->text(), control.text);
            if (auto* group = qobject_cast<QGroupBox*>(control.widget))
                QCOMPARE(group->title(), control.text);
        }
        // The statistics lines keep their size whatever they show.
        form->lbl3->setText(QStringLiteral("关注数:123456789 粉丝数:123456789 很长很长的一行"));
        QCOMPARE(form->lbl3->size(), QSize(166, 13));

        // The field starts with some six-digit id. The pattern pins its form and leaves the number
        // itself open.
        QVERIFY(
            QRegularExpression(QStringLiteral("^[0-9]{6}$")).match(form->edt1->text()).hasMatch());
        const QList<QRadioButton*> items = form->rg1->findChildren<QRadioButton*>();
        QCOMPARE(items.size(), 2);
        QCOMPARE(items[0]->text(), QStringLiteral("热度"));
        QCOMPARE(items[1]->text(), QStringLiteral("时间"));
        QCOMPARE(items[0]->y(), items[1]->y());  // two columns
        QCOMPARE(form->rg1ItemIndex(), 0);

        QCOMPARE(form->lv1->headerItem()->text(0), QStringLiteral("名称"));
        QCOMPARE(form->lv1->headerItem()->text(1), QStringLiteral("AID"));
        QCOMPARE(form->lv1->columnWidth(0), 270);
        // The ids stay in the hidden column, from which addVideoRows reads them back.
        QVERIFY(form->lv1->isColumnHidden(1));
        QCOMPARE(form->lv1->selectionMode(), QAbstractItemView::ExtendedSelection);
        QCOMPARE(form->lv1->selectionBehavior(), QAbstractItemView::SelectRows);
        QCOMPARE(form->lv1->editTriggers(), QAbstractItemView::NoEditTriggers);
        QCOMPARE(form->pm1->actions(), (QList<QAction*>{form->N1, form->N2, form->N3}));
        QCOMPARE(form->N1->text(), QStringLiteral("复制名称"));
        QCOMPARE(form->N2->text(), QStringLiteral("下载选中的视频"));
        QCOMPARE(form->N3->text(), QStringLiteral("下载选中视频的弹幕（XML）"));

        // These values belong to this window's own loader; the main window's loader is expected to
        // have 3 started items, 5 tries and a reconnect pause of 5000. A new window has nothing
        // queued.
        const kdl::TclMultiDownLoader& loader = *form->clMdloader1;
        QCOMPARE(loader.MaxStartedItems(), 10);
        QCOMPARE(loader.TryCount(), 3);
        QCOMPARE(loader.ReconnectAfter(), 1000);
        QCOMPARE(loader.TimeOut(), 5000);
        QCOMPARE(loader.BatchSize(), 8192);
        QCOMPARE(loader.InternetAgent(), resolve::desktopUserAgent().toStdString());
        QCOMPARE(loader.Count(), 0);
    }

    void idAcceptsDigitsOnly() {
        Windows w{resolve::SiteSettings{}};
        QLineEdit* edt1 = w.form3->edt1;
        edt1->clear();
        // Typed key by key, since QLineEdit does not apply a validator to setText. Each letter,
        // dash and space is dropped by itself, and the digits around it join up to 12345.
        QTest::keyClicks(edt1, QStringLiteral("12a3-4 5x"));
        QCOMPARE(edt1->text(), QStringLiteral("12345"));
        edt1->setCursorPosition(2);
        QTest::mousePress(edt1, Qt::LeftButton);
        QVERIFY(!edt1->hasSelectedText());
        QTest::mouseRelease(edt1, Qt::LeftButton);
        // The selection is read between press and release: the right button must select the whole
        // id on the press itself, while the left press before it must select nothing.
        QTest::mousePress(edt1, Qt::RightButton);
        QCOMPARE(edt1->selectedText(), QStringLiteral("12345"));
        QTest::mouseRelease(edt1, Qt::RightButton);
    }
};

int runUploaderReadingTests(int argc, char** argv) {
    UploaderReadingTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "uploader_reading.moc"
