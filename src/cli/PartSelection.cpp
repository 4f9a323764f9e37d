#include "cli/PartSelection.h"

#include <QSet>
#include <QStringList>

#include <algorithm>

namespace cli {

namespace {

// A positive decimal number of plain ASCII digits; 0 when the text is anything else.
int positiveNumber(const QString& text) {
    if (text.isEmpty() || text.size() > 9) return 0;
    for (QChar c : text) {
        if (c < u'0' || c > u'9') return 0;
    }
    return text.toInt();
}

}  // namespace

std::optional<PartSelection> PartSelection::parse(const QString& text, QString* error) {
    PartSelection selection;
    selection.all_ = false;
    const QStringList items = text.split(u',');
    for (const QString& raw : items) {
        const QString item = raw.trimmed();
        const qsizetype dash = item.indexOf(u'-');
        const QString first = dash < 0 ? item : item.left(dash).trimmed();
        const QString last = dash < 0 ? item : item.mid(dash + 1).trimmed();
        const int from = positiveNumber(first);
        const int to = positiveNumber(last);
        if (from == 0 || to == 0) {
            if (error)
                *error = QStringLiteral("--parts: \"%1\" is not a part number or a range like 3-5")
                             .arg(item);
            return std::nullopt;
        }
        if (from > to) {
            if (error)
                *error = QStringLiteral("--parts: the range \"%1\" runs backwards").arg(item);
            return std::nullopt;
        }
        selection.ranges_.append({from, to});
    }
    return selection;
}

std::optional<QList<int>> PartSelection::pick(int count, QString* error) const {
    QList<int> chosen;
    if (all_) {
        for (int i = 0; i < count; ++i) chosen.append(i);
        return chosen;
    }
    QSet<int> seen;
    for (const auto& [from, to] : ranges_) {
        if (to > count) {
            if (error) {
                *error = QStringLiteral("--parts: part %1 does not exist, the video has %2")
                             .arg(to)
                             .arg(count);
            }
            return std::nullopt;
        }
        for (int n = from; n <= to; ++n) {
            if (!seen.contains(n)) {
                seen.insert(n);
                chosen.append(n - 1);
            }
        }
    }
    std::sort(chosen.begin(), chosen.end());
    return chosen;
}

}  // namespace cli
