/*
 * Lists an uploader's videos in a small window beside the main one and passes chosen rows on, a
 * single click to the main window's parser and a multiple selection to the batch downloader. The
 * lookup does the requests and reports through callbacks set in attach(), which fill the rows,
 * labels and enabled states. Row i of lv1 and entry i of m_videos describe the same video; the
 * selection, copy, queue and failure code rely on that, so the two must grow and empty together.
 * Lookup and batch both exist apart from the window, so its destructor takes the callbacks back.
 */
#include "gui/upzhu.h"

#include "core/EngineDownloader.h"

#include <QAction>
#include <QBrush>
#include <QButtonGroup>
#include <QClipboard>
#include <QCloseEvent>
#include <QFont>
#include <QFontMetrics>
#include <QFrame>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "core/Endpoints.h"
#include "core/SiteSettings.h"
#include "gui/Messages.h"
#include "gui/ParseTab.h"

namespace uploader {

namespace {

using Lookup = core::UploaderLookup;
using Batch = core::VideoBatch;

// A six-digit space ID the field starts with.
const char* const kExampleId = "123456";

// Returns the widget it was given, so creating, naming and placing it fit in one expression. The
// position is relative to the widget's parent.
template <typename T>
T* place(T* widget, const char* name, int x, int y, int width, int height) {
    widget->setObjectName(QLatin1String(name));
    widget->setGeometry(x, y, width, height);
    return widget;
}

// The fixed size keeps a label from growing with its text; countLine() relies on such a known
// width for lbl2.
QLabel* fixedLabel(QWidget* parent, const char* name, int x, int y, int width) {
    auto* label = place(new QLabel(parent), name, x, y, width, 13);
    label->setFixedSize(width, 13);
    return label;
}

// Why the batch could not queue a video, in the window's words.
QString batchFailureText(const Batch::VideoFailure& failure) {
    switch (failure.cause) {
        case Batch::FailureCause::NotResolved: {
            QString text = resolve::stopMessage(failure.stop.cause);
            const core::Failure& why = failure.stop.failure;
            // An HTTP status goes before the detail text: with code 404 the message ends in "（HTTP
            // 404）". With neither a status nor a detail, the stop message stands alone.
            if (why.kind == core::Failure::Kind::HttpStatus)
                text += QStringLiteral("（HTTP %1）").arg(why.code);
            else if (!why.detail.isEmpty())
                text += QStringLiteral("（%1）").arg(why.detail);
            return text;
        }
        case Batch::FailureCause::NoPlayAddress:
            return QStringLiteral("%1 个分P（共 %2 个）取不到播放地址，未加入下载")
                .arg(failure.partsWithout)
                .arg(failure.parts);
        case Batch::FailureCause::NotQueued:
            return failure.detail.isEmpty()
                       ? QStringLiteral("未能加入下载列表")
                       : QStringLiteral("未能加入下载列表（%1）").arg(failure.detail);
    }
    return {};
}

}  // namespace

// 9999 stays "9999". 10000 makes 10 tenths and shows as 1.0W, 11500 makes 12 and shows as 1.2W,
// and 12345678 makes 12346 and shows as 1234.6W. The decimal sign is that of the default locale.
QString FormatCount(qint32 count) {
    if (count < 10000) return QString::number(count);
    // Whole tenths, half up, in integers: binary fractions would round 11500 down.
    const qint64 tenths = (qint64(count) + 500) / 1000;
    return QString::number(tenths / 10) + QLocale().decimalPoint() + QString::number(tenths % 10) +
           QLatin1Char('W');
}

// links.lookup is dereferenced here, so it must not be null, and the lookup has to outlive the
// window. links.batch may be null and is tested at each use.
TForm3::TForm3(const MainWindowLinks& links, QWidget* parent)
    : QWidget(parent), m_links(links), m_lookup(*links.lookup) {
    setObjectName(QStringLiteral("Form3"));
    // Fixed dialog border: no minimise or maximise button.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint);
    setWindowTitle(QStringLiteral("Up主视频/专辑列表"));
    QFont font;
    font.setFamilies({QStringLiteral("Tahoma"), QStringLiteral("WenQuanYi Micro Hei")});
    font.setPointSize(8);
    setFont(font);
    setFixedSize(294, 452);
    // The widgets must exist before attach(), which fills rows, labels and button states straight
    // away.
    buildWindow();
    clMdloader1 = core::engineOf(m_lookup.downloader());
    attach();
}

TForm3::~TForm3() {
    // The child widgets are deleted only later, by QWidget's destructor. With the filters removed,
    // their last events no longer pass through this object.
    edt1->removeEventFilter(this);
    lv1->viewport()->removeEventFilter(this);
    // Nothing of the lookup reaches the window from here on; its requests end without it.
    m_lookup.onStateChanged = nullptr;
    m_lookup.onCleared = nullptr;
    m_lookup.onStatistics = nullptr;
    m_lookup.onVideosAdded = nullptr;
    m_lookup.onListed = nullptr;
    m_lookup.onFailed = nullptr;
    m_lookup.onRequestFailed = nullptr;
    // Stopped only after the callbacks are gone, so nothing this call sets off paints into a
    // window that is being destroyed.
    m_lookup.stop();
    // The batch belongs to the main window's session and goes on without the window.
    if (Batch* batch = m_links.batch) {
        batch->onProgress = nullptr;
        batch->onFailed = nullptr;
        batch->onFinished = nullptr;
    }
}

// Installs the callbacks, then copies in what the lookup holds already, so the window looks the
// same whether it was made before or after the lookup ran.
void TForm3::attach() {
    m_lookup.onStateChanged = [this](Lookup::State state) { paintState(state); };
    m_lookup.onCleared = [this] {
        // lv1->clear() deletes the items, and m_pressed may point to one of them. m_videos is
        // emptied in the same step to stay parallel to the rows.
        m_pressed = nullptr;
        m_listed = false;
        lv1->clear();
        m_videos.clear();
        for (QLabel* line : {lbl2, lbl3, lbl4, lbl5}) line->clear();
    };
    m_lookup.onStatistics = [this](Lookup::RequestKind kind) { paintStatistics(kind); };
    // first is the index of the first new video: with 30 rows listed and 60 videos held, first =
    // 30 adds entries 30 to 59 and repeats none.
    m_lookup.onVideosAdded = [this](int first) { appendRows(m_lookup.videos().mid(first)); };
    m_lookup.onListed = [this] {
        m_listed = true;
        writeCountLine();
    };
    m_lookup.onFailed = [this](const Lookup::LookupFailure& failure) { showFailure(failure); };
    // A further page or a statistics request that failed shows nothing: its rows or its line
    // stay away.
    m_lookup.onRequestFailed = nullptr;
    if (Batch* batch = m_links.batch) {
        batch->onProgress = [this] { writeCountLine(); };
        batch->onFinished = [this] { writeCountLine(); };
        batch->onFailed = [this](const Batch::VideoFailure& failure) { markFailure(failure); };
    }

    // What the lookup holds already (the window may be made after it has run).
    appendRows(m_lookup.videos());
    // Reads m_videos and so must follow appendRows(). A lookup that is still running is not listed
    // yet; its onListed sets the flag later.
    m_listed = m_lookup.state() == Lookup::State::Idle && !m_videos.isEmpty();
    // Asking for all three is harmless: a kind whose answer has not come leaves its label as it
    // is.
    for (Lookup::RequestKind kind :
         {Lookup::RequestKind::Relation, Lookup::RequestKind::UpStat, Lookup::RequestKind::Account})
        paintStatistics(kind);
    paintState(m_lookup.state());
}

void TForm3::buildWindow() {
    pnl1 = new QFrame(this);
    pnl1->setObjectName(QStringLiteral("pnl1"));
    pnl1->setFrameStyle(QFrame::Panel | QFrame::Raised);
    pnl1->setFixedHeight(110);

    lbl1 = place(new QLabel(QStringLiteral("Up主ID（空间号）:"), pnl1), "lbl1", 8, 16, 104, 15);
    edt1 = place(new QLineEdit(QString::fromLatin1(kExampleId), pnl1), "edt1", 114, 13, 109, 21);
    // The pattern admits digits only, but also an empty field, so the lookup's EmptyId failure
    // remains possible and showFailure() has words for it.
    edt1->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), edt1));
    edt1->installEventFilter(this);
    btn1 = place(new QPushButton(QStringLiteral("Go"), pnl1), "btn1", 229, 11, 51, 25);
    connect(btn1, &QPushButton::clicked, this, [this] { btn1Click(); });

    rg1 = place(new QGroupBox(QStringLiteral("排序"), pnl1), "rg1", 8, 35, 110, 44);
    auto* columns = new QHBoxLayout(rg1);
    columns->setContentsMargins(6, 0, 4, 2);
    m_rg1Items = new QButtonGroup(rg1);
    const QString captions[] = {QStringLiteral("热度"), QStringLiteral("时间")};
    for (int index = 0; index < 2; ++index) {
        auto* item = new QRadioButton(captions[index], rg1);
        item->setObjectName(QStringLiteral("rg1_%1").arg(index));
        // The button's ID is its position in captions; rg1ItemIndex() returns this ID, and
        // btn1Click() takes 1 for the order by time.
        m_rg1Items->addButton(item, index);
        columns->addWidget(item);
    }
    // The group is exclusive by default, so with one button checked from the start there is no
    // state without a choice, for which checkedId() would return -1.
    m_rg1Items->button(0)->setChecked(true);

    lbl2 = fixedLabel(pnl1, "lbl2", 9, 85, 110);
    // The three labels on the right begin at x = 128 and are 166 wide, which ends exactly at the
    // window's width of 294.
    lbl3 = fixedLabel(pnl1, "lbl3", 128, 42, 166);
    lbl4 = fixedLabel(pnl1, "lbl4", 128, 61, 166);
    lbl5 = fixedLabel(pnl1, "lbl5", 128, 85, 166);

    lv1 = new QTreeWidget(this);
    lv1->setObjectName(QStringLiteral("lv1"));
    lv1->setHeaderLabels({QStringLiteral("名称"), QStringLiteral("AID")});
    lv1->header()->setStretchLastSection(false);
    lv1->header()->setSectionsMovable(false);
    lv1->setColumnWidth(0, 270);
    lv1->setColumnHidden(1, true);
    lv1->setRootIsDecorated(false);
    lv1->setItemsExpandable(false);
    lv1->setUniformRowHeights(true);
    lv1->setEditTriggers(QAbstractItemView::NoEditTriggers);
    lv1->setSelectionBehavior(QAbstractItemView::SelectRows);
    // Ctrl and Shift add rows to the selection for the batch commands.
    lv1->setSelectionMode(QAbstractItemView::ExtendedSelection);
    lv1->setAllColumnsShowFocus(true);
    // An item view receives its mouse events on the viewport, so a filter on lv1 itself would miss
    // the clicks.
    lv1->viewport()->installEventFilter(this);

    pm1 = new QMenu(lv1);
    pm1->setObjectName(QStringLiteral("pm1"));
    N1 = pm1->addAction(QStringLiteral("复制名称"));
    N1->setObjectName(QStringLiteral("N1"));
    connect(N1, &QAction::triggered, this, [this] { N1Click(); });
    N2 = pm1->addAction(QStringLiteral("下载选中的视频"));
    N2->setObjectName(QStringLiteral("N2"));
    connect(N2, &QAction::triggered, this, [this] { N2Click(); });
    N3 = pm1->addAction(QStringLiteral("下载选中视频的弹幕（XML）"));
    N3->setObjectName(QStringLiteral("N3"));
    connect(N3, &QAction::triggered, this, [this] { N3Click(); });
    lv1->setContextMenuPolicy(Qt::CustomContextMenu);
    // For a scroll area the signal gives the point in viewport coordinates, so it is the viewport
    // that maps it to the screen. popup() returns at once and the chosen action arrives as its own
    // signal.
    connect(lv1, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { pm1->popup(lv1->viewport()->mapToGlobal(at)); });

    // pnl1 keeps its fixed height of 110 and lv1 takes the remaining 342 of the window's 452.
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(pnl1);
    layout->addWidget(lv1);
}

