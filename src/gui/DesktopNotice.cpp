#include "gui/DesktopNotice.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
#include <QFileInfo>
#include <QVariantMap>

namespace common {

namespace {

// Without an address the D-Bus library may try to start a bus of its own: only a bus that is
// already there is used.
bool sessionBusExists() {
    if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) return true;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    return !runtime.isEmpty() && QFileInfo::exists(QDir(runtime).filePath(QStringLiteral("bus")));
}

}  // namespace

QString downloadsEndedText(int arrived, int failed) {
    if (failed == 0) return QStringLiteral("%1 个视频已下载完成").arg(arrived);
    return QStringLiteral("%1 个视频已下载完成，%2 个失败").arg(arrived).arg(failed);
}

bool notifyDesktop(const QString& summary, const QString& body) {
    if (!sessionBusExists()) return false;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return false;
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"),
        QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    // app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout (-1: the
    // service's default).
    call << QStringLiteral("Kestrova视频下载工具") << 0u << QStringLiteral("kestrova") << summary
         << body << QStringList() << QVariantMap() << -1;
    // No reply is waited for: a missing service costs an error message on the bus, nothing here.
    return bus.send(call);
}

}  // namespace common
