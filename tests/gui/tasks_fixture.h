#pragma once
// The main window on temporary folders, pointed at the stand-in site, with helpers to fill parse
// rows and read the task list.

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <memory>

#include "RecordingMessages.h"
#include "gui/Bl.h"
#include "engine/MultiDownLoader.h"
#include "gui/ParseTab.h"
#include "gui/TaskManager.h"
#include "site/Catalogue.h"
#include "site/StandInSite.h"

namespace taskstest {

// ms for anything that waits on transfers, stalls or retries: generous for a loaded machine, and
// QTRY returns as soon as the condition holds.
constexpr int kWait = 30000;

inline QString fromStd(const std::string& text) {
    return QString::fromStdString(text);
}

struct TaskWindow {
    explicit TaskWindow(const site::StandInSite& site) {
        resolve::SiteSettings settings;
        settings.WebHost = fromStd(site.webHost());
        settings.ApiHost = fromStd(site.apiHost());
        settings.InterfaceHost = fromStd(site.interfaceHost());
        settings.SpaceHost = fromStd(site.spaceHost());
        form =
            std::make_unique<app::TForm1>(app::TForm1Setup{settings, programDir.path(), messages});
        form->SaveFolder = saveDir.path() + QLatin1Char('/');
        // Merging is another window part's work; these tests stop at the merge row.
        QObject::disconnect(form->tmr2, &QTimer::timeout, nullptr, nullptr);
        form->pgc1->setCurrentWidget(form->ts2);
        form->show();
    }

    // A parse row as the play-address answers leave it.
    void addParseRow(const QString& caption, const QString& title, const QStringList& urls) {
        QList<core::PartRow> parts = form->parts(false);
        core::PartRow part;
        part.number = caption;
        part.name = title;
        part.cid = QStringLiteral("0");
        part.urls = urls;
        part.quality = QStringLiteral("1080p");
        parts.append(part);
        form->parseTab->showParts(parts);
    }

    QString saved(const QString& name) const { return saveDir.filePath(name); }
    QStringList savedFiles() const {
        return QDir(saveDir.path()).entryList(QDir::Files, QDir::Name);
    }
    QStringList column(int c) const {
        QStringList texts;
        for (int i = 0; i < form->lv1->topLevelItemCount(); ++i)
            texts << form->lv1->topLevelItem(i)->text(c);
        return texts;
    }
    QStringList states() const { return column(kdl::tcState); }
    QStringList names() const { return column(kdl::tcName); }
    void selectOnly(std::initializer_list<int> rows) {
        form->lv1->clearSelection();
        for (int row : rows) form->lv1->topLevelItem(row)->setSelected(true);
    }
    // A double-click on a row as the list reports it, after the press selected that row alone.
    void doubleClick(int row) {
        selectOnly({row});
        emit form->lv1->itemDoubleClicked(form->lv1->topLevelItem(row), kdl::tcName);
    }
    kdl::TclMultiDownLoader& loader() const { return *form->clMdloader1; }
    void setThreads(int threads) { form->cbb2->setCurrentIndex(threads - 1); }
    void setMaxTasks(const QString& text) { form->cbb1->setCurrentText(text); }

    QTemporaryDir programDir;
    QTemporaryDir saveDir;
    testsupport::RecordingMessages messages;
    std::unique_ptr<app::TForm1> form;
};

inline QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

inline bool writeFile(const QString& path, const QByteArray& data) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

inline QByteArray syntheticBytes(std::int64_t size) {
    QByteArray bytes(qsizetype(size), Qt::Uninitialized);
    for (qsizetype i = 0; i < bytes.size(); ++i)
        bytes[i] = char(site::StandInSite::syntheticByte(i));
    return bytes;
}

}  // namespace taskstest