int TForm3::rg1ItemIndex() const {
    return m_rg1Items->checkedId();
}

void TForm3::setRg1ItemIndex(int index) {
    // An index without a button gives null and leaves the choice as it was.
    if (QAbstractButton* item = m_rg1Items->button(index)) item->setChecked(true);
}

void TForm3::showBeside(QWidget* mainWindow) {
    const QRect outer = mainWindow->frameGeometry();
    // Puts the window 10 pixels right of the main window's outer frame, tops level: a frame from x
    // = 100 with a width of 800 gives x = 910.
    move(outer.left() + outer.width() + 10, outer.top());
    show();
    // show() alone does nothing for a window that is open already; raising and activating bring it
    // forward from behind others.
    raise();
    activateWindow();
}

void TForm3::paintState(Lookup::State state) {
    // "Go" and the list wait while a lookup, or the stop of one, is under way.
    const bool idle = state == Lookup::State::Idle;
    btn1->setEnabled(idle);
    lv1->setEnabled(idle);
}

// Each value is an optional that stays empty until its answer is in. An empty one falls through
// all the branches, and the label keeps its text.
void TForm3::paintStatistics(Lookup::RequestKind kind) {
    const core::UploaderStatistics& statistics = m_lookup.statistics();
    if (kind == Lookup::RequestKind::Relation && statistics.relation) {
        lbl3->setText(QStringLiteral("关注数:") + FormatCount(statistics.relation->following) +
                      QStringLiteral(" 粉丝数:") + FormatCount(statistics.relation->follower));
    } else if (kind == Lookup::RequestKind::UpStat && statistics.upStat) {
        lbl4->setText(QStringLiteral("播放数:") + FormatCount(statistics.upStat->views) +
                      QStringLiteral(" 获赞数:") + FormatCount(statistics.upStat->likes));
    } else if (kind == Lookup::RequestKind::Account && statistics.name) {
        lbl5->setText(QStringLiteral("发布：") + *statistics.name);
    }
}

