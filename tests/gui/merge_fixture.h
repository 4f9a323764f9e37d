#pragma once
// The main window on temporary program and save folders, with helpers for merge rows, segment
// files and a record of every state the merge list passes through.

#include <QAbstractItemModel>
#include <QDir>
#include <QFile>
#include <QObject>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeWidget>

#include <memory>
#include <string>
#include <vector>

#include "RecordingMessages.h"
#include "gui/Bl.h"
#include "gui/MergeQueue.h"
#include "site/Flv.h"

namespace mergetest {

inline QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

inline bool writeFile(const QString& path, const QByteArray& data) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

inline QByteArray segmentBytes(int k, int n) {
    return QByteArray::fromStdString(site::flvSegment(k, n));
}

// The audio and video tags of an FLV, and its script tags' positions.
struct FlvSummary {
    bool valid = false;
    int avTags = 0;
    std::vector<int> scriptTagIndexes;
};

inline FlvSummary summarise(const QByteArray& file) {
    FlvSummary summary;
    std::vector<site::FlvTag> tags;
    summary.valid = site::parseFlv(file.toStdString(), &tags);
    for (size_t i = 0; i < tags.size(); ++i) {
        if (tags[i].type == 18)
            summary.scriptTagIndexes.push_back(int(i));
        else if (tags[i].type == 8 || tags[i].type == 9)
            ++summary.avTags;
    }
    return summary;
}

// A joiner that never ends by itself; it leaves its pid beside it so a test can find it.
inline bool writeStuckJoiner(const QString& folder) {
    const QString path = folder + merge::kJoinerExe;
    return writeFile(path,
                     "#!/bin/sh\necho $$ > \"$(dirname \"$0\")/joiner.pid\"\nexec sleep 600\n") &&
           QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::ExeOwner);
}

constexpr int kMergePauseMs = 20;

struct MergeWindow {
    MergeWindow() { QDir(saveDir.path()).mkpath(QStringLiteral(".")); }

    // Anything the program folder should hold before start goes there before open().
    void open(const resolve::SiteSettings& settings = {}, const QString& programFolderPath = {}) {
        form = std::make_unique<app::TForm1>(app::TForm1Setup{
            settings, programFolderPath.isEmpty() ? programDir.path() : programFolderPath,
            messages});
        form->SaveFolder = saveFolder();
        // The pause before each merge is a second by design; these tests are about what happens
        // around it, not its length (the layout test keeps the designed interval).
        form->tmr2->setInterval(kMergePauseMs);
        // Every state of the merge list, recorded as "name:state" rows.
        QAbstractItemModel* model = form->lv3->model();
        const auto record = [this] {
            QStringList rows;
            for (int i = 0; i < form->lv3->topLevelItemCount(); ++i) {
                const QTreeWidgetItem* row = form->lv3->topLevelItem(i);
                rows << row->text(merge::mcName) + ':' + row->text(merge::mcState);
            }
            if (history.isEmpty() || history.last() != rows) history << rows;
        };
        QObject::connect(model, &QAbstractItemModel::rowsInserted, record);
        QObject::connect(model, &QAbstractItemModel::rowsRemoved, record);
        QObject::connect(model, &QAbstractItemModel::dataChanged, record);
        form->show();
    }

    QString programFolder() const { return programDir.path() + QLatin1Char('/'); }
    QString saveFolder() const { return saveDir.path() + QLatin1Char('/'); }

    // A merge row as a completed part leaves it.
    void addMergeRow(const QString& folder, const QString& base, int count) {
        form->mergeQueue->add(core::SegmentedPart{base, folder, count, {}, {}, {}});
    }
    bool mergesDone() const {
        return form->lv3->topLevelItemCount() == 0 && !form->mergeQueue->isMerging();
    }

    QTemporaryDir programDir;
    QTemporaryDir saveDir;
    testsupport::RecordingMessages messages;
    std::unique_ptr<app::TForm1> form;
    QList<QStringList> history;
};

}  // namespace mergetest
