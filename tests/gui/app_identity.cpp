// The window as the desktop knows it once the program has started: the desktop file name is the
// one the package installs its menu entry under, and the window carries the program's icon in
// every size the package installs.

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QIcon>
#include <QTemporaryDir>

#include <cstdio>

#include "app/Application.h"
#include "gui/Bl.h"

int main(int argc, char** argv) {
    QTemporaryDir saveFolder;
    if (!saveFolder.isValid()) return 1;
    // Never contacted: the window is only looked at.
    const resolve::SiteSettings settings;
    return app::runApplication(argc, argv, settings, saveFolder.path(), [](app::TForm1& form) {
        int failures = 0;
        const auto check = [&](bool ok, const QString& what) {
            if (ok) return;
            std::fprintf(stderr, "FAIL: %s\n", qPrintable(what));
            ++failures;
        };
        const QString name = QGuiApplication::desktopFileName();
        check(name == QStringLiteral("com.kestrova.downloader"), "desktop file name " + name);
        check(QFileInfo::exists(QStringLiteral(KESTROVA_PACKAGING_DIR "/") + name +
                                QStringLiteral(".desktop")),
              "no menu entry named " + name + ".desktop in packaging/");
        const QIcon icon = form.windowIcon();
        check(!icon.isNull(), "the main window has no icon");
        for (const int size : {16, 24, 32, 48, 64, 128, 256}) {
            const QSize wanted(size, size);
            check(icon.actualSize(wanted) == wanted && !icon.pixmap(wanted).isNull(),
                  QStringLiteral("no icon of %1 pixels").arg(size));
        }
        std::printf("%s\n", failures == 0 ? "icon and desktop file name set" : "failed");
        return failures == 0 ? 0 : 1;
    });
}