void TForm3::appendRows(const QList<core::UploaderVideo>& videos) {
    for (const core::UploaderVideo& video : videos) {
        // The constructor appends the row to the end of lv1, and the video goes to the end of
        // m_videos below, which keeps the indexes equal. Sorting the widget would break that link.
        auto* row = new QTreeWidgetItem(lv1);
        row->setText(0, video.title);
        row->setText(1, video.aid);
        m_videos.append(video);
    }
}

void TForm3::writeCountLine() {
    lbl2->setText(countLine(lbl2->fontMetrics(), lbl2->contentsRect().width()));
}

// With 120 videos listed and a batch at 3 of 10, the line is "共:120 个视频/专辑 3/10" if it fits the
// width, else "共:120 3/10". Before the list is complete only "3/10" is shown, and without a
// running batch only the count with its words.
QString TForm3::countLine(const QFontMetrics& metrics, int width) const {
    const QString count = m_listed ? QStringLiteral("共:%1").arg(m_videos.size()) : QString();
    const QString videos = m_listed ? QStringLiteral(" 个视频/专辑") : QString();
    const Batch* batch = m_links.batch;
    // Both strings are empty while nothing is listed, so the label is then blank.
    if (!batch || !batch->running()) return count + videos;
    const QString progress = QStringLiteral("%1/%2").arg(batch->done()).arg(batch->total());
    if (!m_listed) return progress;
    const QString line = count + videos + QLatin1Char(' ') + progress;
    // The line's label is as wide as the count alone needs: where the progress does not fit
    // beside the words, it takes their place.
    if (metrics.horizontalAdvance(line) <= width) return line;
    return count + QLatin1Char(' ') + progress;
}

