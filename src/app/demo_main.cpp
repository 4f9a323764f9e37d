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

int usage(const char* program) {
    std::fprintf(stderr,
                 "usage: %s [--walkthrough] [--rate BYTES_PER_SECOND] [--shots FOLDER]\n"
                 "  --walkthrough  work through one video by itself, print each stage and end\n"
                 "  --rate N       pace every segment connection to N bytes per second\n"
                 "                 (default 16384 for the window, unpaced for the walkthrough)\n"
                 "  --shots F      with --walkthrough: save pictures of the window into F\n",
                 program);
    return 2;
}

}  // namespace

// Without options the window waits for the user; the stand-in site is paced, so that progress,
// speed, pausing and resuming can be watched on its small clips.
int main(int argc, char** argv) {
    bool walkthrough = false;
    long long rate = -1;
    QString shots;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--walkthrough") == 0)
            walkthrough = true;
        else if (std::strcmp(argv[i], "--rate") == 0 && i + 1 < argc)
            rate = std::atoll(argv[++i]);
        else if (std::strcmp(argv[i], "--shots") == 0 && i + 1 < argc)
            shots = QString::fromLocal8Bit(argv[++i]);
        else
            return usage(argv[0]);
    }
    site::SiteOptions options;
    options.bytesPerSecond = rate >= 0 ? rate : walkthrough ? 0 : 16384;
    site::StandInSite standIn(options);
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
        driver = [address, shots](app::TForm1& form) {
            return app::runWalkthrough(form, address, shots);
        };
    }
    const int result = app::runApplication(argc, argv, settings, saveFolder, driver);
    standIn.stop();
    return result;
}
