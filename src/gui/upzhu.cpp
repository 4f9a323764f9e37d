#include "gui/upzhu.h"

#include <QAction>
#include <QButtonGroup>
#include <QClipboard>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QFont>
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

#include <algorithm>

#include "gui/Messages.h"
#include "engine/DataStream.h"
#include "core/HttpClient.h"
#include "engine/MultiDownLoader.h"
#include "core/QtDispatcher.h"
#include "core/Resolver.h"
#include "core/Endpoints.h"
#include "core/SiteSettings.h"

namespace uploader {

namespace {

// Tags of the statistics requests; further listing pages carry 0, 1, 2, …
constexpr int kRelationTag = -1;
constexpr int kUpStatTag = -2;
constexpr int kAccountTag = -3;

constexpr int kPageSize = 100;

// A six-digit space ID the field starts with.
const char* const kExampleId = "123456";

template <typename T>
T* place(T* widget, const char* name, int x, int y, int width, int height) {
    widget->setObjectName(QLatin1String(name));
    widget->setGeometry(x, y, width, height);
    return widget;
}

QLabel* fixedLabel(QWidget* parent, const char* name, int x, int y, int width) {
    auto* label = place(new QLabel(parent), name, x, y, width, 13);
    label->setFixedSize(width, 13);
    return label;
}

}  // namespace

QString FormatCount(qint32 count) {
    if (count < 10000) return QString::number(count);
    // Whole tenths, half up, in integers: binary fractions would round 11500 down.
    const qint64 tenths = (qint64(count) + 500) / 1000;
    return QString::number(tenths / 10) + QLocale().decimalPoint() + QString::number(tenths % 10) +
           QLatin1Char('W');
}

int pageCount(int videoCount) {
    // Not (count + 99) / 100: that sum overflows for counts near the 32-bit limit.
    return videoCount / kPageSize + (videoCount % kPageSize > 0 ? 1 : 0);
}

TForm3::TForm3(const MainWindowLinks& links, QWidget* parent)
    : QWidget(parent), m_links(links), m_dispatcher(std::make_unique<kdl::QtDispatcher>()) {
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
    buildWindow();

    clMdloader1 = std::make_unique<kdl::TclMultiDownLoader>(*m_dispatcher);
    clMdloader1->setTryCount(3);
    clMdloader1->setReconnectAfter(1000);
    clMdloader1->setMaxStartedItems(10);
    clMdloader1->setTimeOut(5000);
    clMdloader1->setBatchSize(8192);
    clMdloader1->setInternetAgent(resolve::desktopUserAgent().toStdString());
    clMdloader1->OnStatusChanged =
        [this](kdl::TclMultiDownLoader* sender, kdl::TclDownLoadItem* item,
               kdl::TclProcessStatus status) { clMdloader1StatusChanged(sender, item, status); };
    clMdloader1->OnProcessCompleted = [this](kdl::TclMultiDownLoader* sender,
                                             kdl::TclDownLoadItem* item) {
        clMdloader1ProcessCompleted(sender, item);
    };
    connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this,
            [this] { m_loopEnded = true; });
}

namespace {

// Requests a destroyed window left running, with the streams they write to, the dispatcher that
// delivers their events and their own copy of the main window's headers (a request just started
// reads them when its start is handled, which may be after the main window is gone): kept until
// the last completion, then freed after that event.
struct Leftover {
    std::unique_ptr<kdl::QtDispatcher> dispatcher;
    std::unordered_map<kdl::TclDownLoadItem*, std::unique_ptr<kdl::MemoryStream>> streams;
    kdl::TclHttpRequest headers;
    std::unique_ptr<kdl::TclMultiDownLoader> loader;  // goes first
    bool freeing = false;
};

}  // namespace