void TForm3::showFailure(const Lookup::LookupFailure& failure) {
    switch (failure.cause) {
        case Lookup::FailureCause::EmptyId:
            m_links.messages->information(this, QStringLiteral("Up主ID不能为空！"));
            break;
        case Lookup::FailureCause::Refused:
            m_links.messages->information(this, QStringLiteral("受限制，请稍候再试！"));
            break;
        case Lookup::FailureCause::FirstPageFailed:
            m_links.messages->information(this, QStringLiteral("暂时无法获取Up主视频！"));
            break;
        case Lookup::FailureCause::RequestRefused:
            // This cause brings its own text in the failure's detail and is shown as an error; the
            // others have fixed wording and are shown as information.
            m_links.messages->error(this, failure.failure.detail);
            break;
    }
}

void TForm3::btn1Click() {
    m_lookup.lookUp(edt1->text(),
                    rg1ItemIndex() == 1 ? Lookup::Order::Time : Lookup::Order::Popularity);
}

void TForm3::AddVideoRows(const QString& answer, ListingShape shape) {
    // Adds the videos of an answer directly, past the lookup: neither m_listed nor the count line
    // changes.
    appendRows(core::listedVideos(answer, shape, 0));
}

void TForm3::edt1MouseDown(Qt::MouseButton Button) {
    if (Button == Qt::RightButton) edt1->selectAll();
}

void TForm3::FormClose() {
    // The requests end as events; "Go" waits for the last of them, and a lookup cut short in its
    // further pages lists the pages that came.
    m_lookup.stop();
}

// The returned pointer leads into m_videos and holds only until that list changes, so callers use
// it at once and do not keep it.
const core::UploaderVideo* TForm3::selectedVideo() const {
    if (lv1->topLevelItemCount() == 0) return nullptr;
    QTreeWidgetItem* chosen = lv1->currentItem();
    // The current row need not be a selected one, since a Ctrl click can deselect the row it makes
    // current. Then the first selected item is taken instead.
    if (!chosen || !chosen->isSelected()) {
        const QList<QTreeWidgetItem*> selected = lv1->selectedItems();
        if (selected.isEmpty()) return nullptr;
        chosen = selected.first();
    }
    const int row = lv1->indexOfTopLevelItem(chosen);
    return row >= 0 && row < m_videos.size() ? &m_videos[row] : nullptr;
}

