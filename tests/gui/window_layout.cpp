// The main window as drawn: every control where it belongs, with its text.

#include <QAbstractButton>
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFrame>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QScreen>
#include <QStyle>
#include <QTabBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QSet>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <memory>

#include "RecordingMessages.h"
#include "core/Endpoints.h"
#include "core/Session.h"
#include "engine/MultiDownLoader.h"
#include "gui/Bl.h"

namespace {

// Compares one shown main window with tables of expected positions, captions, columns, menus and
// settings. The window is built in initTestCase and shared by the slots, so a slot that changes
// the current tab or the save format has to set it back. Many rows are named after the object they
// describe, and the slot looks that object up by the row's name. Captions of labels, buttons,
// edits and group boxes are read through one helper, which gives an empty string for other
// widgets. Tabs are brought to the front and pending events handled before geometry that depends
// on layout is read.
QString textOf(const QWidget* widget) {
    if (auto* label = qobject_cast<const QLabel*>(widget)) return label->text();
    if (auto* button = qobject_cast<const QAbstractButton*>(widget)) return button->text();
    if (auto* edit = qobject_cast<const QLineEdit*>(widget)) return edit->text();
    if (auto* group = qobject_cast<const QGroupBox*>(widget)) return group->title();
    return QString();
}

// Passed in as a setting and expected again inside the text of edt3, which shows that the hint
// line takes its address from the settings.
const QString kUpdatePage = QStringLiteral("http://update.kestrova.localhost/get");

}  // namespace

// Qt Test runs the slots in the order they are declared, all on the same window. tabs() and
// lists() expect start-up state, such as the first tab in front and empty lists, so a slot that
// adds rows or leaves another tab open would make others fail.
class WindowLayoutTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir folder;
    testsupport::RecordingMessages messages;
    // Held by pointer because it can be built only after the settings are filled in. As the last
    // member it would also be destroyed before the recorder and the folder it was built with.
    std::unique_ptr<app::TForm1> form;

    // Matches type and object name together, so a widget of another class under the right name is
    // also reported as missing. The warning names it, as a failed check on a null pointer would
    // not.
    template <typename T>
    T* find(const QString& name) {
        auto* object = form->findChild<T*>(name);
        if (!object) qWarning("no %s", qPrintable(name));
        return object;
    }

