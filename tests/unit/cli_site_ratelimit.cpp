// kestrova-cli --limit-rate against the stand-in site: the limited download arrives whole, and no
// sooner than the rate allows.

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "Catalogue.h"
#include "CliOnSite.h"
#include "Flv.h"
#include "StandInSite.h"

namespace {

struct LimitRateOnSite : testing::Test {
    void SetUp() override {
        ASSERT_TRUE(site.start());
        ASSERT_TRUE(config.isValid() && save.isValid());
        ASSERT_TRUE(clitest::pointAt(config, site));
    }

    int run(const QStringList& args, QByteArray* out) {
        QProcess process;
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_CONFIG_HOME", config.path());
        process.setProcessEnvironment(env);
        process.setWorkingDirectory(save.path());
        process.start(QStringLiteral(KESTROVA_CLI), args);
        EXPECT_TRUE(process.waitForFinished(120000));
        *out = process.readAllStandardOutput() + process.readAllStandardError();
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }

    site::StandInSite site;
    QTemporaryDir config;
    QTemporaryDir save;
};

TEST_F(LimitRateOnSite, TheLimitedPartArrivesWhole) {
    const QByteArray segment = QByteArray::fromStdString(site::flvSegment(1, 1));
    // About two seconds' worth of the segment, written as the user would ("…K").
    const qint64 kib = std::max<qint64>(segment.size() / 2 / 1024, 16);
    const QString address = QString::fromStdString(site.webHost()) +
                            QStringLiteral("/video/av%1").arg(site::kAidOnePart);
    QByteArray out;
    QElapsedTimer clock;
    clock.start();
    ASSERT_EQ(run({"--limit-rate", QStringLiteral("%1K").arg(kib), address}, &out), 0)
        << out.constData();
    const double seconds = double(clock.elapsed()) / 1000;
    const QStringList files = QDir(save.path()).entryList(QDir::Files);
    ASSERT_EQ(files.size(), 1) << files.join(',').toStdString();
    QFile file(save.filePath(files.first()));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), segment);
    // A lower bound only: the bytes cannot have come faster than a full bucket (a tenth of a
    // second's worth), the rate and one piece of at most 16 KiB allow.
    const double rate = double(kib) * 1024;
    EXPECT_GE(seconds, (double(segment.size()) - rate / 10 - 16 * 1024) / rate);
}

TEST_F(LimitRateOnSite, AWrongRateIsAWrongCommandLine) {
    QByteArray out;
    EXPECT_EQ(run({"--limit-rate", "fast", "http://x/video/av1"}, &out), 2);
    EXPECT_TRUE(out.contains("--limit-rate")) << out.constData();
}

}  // namespace
