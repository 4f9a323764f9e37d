// The demo: the same windows, pointed at the stand-in site running inside this process.

#include <QDir>
#include <QStandardPaths>
#include <QString>

#include <cstdio>

#include "StandInSite.h"
#include "app/Application.h"

namespace {

QString fromStd(const std::string& text) {
    return QString::fromStdString(text);
}

// Demo downloads go to a folder of their own under the user's downloads, not next to the build.
QString demoSaveFolder() {
    QString base = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    if (base.isEmpty()) base = QDir::homePath() + QStringLiteral("/Downloads");
    const QString folder = base + QStringLiteral("/kestrova-demo/");
    return QDir().mkpath(folder) ? folder : QString();
}

}  // namespace

int main(int argc, char** argv) {
    site::StandInSite standIn;
    if (!standIn.start()) {
        std::fprintf(stderr, "kestrova-demo: the stand-in site could not start\n");
        return 1;
    }

    resolve::SiteSettings settings;
    settings.WebHost = fromStd(standIn.webHost());
    settings.ApiHost = fromStd(standIn.apiHost());
    settings.InterfaceHost = fromStd(standIn.interfaceHost());
    settings.SpaceHost = fromStd(standIn.spaceHost());
    settings.AppKey = fromStd(standIn.options().appKey);
    settings.AppSecret = fromStd(standIn.options().appSecret);

    const QString saveFolder = demoSaveFolder();
    std::printf("Stand-in site: %s\n", standIn.webHost().c_str());
    std::printf("Save folder: %s\n",
                saveFolder.isEmpty() ? "the program folder" : qPrintable(saveFolder));
    std::printf("Addresses to paste into 视频地址:\n");
    for (const std::string& address : standIn.exampleAddresses())
        std::printf("  %s\n", address.c_str());
    std::fflush(stdout);

    const int result = app::runApplication(argc, argv, settings, saveFolder);
    standIn.stop();
    return result;
}