QString TForm3::pageAddress(const core::UploaderVideo& video) const {
    // queueSelected() hands this address to the batch and markFailure() compares it with the one
    // in a failure, so both must build it here or no row would match.
    return resolve::videoPageUrl(*m_links.settings, video.aid);
}

void TForm3::lv1Click() {
    const core::UploaderVideo* video = selectedVideo();
    if (!video) return;
    // m_links.edt1 is the address field given with the links, not this window's own edt1. It is
    // filled before parse() is called.
    m_links.edt1->setText(pageAddress(*video));
    m_links.parse();
}

void TForm3::N1Click() {
    // With several rows selected, their names one per line in list order.
    QStringList titles;
    // Bounding the loop by both sizes keeps the index valid in m_videos as well as in lv1.
    for (int row = 0; row < lv1->topLevelItemCount() && row < m_videos.size(); ++row)
        if (lv1->topLevelItem(row)->isSelected()) titles << m_videos[row].title;
    if (titles.isEmpty()) return;
    QGuiApplication::clipboard()->setText(titles.join(QLatin1Char('\n')));
}

void TForm3::N2Click() {
    queueSelected(Batch::Kind::Videos);
}

void TForm3::N3Click() {
    queueSelected(Batch::Kind::Comments);
}

void TForm3::queueSelected(Batch::Kind kind) {
    // Queuing needs both the batch and the source of its options; with either absent the two menu
    // commands do nothing.
    if (!m_links.batch || !m_links.batchOptions) return;
    QStringList addresses;
    for (int row = 0; row < lv1->topLevelItemCount() && row < m_videos.size(); ++row) {
        QTreeWidgetItem* item = lv1->topLevelItem(row);
        if (!item->isSelected()) continue;
        addresses << pageAddress(m_videos[row]);
        // A video queued again shows nothing of an earlier failure.
        item->setData(0, Qt::ForegroundRole, QVariant());
        item->setToolTip(0, QString());
    }
    if (addresses.isEmpty()) return;
    // The options are fetched once, at the moment of queuing, so all addresses of this call share
    // the same settings.
    m_links.batch->add(addresses, kind, m_links.batchOptions());
}

void TForm3::markFailure(const Batch::VideoFailure& failure) {
    const QString text = batchFailureText(failure);
    // The list may have been looked up anew since: only rows of that video are marked.
    for (int row = 0; row < lv1->topLevelItemCount() && row < m_videos.size(); ++row) {
        // The loop does not end at the first match, so a video listed twice is marked in both
        // rows.
        if (pageAddress(m_videos[row]) != failure.address) continue;
        QTreeWidgetItem* item = lv1->topLevelItem(row);
        item->setForeground(0, QBrush(Qt::red));
        item->setToolTip(0, text);
    }
}

void TForm3::closeEvent(QCloseEvent* event) {
    // The callbacks stay in place here, unlike in the destructor, so the state change that follows
    // the stop still reaches paintState() and "Go" is usable when the window is shown again.
    FormClose();
    event->accept();
}

// Only watches: the events go on to QWidget's filter and are not consumed here, so the field and
// the list still handle their own clicks. Of the list's events, just presses and releases of the
// left button count.
bool TForm3::eventFilter(QObject* watched, QEvent* event) {
    if (watched == edt1 && event->type() == QEvent::MouseButtonPress) {
        edt1MouseDown(static_cast<QMouseEvent*>(event)->button());
    } else if (watched == lv1->viewport() &&
               (event->type() == QEvent::MouseButtonPress ||
                event->type() == QEvent::MouseButtonRelease) &&
               static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        // Null when the pointer is over the empty area below the rows.
        QTreeWidgetItem* at = lv1->itemAt(mouse->position().toPoint());
        if (event->type() == QEvent::MouseButtonPress) {
            // Kept until the release: pressed on row A and let go over row B, at differs from
            // m_pressed, which makes it a drag and not a click.
            m_pressed = at;
        } else {
            // A click with Ctrl or Shift only selects, and so does a drag from row to row. After
            // the list's own press handling, so the clicked row is already the current one.
            const bool selecting =
                (mouse->modifiers() & (Qt::ControlModifier | Qt::ShiftModifier)) ||
                (m_pressed && at != m_pressed);
            // Reset before lv1Click(), so no pointer to a row is left over while the click's own
            // work runs.
            m_pressed = nullptr;
            if (!selecting) lv1Click();
        }
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace uploader