TForm3::~TForm3() {
    m_links.clhtp1->cancel(m_firstPage);
    edt1->removeEventFilter(this);
    lv1->viewport()->removeEventFilter(this);
    // Nothing still running reaches the window from here on.
    clMdloader1->OnStatusChanged = nullptr;
    clMdloader1->OnProcessCompleted = nullptr;
    clMdloader1->Stop();
    // After the program's event loop has ended no completion would be delivered any more: the
    // downloader's own destructor ends the requests then.
    if (!clMdloader1->IsBusy() || m_loopEnded) {
        clMdloader1.reset();
        return;
    }
    auto* leftover = new Leftover{std::move(m_dispatcher), std::move(m_streams),
                                  m_links.clhtprqst1 ? *m_links.clhtprqst1 : kdl::TclHttpRequest{},
                                  std::move(clMdloader1)};
    for (int i = 0; i < leftover->loader->Count(); ++i)
        leftover->loader->Item(i)->setHttpRequest(&leftover->headers);
    leftover->loader->OnProcessCompleted = [leftover](kdl::TclMultiDownLoader* loader,
                                                      kdl::TclDownLoadItem*) {
        if (loader->IsBusy() || leftover->freeing) return;
        leftover->freeing = true;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [leftover] { delete leftover; }, Qt::QueuedConnection);
    };
}

void TForm3::buildWindow() {
    pnl1 = new QFrame(this);
    pnl1->setObjectName(QStringLiteral("pnl1"));
    pnl1->setFrameStyle(QFrame::Panel | QFrame::Raised);
    pnl1->setFixedHeight(110);

    lbl1 = place(new QLabel(QStringLiteral("Up主ID（空间号）:"), pnl1), "lbl1", 8, 16, 104, 15);
    edt1 = place(new QLineEdit(QString::fromLatin1(kExampleId), pnl1), "edt1", 114, 13, 109, 21);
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
        m_rg1Items->addButton(item, index);
        columns->addWidget(item);
    }
    m_rg1Items->button(0)->setChecked(true);

    lbl2 = fixedLabel(pnl1, "lbl2", 9, 85, 110);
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
    lv1->setSelectionMode(QAbstractItemView::SingleSelection);
    lv1->setAllColumnsShowFocus(true);
    lv1->viewport()->installEventFilter(this);

    pm1 = new QMenu(lv1);
    pm1->setObjectName(QStringLiteral("pm1"));
    N1 = pm1->addAction(QStringLiteral("复制名称"));
    N1->setObjectName(QStringLiteral("N1"));
    connect(N1, &QAction::triggered, this, [this] { N1Click(); });
    lv1->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(lv1, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { pm1->popup(lv1->viewport()->mapToGlobal(at)); });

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
    if (QAbstractButton* item = m_rg1Items->button(index)) item->setChecked(true);
}

void TForm3::showBeside(QWidget* mainWindow) {
    const QRect outer = mainWindow->frameGeometry();
    move(outer.left() + outer.width() + 10, outer.top());
    show();
    raise();
    activateWindow();
}

void TForm3::setLookupIdle(bool idle) {
    btn1->setEnabled(idle);
    lv1->setEnabled(idle);
}

void TForm3::writeCountLine() {
    lbl2->setText(QStringLiteral("共:%1 个视频/专辑").arg(lv1->topLevelItemCount()));
}

void TForm3::queueRequest(const QString& url, int tag) {
    kdl::TclDownLoadItem* item = clMdloader1->Add();
    item->setURL(url.toStdString());
    item->setLocalFile(std::to_string(tag));
    item->setThreadCount(1);
    item->setHttpRequest(m_links.clhtprqst1);
    m_lookupOf[item] = m_lookup;
    item->Start(true);
}

