// The joiner's files written into the program folder at start, and chk3 refusing to turn on
// without them.

#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QProcess>
#include <QTest>

#include "merge_fixture.h"

using mergetest::MergeWindow;
using mergetest::readFile;
using mergetest::writeFile;
using Kind = testsupport::RecordingMessages::Kind;

namespace {

const QString kReleaseFailed =
    QStringLiteral("Flv合并程序释放失败，下载的分段视频将无法自动合并！");
const QString kNoJoiner =
    QStringLiteral("软件在启动时不能正常释放Flv合并程序，分段视频无法自动合并！");

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const QString& value)
        : name_(name), had_(qEnvironmentVariableIsSet(name)), old_(qgetenv(name)) {
        qputenv(name, value.toLocal8Bit());
    }
    ~ScopedEnv() {
        if (had_)
            qputenv(name_, old_);
        else
            qunsetenv(name_);
    }

private:
    const char* name_;
    bool had_;
    QByteArray old_;
};

QByteArray builtFile(const QString& name) {
    return readFile(QStringLiteral(JOINER_BUILD_DIR "/") + name);
}

}  // namespace

class MergeStartTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QVERIFY(builtFile(merge::kJoinerExe).size() > 0);
        QVERIFY(builtFile(merge::kJoinerLib).size() > 0);
    }

    void joinerFilesAtStart_data() {
        QTest::addColumn<QByteArray>("exeBefore");  // null: absent
        QTest::addColumn<QByteArray>("libBefore");
        QTest::newRow("none present") << QByteArray() << QByteArray();
        QTest::newRow("program present") << QByteArray("old program") << QByteArray();
        QTest::newRow("library present") << QByteArray() << QByteArray("old library");
        QTest::newRow("both present, one empty") << QByteArray("") << QByteArray("old library");
    }
    // Missing files are written byte for byte; present ones are never touched.
    void joinerFilesAtStart() {
        QFETCH(QByteArray, exeBefore);
        QFETCH(QByteArray, libBefore);
        MergeWindow w;
        const QString exe = w.programFolder() + merge::kJoinerExe;
        const QString lib = w.programFolder() + merge::kJoinerLib;
        if (!exeBefore.isNull()) QVERIFY(writeFile(exe, exeBefore));
        if (!libBefore.isNull()) QVERIFY(writeFile(lib, libBefore));
        w.open();

        QCOMPARE(w.form->ProgramFolder, w.programFolder());
        QCOMPARE(readFile(exe), exeBefore.isNull() ? builtFile(merge::kJoinerExe) : exeBefore);
        QCOMPARE(readFile(lib), libBefore.isNull() ? builtFile(merge::kJoinerLib) : libBefore);
        if (exeBefore.isNull()) QVERIFY(QFileInfo(exe).isExecutable());
        QVERIFY(w.form->chk3->isChecked());
        QCOMPARE(w.messages.messages.size(), 0);
    }

    // What was written is a working joiner: it finds its library beside it and joins.
    void writtenJoinerJoins() {
        MergeWindow w;
        w.open();
        const QString folder = w.saveFolder();
        QVERIFY(writeFile(folder + "a 2-1.flv", mergetest::segmentBytes(1, 2)));
        QVERIFY(writeFile(folder + "a 2-2.flv", mergetest::segmentBytes(2, 2)));
        QProcess joiner;
        joiner.start(w.programFolder() + merge::kJoinerExe,
                     {folder + "a.flv", folder + "a 2-1.flv", folder + "a 2-2.flv"});
        QVERIFY(joiner.waitForFinished(30000));
        QCOMPARE(joiner.exitStatus(), QProcess::NormalExit);
        QCOMPARE(joiner.exitCode(), 0);
        const mergetest::FlvSummary joined = mergetest::summarise(readFile(folder + "a.flv"));
        QVERIFY(joined.valid);
        QCOMPARE(joined.scriptTagIndexes, std::vector<int>{0});
    }

    // A program folder that cannot take files (beneath a regular file, which stops root as well),
    // as for a program installed by the system: the joiner goes into the user's data folder and
    // runs from there, and downloads go into the user's download folder.
    void unwritableProgramFolder_data() {
        QTest::addColumn<bool>("dataFolderWritable");
        QTest::newRow("data folder writable") << true;
        QTest::newRow("data folder unwritable too") << false;
    }
    void unwritableProgramFolder() {
        QFETCH(bool, dataFolderWritable);
        MergeWindow w;
        QTemporaryDir home;
        const QString blocker = w.programDir.filePath("blocker");
        QVERIFY(writeFile(blocker, "a file, not a folder"));
        const QString dataHome = dataFolderWritable ? home.filePath("data") : blocker + "/data";
        ScopedEnv homeVar("HOME", home.path());
        ScopedEnv configVar("XDG_CONFIG_HOME", home.filePath("config"));
        ScopedEnv dataVar("XDG_DATA_HOME", dataHome);
        w.open({}, blocker + "/bin");
        QCOMPARE(readFile(blocker), QByteArray("a file, not a folder"));
        QCOMPARE(w.form->edt2->text(), home.path() + "/Downloads/");
        QVERIFY(QFileInfo(home.path() + "/Downloads").isDir());
        if (!dataFolderWritable) {
            QVERIFY(!w.form->chk3->isChecked());
            QCOMPARE(w.messages.texts(Kind::Information), QStringList{kReleaseFailed});
            QCOMPARE(w.messages.messages.size(), 1);
            return;
        }
        const QString placed = dataHome + "/kestrova/";
        QCOMPARE(w.form->JoinerFolder, placed);
        QCOMPARE(readFile(placed + merge::kJoinerExe), builtFile(merge::kJoinerExe));
        QCOMPARE(readFile(placed + merge::kJoinerLib), builtFile(merge::kJoinerLib));
        QVERIFY(w.form->chk3->isChecked());
        QCOMPARE(w.messages.messages.size(), 0);

        // Merging runs the placed joiner, and switching merging on finds it.
        const QString folder = w.saveFolder();
        QVERIFY(writeFile(folder + "a 2-1.flv", mergetest::segmentBytes(1, 2)));
        QVERIFY(writeFile(folder + "a 2-2.flv", mergetest::segmentBytes(2, 2)));
        w.addMergeRow(folder, "a", 2);
        QTRY_VERIFY_WITH_TIMEOUT(w.mergesDone(), 30000);
        QVERIFY(mergetest::summarise(readFile(folder + "a.flv")).valid);
        QVERIFY(!QFileInfo::exists(folder + "a 2-1.flv"));
        w.form->chk3->setChecked(false);
        w.form->chk3->click();
        QVERIFY(w.form->chk3->isChecked());
        QCOMPARE(w.messages.messages.size(), 0);
    }

    // Joiner files already in the program folder: nothing goes anywhere else.
    void presentJoinerStaysWhereItIs() {
        MergeWindow w;
        QTemporaryDir data;
        ScopedEnv dataVar("XDG_DATA_HOME", data.path());
        w.open();
        QCOMPARE(w.form->JoinerFolder, w.programFolder());
        QCOMPARE(QDir(data.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
                 QStringList());
    }

    // A folder bearing a joiner file's name is no joiner file: start-up cannot place the file,
    // and switching merging on is refused.
    void folderInAJoinerFilesPlace_data() {
        QTest::addColumn<QString>("name");
        QTest::newRow("program") << merge::kJoinerExe;
        QTest::newRow("library") << merge::kJoinerLib;
    }
    void folderInAJoinerFilesPlace() {
        QFETCH(QString, name);
        MergeWindow w;
        QVERIFY(QDir(w.programFolder()).mkdir(name));
        w.open();
        QVERIFY(!w.form->chk3->isChecked());
        QCOMPARE(w.messages.texts(Kind::Information), QStringList{kReleaseFailed});
        QVERIFY(QFileInfo(w.programFolder() + name).isDir());

        w.messages.messages.clear();
        w.form->chk3->click();
        QVERIFY(!w.form->chk3->isChecked());
        QCOMPARE(w.messages.texts(Kind::Information), QStringList{kNoJoiner});
    }

    void chk3Click_data() {
        QTest::addColumn<QString>("removed");  // joiner file deleted after start; empty: none
        QTest::addColumn<bool>("checkedBefore");
        QTest::addColumn<bool>("checkedAfter");
        QTest::addColumn<bool>("message");
        QTest::newRow("both present, on") << QString() << false << true << false;
        QTest::newRow("library missing, on") << merge::kJoinerLib << false << false << true;
        QTest::newRow("program missing, on") << merge::kJoinerExe << false << false << true;
        QTest::newRow("library missing, off") << merge::kJoinerLib << true << false << false;
    }
    // The program folder decides, not the save folder.
    void chk3Click() {
        QFETCH(QString, removed);
        QFETCH(bool, checkedBefore);
        QFETCH(bool, checkedAfter);
        QFETCH(bool, message);
        MergeWindow w;
        w.open();
        QTemporaryDir elsewhere;
        w.form->SaveFolder = elsewhere.path() + '/';
        if (!removed.isEmpty()) QVERIFY(QFile::remove(w.programFolder() + removed));
        w.form->chk3->setChecked(checkedBefore);
        w.form->chk3->click();
        QCOMPARE(w.form->chk3->isChecked(), checkedAfter);
        QCOMPARE(w.messages.texts(Kind::Information),
                 message ? QStringList{kNoJoiner} : QStringList{});
        QCOMPARE(w.messages.messages.size(), message ? 1 : 0);
    }
};

int runMergeStartTests(int argc, char** argv) {
    MergeStartTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "merge_start.moc"
