#pragma once
// kestrova-cli run as a user runs it: a child process against the stand-in site, which the site
// settings file under a folder of the test's own points it at, saving into another.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "Flv.h"
#include "StandInSite.h"

namespace clitest {

struct Result {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

inline QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Audio and video tags without the codec headers: what a correct join keeps exactly once.
inline int mediaTags(const QByteArray& flv) {
    std::vector<site::FlvTag> tags;
    if (!site::parseFlv(flv.toStdString(), &tags)) return -1;
    int count = 0;
    for (const auto& tag : tags) count += (tag.type == 8 || tag.type == 9) && !tag.isCodecHeader();
    return count;
}

// Points the site settings file under `config` at a site.
inline bool pointAt(const QTemporaryDir& config, const site::StandInSite& site) {
    QDir(config.path()).mkpath("kestrova");
    QFile ini(config.filePath("kestrova/site.ini"));
    if (!ini.open(QIODevice::WriteOnly)) return false;
    ini.write(QStringLiteral("[site]\nWebHost=%1\nApiHost=%2\nInterfaceHost=%3\nSpaceHost=%4\n")
                  .arg(QString::fromStdString(site.webHost()),
                       QString::fromStdString(site.apiHost()),
                       QString::fromStdString(site.interfaceHost()),
                       QString::fromStdString(site.spaceHost()))
                  .toUtf8());
    return true;
}

// The executable with the settings file under `config`, run in the folder `save`.
inline void prepare(QProcess& process, const QStringList& args, const QTemporaryDir& config,
             const QTemporaryDir& save) {
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_CONFIG_HOME", config.path());
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(save.path());
    process.setProgram(QStringLiteral(KESTROVA_CLI));
    process.setArguments(args);
}

inline Result finished(QProcess& process) {
    EXPECT_TRUE(process.waitForFinished(120000)) << process.arguments().join(' ').toStdString();
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            process.readAllStandardOutput(), process.readAllStandardError()};
}

inline QStringList filesIn(const QTemporaryDir& folder) {
    return QDir(folder.path()).entryList(QDir::Files | QDir::Hidden, QDir::Name);
}

inline QString pageAddress(const site::StandInSite& site, std::int64_t aid) {
    return QString::fromStdString(site.webHost()) + QStringLiteral("/video/av%1").arg(aid);
}

class CliOnSite : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(site.start());
        ASSERT_TRUE(config.isValid() && save.isValid());
        ASSERT_TRUE(pointAt(config, site));
    }

    QString address(std::int64_t aid) const { return pageAddress(site, aid); }

    void prepare(QProcess& process, const QStringList& args) {
        clitest::prepare(process, args, config, save);
    }

    Result run(const QStringList& args) {
        QProcess process;
        prepare(process, args);
        process.start();
        return finished(process);
    }

    QStringList savedFiles() const { return filesIn(save); }

    site::StandInSite site;
    QTemporaryDir config;
    QTemporaryDir save;
};

}  // namespace clitest