void TForm3::btn1Click() {
    ++m_lookup;
    m_links.clhtp1->cancel(m_firstPage);
    m_firstPage = 0;
    lv1->clear();
    for (QLabel* line : {lbl2, lbl3, lbl4, lbl5}) line->clear();

    const QString id = edt1->text();
    if (id.isEmpty()) {
        m_links.messages->information(this, QStringLiteral("Up主ID不能为空！"));
        return;
    }
    setLookupIdle(false);
    const QString order = rg1ItemIndex() == 1 ? QStringLiteral("pubdate") : QStringLiteral("click");
    PagesPending = false;

    const resolve::SiteSettings& site = *m_links.settings;
    try {
        queueRequest(resolve::relationStatUrl(site, id), kRelationTag);
        queueRequest(resolve::upStatUrl(site, id), kUpStatTag);
        queueRequest(resolve::accountInfoUrl(site, id), kAccountTag);
    } catch (const kdl::DownloaderError& error) {
        m_links.messages->error(this, QString::fromStdString(error.what()));
        return;
    }

    m_links.clhtp1->Close();
    Shape = ListingShape::Search;
    m_mid = id;
    m_order = order;
    askFirstPage();
}

QString TForm3::listingUrl(int page) const {
    const resolve::SiteSettings& site = *m_links.settings;
    const QString number = QString::number(page);
    return Shape == ListingShape::Search
               ? resolve::searchListingUrl(site, number, m_order, m_mid)
               : resolve::submissionListingUrl(site, number, m_order, m_mid);
}

void TForm3::askFirstPage() {
    resolve::configurePageClient(*m_links.clhtp1, *m_links.settings);
    const int lookup = m_lookup;
    m_firstPage = m_links.clhtp1->get(listingUrl(1), [this, lookup](const QByteArray& body,
                                                                     int status) {
        m_firstPage = 0;
        if (lookup == m_lookup) firstPageArrived(QString::fromUtf8(body), status);
    });
}

void TForm3::firstPageArrived(const QString& answer, int status) {
    if (status == 412 && Shape == ListingShape::Search) {
        Shape = ListingShape::Submission;
        askFirstPage();
        return;
    }
    if (status == 412) {
        setLookupIdle(true);
        m_links.messages->information(this, QStringLiteral("受限制，请稍候再试！"));
        return;
    }
    if (answer.isEmpty()) {
        setLookupIdle(true);
        m_links.messages->information(this, QStringLiteral("暂时无法获取Up主视频！"));
        return;
    }

    const int count = ReadVideoCount(answer, Shape);
    AddVideoRows(answer, Shape);
    if (count <= kPageSize) {
        setLookupIdle(true);
        writeCountLine();
        return;
    }

    const int pages = std::min(pageCount(count), kMaxListingPages);
    PageAnswers = QStringList();
    for (int k = 0; k < pages - 1; ++k) PageAnswers.append(QString());
    PagesPending = true;
    try {
        for (int page = 2; page <= pages; ++page) queueRequest(listingUrl(page), page - 2);
    } catch (const kdl::DownloaderError& error) {
        m_links.messages->error(this, QString::fromStdString(error.what()));
    }
}

void TForm3::AddVideoRows(const QString& answer, ListingShape shape) {
    for (const VideoRow& video : readVideoRows(answer, shape)) {
        auto* row = new QTreeWidgetItem(lv1);
        row->setText(0, video.title);
        row->setText(1, video.aid);
    }
}

void TForm3::clMdloader1StatusChanged(kdl::TclMultiDownLoader*, kdl::TclDownLoadItem* Item,
                                      kdl::TclProcessStatus Status) {
    if (Status == kdl::psProcess) {
        if (!Item->DataStream()) {
            auto stream = std::make_unique<kdl::MemoryStream>();
            Item->setDataStream(stream.get());
            m_streams[Item] = std::move(stream);
        }
        return;
    }
    if (Status != kdl::psSuccess) return;
    const auto found = m_streams.find(Item);
    if (found == m_streams.end()) return;
    const std::string body = found->second->data();
    const QString text = QString::fromUtf8(body.data(), qsizetype(body.size()));
    bool ok = false;
    const int tag = QString::fromStdString(Item->LocalFile()).toInt(&ok);
    if (!ok) return;
    if (tag >= 0) {
        if (tag < PageAnswers.size()) PageAnswers[tag] = text;
        return;
    }
    if (const auto lookup = m_lookupOf.find(Item);
        lookup != m_lookupOf.end() && lookup->second == m_lookup)
        readStatistics(tag, text);
}

