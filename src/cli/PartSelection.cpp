/*
 * Turns the text of a selection option into number ranges and later, once the length of the
 * listing is known, those ranges into indexes. parse checks only the form and keeps the ranges as
 * typed, counted from 1, overlaps included. pick then checks them against the count, drops repeats
 * and shifts to indexes from 0. parse also stores which listing is meant, so that pick can word
 * its message for the same option.
 */
#include "cli/PartSelection.h"

#include <QSet>
#include <QStringList>

#include <algorithm>

namespace cli {

namespace {

// A positive decimal number of plain ASCII digits; 0 when the text is anything else.
int positiveNumber(const QString& text) {
    // Nine digits at most keep the value inside a 32-bit int: 999999999 fits, ten digits might
    // not. A typed "0" also comes back as 0 and is refused like any other bad text.
    if (text.isEmpty() || text.size() > 9) return 0;
    for (QChar c : text) {
        if (c < u'0' || c > u'9') return 0;
    }
    return text.toInt();
}

struct Words {
    const char* option;  // "--parts"
    const char* item;    // "part"
    const char* whole;   // "the video", which has the items
};

Words wordsFor(PartSelection::Listing listing) {
    return listing == PartSelection::Listing::Videos ? Words{"--videos", "video", "the uploader"}
                                                     : Words{"--parts", "part", "the video"};
}

}  // namespace

std::optional<PartSelection> PartSelection::parse(const QString& text, QString* error,
                                                  Listing listing) {
    const Words words = wordsFor(listing);
    PartSelection selection;
    selection.all_ = false;
    selection.listing_ = listing;
    // Empty text still splits into one empty item, so it is refused, as is the gap in "1,,3".
    const QStringList items = text.split(u',');
    for (const QString& raw : items) {
        const QString item = raw.trimmed();
        // Only the first dash splits: "3-5-7" leaves "5-7" as the end, which is no number. A
        // single number becomes a range of itself, "4" giving {4, 4}.
        const qsizetype dash = item.indexOf(u'-');
        const QString first = dash < 0 ? item : item.left(dash).trimmed();
        const QString last = dash < 0 ? item : item.mid(dash + 1).trimmed();
        const int from = positiveNumber(first);
        const int to = positiveNumber(last);
        if (from == 0 || to == 0) {
            if (error)
                *error = QStringLiteral("%1: \"%2\" is not a %3 number or a range like 3-5")
                             .arg(QLatin1String(words.option), item, QLatin1String(words.item));
            return std::nullopt;
        }
        if (from > to) {
            if (error)
                *error = QStringLiteral("%1: the range \"%2\" runs backwards")
                             .arg(QLatin1String(words.option), item);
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
        // Checking the upper end is enough, as parse refuses from > to. It also comes before the
        // loop, so "1-999999999" is refused without being expanded.
        if (to > count) {
            if (error) {
                const Words words = wordsFor(listing_);
                *error = QStringLiteral("%1: %2 %3 does not exist, %4 has %5")
                             .arg(QLatin1String(words.option), QLatin1String(words.item))
                             .arg(to)
                             .arg(QLatin1String(words.whole))
                             .arg(count);
            }
            return std::nullopt;
        }
        for (int n = from; n <= to; ++n) {
            // Overlaps count once: "5,1-3,2" gives 4, 0, 1, 2 here and 0, 1, 2, 4 after the sort.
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
