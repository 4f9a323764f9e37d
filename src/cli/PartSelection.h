#pragma once
// Which listed parts to fetch: "1,3-5" names positions in the listing, from 1. The text is checked
// before anything is fetched; the positions against the listing once it is known.

#include <QList>
#include <QPair>
#include <QString>

#include <optional>

namespace cli {

class PartSelection {
public:
    // What the numbers count, which the messages name: a video's parts (--parts) or an
    // uploader's videos (--videos).
    enum class Listing { Parts, Videos };

    // Every part.
    PartSelection() = default;

    // Null with a message when the text is not a list of numbers and ranges "a-b" (a <= b, both
    // from 1) separated by commas. Blanks around the items are allowed.
    static std::optional<PartSelection> parse(const QString& text, QString* error,
                                              Listing listing = Listing::Parts);

    bool all() const { return all_; }
    // The chosen positions of a listing of `count` parts, from 0, ascending and each once. Null
    // with a message when a number lies beyond the listing.
    std::optional<QList<int>> pick(int count, QString* error) const;

private:
    bool all_ = true;
    Listing listing_ = Listing::Parts;
    QList<QPair<int, int>> ranges_;
};

}  // namespace cli
