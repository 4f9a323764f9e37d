// The desktop notice: sent through the session bus when the downloads have run out while the
// window is in the background, with the parts that arrived and those that failed; never while
// the window is the active one; nothing, and no harm, when no service answers.

#include <QApplication>
#include <QCheckBox>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QLabel>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

#include "gui/DesktopNotice.h"
#include "tasks_fixture.h"

using taskstest::fromStd;
using taskstest::kWait;
using taskstest::TaskWindow;

namespace {
const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
}  // namespace

// What a desktop's notification service offers, keeping what it is asked to show.
class StandInNotifications : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    struct Notice {
        QString app, icon, summary, body;
    };
    QList<Notice> notices;

public slots:
    uint Notify(const QString& app, uint replaces, const QString& icon, const QString& summary,
                const QString& body, const QStringList& actions, const QVariantMap& hints,
                int timeout) {
        Q_UNUSED(replaces);
        Q_UNUSED(actions);
        Q_UNUSED(hints);
        Q_UNUSED(timeout);
        notices.append({app, icon, summary, body});
        return uint(notices.size());
    }
};

class NoticeTest : public QObject {
    Q_OBJECT

private:
    site::StandInSite site;
    QProcess bus;
    StandInNotifications service;
    std::unique_ptr<TaskWindow> w;
    // Another window, made the active one when the main window should be in the background.
    std::unique_ptr<QWidget> other;

    QString url(std::int64_t size) const {
        return fromStd(site.webHost() + site::StandInSite::syntheticPath(size));
    }
    QDBusConnection standIn() const { return QDBusConnection(QStringLiteral("stand-in")); }
    void activate(QWidget* window) {
        window->activateWindow();
        QTRY_VERIFY_WITH_TIMEOUT(window->isActiveWindow(), kWait);
    }
    // Downloads the parse rows listed so far and one part per size; those in `failing` answer
    // 404. The parse list is emptied afterwards, so that a later batch is only its own rows.
    void download(const QList<std::int64_t>& sizes, const QList<std::int64_t>& failing = {}) {
        int n = w->form->parts(false).size();
        for (std::int64_t size : sizes) {
            ++n;
            w->addParseRow(QString::number(n), "t" + QString::number(n), {url(size)});
        }
        for (std::int64_t size : failing)
            site.failNext(site::StandInSite::syntheticPath(size), 100, 404);
        w->form->N2->trigger();
        w->form->parseTab->showParts({});
    }
    // The batch has ended: every row left has failed.
    void waitForEnd(int failedRows) {
        QTRY_COMPARE_WITH_TIMEOUT(w->form->lv1->topLevelItemCount(), failedRows, kWait);
        QTRY_VERIFY_WITH_TIMEOUT(!w->loader().IsBusy(), kWait);
    }

private slots:
    void initTestCase() {
        const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
        if (daemon.isEmpty()) QSKIP("dbus-daemon is not installed (Debian package dbus)");
        bus.start(daemon, {"--session", "--nofork", "--print-address"});
        QVERIFY(bus.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(bus.canReadLine(), kWait);
        const QByteArray address = bus.readLine().trimmed();
        QVERIFY(!address.isEmpty());
        // Before anything of this process touches the session bus.
        qputenv("DBUS_SESSION_BUS_ADDRESS", address);
        QDBusConnection connection =
            QDBusConnection::connectToBus(QString::fromUtf8(address), QStringLiteral("stand-in"));
        QVERIFY(connection.isConnected());
        QVERIFY(connection.registerObject(kPath, &service, QDBusConnection::ExportAllSlots));
        QVERIFY(connection.registerService(kService));
        QVERIFY(site.start());
    }
    void cleanupTestCase() {
        if (bus.state() == QProcess::NotRunning) return;
        QDBusConnection::disconnectFromBus(QStringLiteral("stand-in"));
        bus.terminate();
        bus.waitForFinished();
    }
    void init() {
        site.clearFaults();
        service.notices.clear();
        w = std::make_unique<TaskWindow>(site);
        w->loader().setTryCount(1);
        other = std::make_unique<QWidget>();
        other->show();
    }
    void cleanup() {
        other.reset();
        w.reset();
    }

    // In the background: one notice once the last task has ended, counting a part of several
    // segments once (its last segment is the batch's last task), and a failed part that stays
    // in the list.
    void backgroundWindowIsTold() {
        activate(other.get());
        const std::string last = site::StandInSite::syntheticPath(6002);
        site.hold(last);
        w->addParseRow("1", "two", {url(6001), url(6002)});
        download({6003, 6004}, {6004});
        QTRY_COMPARE_WITH_TIMEOUT(w->states(), (QStringList{kdl::kRunning, kdl::kFailed}), kWait);
        QTRY_COMPARE_WITH_TIMEOUT(site.held(last), 1, kWait);
        QVERIFY(service.notices.isEmpty());
        site.release(last);
        waitForEnd(1);
        QTRY_COMPARE_WITH_TIMEOUT(service.notices.size(), 1, kWait);
        const StandInNotifications::Notice notice = service.notices.first();
        QCOMPARE(notice.app, QStringLiteral("Kestrova视频下载工具"));
        QCOMPARE(notice.summary, QStringLiteral("下载结束"));
        QCOMPARE(notice.body, QStringLiteral("2 个视频已下载完成，1 个失败"));
        QCOMPARE(notice.body, common::downloadsEndedText(2, 1));
        QCOMPARE(w->states(), QStringList{kdl::kFailed});
    }

    // A batch that ends while the window is the active one tells nothing: the next batch, ended
    // in the background, is the only notice, and it counts only its own parts.
    void activeWindowIsNotTold() {
        activate(w->form.get());
        download({7001, 7002});
        waitForEnd(0);
        QCOMPARE(w->form->lbl3->text(), QStringLiteral("剩余：0 个任务"));
        activate(other.get());
        download({7003});
        waitForEnd(0);
        QTRY_COMPARE_WITH_TIMEOUT(service.notices.size(), 1, kWait);
        QCOMPARE(service.notices.first().body, QStringLiteral("1 个视频已下载完成"));
    }

    // Without a service on the bus the notice is lost without a word, and the window goes on:
    // the next batch is counted on its own once the service is back.
    void noServiceIsNoHarm() {
        QVERIFY(standIn().unregisterService(kService));
        activate(other.get());
        download({8001});
        waitForEnd(0);
        QVERIFY(w->messages.messages.isEmpty());
        QVERIFY(standIn().registerService(kService));
        QTRY_VERIFY_WITH_TIMEOUT(
            QDBusConnection::sessionBus().interface()->isServiceRegistered(kService), kWait);
        download({8002, 8003});
        waitForEnd(0);
        QTRY_COMPARE_WITH_TIMEOUT(service.notices.size(), 1, kWait);
        QCOMPARE(service.notices.first().body, QStringLiteral("2 个视频已下载完成"));
    }
};

QTEST_MAIN(NoticeTest)

#include "notice_desktop.moc"
