// Builds the main window's widgets at the designer's positions and sizes.

#include <QAction>
#include <QActionGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProxyStyle>
#include <QPushButton>
#include <QStyleOption>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <initializer_list>
#include <utility>

#include "gui/Bl.h"
#include "gui/TaskManager.h"

namespace app {

namespace {

// One column of a report list: a UTF-8 caption and its starting width in pixels. The position in
// the braced list becomes the column's index in the tree, so reordering entries renumbers the
// columns for code that reads the rows.
struct Column {
    const char* caption;
    int width;  // 0 = hidden, but the column stays
};

// Bits to be combined with |, which is why reportList takes an int. Zero means one selected row
// and focus drawn on a single cell.
enum ListFlag { MultiSelect = 1, RowSelect = 2 };

// Windows report views draw grid lines; Qt item views need a style sheet for them.
const char* const kGridStyle =
    "QTreeView::item { border-right: 1px solid #d9d9d9; border-bottom: 1px solid #d9d9d9; }"
    "QTreeView::item:selected { background: palette(highlight); color: palette(highlighted-text); "
    "}";

// Qt pads tabs more than the Windows page control does; trimmed, the three tabs end before the
// "捐助" panel laid over the strip.
class CompactTabStyle : public QProxyStyle {
public:
    // Changes a single metric and passes every other one through, so the rest of the tab bar keeps
    // the look of the base style.
    int pixelMetric(PixelMetric metric, const QStyleOption* option,
                    const QWidget* widget) const override {
        const int value = QProxyStyle::pixelMetric(metric, option, widget);
        // A base padding of 24 becomes 16, so three tabs give back 24 pixels of the strip.
        return metric == PM_TabBarTabHSpace ? value - 8 : value;
    }
};

// Returns the pointer it was given, with its own type, so creating, naming and storing a widget
// fit in one expression.
template <typename T>
T* named(T* widget, const char* name) {
    widget->setObjectName(QLatin1String(name));
    return widget;
}

// Places a child at a fixed position; a negative size keeps the widget's own size hint.
template <typename T>
T* place(T* widget, const char* name, int x, int y, int width = -1, int height = -1) {
    named(widget, name);
    // The hint depends on the content the widget has now, so text has to be set before this call;
    // text set later does not widen the widget.
    const QSize hint = widget->sizeHint();
    // Each dimension falls back on its own: a check box passes -1 and 17, and gets its hinted
    // width with a height of 17.
    widget->setGeometry(x, y, width < 0 ? hint.width() : width,
                        height < 0 ? hint.height() : height);
    return widget;
}

QLabel* label(QWidget* parent, const char* name, const QString& text, int x, int y) {
    return place(new QLabel(text, parent), name, x, y);
}

QLineEdit* edit(QWidget* parent, const char* name, int x, int y, int width) {
    return place(new QLineEdit(parent), name, x, y, width, 21);
}

QPushButton* button(QWidget* parent, const char* name, const QString& text, int x, int y, int width,
                    int height) {
    return place(new QPushButton(text, parent), name, x, y, width, height);
}

QCheckBox* checkBox(QWidget* parent, const char* name, const QString& text, bool checked, int x,
                    int y) {
    auto* box = new QCheckBox(text, parent);
    // Set before the caller receives the box, so no slot is connected yet and the initial state
    // triggers no handler.
    box->setChecked(checked);
    return place(box, name, x, y, -1, 17);
}

// The selected argument is a zero-based index into items. For a list filled later, pass no items
// and -1, as cbb5 does.
QComboBox* dropDown(QWidget* parent, const char* name, const QStringList& items, int selected,
                    int x, int y, int width) {
    auto* box = new QComboBox(parent);
    box->addItems(items);
    box->setCurrentIndex(selected);
    return place(box, name, x, y, width, 21);
}

// Sets no geometry: the panel gets its height from stack and its width from the page's layout.
QFrame* panel(QWidget* parent, const char* name) {
    auto* frame = named(new QFrame(parent), name);
    frame->setFrameStyle(QFrame::Panel | QFrame::Raised);
    return frame;
}

// A panel whose only content is its caption.
QLabel* captionStrip(QWidget* parent, const char* name, const QString& caption) {
    // A QLabel is itself a QFrame, so it can carry the raised frame and also serve as parent for
    // controls placed on the strip.
    auto* strip = named(new QLabel(caption, parent), name);
    strip->setFrameStyle(QFrame::Panel | QFrame::Raised);
    strip->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // Leaves room for a 21-pixel drop-down placed at y = 1, which ends at 22.
    strip->setFixedHeight(24);
    return strip;
}

QTreeWidget* reportList(QWidget* parent, const char* name, std::initializer_list<Column> columns,
                        int flags) {
    auto* list = named(new QTreeWidget(parent), name);
    QStringList captions;
    for (const Column& column : columns) captions << QString::fromUtf8(column.caption);
    // This also creates the columns, so it has to come before the loop below that sets widths and
    // hides sections by index.
    list->setHeaderLabels(captions);
    // Otherwise Qt widens the last section to fill the view and its given width has no effect.
    list->header()->setStretchLastSection(false);
    list->header()->setSectionsMovable(false);
    int index = 0;
    for (const Column& column : columns) {
        list->setColumnWidth(index, column.width);
        // A hidden column keeps its index and can still hold data for each row: in lv2, Cid and
        // URL stay columns 2 and 3, and the visible column after them is number 4.
        if (column.width == 0) list->setColumnHidden(index, true);
        ++index;
    }
    // The rows form a flat list, so the space and arrows for expanding branches are dropped.
    list->setRootIsDecorated(false);
    list->setItemsExpandable(false);
    // Lets the view measure one row and reuse its height, which holds only while no row is taller
    // than the others.
    list->setUniformRowHeights(true);
    list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list->setSelectionBehavior(QAbstractItemView::SelectRows);
    list->setSelectionMode((flags & MultiSelect) ? QAbstractItemView::ExtendedSelection
                                                 : QAbstractItemView::SingleSelection);
    // Concerns only the focus frame; selection covers whole rows with or without RowSelect. The
    // masked value 2 converts to true.
    list->setAllColumnsShowFocus(flags & RowSelect);
    list->setStyleSheet(QLatin1String(kGridStyle));
    return list;
}

// Opens the menu at the pointer on a right click. The menu is the connection's context object, so
// the connection ends when either the list or the menu is destroyed.
void attachMenu(QTreeWidget* list, QMenu* menu) {
    list->setContextMenuPolicy(Qt::CustomContextMenu);
    // An item view reports the position in viewport coordinates. Mapping from the list itself
    // would shift the menu by the height of the header. popup returns at once, without waiting for
    // a choice.
    QObject::connect(list, &QWidget::customContextMenuRequested, menu,
                     [list, menu](QPoint pos) { menu->popup(list->viewport()->mapToGlobal(pos)); });
}

QAction* menuItem(QMenu* menu, const char* name, const QString& caption) {
    QAction* action = menu->addAction(caption);
    action->setObjectName(QLatin1String(name));
    return action;
}

// Accepts any range whose elements convert to int, such as the constant table behind cbb1.
template <typename Values>
QStringList numbers(const Values& values) {
    QStringList list;
    for (int value : values) list << QString::number(value);
    return list;
}

// A braced list cannot deduce the template's parameter, so it needs this overload. The explicit
// template argument matters: a plain numbers(values) would pick this overload again and recurse
// without end.
QStringList numbers(std::initializer_list<int> values) {
    return numbers<std::initializer_list<int>>(values);
}

// A page: a fixed panel on top, a list filling the middle, optionally a fixed panel below.
void stack(QWidget* page, QFrame* top, int topHeight, QWidget* middle, QFrame* bottom = nullptr,
           int bottomHeight = 0) {
    // The layout belongs to the page and makes the widgets added to it children of the page.
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    top->setFixedHeight(topHeight);
    layout->addWidget(top);
    // Only the middle has a stretch factor, so it takes all the height the panels leave: with
    // panels of 49 and 150, a page 500 high gives the list 301.
    layout->addWidget(middle, 1);
    if (bottom) {
        bottom->setFixedHeight(bottomHeight);
        layout->addWidget(bottom);
    }
}

// A bottom panel: a caption strip over a list.
void stackStrip(QFrame* holder, QLabel* strip, QTreeWidget* list) {
    auto* layout = new QVBoxLayout(holder);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(strip);
    // The strip keeps its fixed 24 pixels, so in a frameless holder 150 high the list gets 126.
    layout->addWidget(list, 1);
}

}  // namespace

// Builds everything in dependency order. The pages come first because the menus attach to lv1, lv2
// and lv5, and the panels over the tab strip come after the tab widget they must cover.
void TForm1::buildWindow() {
    pgc1 = named(new QTabWidget(this), "pgc1");
    auto* tabStyle = new CompactTabStyle;
    // setStyle does not take ownership, so the tab widget is made the parent and destroys the
    // style along with itself.
    tabStyle->setParent(pgc1);
    pgc1->tabBar()->setStyle(tabStyle);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(pgc1);

    buildParseTab();
    buildTaskTab();
    buildCommentTab();
    pgc1->setCurrentIndex(0);
    buildTabStripPanels();
    buildMenus();
    buildTimers();
}

void TForm1::buildParseTab() {
    // Created without a parent because addTab hands the page to the tab widget, which then owns
    // it.
    ts1 = named(new QWidget, "ts1");
    pgc1->addTab(ts1, QStringLiteral("〖  解析  flv〗"));

    pnl2 = panel(ts1, "pnl2");
    lbl1 = label(pnl2, "lbl1", QStringLiteral("视频地址："), 8, 15);
    edt1 = edit(pnl2, "edt1", 68, 11, 306);
    // From here on this window's eventFilter sees the events of edt1 before the edit does.
    edt1->installEventFilter(this);
    btn1 = button(pnl2, "btn1", QStringLiteral("解析"), 380, 9, 75, 25);
    lbl2 = label(pnl2, "lbl2", QStringLiteral("保存位置："), 8, 55);
    edt2 = edit(pnl2, "edt2", 68, 51, 306);
    edt2->setReadOnly(true);
    btn2 = button(pnl2, "btn2", QStringLiteral("浏览"), 380, 49, 35, 25);
    btn6 = button(pnl2, "btn6", QStringLiteral("Up主"), 420, 49, 35, 25);
    // Two pixels lower than designed, the group's bottom frame would lie under chk1.
    grp1 = place(new QGroupBox(QStringLiteral("优先解析"), pnl2), "grp1", 461, 0, 110, 43);
    // The position is relative to the group box: 17 leaves room for its title, and 17 + 21 = 38
    // stays inside its height of 43.
    cbb4 = dropDown(grp1, "cbb4", {"1080p", "720p", "480p", "360p"}, 0, 8, 17, 94);
    cbb4->setToolTip(
        QStringLiteral("先设置后“解析”，解析得到的清晰度不一定和设置一样，要看视频有没有"
                       "这个分辨率。"));
    chk1 = checkBox(pnl2, "chk1", QStringLiteral("下载时添加序号"), true, 461, 43);
    chk4 = checkBox(pnl2, "chk4", QStringLiteral("文件名用序号代替"), false, 461, 64);

    // The visible widths add up to 35 + 395 + 60 + 60 = 550, the same total as lv1 and lv4, so a
    // change to one column should be balanced by another.
    lv2 = reportList(
        ts1, "lv2",
        {{"№", 35}, {"文件名称", 395}, {"Cid", 0}, {"URL", 0}, {"清晰度", 60}, {"视频个数", 60}},
        MultiSelect | RowSelect);
    stack(ts1, pnl2, 85, lv2);

    // The hint line floats over the empty parse list until the first parse hides it.
    edt3 = edit(ts1, "edt3", 3, 400, 580);
    edt3->setReadOnly(true);
    edt3->setFrame(false);
    edt3->setText(QStringLiteral("按Ctrl键可多选，下载过程支持断点续传，软件更新地址：") +
                  m_settings.UpdatePage + QString(10, QLatin1Char(' ')) +
                  QStringLiteral("【请勿商用】"));
    // setText leaves the cursor at the end, which would scroll a long text to its tail; position 0
    // shows its beginning.
    edt3->setCursorPosition(0);
    edt3->raise();
}

void TForm1::buildTaskTab() {
    ts2 = named(new QWidget, "ts2");
    pgc1->addTab(ts2, QStringLiteral("视频下载管理"));

    pnl1 = panel(ts2, "pnl1");
    lbl4 = label(pnl1, "lbl4", QStringLiteral("同时下载的最大任务数："), 8, 15);
    // Index 2 selects the third entry of kTaskMaximums, so the default changes if that table is
    // reordered or gets a new entry near its start.
    cbb1 = dropDown(pnl1, "cbb1", numbers(kdl::kTaskMaximums), 2, 146, 11, 65);
    lbl5 = label(pnl1, "lbl5", QStringLiteral("每个任务线程数："), 229, 15);
    // Index 4 selects 5 threads, since the numbers start at 1.
    cbb2 = dropDown(pnl1, "cbb2", numbers({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), 4, 331, 11, 65);
    chk3 = checkBox(pnl1, "chk3", QStringLiteral("分段视频下载后自动合并"), true, 416, 13);
    // These two lie beyond the panel's right edge, out of sight in the fixed-size window.
    lbl6 = label(pnl1, "lbl6", QStringLiteral("优先等级："), 620, 15);
    cbb3 = dropDown(pnl1, "cbb3",
                    {QStringLiteral("偏低（下载线程在系统中优先权限低，先给其它线程让道）"),
                     QStringLiteral("正常（下载线程在系统中由系统正常调度）"),
                     QStringLiteral("最高（下载线程在系统中优先权限最高，系统内核级别）")},
                    1, 678, 11, 358);

    lv1 = reportList(ts2, "lv1",
                     {{"≡", 35}, {"文件名称", 275}, {"大小", 80}, {"进度", 80}, {"速度", 80}},
                     MultiSelect | RowSelect);

    pnl4 = panel(ts2, "pnl4");
    // Takes back the frame panel() set: the holder shows only its strip and list, and a frame
    // would take space from both.
    pnl4->setFrameStyle(QFrame::NoFrame);
    pnl5 = captionStrip(pnl4, "pnl5", QStringLiteral("正在合并的视频："));
    // The download rate of the whole program, in bytes per second (KB = 1024 bytes, as the
    // speed column counts); "不限" is none.
    lbl9 = label(pnl5, "lbl9", QStringLiteral("限速"), 458, 5);
    // Starts empty because dropDown adds only texts, while these entries also need a value.
    cbb5 = dropDown(pnl5, "cbb5", {}, -1, 490, 1, 90);
    // The rate is stored as the item's data, with 0 for no limit, so readers should use the data
    // and not parse the caption.
    cbb5->addItem(QStringLiteral("不限"), qint64(0));
    for (const int kb : {64, 128, 256, 512})
        cbb5->addItem(QStringLiteral("%1 KB/S").arg(kb), qint64(kb) * 1024);
    // The cast comes first, so the product is computed in 64 bits and has the same type as the
    // zero entry: 2 MB/S is stored as 2097152.
    for (const int mb : {1, 2, 5, 10, 20, 50})
        cbb5->addItem(QStringLiteral("%1 MB/S").arg(mb), qint64(mb) * 1024 * 1024);
    cbb5->setCurrentIndex(0);
    // With flags 0 a single row can be selected. The path and the video count are kept in hidden
    // columns 1 and 2.
    lv3 =
        reportList(pnl4, "lv3", {{"视频名称", 390}, {"路径", 0}, {"视频个数", 0}, {"状态", 80}}, 0);
    stackStrip(pnl4, pnl5, lv3);
    stack(ts2, pnl1, 49, lv1, pnl4, 150);
}

void TForm1::buildCommentTab() {
    ts3 = named(new QWidget, "ts3");
    pgc1->addTab(ts3, QStringLiteral("XML弹幕下载管理"));

    pnl9 = panel(ts3, "pnl9");
    btn4 = button(pnl9, "btn4", QStringLiteral("全部开始下载"), 6, 9, 99, 35);
    btn5 = button(pnl9, "btn5", QStringLiteral("全部停止下载"), 129, 9, 99, 35);
    btn3 = button(pnl9, "btn3", QStringLiteral("清空下载列表"), 252, 9, 99, 35);
    chk2 = checkBox(pnl9, "chk2", QStringLiteral("受限制后全部停止下载"), true, 376, 18);
    lbl8 =
        label(pnl9, "lbl8",
              QStringLiteral("连续下载XML弹幕过多时会触发安全风控策略，一但触发官网就拒绝下载弹幕，"
                             "可以等待10分钟以后再重试！"),
              6, 51);

    lv4 = reportList(ts3, "lv4", {{"№", 35}, {"文件名称", 435}, {"状态", 80}}, RowSelect);

    pnl7 = panel(ts3, "pnl7");
    pnl7->setFrameStyle(QFrame::NoFrame);
    pnl10 = captionStrip(pnl7, "pnl10", QStringLiteral("已经下载完成的XML弹幕："));
    // In the strip's free right part, above the list whose files it converts.
    chk5 = checkBox(pnl10, "chk5", QStringLiteral("同时生成ASS字幕"), false, 420, 3);
    lv5 =
        reportList(pnl7, "lv5", {{"文件名称", 390}, {"保存位置", 160}, {"ASS字幕", 80}}, RowSelect);
    stackStrip(pnl7, pnl10, lv5);
    stack(ts3, pnl9, 73, lv4, pnl7, 150);
}

// Both panels are children of the window, not of the tab widget, and lie outside its layout. Their
// coordinates are the window's, and raise() keeps them above the tab strip.
void TForm1::buildTabStripPanels() {
    // The top two rows are cut off by the window's edge, so the panel ends at -2 + 20 = 18, level
    // with the bottom of pnl8.
    pnl3 = place(new QFrame(this), "pnl3", 394, -2, 195, 20);
    // Both labels start without text and so have no useful size hint; their sizes are given in
    // full. DownSpeed ends at 120 + 75 = 195, the panel's right edge, and longer text is cut
    // there.
    lbl3 = place(new QLabel(pnl3), "lbl3", 8, 5, 106, 13);
    DownSpeed = place(new QLabel(pnl3), "DownSpeed", 120, 5, 75, 13);
    pnl3->raise();

    pnl8 = place(new QFrame(this), "pnl8", 290, 0, 57, 18);
    lbl7 = label(pnl8, "lbl7", QStringLiteral("捐助"), 0, 2);
    lbl7->setCursor(Qt::PointingHandCursor);
    pnl8->raise();
}

void TForm1::buildMenus() {
    pm1 = named(new QMenu(this), "pm1");
    N1 = menuItem(pm1, "N1", QStringLiteral("下载选中的视频"));
    N2 = menuItem(pm1, "N2", QStringLiteral("下载全部视频"));
    N9 = menuItem(pm1, "N9", QStringLiteral("下载选中视频的弹幕（XML）"));
    XML1 = menuItem(pm1, "XML1", QStringLiteral("下载全部视频的弹幕（XML）"));
    attachMenu(lv2, pm1);

    pm2 = named(new QMenu(this), "pm2");
    N3 = menuItem(pm2, "N3", QStringLiteral("开始"));
    N4 = menuItem(pm2, "N4", QStringLiteral("暂停"));
    N5 = menuItem(pm2, "N5", QStringLiteral("全部开始"));
    N6 = menuItem(pm2, "N6", QStringLiteral("全部暂停"));
    N7 = menuItem(pm2, "N7", QStringLiteral("删除"));
    N8 = menuItem(pm2, "N8", QStringLiteral("全部清空"));
    // A child of pm2, so the submenu is destroyed with the menu that shows it.
    pm4 = named(new QMenu(QStringLiteral("保存格式"), pm2), "pm4");
    // addMenu returns the submenu's own action. It does not pass through menuItem, so it is named
    // separately.
    N13 = pm2->addMenu(pm4);
    N13->setObjectName(QStringLiteral("N13"));
    // A QActionGroup is exclusive by default: checking one format unchecks the others.
    auto* formats = new QActionGroup(pm4);
    for (QAction** item : {&N14, &N15, &N16}) {
        static const char* const kNames[] = {"N14", "N15", "N16"};
        static const char* const kCaptions[] = {"FLV", "MP4", "MKV"};
        // The distance between the members' addresses is the index, 0 for N14 up to 2 for N16.
        // This relies on the three pointers being declared side by side in that order.
        const int i = int(item - &N14);
        *item = menuItem(pm4, kNames[i], QLatin1String(kCaptions[i]));
        (*item)->setCheckable(true);
        formats->addAction(*item);
    }
    N14->setChecked(true);
    attachMenu(lv1, pm2);

    pm3 = named(new QMenu(this), "pm3");
    N11 = menuItem(pm3, "N11", QStringLiteral("清空列表"));
    N12 = menuItem(pm3, "N12", QStringLiteral("转换为ASS字幕"));
    attachMenu(lv5, pm3);
}

// Only configures the timers; none of them is started here. tmr1 repeats once a second, while tmr2
// and tmr3 fire once for each start.
void TForm1::buildTimers() {
    const auto timer = [this](const char* name, int interval, bool singleShot) {
        auto* t = named(new QTimer(this), name);
        t->setInterval(interval);
        t->setSingleShot(singleShot);
        return t;
    };
    tmr1 = timer("tmr1", 1000, false);
    tmr2 = timer("tmr2", 1000, true);
    tmr3 = timer("tmr3", 500, true);
}

}  // namespace app