private slots:
    void initTestCase() {
        // When a check in initTestCase fails, Qt Test skips the remaining test functions, so none
        // of them runs against a window that was not built.
        QVERIFY(folder.isValid());
        resolve::SiteSettings settings;
        settings.UpdatePage = kUpdatePage;
        form = std::make_unique<app::TForm1>(app::TForm1Setup{settings, folder.path(), messages});
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    }

    // Removes the window while the temporary folder it uses as its program folder still exists.
    void cleanupTestCase() { form.reset(); }

    void window() {
        QCOMPARE(form->windowTitle(), QStringLiteral("Kestrova视频下载工具 v3.0"));
        QCOMPARE(form->size(), QSize(594, 452));
        QCOMPARE(form->minimumSize(), QSize(594, 452));
        QCOMPARE(form->maximumSize(), QSize(594, 452));
        QVERIFY(!(form->windowFlags() & Qt::WindowMaximizeButtonHint));
        QVERIFY(form->windowFlags() & Qt::WindowMinimizeButtonHint);
        // Centred on the desktop.
        const QPoint desktopCentre = form->screen()->availableGeometry().center();
        // The frame is measured, title bar included; the client area alone would sit off centre by
        // part of the title bar's height. Whole-pixel centres can be off by one from rounding,
        // which the 3 pixels allow for.
        const QPoint offset = form->frameGeometry().center() - desktopCentre;
        QVERIFY2(qAbs(offset.x()) <= 3 && qAbs(offset.y()) <= 3,
                 qPrintable(QStringLiteral("%1,%2").arg(offset.x()).arg(offset.y())));
        QCOMPARE(form->font().pointSize(), 8);
        // families() holds the names asked for, not the font that was matched, so this passes
        // where Tahoma is not installed. value(0) gives an empty string for an empty list instead
        // of reading out of range.
        QCOMPARE(form->font().families().value(0), QStringLiteral("Tahoma"));
        QVERIFY(messages.messages.isEmpty());
    }

    void tabs() {
        auto* pgc1 = find<QTabWidget>("pgc1");
        QVERIFY(pgc1);
        // The tab widget covers the whole client area, so the panels drawn over its tab strip are
        // children of the window, not of a tab.
        QCOMPARE(pgc1->geometry(), form->rect());
        QCOMPARE(pgc1->count(), 3);
        const QStringList names{"ts1", "ts2", "ts3"};
        const QStringList captions{"〖  解析  flv〗", "视频下载管理", "XML弹幕下载管理"};
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(pgc1->widget(i)->objectName(), names[i]);
            QCOMPARE(pgc1->tabText(i), captions[i]);
        }
        QCOMPARE(pgc1->currentIndex(), 0);
    }

    void controls_data() {
        QTest::addColumn<QString>("parent");
        QTest::addColumn<QRect>("geometry");  // width or height -1: the widget's own
        QTest::addColumn<QString>("text");
        // The row name does double duty: it labels the result and is the object name that
        // controls() looks for.
        const auto row = [](const char* name, const char* parent, QRect geometry,
                            const QString& text) {
            QTest::newRow(name) << QString::fromLatin1(parent) << geometry << text;
        };
        row("lbl1", "pnl2", QRect(8, 15, -1, -1), "视频地址：");
        row("edt1", "pnl2", QRect(68, 11, 306, -1), "");
        row("btn1", "pnl2", QRect(380, 9, 75, 25), "解析");
        row("lbl2", "pnl2", QRect(8, 55, -1, -1), "保存位置：");
        row("btn2", "pnl2", QRect(380, 49, 35, 25), "浏览");
        row("btn6", "pnl2", QRect(420, 49, 35, 25), "Up主");
        row("grp1", "pnl2", QRect(461, 0, 110, 43), "优先解析");
        row("chk1", "pnl2", QRect(461, 43, -1, -1), "下载时添加序号");
        row("chk4", "pnl2", QRect(461, 64, -1, -1), "文件名用序号代替");
        // edt3 spans the tab at a fixed width of 580. Its expected text contains the address given
        // in initTestCase, not the built-in one.
        row("edt3", "ts1", QRect(3, 400, 580, -1),
            "按Ctrl键可多选，下载过程支持断点续传，软件更新地址：" + kUpdatePage +
                "          【请勿商用】");
        row("lbl4", "pnl1", QRect(8, 15, -1, -1), "同时下载的最大任务数：");
        // An empty text for a combo box means that textOf does not read that kind of widget; its
        // items are compared in dropDowns.
        row("cbb1", "pnl1", QRect(146, 11, -1, -1), "");
        row("lbl5", "pnl1", QRect(229, 15, -1, -1), "每个任务线程数：");
        row("cbb2", "pnl1", QRect(331, 11, -1, -1), "");
        row("chk3", "pnl1", QRect(416, 13, -1, -1), "分段视频下载后自动合并");
        // lbl6 and cbb3 are placed at x 620 and 678 while the window is 594 wide, so they exist
        // but cannot be seen. nothingClipped makes an exception for these two names.
        row("lbl6", "pnl1", QRect(620, 15, -1, -1), "优先等级：");
        row("cbb3", "pnl1", QRect(678, 11, 358, -1), "");
        row("pnl5", "pnl4", QRect(0, 0, -1, 24), "正在合并的视频：");
        row("btn4", "pnl9", QRect(6, 9, 99, 35), "全部开始下载");
        row("btn5", "pnl9", QRect(129, 9, 99, 35), "全部停止下载");
        row("btn3", "pnl9", QRect(252, 9, 99, 35), "清空下载列表");
        row("chk2", "pnl9", QRect(376, 18, -1, -1), "受限制后全部停止下载");
        row("lbl8", "pnl9", QRect(6, 51, -1, -1),
            "连续下载XML弹幕过多时会触发安全风控策略，一但触发官网就拒绝下载弹幕，可以等待10分钟以"
            "后再重试！");
        row("pnl10", "pnl7", QRect(0, 0, -1, 24), "已经下载完成的XML弹幕：");
        row("chk5", "pnl10", QRect(420, 3, -1, 17), "同时生成ASS字幕");
        // A child of the window itself, laid over the tab strip. It ends at 394 + 195 = 589,
        // inside the 594 of the window, and begins 2 pixels above the top edge.
        row("pnl3", "Form1", QRect(394, -2, 195, 20), "");
        row("lbl3", "pnl3", QRect(8, 5, 106, -1), "");
        row("DownSpeed", "pnl3", QRect(120, 5, 75, -1), "");
        // Ends at 290 + 57 = 347, well before pnl3 begins at 394.
        row("pnl8", "Form1", QRect(290, 0, 57, 18), "");
        row("lbl7", "pnl8", QRect(0, 0, -1, -1), "捐助");
    }

    void controls() {
        QFETCH(QString, parent);
        QFETCH(QRect, geometry);
        QFETCH(QString, text);
        auto* widget = find<QWidget>(QString::fromLatin1(QTest::currentDataTag()));
        QVERIFY(widget);
        QCOMPARE(widget->parentWidget()->objectName(), parent);
        const QRect actual = widget->geometry();
        // lbl7 sits anywhere inside its panel.
        if (widget->objectName() != "lbl7") QCOMPARE(actual.topLeft(), geometry.topLeft());
        // Sizes are compared where the table gives one; -1 leaves that side to the font and style
        // of the platform.
        if (geometry.width() >= 0) QCOMPARE(actual.width(), geometry.width());
        if (geometry.height() >= 0) QCOMPARE(actual.height(), geometry.height());
        QCOMPARE(textOf(widget), text);
    }

    // Everything a user should see lies inside its parent and shows its whole caption.
    void nothingClipped() {
        for (QWidget* holder : std::initializer_list<QWidget*>{form->ts1, form->ts2, form->ts3,
                                                               form->pnl3, form->pnl8}) {
            // pnl3 and pnl8 are not tabs, so indexOf gives -1 for them and the current tab stays
            // in front.
            if (form->pgc1->indexOf(holder) >= 0) form->pgc1->setCurrentWidget(holder);
            // The page just brought to the front is laid out while events are handled; sizes read
            // before that could be stale.
            QCoreApplication::processEvents();
            for (QWidget* widget : holder->findChildren<QWidget*>()) {
                const QString name = widget->objectName();
                // Widgets without a name are inner parts of Qt's own controls. isVisibleTo asks
                // whether the widget would show inside this window, so deliberately hidden ones
                // are passed over.
                if (name.isEmpty() || !widget->isVisibleTo(form.get())) continue;
                // These two lie beyond the panel's edge by design and would fail the test below;
                // their position is checked after the loop.
                if (name == "lbl6" || name == "cbb3") continue;
                const QRect inside = widget->parentWidget()->rect();
                QVERIFY2(inside.contains(widget->geometry()), qPrintable(name));
                const QString caption = textOf(widget);
                if (caption.isEmpty()) continue;
                // Labels and check boxes ask for their whole caption; edits and buttons need
                // the caption's width and a little room.
                const bool ownHint =
                    qobject_cast<QLabel*>(widget) || qobject_cast<QCheckBox*>(widget);
                // For an edit or a button the measured text gets 6 pixels of room: a caption 60
                // pixels wide needs 66. Labels and check boxes are held to their own size hint,
                // which for a check box includes the indicator.
                const int needed = ownHint ? widget->sizeHint().width()
                                           : widget->fontMetrics().horizontalAdvance(caption) + 6;
                QVERIFY2(needed <= widget->width(), qPrintable(QStringLiteral("%1 needs %2, has %3")
                                                                   .arg(name)
                                                                   .arg(needed)
                                                                   .arg(widget->width())));
            }
        }
        form->pgc1->setCurrentIndex(0);
        // Out of sight beyond the panel's edge.
        QVERIFY(form->cbb3->x() > form->pnl1->width());
        QVERIFY(form->lbl6->x() > form->pnl1->width());
        // The panels over the tab strip stay clear of the tabs.
        const QRect lastTab = form->pgc1->tabBar()->tabRect(2);
        // The tab's rectangle is in the tab bar's coordinates and is mapped to the window's before
        // comparing. pnl8 is the leftmost of the two panels over the strip, so when it clears the
        // last tab, pnl3 at 394 does too.
        QVERIFY(form->pnl8->x() > form->pgc1->tabBar()->mapTo(form.get(), lastTab.topRight()).x());
        for (int i = 0; i < 3; ++i) {
            const QRect tab = form->pgc1->tabBar()->tabRect(i);
            const QString caption = form->pgc1->tabText(i);
            // The style keeps this much of the tab for its padding when it draws the caption.
            const int padding = form->pgc1->tabBar()->style()->pixelMetric(
                QStyle::PM_TabBarTabHSpace, nullptr, form->pgc1->tabBar());
            const int needed =
                form->pgc1->tabBar()->fontMetrics().horizontalAdvance(caption) + padding;
            QVERIFY2(needed <= tab.width(), qPrintable(caption));
        }
        // The hint line with the built-in update address fits too.
        app::TForm1 builtIn({resolve::SiteSettings{}, folder.path(), messages});
        const int hint = builtIn.edt3->fontMetrics().horizontalAdvance(builtIn.edt3->text());
        QVERIFY2(hint + 6 <= builtIn.edt3->width(), qPrintable(QString::number(hint)));
    }

    // No control hides part of another with this platform's fonts. Laid over on purpose: the
    // hint line over the parse list, and the speed and donation panels over the tab strip.
    void noSiblingsOverlap() {
        // Pairs are kept as sets, so a pair matches whichever of the two widgets is met first.
        const QSet<QSet<QString>> overlays{{"edt3", "lv2"}, {"pnl3", "pgc1"}, {"pnl8", "pgc1"}};
        QStringList overlapping;
        // Each tab is laid out once it has been shown.
        for (int i = form->pgc1->count() - 1; i >= 0; --i) {
            form->pgc1->setCurrentIndex(i);
            QCoreApplication::processEvents();
        }
        // Siblings share a parent and its coordinates, so the window and each of its descendants
        // is taken in turn as a parent and its direct children are compared.
        QList<QWidget*> parents{form.get()};
        parents += form->findChildren<QWidget*>();
        for (QWidget* parent : parents) {
            QList<QWidget*> shown;
            for (QObject* child : parent->children()) {
                auto* widget = qobject_cast<QWidget*>(child);
                // Qt's own inner parts (scroll bars, viewports) are named "qt_…".
                if (widget && !widget->objectName().isEmpty() &&
                    !widget->objectName().startsWith("qt_") && !widget->isWindow() &&
                    !widget->isHidden())
                    shown << widget;
            }
            // Starting j after i compares each pair once and no widget with itself; three siblings
            // give three comparisons.
            for (int i = 0; i < shown.size(); ++i)
                for (int j = i + 1; j < shown.size(); ++j) {
                    const QString a = shown[i]->objectName(), b = shown[j]->objectName();
                    if (overlays.contains(QSet<QString>{a, b})) continue;
                    // Rectangles that merely touch do not intersect: one ending at row 42 and one
                    // starting at row 43 pass. Offending pairs are collected rather than checked
                    // on the spot, so one failure lists them all.
                    if (shown[i]->geometry().intersects(shown[j]->geometry()))
                        overlapping << a + " / " + b;
                }
        }
        QVERIFY2(overlapping.isEmpty(), qPrintable(overlapping.join(", ")));
        // The check box below "优先解析" keeps its place; the group's frame ends above it.
        QCOMPARE(form->chk1->pos(), QPoint(461, 43));
        // bottom() is the last row inside the rectangle: grp1 starts at 0 and is 43 high, so its
        // bottom is 42, directly above chk1 at 43.
        QVERIFY(form->grp1->geometry().bottom() < form->chk1->y());
        // rect() is in the group's own coordinates, the same ones its child's geometry uses, so no
        // mapping is needed.
        QVERIFY(form->grp1->rect().contains(form->cbb4->geometry()));
    }

    // Panels keep their heights; lists fill what is left of their tab.
    void stacking_data() {
        QTest::addColumn<QString>("above");
        QTest::addColumn<int>("aboveHeight");
        // An empty name with height 0 means that nothing lies below the list and it reaches the
        // bottom of its parent.
        QTest::addColumn<QString>("below");
        QTest::addColumn<int>("belowHeight");
        QTest::newRow("lv2") << "pnl2" << 85 << "" << 0;
        QTest::newRow("lv1") << "pnl1" << 49 << "pnl4" << 150;
        QTest::newRow("lv4") << "pnl9" << 73 << "pnl7" << 150;
        QTest::newRow("lv3") << "pnl5" << 24 << "" << 0;
        QTest::newRow("lv5") << "pnl10" << 24 << "" << 0;
    }

    void stacking() {
        QFETCH(QString, above);
        QFETCH(int, aboveHeight);
        QFETCH(QString, below);
        QFETCH(int, belowHeight);
        auto* list = find<QTreeWidget>(QString::fromLatin1(QTest::currentDataTag()));
        QVERIFY(list);
        // The parent is not always a tab: lv3 lies in the same panel as pnl5, so its space is
        // measured against that panel, not against the tab.
        QWidget* page = list->parentWidget();
        // Brings the tab that holds the list to the front, at whatever depth the list sits, so
        // that its layout is up to date.
        form->pgc1->setCurrentWidget(form->ts1->isAncestorOf(list)   ? form->ts1
                                     : form->ts2->isAncestorOf(list) ? form->ts2
                                                                     : form->ts3);
        QCoreApplication::processEvents();
        auto* top = find<QWidget>(above);
        QCOMPARE(top->parentWidget(), page);
        QCOMPARE(top->geometry(), QRect(0, 0, page->width(), aboveHeight));
        QCOMPARE(list->x(), 0);
        QCOMPARE(list->width(), page->width());
        QCOMPARE(list->y(), aboveHeight);
        int bottom = page->height();
        if (!below.isEmpty()) {
            auto* low = find<QWidget>(below);
            QCOMPARE(low->parentWidget(), page);
            // The lower panel is placed from the bottom: on a page of height H with a panel of 150
            // it starts at H - 150, and the list above has to end right there.
            QCOMPARE(low->geometry(),
                     QRect(0, page->height() - belowHeight, page->width(), belowHeight));
            bottom -= belowHeight;
        }
        // A QRect's bottom is y + height - 1, hence the - 1. For lv3 in a panel 150 high with
        // nothing below, the last row is 149.
        QCOMPARE(list->geometry().bottom(), bottom - 1);
        // The tightest cases are the lists under a 24-pixel heading in a 150-pixel panel, which
        // leaves them 126.
        QVERIFY(list->height() > 100);
        form->pgc1->setCurrentIndex(0);
    }

    void lists_data() {
        QTest::addColumn<QStringList>("captions");
        // A hidden column still counts in columnCount(), and the header reports its section size
        // as 0, so the same number serves for both width and visibility.
        QTest::addColumn<QList<int>>("widths");  // 0: hidden, the column still there
        QTest::addColumn<bool>("multiSelect");
        QTest::addColumn<bool>("rowSelect");
        // An empty name says that a right-click on that list opens no menu.
        QTest::addColumn<QString>("menu");
        QTest::newRow("lv2") << QStringList{"№", "文件名称", "Cid", "URL", "清晰度", "视频个数"}
                             << QList<int>{35, 395, 0, 0, 60, 60} << true << true << "pm1";
        QTest::newRow("lv1") << QStringList{"≡", "文件名称", "大小", "进度", "速度"}
                             << QList<int>{35, 275, 80, 80, 80} << true << true << "pm2";
        QTest::newRow("lv3") << QStringList{"视频名称", "路径", "视频个数", "状态"}
                             << QList<int>{390, 0, 0, 80} << false << false << "";
        QTest::newRow("lv4") << QStringList{"№", "文件名称", "状态"} << QList<int>{35, 435, 80}
                             << false << true << "";
        QTest::newRow("lv5") << QStringList{"文件名称", "保存位置", "ASS字幕"}
                             << QList<int>{390, 160, 80} << false << true << "pm3";
    }

    void lists() {
        QFETCH(QStringList, captions);
        QFETCH(QList<int>, widths);
        QFETCH(bool, multiSelect);
        QFETCH(bool, rowSelect);
        QFETCH(QString, menu);
        auto* list = find<QTreeWidget>(QString::fromLatin1(QTest::currentDataTag()));
        QVERIFY(list);
        QCOMPARE(list->columnCount(), captions.size());
        for (int i = 0; i < captions.size(); ++i) {
            QCOMPARE(list->headerItem()->text(i), captions[i]);
            QCOMPARE(list->isColumnHidden(i), widths[i] == 0);
            QCOMPARE(list->header()->sectionSize(i), widths[i]);
        }
        QVERIFY(!list->rootIsDecorated());
        QVERIFY(list->uniformRowHeights());
        QCOMPARE(list->editTriggers(), QAbstractItemView::NoEditTriggers);
        QCOMPARE(list->selectionMode(), multiSelect ? QAbstractItemView::ExtendedSelection
                                                    : QAbstractItemView::SingleSelection);
        QCOMPARE(list->allColumnsShowFocus(), rowSelect);
        QCOMPARE(list->topLevelItemCount(), 0);

        // A right-click on the list opens its popup menu, and no other.
        const QList<QMenu*> menus = form->findChildren<QMenu*>();
        // The signal is emitted directly, in place of a real right-click. The handler runs inside
        // this call, so the menu has to be opened without blocking; one that waited for a choice
        // would hold the test here.
        emit list->customContextMenuRequested(QPoint(5, 5));
        for (QMenu* popup : menus) {
            QCOMPARE(popup->isVisible(), popup->objectName() == menu);
            // Closed again so that no menu is still open when the next row looks at them.
            popup->hide();
        }
    }

    void menus_data() {
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QStringList>("captions");
        QTest::newRow("pm1") << QStringList{"N1", "N2", "N9", "XML1"}
                             << QStringList{"下载选中的视频", "下载全部视频",
                                            "下载选中视频的弹幕（XML）",
                                            "下载全部视频的弹幕（XML）"};
        QTest::newRow("pm2") << QStringList{"N3", "N4", "N5", "N6", "N7", "N8", "N13"}
                             << QStringList{"开始", "暂停",     "全部开始", "全部暂停",
                                            "删除", "全部清空", "保存格式"};
        QTest::newRow("pm4") << QStringList{"N14", "N15", "N16"}
                             << QStringList{"FLV", "MP4", "MKV"};
        QTest::newRow("pm3") << QStringList{"N11", "N12"}
                             << QStringList{"清空列表", "转换为ASS字幕"};
    }

    void menus() {
        QFETCH(QStringList, names);
        QFETCH(QStringList, captions);
        auto* menu = find<QMenu>(QString::fromLatin1(QTest::currentDataTag()));
        QVERIFY(menu);
        const QList<QAction*> actions = menu->actions();
        // The sizes are compared first, which keeps the index below in range. actions() also
        // counts separators, so an added separator fails as well.
        QCOMPARE(actions.size(), names.size());
        for (int i = 0; i < names.size(); ++i) {
            QCOMPARE(actions[i]->objectName(), names[i]);
            QCOMPARE(actions[i]->text(), captions[i]);
        }
    }

    void dropDowns_data() {
        QTest::addColumn<QStringList>("items");
        // An index into the items, not a value: index 2 of cbb1 is "3" and index 4 of cbb2 is "5".
        // That 3 is the limit videoDownloader expects in the loader.
        QTest::addColumn<int>("selected");
        QTest::newRow("cbb4") << QStringList{"1080p", "720p", "480p", "360p"} << 0;
        QTest::newRow("cbb1") << QStringList{"1", "2", "3", "4",  "5",  "6",
                                             "7", "8", "9", "10", "15", "20"}
                              << 2;
        QTest::newRow("cbb2") << QStringList{"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}
                              << 4;
        QTest::newRow("cbb3") << QStringList{"偏低（下载线程在系统中优先权限低，先给其它线程让道）",
                                             "正常（下载线程在系统中由系统正常调度）",
                                             "最高（下载线程在系统中优先权限最高，系统内核级别）"}
                              << 1;
    }

    void dropDowns() {
        QFETCH(QStringList, items);
        QFETCH(int, selected);
        auto* box = find<QComboBox>(QString::fromLatin1(QTest::currentDataTag()));
        QVERIFY(box);
        QVERIFY(!box->isEditable());
        QStringList actual;
        for (int i = 0; i < box->count(); ++i) actual << box->itemText(i);
        QCOMPARE(actual, items);
        QCOMPARE(box->currentIndex(), selected);
    }

    void states() {
        QVERIFY(form->chk1->isChecked());
        QVERIFY(!form->chk4->isChecked());
        QVERIFY(form->chk3->isChecked());
        QVERIFY(form->chk2->isChecked());
        QVERIFY(!form->chk5->isChecked());
        // "保存格式": FLV until another is picked; one choice at a time, and the session keeps
        // parts as picked.
        QVERIFY(form->N14->isChecked());
        QCOMPARE(form->session->format(), remux::Format::Flv);
        form->N16->trigger();
        QVERIFY(form->N16->isChecked() && !form->N14->isChecked());
        QCOMPARE(form->session->format(), remux::Format::Mkv);
        // Puts FLV back, because the window and its session are shared with the slots that follow.
        form->N14->trigger();
        QCOMPARE(form->session->format(), remux::Format::Flv);
        // The box stays clear of the strip's caption and inside the strip.
        form->pgc1->setCurrentWidget(form->ts3);
        QCoreApplication::processEvents();
        // chk5 starts at x 420, so the caption drawn by the strip itself has to stay under 412
        // pixels to keep the gap of 8.
        QVERIFY(form->pnl10->fontMetrics().horizontalAdvance(form->pnl10->text()) + 8 <
                form->chk5->x());
        QVERIFY(form->chk5->geometry().right() < form->pnl10->width());
        form->pgc1->setCurrentIndex(0);
        QVERIFY(form->edt2->isReadOnly());
        QVERIFY(form->edt3->isReadOnly());
        QVERIFY(!form->edt3->hasFrame());
        QVERIFY(!form->edt1->isReadOnly());
        QCOMPARE(form->cbb4->parentWidget(), form->grp1);
        QCOMPARE(form->cbb4->toolTip(),
                 QStringLiteral("先设置后“解析”，解析得到的清晰度不一定和设置一样，要看视频有没有这"
                                "个分辨率。"));
        QCOMPARE(form->lbl7->cursor().shape(), Qt::PointingHandCursor);
        // alignment() also holds vertical flags; the mask leaves the horizontal part for the
        // comparison.
        QCOMPARE(form->pnl5->alignment() & Qt::AlignHorizontal_Mask, Qt::AlignLeft);
        QCOMPARE(form->pnl10->alignment() & Qt::AlignHorizontal_Mask, Qt::AlignLeft);
    }

    void timers_data() {
        QTest::addColumn<int>("interval");
        QTest::addColumn<bool>("singleShot");
        // tmr1 is the one that repeats; the other two fire once per start. The merge countdown
        // test in window_behaviour.cpp, with its mark at 700, depends on tmr2's 1000.
        QTest::newRow("tmr1") << 1000 << false;
        QTest::newRow("tmr2") << 1000 << true;
        QTest::newRow("tmr3") << 500 << true;
    }

    void timers() {
        QFETCH(int, interval);
        QFETCH(bool, singleShot);
        auto* timer = find<QTimer>(QString::fromLatin1(QTest::currentDataTag()));
        QVERIFY(timer);
        QCOMPARE(timer->interval(), interval);
        QCOMPARE(timer->isSingleShot(), singleShot);
        // None of the timers may run in a window that has been given no work.
        QVERIFY(!timer->isActive());
    }

    // The video downloader as the window sets it up: the limit from cbb1, and its attempts,
    // pause between them, time-out, block size and agent.
    void videoDownloader() {
        QVERIFY(form->clMdloader1);
        const kdl::TclMultiDownLoader& loader = *form->clMdloader1;
        QCOMPARE(loader.MaxStartedItems(), 3);
        QCOMPARE(loader.TryCount(), 5);
        QCOMPARE(loader.ReconnectAfter(), 5000);
        QCOMPARE(loader.TimeOut(), 5000);
        QCOMPARE(loader.BatchSize(), 8192);
        // The agent is compared with the one the resolver supplies, so downloads and page requests
        // can present the same name.
        QCOMPARE(loader.InternetAgent(), std::string(resolve::desktopUserAgent()));
    }

    // Pictures of the three tabs, only when asked for: KESTROVA_WINDOW_SHOTS=<folder>.
    void pictures() {
        const QString target = qEnvironmentVariable("KESTROVA_WINDOW_SHOTS");
        // QSKIP leaves the function and reports the test as skipped, not failed. A variable that
        // is set but empty is treated like one that is not set.
        if (target.isEmpty()) QSKIP("KESTROVA_WINDOW_SHOTS not set");
        QVERIFY(QDir().mkpath(target));
        const QStringList names{"tab-parse.png", "tab-tasks.png", "tab-comments.png"};
        for (int i = 0; i < 3; ++i) {
            form->pgc1->setCurrentIndex(i);
            QCoreApplication::processEvents();
            // grab() renders the window as it is now, so the tab switch and its events have to
            // come first. The picture format follows from the .png ending.
            QVERIFY(form->grab().save(QDir(target).filePath(names[i])));
        }
        form->pgc1->setCurrentIndex(0);
    }
};

// The test object lives for the length of this call, and the result is 0 when nothing failed.
int runWindowLayoutTests(int argc, char** argv) {
    WindowLayoutTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "window_layout.moc"
