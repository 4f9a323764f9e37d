// The demo: the same windows, pointed at the stand-in site running inside this process.

#include <QDateTime>
#include <QDir>
#include <QStandardPaths>
#include <QString>

#include <cstdio>
#include <cstring>

#include "Catalogue.h"
#include "StandInSite.h"
#include "app/Application.h"
#include "app/DemoWalkthrough.h"

namespace {

QString fromStd(const std::string& text) {
    return QString::fromStdString(text);
}

// Demo downloads go to a folder of their own under the user's downloads, not next to the build.
// A walkthrough gets a fresh folder each run, so its report lists only what it saved.
QString demoSaveFolder(bool walkthrough) {
    QString base = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    if (base.isEmpty()) base = QDir::homePath() + QStringLiteral("/Downloads");
    QString folder = base + QStringLiteral("/kestrova-demo/");
    if (walkthrough)
        folder += QStringLiteral("walkthrough-") +
                  QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-hhmmss")) +
                  QLatin1Char('/');
    return QDir().mkpath(folder) ? folder : QString();
}

}  // namespace

// kestrova-demo [--walkthrough]: without the option the window waits for the user; with it the
// program works through one video by itself and ends.
int main(int argc, char** argv) {
    const bool walkthrough = argc > 1 && std::strcmp(argv[1], "--walkthrough") == 0;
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

    const QString saveFolder = demoSaveFolder(walkthrough);
    std::printf("Stand-in site: %s\n", standIn.webHost().c_str());
    std::printf("Save folder: %s\n",
                saveFolder.isEmpty() ? "the program folder" : qPrintable(saveFolder));
    std::printf("Addresses to paste into 视频地址:\n");
    for (const std::string& address : standIn.exampleAddresses())
        std::printf("  %s\n", address.c_str());
    std::fflush(stdout);

    app::Driver driver;
    if (walkthrough) {
        // Three parts, one of them in three segments: every stage has something to show.
        const QString address =
            fromStd(standIn.webHost() + "/video/av" + std::to_string(site::kAidThreeParts));
        driver = [address](app::TForm1& form) { return app::runWalkthrough(form, address); };
    }
    const int result = app::runApplication(argc, argv, settings, saveFolder, driver);
    standIn.stop();
    return result;
}
