// A three-segment part downloaded from the stand-in site with chk3 on ends as one FLV.

#include <QAction>
#include <QCheckBox>
#include <QTest>

#include "engine/MultiDownLoader.h"
#include "merge_fixture.h"
#include "gui/ParseTab.h"
#include "site/Catalogue.h"
#include "site/StandInSite.h"

using mergetest::MergeWindow;
using mergetest::readFile;

// Follows one part through the whole chain: listed in the parse tab, downloaded segment by
// segment, queued for merging and joined.
class MergeDownloadTest : public QObject {
    Q_OBJECT

private:
    site::StandInSite site;

private slots:
    void initTestCase() { QVERIFY(site.start()); }

    void downloadedPartIsMerged() {
        const site::CatalogueEntry* entry = site::findCatalogueEntry(site::kAidThreeParts);
        QVERIFY(entry);
        const site::PartInfo& part = entry->parts[1];
        // Guards the premise: the test needs a part in several segments for a merge to take place.
        QCOMPARE(part.segments, 3);

        resolve::SiteSettings settings;
        settings.WebHost = QString::fromStdString(site.webHost());
        settings.ApiHost = QString::fromStdString(site.apiHost());
        settings.InterfaceHost = QString::fromStdString(site.interfaceHost());
        settings.SpaceHost = QString::fromStdString(site.spaceHost());
        MergeWindow w;
        w.open(settings);
        // The option is checked, not set, so the test also pins that it is on by default.
        QVERIFY(w.form->chk3->isChecked());
        QStringList urls;
        // Segment numbers start at 1, so the three addresses end up in joining order.
        for (int k = 1; k <= part.segments; ++k)
            urls << QString::fromStdString(site.segmentUrl(part.cid, entry->qualities.front(), k));
        const QString title = QString::fromStdString(part.name);
        core::PartRow row;
        row.number = "2";
        row.name = title;
        // Not the part's real cid; the addresses above were already built from that.
        row.cid = "0";
        row.urls = urls;
        row.quality = "1080p";
        w.form->parseTab->showParts({row});

        w.form->N2->trigger();
        // An empty merge list also holds before the first merge row arrives. The non-empty history
        // shows that a row has been there, so the wait cannot end between download and merge.
        QTRY_VERIFY_WITH_TIMEOUT(w.form->lv1->topLevelItemCount() == 0 &&
                                     !w.form->clMdloader1->IsBusy() && w.mergesDone() &&
                                     !w.history.isEmpty(),
                                 60000);

        const QString base = "2 " + title;
        QCOMPARE(w.history.first(), QStringList{base + ':' + merge::kMergeWaiting});
        QCOMPARE(w.history.last(), QStringList{});
        // One file left means the three segments were removed after the join.
        QCOMPARE(QDir(w.saveFolder()).entryList(QDir::Files), QStringList{base + ".flv"});
        // The expected count comes from generating the same segments again: the joined file must
        // hold as many audio and video tags as all three together.
        int sourceTags = 0;
        for (int k = 1; k <= part.segments; ++k)
            sourceTags += mergetest::summarise(mergetest::segmentBytes(k, part.segments)).avTags;
        const mergetest::FlvSummary joined =
            mergetest::summarise(readFile(w.saveFolder() + base + ".flv"));
        QVERIFY(joined.valid);
        QCOMPARE(joined.avTags, sourceTags);
        // A single script tag at index 0 means none is left in the middle where a later segment
        // begins.
        QCOMPARE(joined.scriptTagIndexes, std::vector<int>{0});
        QCOMPARE(w.messages.messages.size(), 0);
    }
};

// qExec returns the number of failed tests, which main adds to those of the other merge tests.
int runMergeDownloadTests(int argc, char** argv) {
    MergeDownloadTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "merge_download.moc"