void TForm3::readStatistics(int tag, const QString& text) {
    if (tag == kRelationTag) {
        if (const auto counts = readRelation(text))
            lbl3->setText(QStringLiteral("关注数:") + FormatCount(counts->following) +
                          QStringLiteral(" 粉丝数:") + FormatCount(counts->follower));
    } else if (tag == kUpStatTag) {
        if (const auto counts = readUpStat(text))
            lbl4->setText(QStringLiteral("播放数:") + FormatCount(counts->views) +
                          QStringLiteral(" 获赞数:") + FormatCount(counts->likes));
    } else if (tag == kAccountTag) {
        if (const auto name = readAccountName(text))
            lbl5->setText(QStringLiteral("发布：") + *name);
    }
}

void TForm3::clMdloader1ProcessCompleted(kdl::TclMultiDownLoader*, kdl::TclDownLoadItem* Item) {
    Item->setDataStream(nullptr);
    m_streams.erase(Item);
    m_lookupOf.erase(Item);
    clMdloader1->Delete(Item);
    if (PagesPending && clMdloader1->Count() == 0) assemblePages();
    if (m_closeStopping && !clMdloader1->IsBusy()) finishClose();
}

// Pages in page order, whatever order their answers came in.
void TForm3::assemblePages() {
    for (const QString& answer : std::as_const(PageAnswers)) AddVideoRows(answer, Shape);
    PageAnswers.clear();
    setLookupIdle(true);
    writeCountLine();
}

void TForm3::edt1MouseDown(Qt::MouseButton Button) {
    if (Button == Qt::RightButton) edt1->selectAll();
}

void TForm3::FormClose() {
    if (m_closeStopping) return;
    m_idleBeforeClose = btn1->isEnabled();
    // A first listing page still on its way ends with the window: the lookup is over, and "Go"
    // is usable when the window is shown again.
    if (m_firstPage) {
        m_links.clhtp1->cancel(m_firstPage);
        m_firstPage = 0;
        m_idleBeforeClose = true;
    }
    if (clMdloader1->IsBusy()) clMdloader1->Stop();
    if (clMdloader1->IsBusy()) {
        m_closeStopping = true;
        setLookupIdle(false);
        return;
    }
    finishClose();
}

void TForm3::finishClose() {
    m_closeStopping = false;
    // Requests still queued behind the running ones are dropped without a completion: release
    // them here, so a lookup with further pages still ends with the pages received so far.
    while (clMdloader1->Count() > 0) {
        kdl::TclDownLoadItem* item = clMdloader1->Item(0);
        item->setDataStream(nullptr);
        m_streams.erase(item);
        m_lookupOf.erase(item);
        clMdloader1->Delete(item);
    }
    if (PagesPending && !PageAnswers.isEmpty())
        assemblePages();
    else
        setLookupIdle(m_idleBeforeClose || PagesPending);
}

void TForm3::lv1Click() {
    if (lv1->topLevelItemCount() == 0) return;
    const QList<QTreeWidgetItem*> selected = lv1->selectedItems();
    if (selected.isEmpty()) return;
    m_links.edt1->setText(resolve::videoPageUrl(*m_links.settings, selected.first()->text(1)));
    m_links.parse();
}

void TForm3::N1Click() {
    if (lv1->topLevelItemCount() == 0) return;
    const QList<QTreeWidgetItem*> selected = lv1->selectedItems();
    if (selected.isEmpty()) return;
    QGuiApplication::clipboard()->setText(selected.first()->text(0));
}

void TForm3::closeEvent(QCloseEvent* event) {
    FormClose();
    event->accept();
}

bool TForm3::eventFilter(QObject* watched, QEvent* event) {
    if (watched == edt1 && event->type() == QEvent::MouseButtonPress) {
        edt1MouseDown(static_cast<QMouseEvent*>(event)->button());
    } else if (watched == lv1->viewport() && event->type() == QEvent::MouseButtonRelease &&
               static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        // After the list's own press handling, so the clicked row is already selected.
        lv1Click();
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace uploader
